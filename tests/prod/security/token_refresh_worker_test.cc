/*
 * Tests TokenRefreshWorker's refresh schedule, its kicks and polling limit, how it reports
 * failures, and its shutdown, all on a ManualClock with ScriptedSource as the TokenRefresher. Each
 * test starts a new worker with "t0" and a lifetime. It moves virtual time with advance(), which
 * first waits for the expected number of sleeping timers. settle() shows that a refresh did not
 * happen, and wait_for_refreshes waits in real time for one that should. Log lines are captured
 * and matched by their exact text, so these messages are part of the behaviour under test.
 */
#include "prod/security/token_refresh_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "support/eventually.h"
#include "support/runtime_for_test.h"

namespace orrery::prod::security {
namespace {

using namespace std::chrono_literals;
using platform::logging::CaptureForTest;
using platform::logging::Level;
using util::Duration;
using util::IngestError;

// Bounds every real-time wait; generous for loaded machines, reached only on failure.
constexpr auto kRealLimit = 20s;

// A token source whose refreshes hand out "t1", "t2", ... (or keep the token
// when `rotate` is off) with a set lifetime, or fail.
class ScriptedSource final : public TokenRefresher {
 public:
  explicit ScriptedSource(std::string token) : token_(std::move(token)) {}

  util::Result<std::string> get_cached_token() override {
    std::lock_guard lock(mutex_);
    return token_;
  }

  // Counts the attempt under the lock. With rotation on, the third refresh yields "t3"; with it
  // off, the token is kept. A set failure is returned in place of the token, but the count and the
  // notification still happen, so waiters see failed attempts too.
  platform::Task<util::Result<RefreshedToken>> try_refresh_token() override {
    RefreshedToken fresh;
    std::optional<IngestError> failure;
    {
      std::lock_guard lock(mutex_);
      ++refreshes_;
      if (rotate_) token_ = "t" + std::to_string(refreshes_);
      fresh = {token_, lifetime_};
      failure = failure_;
      // Notifying under the lock wakes wait_for_refreshes, which sleeps on the same mutex.
      changed_.notify_all();
    }
    if (failure) co_return *failure;
    co_return fresh;
  }

  void set_lifetime(Duration lifetime) {
    std::lock_guard lock(mutex_);
    lifetime_ = lifetime;
  }
  void set_rotate(bool rotate) {
    std::lock_guard lock(mutex_);
    rotate_ = rotate;
  }
  void set_failure(IngestError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  int refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }
  // Real-time bounded wait for the task to have refreshed `count` times.
  bool wait_for_refreshes(int count) {
    std::unique_lock lock(mutex_);
    // Returns false if kRealLimit passes first. The >= test lets the wait succeed even when more
    // refreshes than `count` have already happened.
    return changed_.wait_for(lock, kRealLimit, [&] { return refreshes_ >= count; });
  }

 private:
  // Mutable so that the const refreshes() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string token_;
  Duration lifetime_ = Duration::from_secs(600);
  bool rotate_ = true;
  std::optional<IngestError> failure_;
  int refreshes_ = 0;
};

class TokenRefreshWorkerTest : public ::testing::Test {
 protected:
  TokenRefreshWorkerTest()
      : runtime_(test::ensure_global_runtime_for_test()),
        queue_(util::ClientErrorSender::create_queue()),
        source_(std::make_shared<ScriptedSource>("t0")) {
    // Tasks aborted by earlier tests may still hold a timer for a moment.
    wait_for_no_timers();
    worker_ = std::make_unique<TokenRefreshWorker>(
        "ScopedTokenManager", util::ClientIdentifier::create("db", "sch", "pipe", "cl"),
        queue_.first, *clock_);
  }

  // The worker is destroyed first, and then its timers are drained, so the next test's
  // pending-timer counts start from zero.
  ~TokenRefreshWorkerTest() override {
    worker_.reset();
    wait_for_no_timers();
  }

  // The result is discarded: the fixture itself does not fail if a timer outlives the limit.
  void wait_for_no_timers() {
    (void)test::eventually([&] { return clock_->pending_timers() == 0; }, kRealLimit);
  }

  void start(Duration expires_in, Duration buffer = Duration::from_secs(300)) {
    ASSERT_TRUE(worker_->start("t0", expires_in, source_, buffer).ok());
  }

  // Waits until the task (and `others` more waiters) sleep, then moves time.
  void advance(std::chrono::nanoseconds by, std::size_t waiters = 1) {
    // Waiting for the sleepers first means the time step lands on an armed timer instead of
    // passing before the task goes to sleep.
    ASSERT_TRUE(clock_->wait_for_pending_timers(waiters, 20000ms));
    clock_->advance(by);
  }

