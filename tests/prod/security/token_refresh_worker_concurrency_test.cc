/*
 * Sixteen kick_and_poll tasks report the same refused token "t0" at once, while four threads read
 * the source's cached token. The test checks that the source is refreshed once, that every caller
 * gets "t1", and that shutdown succeeds with nothing sent to the error queue. CountingSource
 * serves as the TokenRefresher: its refresh bumps an atomic counter and stores the new token under
 * the same mutex that get_cached_token takes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prod/security/token_refresh_worker.h"
#include "support/runtime_for_test.h"

namespace orrery::prod::security {
namespace {

// Hands out "t1", "t2", ... and counts its refreshes.
class CountingSource final : public TokenRefresher {
 public:
  // Returns a copy taken under the mutex, so a reader thread never sees the token while a refresh
  // is assigning it.
  util::Result<std::string> get_cached_token() override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  platform::Task<util::Result<RefreshedToken>> try_refresh_token() override {
    // The counter is atomic and bumped outside the lock; the first refresh makes n = 1 and so the
    // token "t1".
    const int n = ++refreshes_;
    std::string token = "t" + std::to_string(n);
    {
      std::lock_guard lock(mutex_);
      token_ = token;
    }
    co_return RefreshedToken{std::move(token), util::Duration::from_secs(3600)};
  }
  int refreshes() const { return refreshes_.load(); }

 private:
  std::mutex mutex_;
  std::string token_ = "t0";
  std::atomic<int> refreshes_{0};
};

// Many request tasks report the same refused token at once, from several
// workers, while others read the token: one refresh, and every caller gets
// the new token.
TEST(TokenRefreshWorkerConcurrency, ManyReportsOfOneRefusedTokenEndInOneRefresh) {
  auto runtime = test::ensure_global_runtime_for_test();
  auto [error_tx, error_rx] = util::ClientErrorSender::create_queue();
  auto source = std::make_shared<CountingSource>();
  TokenRefreshWorker worker("OAuthManager", util::ClientIdentifier::create("d", "s", "p", "c"),
                            error_tx, runtime.clock());
  ASSERT_TRUE(
      worker.start("t0", util::Duration::from_secs(3600), source, util::Duration::from_secs(300))
          .ok());

  constexpr int kCallers = 16;
  std::vector<platform::JoinHandle<util::Result<std::string>>> callers;
  for (int i = 0; i < kCallers; ++i) {
    // Each caller names "t0", the token given to start, so every kick matches the current token;
    // the worker has to fold all of them into one refresh.
    callers.push_back(runtime.spawn(
        worker.kick_and_poll(*source, {"insert_rows", "401 error with client request", "t0"})));
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 200; ++j) ASSERT_TRUE(source->get_cached_token().ok());
    });
  }
  for (auto& caller : callers) {
    auto joined = caller.join_blocking();
    // The join result is nested: first whether the join worked, then whether the task ran to
    // completion instead of being aborted, then the task's own Result.
    ASSERT_TRUE(joined.ok() && joined.value().is_completed());
    ASSERT_TRUE(joined.value().value().ok());
    EXPECT_EQ(joined.value().value().value(), "t1");
  }
  for (auto& reader : readers) reader.join();
  // Checked only after every caller and reader has finished, so a late second refresh would also
  // show up here.
  EXPECT_EQ(source->refreshes(), 1);
  EXPECT_TRUE(worker.shutdown().ok());
  EXPECT_FALSE(error_rx.try_recv().has_value());
}

}  // namespace
}  // namespace orrery::prod::security
