/*
 * Starts, watches and reaps test child processes through posix_spawnp, and offers two start-up
 * helpers for peers that listen on TCP. A ChildProcess owns a pid and, unless output goes to a log
 * file, the read end of a pipe on the child's standard output. line() buffers that pipe into whole
 * lines. wait, stop, kill_and_reap and wait_for_port reset pid_ to -1 once they reap the child, so
 * a pid is reaped at most once. Destruction and move assignment kill and reap a child still held.
 * start_peer_on_free_port retries on new ports; start_peer_announcing_port reads the port from the
 * child's first output line.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "support/closed_port.h"
#include "support/eventually.h"

extern char** environ;

namespace orrery::test {
namespace {

bool accepts_connections(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// This process's environment with `overrides` ("NAME=value") in place of
// the variables of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  // The name keeps its '=', so PATH= does not match PATHX=. Every inherited entry sharing a name
  // with any override is dropped, and the overrides are appended in their own order.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || name_of(o) == name_of(*e);
    if (!replaced) entries.emplace_back(*e);
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

// The pointers point into `texts`, which must stay alive and unresized until the spawn. The
// trailing null ends the argv or envp array.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

int exit_code(int status) {
  // A child killed by SIGKILL (9) gives 137, as shells report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What an exit code of `exit_code` tells.
std::string exit_text(int code) {
  // Codes of 128 and above read as signals, so 137 becomes "was ended by signal 9".
  return code < 128 ? "exited with status " + std::to_string(code)
                    : "was ended by signal " + std::to_string(code - 128);
}

}  // namespace

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  // This throws before the name is defaulted, so the message starts with the name as given.
  if (options_.argv.empty()) throw std::runtime_error(options_.name + ": no program to start");
  if (options_.name.empty()) options_.name = options_.argv[0];
  int out[2] = {-1, -1};
  const bool piped = options_.log_file.empty();
  // O_CLOEXEC keeps both ends out of other children. The dup2 in the spawn gives this child a
  // standard output without that flag.
  if (piped && ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(options_.name + ": pipe: " + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options_.stderr_to_output) {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    }
  } else {
    // Opened in append mode, so attempts that share one log file add to it. Standard error then
    // goes to the same file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options_.log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Copied because posix_spawnp takes char* arrays pointing at writable strings.
  std::vector<std::string> argv_text = options_.argv;
  std::vector<std::string> env_text = environment_with(options_.env);
  std::vector<char*> argv = pointers_to(argv_text);
  std::vector<char*> env = pointers_to(env_text);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end, so line() sees end of file once the child closes its own.
  if (piped) ::close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    if (piped) ::close(out[0]);
    std::string message =
        options_.name + ": cannot start " + options_.argv[0] + ": " + std::strerror(rc);
    if (!options_.hint.empty()) message += " (" + options_.hint + ")";
    throw std::runtime_error(message);
  }
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  kill_and_reap(options_.stop_signal);
  close_output();
}

// The moved-from object keeps no pid or descriptor, so its destructor neither kills nor closes
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : options_(std::move(other.options_)),
      pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffer_(std::move(other.buffer_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object held is killed and reaped before the other's is taken over.
    kill_and_reap(options_.stop_signal);
    close_output();
    options_ = std::move(other.options_);
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void ChildProcess::kill_and_reap(int signal) {
  // waitpid blocks with no time limit, so a child that ignores the signal keeps the caller
  // waiting.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void ChildProcess::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> ChildProcess::line(std::chrono::milliseconds limit) {
  // `limit` covers the whole call, however many reads it takes. A complete buffered line is
  // returned first: with "a\nb" buffered, "a" comes back and "b" waits for its newline. Bytes
  // after the last newline stay buffered when the output ends or the time runs out.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const size_t eol = buffer_.find('\n'); eol != std::string::npos) {
      std::string text = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      return text;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    // A timeout, or a poll error such as EINTR, ends the call with nothing.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char chunk[256];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // Polls with WNOHANG every 5 ms, and eventually looks once more after the deadline. On timeout
  // pid_ stays set, so the destructor still kills and reaps the child.
  const bool exited = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit,
                                 std::chrono::milliseconds(5));
  if (!exited) return -1;
  pid_ = -1;
  return exit_code(status);
}

int ChildProcess::stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return wait(limit);
}

std::string ChildProcess::wait_for_port(uint16_t port, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds poll) {
  if (pid_ <= 0) return "was not started";
  int status = 0;
  bool exited = false;
  const bool listening = eventually(
      [&] {
        // Each look checks for an exit first, so a child that exited is reported as exited even if
        // something else answers on the port.
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || accepts_connections(port);
      },
      limit, poll);
  std::string why;
  if (exited) {
    // The WNOHANG call has already reaped the child, so no later call may wait for it again.
    pid_ = -1;
    why = exit_text(exit_code(status)) + " before accepting connections on port " +
          std::to_string(port);
  } else if (!listening) {
    why = "accepted no connection on port " + std::to_string(port) + " within " +
          std::to_string(limit.count()) + " ms";
  } else {
    return {};
  }
  return why + log_tail();
}

std::string ChildProcess::log_tail() const {
  if (options_.log_file.empty()) return {};
  std::ifstream in(options_.log_file);
  std::deque<std::string> last;
  for (std::string text; std::getline(in, text);) {
    last.push_back(std::move(text));
    // Keeps only the last 20 lines, however long the log is. A file that cannot be read gives just
    // the heading.
    if (last.size() > 20) last.pop_front();
  }
  std::string tail = "; the end of " + options_.log_file.string() + ":";
  for (const auto& text : last) tail += "\n  " + text;
  return tail;
}

StartedPeer start_peer_on_free_port(
    const std::function<ChildProcess::Options(uint16_t port)>& options_for,
    std::chrono::milliseconds limit, std::chrono::milliseconds poll, int attempts) {
  std::string name;
  std::string why = "no attempt";
  // Each attempt takes a new port, and a failed child is killed with SIGKILL and destroyed before
  // the next attempt. When `attempts` is 0 or less, the error reads "no attempt" with an empty
  // name.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const uint16_t port = closed_port();
    ChildProcess process(options_for(port));
    name = process.options().name;
    why = process.wait_for_port(port, limit, poll);
    if (why.empty()) return StartedPeer{std::move(process), port};
    process.stop(SIGKILL, std::chrono::seconds(10));
  }
  throw std::runtime_error(name + ": did not start: " + why);
}

StartedPeer start_peer_announcing_port(ChildProcess::Options options, std::string_view prefix,
                                       std::chrono::milliseconds limit) {
  ChildProcess process(std::move(options));
  const std::optional<std::string> first = process.line(limit);
  process.close_output();
  if (first && first->starts_with(prefix)) {
    const std::string number = first->substr(prefix.size());
    char* end = nullptr;
    // For prefix "listening " and line "listening 41234", the number is "41234". Trailing
    // characters, an empty number, 0 and values above 65535 are rejected. strtoul skips leading
    // spaces, so a prefix without its space also works.
    const unsigned long port = std::strtoul(number.c_str(), &end, 10);
    if (!number.empty() && *end == '\0' && port > 0 && port <= 65535) {
      return StartedPeer{std::move(process), static_cast<uint16_t>(port)};
    }
  }
  std::string why;
  if (first) {
    why = "printed \"" + *first + "\" instead of its port";
  } else if (const int code = process.wait(std::chrono::seconds(1)); code >= 0) {
    why = exit_text(code) + " before printing its port";
  } else {
    why = "printed no port within " + std::to_string(limit.count()) + " ms";
  }
  // A child still running after this bounded wait is left to the destructor, which sends
  // stop_signal and reaps it.
  process.stop(SIGKILL, std::chrono::seconds(10));
  std::string message = process.options().name + ": did not start: " + why;
  if (!process.options().hint.empty()) message += " (" + process.options().hint + ")";
  throw std::runtime_error(message);
}

}  // namespace orrery::test