  // Lets the runtime run every task woken so far, on virtual time (used only
  // to show that something does NOT happen).
  void settle() { ASSERT_TRUE(test::wait_until_idle(runtime_)); }

  platform::RuntimeHandle runtime_;
  // An aborted task may touch its clock until its next suspension point, after
  // the test is over: the clock is never destroyed.
  static inline platform::ManualClock* const clock_ = new platform::ManualClock();
  std::pair<util::ClientErrorSender, util::ClientErrorReceiver> queue_;
  std::shared_ptr<ScriptedSource> source_;
  std::unique_ptr<TokenRefreshWorker> worker_;
};

// Lifetime 600 s and buffer 300 s put the first refresh at 600 − 300 = 300 s. So 299 s pass
// without a refresh, and the last 1 s triggers it.
TEST_F(TokenRefreshWorkerTest, RefreshesTheBufferBeforeExpiryInSlicesOfAtMost300s) {
  CaptureForTest capture(Level::Debug);
  source_->set_lifetime(Duration::from_secs(1000));
  start(Duration::from_secs(600));
  advance(299s);
  settle();
  EXPECT_EQ(source_->refreshes(), 0);
  advance(1s);
  ASSERT_TRUE(source_->wait_for_refreshes(1));
  EXPECT_EQ(capture.count("ScopedTokenManager: waited_duration=300s, next_refresh_interval=300s "
                          "for db.sch.pipe.cl"),
            1u);

  // The new token lives 1000 s: 700 s are waited as 300 + 300 + 100.
  advance(300s);
  // advance() has waited for the next sleep to be armed, so the refresh log line is already
  // written by now.
  EXPECT_TRUE(
      capture.contains("ScopedTokenManager: token refreshed. Expires in 1000s for "
                       "db.sch.pipe.cl."));
  advance(300s);
  settle();
  EXPECT_EQ(source_->refreshes(), 1);
  advance(100s);
  ASSERT_TRUE(source_->wait_for_refreshes(2));
  // The new 1000 s lifetime minus the 300 s buffer gives 700 s, waited as two 300 s slices and one
  // 100 s slice.
  EXPECT_EQ(capture.count("waited_duration=300s, next_refresh_interval=700s"), 2u);
  EXPECT_EQ(capture.count("waited_duration=100s, next_refresh_interval=700s"), 1u);
}

// A lifetime of 100 s is shorter than the 300 s buffer, so the wait falls to 3 s. Likewise 301 −
// 300 = 1 s still gives 3 s, not 1 s; 2.9 s pass quietly and the last 0.1 s triggers the refresh.
TEST_F(TokenRefreshWorkerTest, ALifetimeWithinTheBufferIsRefreshedAfterThreeSeconds) {
  source_->set_lifetime(Duration::from_secs(301));  // 1 s beyond the buffer: still 3 s
  start(Duration::from_secs(100));
  advance(2900ms);
  settle();
  EXPECT_EQ(source_->refreshes(), 0);
  advance(100ms);
  ASSERT_TRUE(source_->wait_for_refreshes(1));
  advance(3s);
  ASSERT_TRUE(source_->wait_for_refreshes(2));
}

// The kick names "stale", not the current "t0". It returns "t0" straight away, causes no refresh
// and writes no kick log line.
TEST_F(TokenRefreshWorkerTest, AKickForAnotherTokenIsIgnoredAndReturnsTheCurrentOne) {
  CaptureForTest capture(Level::Debug);
  start(Duration::from_secs(600));
  auto stale = runtime_.block_on(
      worker_->kick_and_poll(*source_, {"open_channel", "401 error with client request", "stale"}));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale.value(), "t0");
  settle();
  EXPECT_EQ(source_->refreshes(), 0);
  EXPECT_FALSE(capture.contains("received a kick"));
}

// The kicker's value at the start of a wait counts, not only a later change:
// a token equal to the initial request's placeholder is refreshed at once.
TEST_F(TokenRefreshWorkerTest, TheRequestHeldWhenTheWaitBeginsCounts) {
  // Starting with kInitialKickToken makes the worker refresh at once, with no time moved, and the
  // log names the worker itself as the kicker.
  CaptureForTest capture(Level::Info);
  ASSERT_TRUE(worker_
                  ->start(std::string(kInitialKickToken), Duration::from_secs(600), source_,
                          Duration::from_secs(300))
                  .ok());
  ASSERT_TRUE(source_->wait_for_refreshes(1));
  EXPECT_TRUE(
      capture.contains("ScopedTokenManager: received a kick to refresh token for db.sch.pipe.cl "
                       "from TokenRefreshWorker with reason initial token fetch"));
  // Pins the placeholder's length at 13 characters.
  EXPECT_EQ(kInitialKickToken.size(), 13u);
}

TEST_F(TokenRefreshWorkerTest, ConcurrentKicksForOneRefusedTokenCauseOneRefresh) {
  CaptureForTest capture(Level::Info);
  start(Duration::from_secs(600));
  auto kick = [&] {
    return runtime_.spawn(
        worker_->kick_and_poll(*source_, {"insert_rows", "401 error with client request", "t0"}));
  };
  auto first = kick();
  auto second = kick();
  ASSERT_TRUE(source_->wait_for_refreshes(1));
  // A poller that looked before the refresh sleeps 100 ms and then sees "t1".
  const auto deadline = std::chrono::steady_clock::now() + kRealLimit;
  // Each pass moves virtual time 100 ms and yields for 1 ms of real time, so the pollers' 100 ms
  // sleeps expire. The real-time deadline bounds the loop if a poller never finishes.
  while (!(first.is_finished() && second.is_finished()) &&
         std::chrono::steady_clock::now() < deadline) {
    clock_->advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  auto a = first.join_blocking();
  auto b = second.join_blocking();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.value().is_completed() && b.value().is_completed());
  EXPECT_EQ(a.value().value().value(), "t1");
  EXPECT_EQ(b.value().value().value(), "t1");
  settle();
  // settle() runs anything still woken, so a second refresh caused by the other kick would be
  // counted here.
  EXPECT_EQ(source_->refreshes(), 1);
  EXPECT_TRUE(
      capture.contains("ScopedTokenManager: received a kick to refresh token for "
                       "db.sch.pipe.cl from insert_rows with reason 401 error with "
                       "client request"));
}

// With rotation off, the refresh hands back "t0" again, so the poller's kick keeps matching the
// current token. The worker must wait 3 s before the next refresh rather than loop.
TEST_F(TokenRefreshWorkerTest, ARefreshThatKeepsTheTokenWaitsTheMinimumIntervalBeforeTheNext) {
  source_->set_rotate(false);
  start(Duration::from_secs(600));
  auto poller = runtime_.spawn(
      worker_->kick_and_poll(*source_, {"get_pipe_info", "401 error with client request", "t0"}));
  ASSERT_TRUE(source_->wait_for_refreshes(1));
  settle();
  EXPECT_EQ(source_->refreshes(), 1) << "the matching kick must not be taken again at once";
  // The task's pause and the poller's 100 ms sleep are armed.
  advance(3s, 2);
  ASSERT_TRUE(source_->wait_for_refreshes(2));
  settle();
  EXPECT_EQ(source_->refreshes(), 2);
  // The token stays "t0", so the poller would keep waiting; it is aborted instead of joined.
  poller.abort();
}

// The pause after an unchanged token does not cut the scheduled wait in two.
TEST_F(TokenRefreshWorkerTest, ThePauseAfterAnUnchangedTokenStaysInsideOneWaitSlice) {
  CaptureForTest capture(Level::Debug);
  source_->set_rotate(false);
  start(Duration::from_secs(600));
  advance(300s);
  ASSERT_TRUE(source_->wait_for_refreshes(1));
  advance(3s);
  advance(297s);
  ASSERT_TRUE(source_->wait_for_refreshes(2));
  EXPECT_EQ(capture.count("ScopedTokenManager: waited_duration=300s, next_refresh_interval=300s"),
            2u);
  EXPECT_FALSE(capture.contains("waited_duration=297s"));
}

// Time is moved in two steps, each waiting for the poller's timer, so only the final 100 ms
// crosses 599.9 + 0.1 = 600 s. The result is a Fatal error with no source.
TEST_F(TokenRefreshWorkerTest, PollingGivesUpAfter600Seconds) {
  // Never started: nobody refreshes.
  auto poller = runtime_.spawn(
      worker_->kick_and_poll(*source_, {"get_pipe_info", "401 error with client request", "t0"}));
  advance(599900ms);
  advance(100ms);
  auto joined = poller.join_blocking();
  ASSERT_TRUE(joined.ok() && joined.value().is_completed());
  const auto& result = joined.value().value();
  ASSERT_FALSE(result.ok());
  const auto* fatal = result.error().get_if<IngestError::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->message,
            "ScopedTokenManager: failed to get new token within 600s for db.sch.pipe.cl");
  EXPECT_EQ(fatal->source, nullptr);
}

