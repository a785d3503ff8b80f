// A host process that leaves while the library is busy: a client with a
// pooled TLS connection, transfers on the wire and batches being built. The
// library's threads are never joined, so they still run while the process's
// exit handlers do; none of them may touch OpenSSL or curl state that those
// handlers free. Each run is a child process (orrery_exit_probe, built beside
// this program under the same sanitizer), whose sanitizer report at exit
// makes its status non-zero.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "local_service/local_service.h"
#include "support/child_process.h"
#include "support/test_pki.h"

namespace orrery::prod {
namespace {

using namespace std::chrono_literals;

std::filesystem::path probe_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orrery_exit_probe";
}

// ORRERY_EXIT_PROBE_RUNS raises the number of runs per case (default 6).
int runs_per_case() {
  const char* text = std::getenv("ORRERY_EXIT_PROBE_RUNS");
  const int runs = text != nullptr ? std::atoi(text) : 0;
  return runs > 0 ? runs : 6;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProcessExitTest, AHostLeavingWithAClientOnAnOpenTlsConnectionLeavesNoFault) {
  // The channel goes to file mode: its stage is the service's own, reached
  // through the service as the probe's https proxy, so that nothing leaves
  // the machine.
  local_service::LocalService service{{.tls = true, .threads = 4, .own_stage = true}};
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  const auto dir = test::make_temp_dir("orrery-exit-probe");
  const auto ca_file = dir / "ca.pem";
  std::ofstream(ca_file) << service.ca_certificate_pem();

  // "exit": OpenSSL was set up by the library and has no exit handler.
  // "openssl-cleanup": OpenSSL's cleanup runs anyway, as when a host set it
  // up first: it must stop the library's threads before it frees anything.
  for (const std::string mode : {"exit", "openssl-cleanup"}) {
    SCOPED_TRACE(mode);
    const int runs = runs_per_case();
    constexpr int kAtOnce = 4;
    struct Run {
      test::ChildProcess process;
      std::filesystem::path log;
    };
    std::deque<Run> running;
    int started = 0;
    int failed = 0;
    auto reap_one = [&] {
      Run run = std::move(running.front());
      running.pop_front();
      const int status = run.process.wait(120s);
      if (status != 0) {
        ++failed;
        ADD_FAILURE() << "the probe ended with status " << status << ":\n" << read_file(run.log);
      }
    };
    while (started < runs || !running.empty()) {
      if (started < runs && running.size() < kAtOnce) {
        const auto log = dir / (mode + "-" + std::to_string(started) + ".log");
        running.push_back(
            Run{test::ChildProcess(
                    {.name = "orrery_exit_probe",
                     .argv = {probe_program().string(), std::to_string(service.port()), mode},
                     .env = {"https_proxy=http://127.0.0.1:" + std::to_string(service.port()),
                             "SSL_CERT_FILE=" + ca_file.string(), "SSL_CERT_DIR=",
                             "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"},
                     .log_file = log}),
                log});
        ++started;
        continue;
      }
      reap_one();
    }
    EXPECT_EQ(failed, 0) << "of " << runs << " runs";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orrery::prod
