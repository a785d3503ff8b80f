#pragma once

// The console logger. Until `install_console` (or a test capture) nothing is
// written. Each line reads
//   2026-01-02T03:04:05Z | INFO | core::prod::channel (42) | cv | message
// and is written with one write call.
//
// Components log through the ORRERY_LOG_* macros, which take the component's
// target from a `kLogTarget` constant (a string literal) visible at the call
// site, e.g. `constexpr const char* kLogTarget = "core::prod::channel";`.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::platform::logging {

enum class Level : uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };
enum class Output : uint8_t { Stdout, Stderr };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Installs the process-wide console logger (safe to call from any thread;
// a later call replaces the threshold and output).
void install_console(Level threshold, Output output);

// Whether a record of `level` would be written anywhere. Lock-free.
bool enabled(Level level);

// Writes one record. `target` must be a NUL-terminated literal.
void write(Level level, const char* target, uint32_t line, std::string_view message);

// For start-up steps that run before the console logger exists: writes the
// record like `write` and, while no console logger is installed, also keeps
// it (formatted with its own time and thread name; at most 16 records). The
// first `install_console` writes the kept records that pass its threshold
// before anything else, then forgets them all. Safe from any thread.
void write_or_hold(Level level, const char* target, uint32_t line, std::string_view message);

// Thread names shown in log lines. Threads that never set one log as
// "thread_unknown". The runtime names its workers "cv".
void set_current_thread_name(std::string name);
std::string_view current_thread_name();

// Collects every formatted line (at `threshold` or above) while alive, in
// addition to any console output. For tests.
class CaptureForTest {
 public:
  explicit CaptureForTest(Level threshold = Level::Trace);
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  std::vector<std::string> lines() const;
  // Number of captured lines that contain `needle`.
  std::size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  void clear();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace orrery::platform::logging

#define ORRERY_LOG(level, ...)                                                                     \
  do {                                                                                             \
    if (::orrery::platform::logging::enabled(level)) {                                             \
      ::orrery::platform::logging::write(level, kLogTarget, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                              \
  } while (false)

// Same, kept for the console logger when it is installed later.
#define ORRERY_LOG_OR_HOLD(level, ...)                                    \
  ::orrery::platform::logging::write_or_hold(level, kLogTarget, __LINE__, \
                                             ::fmt::format(__VA_ARGS__))

#define ORRERY_LOG_ERROR(...) ORRERY_LOG(::orrery::platform::logging::Level::Error, __VA_ARGS__)
#define ORRERY_LOG_WARN(...) ORRERY_LOG(::orrery::platform::logging::Level::Warn, __VA_ARGS__)
#define ORRERY_LOG_INFO(...) ORRERY_LOG(::orrery::platform::logging::Level::Info, __VA_ARGS__)
#define ORRERY_LOG_DEBUG(...) ORRERY_LOG(::orrery::platform::logging::Level::Debug, __VA_ARGS__)
#define ORRERY_LOG_TRACE(...) ORRERY_LOG(::orrery::platform::logging::Level::Trace, __VA_ARGS__)