// A 10 s lifetime is shorter than the buffer, so the failing refresh comes after 3 s. The error is
// queued once and logged by variant name. No second attempt follows, and shutdown finds the task
// already finished.
TEST_F(TokenRefreshWorkerTest, AFailedRefreshIsReportedOnceAndEndsTheTask) {
  CaptureForTest capture(Level::Info);
  source_->set_failure(IngestError::AuthTokenError{"db.sch.pipe.cl", "exchange refused"});
  start(Duration::from_secs(10));
  advance(3s);
  ASSERT_TRUE(source_->wait_for_refreshes(1));
  auto& receiver = queue_.second;
  std::optional<IngestError> reported;
  (void)test::eventually([&] { return (reported = receiver.try_recv()).has_value(); }, kRealLimit);
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->get_if<IngestError::AuthTokenError>()->message, "exchange refused");
  EXPECT_TRUE(
      capture.contains("ScopedTokenManager: failed to refresh token for db.sch.pipe.cl: "
                       "AuthTokenError"));
  settle();
  EXPECT_FALSE(receiver.try_recv().has_value());
  EXPECT_EQ(source_->refreshes(), 1);
  capture.clear();
  EXPECT_TRUE(worker_->shutdown().ok());
  EXPECT_TRUE(capture.contains(
      "ScopedTokenManager.shutdown: refresh task already finished. client=db.sch.pipe.cl"));
}

