// The shared wait-in-slices / kick / refresh / report loop on virtual time.
// Its users (the pipe-information manager, the token refresh worker) are
// tested against their own rules in their own tests.

#include "util/refresh_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"
#include "support/runtime_for_test.h"

namespace orrery::util {
namespace {

using namespace std::chrono_literals;

// source names the kick in the journal lines; made_at is what kick_made_at returns in the test
// that sets that hook.
struct Kick {
  std::string source;
  platform::TimePoint made_at{};
};

// What the hooks saw, in order; shared with the loop's task.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  int refreshes = 0;
  // Entry n is the result of refresh n; once the entries run out, the refresh fails with a Fatal
  // error, which ends the loop.
  std::vector<std::optional<NextRefresh>> script;  // what each refresh gives

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> read() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Numbers refreshes from 0 in call order and writes each journal line under the lock before
// returning the scripted result.
platform::Task<Result<std::optional<NextRefresh>>> scripted_refresh(std::shared_ptr<Journal> j) {
  std::lock_guard lock(j->mutex);
  const int n = j->refreshes++;
  j->lines.push_back("refresh " + std::to_string(n));
  if (n < static_cast<int>(j->script.size())) co_return j->script[n];
  co_return IngestError::fatal("refresh " + std::to_string(n) + " failed");
}

// Every hook writes a journal line. Slices are capped at 300 s, there is no kick spacing, and
// kick_made_at and wants_kick are left empty; tests set those fields afterwards.
RefreshLoop<Kick> make_loop(platform::Clock& clock, platform::WatchReceiver<Kick> kicks,
                            std::shared_ptr<Journal> journal) {
  return RefreshLoop<Kick>{
      .name = "TestLoop",
      .clock = clock,
      .kicks = std::move(kicks),
      .max_slice = 300s,
      .kick_spacing = std::nullopt,
      .kick_made_at = {},
      .wants_kick = {},
      .log_slice_waited =
          [journal](Duration slice, Duration interval) {
            journal->add("slice " + slice.debug() + " of " + interval.debug());
          },
      .log_kick = [journal](const Kick& kick) { journal->add("kick " + kick.source); },
      .kicker_closed = [journal]() -> IngestError {
        journal->add("closed");
        return IngestError::InputChannelClosed{.component = "TestLoop",
                                               .channel_identifier = "kicks"};
      },
      .refresh = [journal] { return scripted_refresh(journal); },
      .report_failure =
          [journal](const IngestError& error, RefreshLoopStep step) {
            // The journal line records which step failed, Wait or refresh, followed by the error
            // text.
            journal->add(std::string(step == RefreshLoopStep::Wait ? "wait" : "refresh") +
                         " failed: " + error.display());
          },
  };
}

class RefreshLoopTest : public ::testing::Test {
 protected:
  RefreshLoopTest() : runtime_(std::move(platform::Runtime::create(2)).value()) {}

  platform::JoinHandle<Status> start(RefreshLoop<Kick> loop, Duration first) {
    return runtime_->handle().spawn(run_refresh_loop(std::move(loop), first));
  }
  // Blocks until the spawned loop finishes and returns its Status; the EXPECT flags a join failure
  // or a task that did not complete.
  static Status joined(platform::JoinHandle<Status>& handle) {
    auto result = handle.join_blocking();
    EXPECT_TRUE(result.ok() && result.value().is_completed());
    return std::move(result).value().value();
  }
  // Waits for the loop to set a timer before moving time, so each advance lands on a sleeping
  // wait.
  void advance(platform::Duration by) {
    ASSERT_TRUE(clock_.wait_for_pending_timers(1, 20000ms));
    clock_.advance(by);
  }

