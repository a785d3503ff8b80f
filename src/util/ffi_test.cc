#include "util/ffi_test.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace orrery::util::ffi_test {

namespace {

struct TestLog {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

// Made on first use and never destroyed, so a host thread may still read it
// while the process exits.
TestLog& log() {
  static auto* instance = new TestLog();
  return *instance;
}

}  // namespace

std::string joined_log() {
  TestLog& l = log();
  std::lock_guard lock(l.mu);
  std::string joined;
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += l.lines[i];
  }
  return joined;
}

void clear_log() {
  TestLog& l = log();
  std::lock_guard lock(l.mu);
  l.lines.clear();
}

}  // namespace orrery::util::ffi_test

extern "C" {

char* get_test_log(void) {
  try {
    const std::string joined = orrery::util::ffi_test::joined_log();
    // A line holding a NUL would be cut short by the caller: answered as null.
    if (joined.find('\0') != std::string::npos) return nullptr;
    auto* copy = static_cast<char*>(std::malloc(joined.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, joined.c_str(), joined.size() + 1);
    return copy;
  } catch (...) {
    return nullptr;  // nothing unwinds into the host
  }
}

void clear_test_log(void) {
  try {
    orrery::util::ffi_test::clear_log();
  } catch (...) {
  }
}

void free_string(char* text) { std::free(text); }
}
