#include "prod/security/secret_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "prod/security/jwt_manager.h"
#include "prod/security/vumo_token_manager.h"
#include "support/runtime_for_test.h"
#include "support/scoped_env.h"
#include "util/client_error_sender.h"
#include "util/config.h"

namespace orrery::prod::security {
namespace {

using namespace std::chrono_literals;

// A credential file is read to at most 1 MiB: a file past the bound is
// refused instead of filling memory; a directory, and a device without an
// end, are refused before anything is read.
TEST(SecretFileTest, ReadingStopsAtTheBoundAndRefusesADirectory) {
  char folder_template[] = "/tmp/orrery-secret-file-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  const std::string at_bound = folder + "/at-bound";
  std::ofstream(at_bound, std::ios::binary) << std::string(kMaxReadFileBytes, 'k');
  const std::string too_large = folder + "/too-large";
  std::ofstream(too_large, std::ios::binary) << std::string(kMaxReadFileBytes + 1, 'k');

  struct Case {
    std::string path;
    std::optional<std::string> failure;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {at_bound, std::nullopt, kMaxReadFileBytes},
      {too_large, "file is larger than 1048576 bytes", 0},
      {"/dev/zero", "not a regular file", 0},
      {folder, "Is a directory (os error 21)", 0},
      {folder + "/missing", "No such file or directory (os error 2)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string content = "left over";
    EXPECT_EQ(read_utf8_file(c.path, content), c.failure);
    EXPECT_EQ(content.size(), c.size);
  }
  ::unlink(at_bound.c_str());
  ::unlink(too_large.c_str());
  ::rmdir(folder.c_str());
}

// Runs `call` on a thread of its own and waits for it at most 30 s. A call
// blocked opening `fifo` for reading is then released by opening the write
// end, so that the test ends either way; none is returned for it.
std::optional<std::string> unless_blocked(const std::string& fifo,
                                          const std::function<std::string()>& call) {
  std::future<std::string> done = std::async(std::launch::async, call);
  if (done.wait_for(30s) == std::future_status::ready) return done.get();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  done.wait();
  return std::nullopt;
}

// A path that names a FIFO without a writer would hold a blocking open()
// forever: every file read from a configured path (through the one reader)
// is refused at once as not a regular file.
TEST(SecretFileTest, AFifoWithoutAWriterIsRefusedAtOnce) {
  char folder_template[] = "/tmp/orrery-secret-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::string fifo = std::string(folder_template) + "/key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::ScopedEnv no_token_env{"CORVANE_VUMO_TOKEN_PATH", nullptr};
  test::ScopedEnv no_service_env{"CORVANE_VUMO_SERVICE_TOKEN_PATH", nullptr};
  const auto client = util::ClientIdentifier::create("db", "sch", "pipe", "client");

  struct Case {
    std::string reader;
    std::function<std::string()> call;  // the failure text
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the reader",
       [&] {
         std::string content;
         return read_utf8_file(fifo, content).value_or("read " + content);
       },
       "not a regular file"},
      {"private key file",
       [&] {
         util::Config config;
         config.private_key_file = fifo;
         auto made = JWTManager::new_from_config(client, config);
         return made.ok() ? std::string("created") : made.error().display();
       },
       "Failed to read private key from file: not a regular file"},
      {"VUMO token file",
       [&] {
         util::Config config;
         config.vumo_token_path = fifo;
         config.vumo_service_token_path = fifo;
         auto [tx, rx] = util::ClientErrorSender::create_queue();
         auto made = VumoTokenManager::new_from_config(
             client, config, std::move(tx), test::ensure_global_runtime_for_test().clock());
         return made.ok() ? std::string("created") : made.error().display();
       },
       "Failed to read VUMO token from " + fifo + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    const std::optional<std::string> failure = unless_blocked(fifo, c.call);
    ASSERT_TRUE(failure.has_value()) << "blocked opening the FIFO";
    EXPECT_NE(failure->find(c.expected), std::string::npos) << *failure;
  }
  ::unlink(fifo.c_str());
  ::rmdir(folder_template);
}

}  // namespace
}  // namespace orrery::prod::security