  platform::ManualClock clock_;
  std::unique_ptr<platform::Runtime> runtime_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

// A 700 s first interval with 300 s slices gives waits of 300, 300 and 100 s before refresh 0.
// Refresh 0 asks for 100 s, one slice long, and refresh 1's nullopt ends the loop with ok. The
// initial kick is unwanted, so it never cuts a wait short.
TEST_F(RefreshLoopTest, WaitsInSlicesRefreshesAndEndsQuietlyWhenARefreshSaysSo) {
  journal_->script = {NextRefresh{.interval = Duration::from_secs(100)}, std::nullopt};
  auto [tx, rx] = platform::watch_channel(Kick{"initial"});
  RefreshLoop<Kick> loop = make_loop(clock_, rx, journal_);
  loop.wants_kick = [](const Kick& kick) { return kick.source != "initial"; };
  auto handle = start(std::move(loop), Duration::from_secs(700));
  advance(300s);
  advance(300s);
  advance(100s);
  advance(100s);
  EXPECT_TRUE(joined(handle).ok());
  EXPECT_EQ(journal_->read(), (std::vector<std::string>{"slice 300s of 700s", "slice 300s of 700s",
                                                        "slice 100s of 700s", "refresh 0",
                                                        "slice 100s of 100s", "refresh 1"}));
}

// With a 5 s spacing, neither the kick made exactly 5 s in nor the unwanted one at 6 s ends the
// first wait, so the journal stays empty.
TEST_F(RefreshLoopTest, KicksCountOnlyWhenWantedAndMadeMoreThanTheSpacingIntoTheWait) {
  journal_->script = {NextRefresh{.interval = Duration::from_secs(3600)}};
  auto [tx, rx] = platform::watch_channel(Kick{"initial", clock_.now()});
  RefreshLoop<Kick> loop = make_loop(clock_, rx, journal_);
  loop.kick_spacing = 5s;
  loop.kick_made_at = [](const Kick& kick) { return kick.made_at; };
  loop.wants_kick = [](const Kick& kick) { return kick.source != "unwanted"; };
  auto handle = start(std::move(loop), Duration::from_secs(3600));
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 20000ms));
  const platform::TimePoint wait_start = clock_.now();

  clock_.advance(5s);
  tx.send(Kick{"at 5s", clock_.now()});
  clock_.advance(1s);
  tx.send(Kick{"unwanted", clock_.now()});
  ASSERT_TRUE(test::wait_until_idle(runtime_->handle()));
  EXPECT_EQ(journal_->read(), std::vector<std::string>{});

  // Stamped 6 s after the wait began, past the 5 s spacing, so this kick ends the wait.
  tx.send(Kick{"at 6s", wait_start + 6s});
  // The refresh, then the second wait, which the held kick does not end.
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 20000ms));
  ASSERT_TRUE(test::wait_until_idle(runtime_->handle()));
  EXPECT_EQ(journal_->read(), (std::vector<std::string>{"kick at 6s", "refresh 0"}));

  // A second refresh fails: reported once, and the loop ends with it.
  clock_.advance(5s + 1ns);
  tx.send(Kick{"again", clock_.now()});
  const Status ended = joined(handle);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().display(), IngestError::fatal("refresh 1 failed").display());
  EXPECT_EQ(journal_->read(),
            (std::vector<std::string>{"kick at 6s", "refresh 0", "kick again", "refresh 1",
                                      "refresh failed: " + ended.error().display()}));
}

// The first wait has no ignore time, so the held initial kick ends it at once. Refresh 0 sets
// ignore_kicks_until 3 s ahead, and the second wait holds the same kick until then, well inside
// its 300 s slice.
TEST_F(RefreshLoopTest, KicksAreNotLookedAtBeforeTheWaitsIgnoreTimeWhichStaysInsideTheSlice) {
  journal_->script = {
      NextRefresh{.interval = Duration::from_secs(600), .ignore_kicks_until = clock_.now() + 3s},
      std::nullopt};
  auto [tx, rx] = platform::watch_channel(Kick{"held"});
  auto handle = start(make_loop(clock_, rx, journal_), Duration::from_secs(600));
  // The held kick ends the first wait at once; the second wait holds it
  // until its ignore time.
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 20000ms));
  ASSERT_TRUE(test::wait_until_idle(runtime_->handle()));
  EXPECT_EQ(journal_->read(), (std::vector<std::string>{"kick held", "refresh 0"}));
  // Reaching the ignore time lets the held kick end the second wait; refresh 1 returns nullopt, so
  // the loop ends with ok.
  clock_.advance(3s);
  EXPECT_TRUE(joined(handle).ok());
  EXPECT_EQ(journal_->read(),
            (std::vector<std::string>{"kick held", "refresh 0", "kick held", "refresh 1"}));
}

TEST_F(RefreshLoopTest, AKickChannelWithoutSendersEndsTheLoopWithTheHooksError) {
  auto pair = platform::watch_channel(Kick{"initial"});
  // Kept in an optional so the only sender can be dropped mid-test with reset.
  std::optional<platform::WatchSender<Kick>> tx(std::move(pair.first));
  RefreshLoop<Kick> loop = make_loop(clock_, std::move(pair.second), journal_);
  // No kick is wanted, so only the channel closing can end the 600 s wait early, which makes the
  // loop call kicker_closed and report that error once at the Wait step.
  loop.wants_kick = [](const Kick&) { return false; };
  auto handle = start(std::move(loop), Duration::from_secs(600));
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 20000ms));
  tx.reset();
  const Status ended = joined(handle);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().is<IngestError::InputChannelClosed>());
  EXPECT_EQ(journal_->read(),
            (std::vector<std::string>{"closed", "wait failed: " + ended.error().display()}));
}

}  // namespace
}  // namespace orrery::util
