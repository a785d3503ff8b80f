// Clients of several host processes on one service, as test suites that run
// in parallel against one local service have them. Each client is a child
// process (orrery_fragment_probe, built beside this program under the same
// sanitizer) that reaches the service's own stage through the service as its
// https proxy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "local_service/gcs_store.h"
#include "local_service/local_service.h"
#include "local_service/test_ca.h"
#include "support/child_process.h"
#include "support/test_pki.h"

namespace orrery::prod {
namespace {

using namespace std::chrono_literals;
using local_service::AcceptedBatch;

std::filesystem::path probe_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orrery_fragment_probe";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Both clients name their files 0, 1, ... on the same pipe: neither may
// overwrite a file of the other before (or after) the service read it.
TEST(ClientProcessesTest, TwoProcessesInFileModeOnOneServiceKeepEachOthersStageFiles) {
  local_service::LocalService service{{.own_stage = true}};
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  const auto dir = test::make_temp_dir("orrery-client-processes");
  const auto ca_file = dir / "ca.pem";
  ASSERT_TRUE(local_service::TestCa::process_wide()->write_certificate(ca_file.string(), &error))
      << error;
  // The probes wait on this FIFO once their channel is open, so that both
  // deliver at once. Held open here for reading and writing, it never blocks
  // an open, and the bytes written stay until a probe reads them.
  const auto gate_path = dir / "gate";
  ASSERT_EQ(::mkfifo(gate_path.c_str(), 0600), 0);
  const int gate = ::open(gate_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gate, 0);

  constexpr int kFragments = 6;
  constexpr int kRows = 40;
  const std::vector<std::string> channels = {"first", "second"};
  std::vector<test::ChildProcess> probes;
  for (const auto& channel : channels) {
    probes.emplace_back(test::ChildProcess::Options{
        .name = "orrery_fragment_probe",
        .argv = {probe_program().string(), std::to_string(service.port()), channel,
                 std::to_string(kFragments), std::to_string(kRows), gate_path.string()},
        // The test CA alone is trusted (an empty SSL_CERT_DIR names no
        // directory): loading a system store takes seconds under the sanitizers.
        .env = {"https_proxy=http://127.0.0.1:" + std::to_string(service.port()),
                "SSL_CERT_FILE=" + ca_file.string(),
                "SSL_CERT_DIR=", "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"},
        .log_file = dir / (channel + ".log")});
  }
  EXPECT_TRUE(service.wait_for_requests(local_service::Endpoint::OpenChannel, probes.size(), 120s));
  const std::string go(probes.size(), 'g');
  EXPECT_EQ(::write(gate, go.data(), go.size()), static_cast<ssize_t>(go.size()));
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].wait(180s), 0) << read_file(dir / (channels[i] + ".log"));
  }
  ::close(gate);

  std::set<std::string> paths;
  for (const auto& channel : channels) {
    SCOPED_TRACE(channel);
    const auto held = service.channel({"db", "sch", "pipe", channel});
    ASSERT_TRUE(held.has_value());
    std::vector<std::string> expected;
    for (int f = 0; f < kFragments; ++f) {
      for (int r = 0; r < kRows; ++r) {
        expected.push_back(
            fmt::format(R"({{"channel":"{}","fragment":{},"row":{}}})", channel, f, r));
      }
    }
    EXPECT_EQ(held->rows, expected);
    EXPECT_EQ(held->batches.size(), static_cast<size_t>(kFragments));
    // Every registered file is still on the stage as it was registered.
    for (const auto& batch : held->batches) {
      ASSERT_EQ(batch.kind, AcceptedBatch::Kind::FileFragment);
      const auto record = boost::json::parse(batch.fragment_json).as_object();
      const std::string path(record.at("file_path").as_string());
      EXPECT_TRUE(paths.insert(path).second) << "registered by both clients: " << path;
      const size_t slash = path.find('/');
      const auto stored = service.gcs().stored(path.substr(0, slash), path.substr(slash + 1));
      ASSERT_NE(stored, nullptr) << path;
      EXPECT_EQ(hex(stored->md5), record.at("file_etag").as_string()) << "overwritten: " << path;
    }
  }
  EXPECT_EQ(service.gcs().object_count(), paths.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orrery::prod
