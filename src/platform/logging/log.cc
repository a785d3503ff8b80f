/*
 * Sends every log record through one spdlog logger whose distributing sink fans out to at most one
 * console sink and any number of test capture sinks. Custom pattern flags add the level name, the
 * "target (line)" pair and the calling thread's name. Process-wide state, guarded by a mutex,
 * tracks the console, the captures and up to 16 records held before any console exists. It also
 * publishes an atomic threshold, so `enabled` can filter without locking. `install_console`
 * replays the held records and then forgets them.
 */
#include "platform/logging/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

namespace orrery::platform::logging {

namespace {

thread_local std::string t_thread_name;

// Indexed by the numeric value of Level (Error=0 … Trace=4), so the order must match the enum.
constexpr std::string_view kLevelNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::warn;
}

// Critical is folded into Error; off and any other value fall through to Trace.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

// Upper-case level name (Debian's spdlog compiles its own level names in).
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Maps back to this module's Level so the printed name comes from kLevelNames rather than from
  // spdlog's own level names.
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// "<target> (<line>)"; the target travels in the source location's file name.
class TargetFlag final : public spdlog::custom_flag_formatter {
 public:
  // `write` places the target in the source location's file name slot. The line number is appended
  // even when that slot is null, for example "core::prod::channel (42)".
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    if (msg.source.filename != nullptr) {
      std::string_view target(msg.source.filename);
      dest.append(target.data(), target.data() + target.size());
    }
    fmt::format_to(std::back_inserter(dest), " ({})", msg.source.line);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<TargetFlag>();
  }
};

// Name of the logging thread: formatting runs synchronously on it.
class ThreadFlag final : public spdlog::custom_flag_formatter {
 public:
  // Reads the thread-local name of whichever thread runs the formatter, which is the logging
  // thread because sinks format synchronously.
  void format(const spdlog::details::log_msg&, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto name = current_thread_name();
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ThreadFlag>();
  }
};

// Times are printed in UTC with a literal Z; '*', '&' and '~' are the custom level, target and
// thread flags.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*');
  f->add_flag<TargetFlag>('&');
  f->add_flag<ThreadFlag>('~');
  f->set_pattern("%Y-%m-%dT%H:%M:%SZ | %* | %& | %~ | %v");
  return f;
}

// Retries after EINTR and continues after partial writes. Any other error, or a write of zero
// bytes, drops the rest of the line silently.
void write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Writes each formatted line with one write(2) call.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  // An already formatted line.
  void write_line(std::string_view line) {
    // Takes the same base_sink mutex that spdlog holds around sink_it_, so replayed lines cannot
    // interleave with live ones.
    std::lock_guard lock(mutex_);
    write_all(fd_, line.data(), line.size());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    write_all(fd_, buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  int fd_;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy, so callers can iterate without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    // Captured lines are stored without their line end.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// A record kept for the console logger installed later.
struct HeldLine {
  Level level;
  std::string text;  // formatted, line end included
};
// Once 16 records are held, later early records are still written to any active sink, but are not
// kept.
constexpr std::size_t kMaxHeldLines = 16;

// Process-wide state. Leaked on purpose: log calls may run during exit.
struct State {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger;
  std::mutex mutex;  // guards console, console_level, captures and held
  std::shared_ptr<spdlog::sinks::sink> console;
  int console_level = -1;  // -1: no console
  std::vector<std::pair<CaptureSink*, Level>> captures;
  std::vector<HeldLine> held;  // until the first console is installed
  // Highest level that any sink accepts, -1 for none. Read lock-free.
  std::atomic<int> threshold{-1};

  // The logger accepts everything; filtering is done by each sink's level and by `threshold`.
  State() {
    logger = std::make_shared<spdlog::logger>("orrery", dist);
    logger->set_level(spdlog::level::trace);
  }

  // The caller must hold `mutex`. Lower numbers are more severe, so the maximum is the most
  // verbose level any sink wants: a console at Info (2) and a capture at Debug (3) give 3. With
  // neither, the result is -1 and `enabled` rejects every level.
  void recompute_threshold() {
    int t = console_level;
    for (const auto& [sink, level] : captures) t = std::max(t, static_cast<int>(level));
    threshold.store(t, std::memory_order_release);
  }
};

// Allocated once and never deleted, so logging still works while exit handlers run.
State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<int>(level)]; }

// Held records are written before the new sink joins the distributor, so they precede every new
// record. Records above the threshold are discarded, not kept for a later install.
void install_console(Level threshold, Output output) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.console) s.dist->remove_sink(s.console);
  auto sink = std::make_shared<FdSink>(output == Output::Stderr ? STDERR_FILENO : STDOUT_FILENO);
  sink->set_formatter(make_formatter());
  sink->set_level(to_spdlog(threshold));
  for (const HeldLine& held : s.held) {
    if (held.level <= threshold) sink->write_line(held.text);
  }
  s.held.clear();
  s.held.shrink_to_fit();
  s.console = sink;
  s.console_level = static_cast<int>(threshold);
  s.dist->add_sink(sink);
  s.recompute_threshold();
}

bool enabled(Level level) {
  return static_cast<int>(level) <= state().threshold.load(std::memory_order_acquire);
}

void write(Level level, const char* target, uint32_t line, std::string_view message) {
  state().logger->log(spdlog::source_loc{target, static_cast<int>(line), ""}, to_spdlog(level),
                      message);
}

// The record is formatted when it is held, so the kept line carries the time and thread name of
// this call.
void write_or_hold(Level level, const char* target, uint32_t line, std::string_view message) {
  auto& s = state();
  // Under the state's lock, so a console installed meanwhile gets the record
  // either kept or written, never both.
  std::lock_guard lock(s.mutex);
  if (s.console_level < 0 && s.held.size() < kMaxHeldLines) {
    const spdlog::details::log_msg msg(spdlog::source_loc{target, static_cast<int>(line), ""},
                                       "orrery", to_spdlog(level), message);
    spdlog::memory_buf_t buf;
    make_formatter()->format(msg, buf);
    s.held.push_back(HeldLine{.level = level, .text = std::string(buf.data(), buf.size())});
  }
  // The record still goes to any sink that accepts it now, such as a test capture.
  if (enabled(level)) write(level, target, line, message);
}

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

std::string_view current_thread_name() {
  return t_thread_name.empty() ? std::string_view("thread_unknown") : t_thread_name;
}

struct CaptureForTest::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// The formatter and level are set before the sink is registered, so no record reaches it
// unformatted.
CaptureForTest::CaptureForTest(Level threshold) : impl_(new Impl) {
  auto& s = state();
  impl_->sink->set_formatter(make_formatter());
  impl_->sink->set_level(to_spdlog(threshold));
  std::lock_guard lock(s.mutex);
  s.captures.emplace_back(impl_->sink.get(), threshold);
  s.dist->add_sink(impl_->sink);
  s.recompute_threshold();
}

// Unregisters the sink and lowers the threshold before the Impl, which holds the last local
// reference, is freed.
CaptureForTest::~CaptureForTest() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.dist->remove_sink(impl_->sink);
    std::erase_if(s.captures, [this](const auto& c) { return c.first == impl_->sink.get(); });
    s.recompute_threshold();
  }
  delete impl_;
}

std::vector<std::string> CaptureForTest::lines() const { return impl_->sink->lines(); }

// Counts matching lines, not occurrences; a line containing `needle` twice adds one.
std::size_t CaptureForTest::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& line : impl_->sink->lines()) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

void CaptureForTest::clear() { impl_->sink->clear(); }

}  // namespace orrery::platform::logging
