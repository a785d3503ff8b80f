#pragma once

// A program run as a child process of a test: a peer the test talks to over
// loopback (nghttpd, azurite, the S3 peer) or a program under test (the
// standalone local service), started, waited for and always reaped.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::test {

// One child process. Not thread-safe: one test thread starts, reads, stops
// and destroys it.
class ChildProcess {
 public:
  struct Options {
    // Names the program in error messages ("nghttpd").
    std::string name{};
    // argv[0] is a path, or a program name looked up on PATH.
    std::vector<std::string> argv{};
    // "NAME=value" entries on top of this process's environment, each
    // replacing the inherited variable of the same name.
    std::vector<std::string> env{};
    // When set, standard output and standard error are appended to this
    // file. Otherwise standard output is a pipe read with `line()`, standard
    // error going there too when `stderr_to_output` and staying this
    // process's when not.
    std::filesystem::path log_file{};
    bool stderr_to_output = false;
    // Sent by the destructor to a child not yet reaped.
    int stop_signal = SIGTERM;
    // Added to start-up errors: what to install or run when it is missing.
    std::string hint{};
  };

  // Holds no process.
  ChildProcess() = default;
  // Starts the program, standard input from /dev/null. Throws
  // std::runtime_error ("<name>: cannot start <argv[0]>: <reason>") when it
  // cannot be started.
  explicit ChildProcess(Options options);
  // Sends `stop_signal` to a child not yet reaped and waits for it to exit.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether a child was started and is not reaped yet (it may have exited).
  bool running() const { return pid_ > 0; }

  // The next line of standard output, without its newline; none at the end
  // of the output, after `limit`, or when the output goes to a log file.
  std::optional<std::string> line(std::chrono::milliseconds limit);
  // Stops reading standard output (a child writing to it later gets EPIPE).
  void close_output();

  // Waits up to `limit` for the child to exit and reaps it: its exit status,
  // 128 + the signal's number when a signal ended it, -1 when it still runs.
  int wait(std::chrono::milliseconds limit);
  // Sends `signal`, then waits as `wait` does.
  int stop(int signal, std::chrono::milliseconds limit);

  // Waits up to `limit`, looking every `poll`, until the child accepts TCP
  // connections on 127.0.0.1:`port`. Empty when it does; otherwise why not
  // (it exited, with its status, or did not listen in time), followed by the
  // end of its log file when it has one. A child that exited is reaped.
  std::string wait_for_port(uint16_t port, std::chrono::milliseconds limit,
                            std::chrono::milliseconds poll);

  // The name and argv[0], for messages.
  const Options& options() const { return options_; }

 private:
  void kill_and_reap(int signal);
  // The last lines of the log file, for an error message; empty without one.
  std::string log_tail() const;

  Options options_;
  pid_t pid_ = -1;
  int out_ = -1;  // read end of the standard output pipe
  std::string buffer_;
};

// A peer started and accepting connections on `port`.
struct StartedPeer {
  ChildProcess process;
  uint16_t port = 0;
};

// Starts a peer that listens on the port it is given: takes a free loopback
// port (closed_port), starts `options_for(port)` and waits up to `limit`,
// looking every `poll`, until it accepts connections there. A child that
// exits first (most likely another process took the port meanwhile) or does
// not listen in time is killed and the peer started again on another port,
// `attempts` times in all. Throws std::runtime_error ("<name>: did not
// start: <why the last attempt failed>") when none succeeds.
StartedPeer start_peer_on_free_port(
    const std::function<ChildProcess::Options(uint16_t port)>& options_for,
    std::chrono::milliseconds limit, std::chrono::milliseconds poll, int attempts = 5);

// Starts a peer that picks its own port and prints it as the first line of
// its standard output, `prefix` then the number ("listening 41234"), within
// `limit`. Its standard output is not read afterwards. Throws
// std::runtime_error ("<name>: did not start: <why>. <hint>") when the line
// does not come, killing the child first.
StartedPeer start_peer_announcing_port(ChildProcess::Options options, std::string_view prefix,
                                       std::chrono::milliseconds limit);

}  // namespace orrery::test
