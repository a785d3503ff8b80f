/*
 * Reads procfs text under a configurable root and turns it into memory totals, a logical CPU count
 * and per-process figures. Every read goes through read_text, which joins the normalised root with
 * a relative path; the refresh methods parse that text with the local helpers and store results in
 * members that the const getters return. refresh_process keeps each pid's previous tick count and
 * steady-clock time, so CPU usage is the tick difference over the elapsed time; any failed refresh
 * erases that pid's entry.
 */
#include "platform/sysinfo/system_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace orrery::platform::sysinfo {

namespace {

// The whole text must be digits: an empty text, a sign, a space, a trailing unit as in "12kB", or
// a value too large for 64 bits all give none.
std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The value of a "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  // Checks lines in order, and the first line whose key is followed at once by ':' decides the
  // result. So "Mem" never matches "MemTotal:", and an unparsable number there gives none without
  // looking further.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    std::istringstream in{std::string(line.substr(key.size() + 1))};
    std::string number;
    std::string unit;
    in >> number >> unit;
    auto value = parse_u64(number);
    if (!value) return std::nullopt;
    // For example, "MemTotal:  16384 kB" gives 16384 * 1024 = 16777216 bytes; any other unit, or
    // none, returns the number as it is.
    if (unit == "kB") return *value * 1024;
    return *value;
  }
  return std::nullopt;
}

// Splits on spaces, tabs and newlines only, and drops empty runs, so repeated blanks give no empty
// words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

long clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 when it has no value, so anything not positive falls back to 100.
  return ticks > 0 ? ticks : 100;
}

uint64_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

}  // namespace

SystemSource::SystemSource(std::string root) : root_(std::move(root)) {
  // The trailing '/' makes path_of a plain concatenation: a root of "/tmp/fake" and "proc/stat"
  // give "/tmp/fake/proc/stat".
  if (root_.empty()) root_ = "/";
  if (root_.back() != '/') root_.push_back('/');
}

std::string SystemSource::path_of(std::string_view relative) const {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return root_ + std::string(relative);
}

std::optional<std::string> SystemSource::read_text(std::string_view relative) const {
  std::ifstream in(path_of(relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Only a hard read error rejects the file; an empty file gives an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

bool SystemSource::path_exists(std::string_view relative) const {
  struct stat st {};
  return ::stat(path_of(relative).c_str(), &st) == 0;
}

void SystemSource::refresh_memory() {
  // Zeroed first so that an unreadable file leaves zeros rather than the previous figures.
  total_memory_ = 0;
  available_memory_ = 0;
  auto text = read_text("proc/meminfo");
  if (!text) return;
  total_memory_ = meminfo_bytes(*text, "MemTotal").value_or(0);
  auto available = meminfo_bytes(*text, "MemAvailable");
  // MemFree is used only when the file has no MemAvailable line.
  if (!available) available = meminfo_bytes(*text, "MemFree");
  available_memory_ = available.value_or(0);
}

void SystemSource::refresh_cpus() {
  std::size_t count = 0;
  if (auto text = read_text("proc/stat")) {
    for (std::string_view line : words(*text)) {
      // Words are checked one by one; only those of "cpu" plus a digit are counted, so the summary
      // "cpu" line is skipped.
      if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') {
        ++count;
      }
    }
  }
  if (count == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  logical_cpus_ = count;
}

bool SystemSource::refresh_process(int pid) {
  auto text = read_text("proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks and parentheses: fields start after the
  // last ')'.
  const std::size_t close = text ? text->rfind(')') : std::string::npos;
  if (close == std::string::npos) {
    processes_.erase(pid);
    return false;
  }
  // Field 3 (state) is fields[0]: utime 14, stime 15, vsize 23, rss 24.
  const auto fields = words(std::string_view(*text).substr(close + 1));
  if (fields.size() < 22) {
    processes_.erase(pid);
    return false;
  }
  const auto utime = parse_u64(fields[11]);
  const auto stime = parse_u64(fields[12]);
  const auto vsize = parse_u64(fields[20]);
  const auto rss = parse_u64(fields[21]);
  if (!utime || !stime || !vsize || !rss) {
    processes_.erase(pid);
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  const uint64_t ticks = *utime + *stime;
  auto [it, first] = processes_.try_emplace(pid);
  ProcessState& state = it->second;
  float cpu = 0.0f;
  // A new entry, a tick count that went down or a clock that did not move gives 0. Otherwise,
  // e.g., 50 ticks at 100 per second is 0.5 s of CPU, and over 1 s elapsed that gives 50%.
  if (!first && ticks >= state.cpu_ticks && now > state.sampled_at) {
    const double used = static_cast<double>(ticks - state.cpu_ticks) /
                        static_cast<double>(clock_ticks_per_second());
    const double elapsed = std::chrono::duration<double>(now - state.sampled_at).count();
    cpu = static_cast<float>(used / elapsed * 100.0);
  }
  // rss counts pages, so it is scaled by the page size; vsize is stored as read.
  state.figures = ProcessFigures{*rss * page_size(), *vsize, cpu};
  state.cpu_ticks = ticks;
  state.sampled_at = now;
  return true;
}

std::optional<ProcessFigures> SystemSource::process(int pid) const {
  auto it = processes_.find(pid);
  if (it == processes_.end()) return std::nullopt;
  return it->second.figures;
}

int current_pid() { return static_cast<int>(::getpid()); }

}  // namespace orrery::platform::sysinfo