TEST_F(TokenRefreshWorkerTest, AReportThatFindsTheQueueClosedIsLoggedAndLost) {
  CaptureForTest capture(Level::Warn);
  source_->set_failure(IngestError::fatal("boom"));
  // Assigning a new receiver destroys the original one, so the worker's sender now reports Closed,
  // as the log line below shows.
  queue_.second = util::ClientErrorSender::create_queue().second;  // the real receiver is gone
  start(Duration::from_secs(10));
  advance(3s);
  ASSERT_TRUE(source_->wait_for_refreshes(1));
  (void)test::eventually([&] { return capture.contains("client_error_tx send failed"); },
                         kRealLimit);
  EXPECT_TRUE(
      capture.contains("ScopedTokenManager.start: client_error_tx send failed, "
                       "try_send_error=Closed(..), task error=Fatal"));
}

// Before start, shutdown fails and logs that there is no handle. After start, the first shutdown
// aborts the task and later calls report it finished; a second start is then refused.
TEST_F(TokenRefreshWorkerTest, ShutdownTellsNotStartedAbortedAndFinishedApart) {
  CaptureForTest capture(Level::Info);
  auto not_started = worker_->shutdown();
  ASSERT_FALSE(not_started.ok());
  const std::string expected =
      "ScopedTokenManager.shutdown: refresh task has not started, handle is none. "
      "client=db.sch.pipe.cl";
  EXPECT_EQ(not_started.error().get_if<IngestError::Fatal>()->message, expected);
  EXPECT_TRUE(capture.contains(expected));

  start(Duration::from_secs(600));
  // Waits until the task is asleep on its first timer, so the abort reaches a running task.
  ASSERT_TRUE(clock_->wait_for_pending_timers(1, 20000ms));
  EXPECT_TRUE(worker_->shutdown().ok());
  EXPECT_TRUE(capture.contains(
      "ScopedTokenManager.shutdown: aborting refresh task. client=db.sch.pipe.cl"));
  // The abort takes effect on the runtime, so shutdown is repeated, with a cleared capture each
  // time, until it reports the task finished.
  const bool finished = test::eventually(
      [&] {
        capture.clear();
        EXPECT_TRUE(worker_->shutdown().ok());
        return capture.contains("refresh task already finished. client=db.sch.pipe.cl");
      },
      kRealLimit);
  EXPECT_TRUE(finished);
  // Aborted, not refreshed, and a second start is refused.
  EXPECT_EQ(source_->refreshes(), 0);
  auto again = worker_->start("t0", Duration::from_secs(600), source_, Duration::from_secs(300));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().get_if<IngestError::Fatal>()->message,
            "ScopedTokenManager.start called multiple times, client=db.sch.pipe.cl");
}

// Once the test drops its only reference to the source, the refresh due after 3 s ends the task.
// It sends nothing to the error queue, and the expired weak pointer shows that nothing else still
// holds the source.
TEST_F(TokenRefreshWorkerTest, TheTaskEndsQuietlyOnceItsSourceIsReleased) {
  start(Duration::from_secs(10));
  std::weak_ptr<ScriptedSource> weak = source_;
  source_.reset();
  advance(3s);
  CaptureForTest capture(Level::Info);
  const bool finished = test::eventually(
      [&] {
        capture.clear();
        EXPECT_TRUE(worker_->shutdown().ok());
        return capture.contains("refresh task already finished");
      },
      kRealLimit);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(queue_.second.try_recv().has_value());
}

}  // namespace
}  // namespace orrery::prod::security
