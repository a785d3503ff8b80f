// The pipe-information manager on virtual time: the refresh interval rule,
// the waiting in slices, kicks, publishing, and the failures that end the
// refresh task, against the local service.

#include "prod/cv_client/pipe_info_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/watch.h"
#include "service_fixture.h"
#include "support/eventually.h"

namespace orrery::prod::cv_client::testing {
namespace {

using local_service::Answer;
using local_service::Endpoint;
using platform::logging::CaptureForTest;
using platform::logging::Level;
using util::Duration;
using util::IngestError;

// Exercises PipeInfoManager against the local service on a manual clock. A table test checks the
// static interval rule; the fixture tests then create a manager, step the clock past the task's
// timers, send kicks, and read what is published or reported. Helpers build stage-location JSON
// with a chosen expiry, and the fixture sets service settings to an expiry measured from the
// manual wall clock. The fixture tests wait for the task to block on a timer before advancing
// time, so each advance lands on a timer the task has armed. TestClock lets one test stall the
// task inside a wall-clock read.
constexpr uint64_t kHourMs = 3'600'000;

// Builds an S3 stage-location JSON object with the given expiry and bucket path. The doubled
// braces are fmt escapes for literal braces, so the output is one object with a nested creds
// object.
std::string s3_stage(uint64_t expiry_ms, std::string_view path) {
  return fmt::format(R"({{"expiry_time_ms":{},"location_type":"S3","use_s3_regional_url":false,)"
                     R"("location":"bucket/{}","region":"us-east-1","creds":{{"AWS_KEY_ID":"k",)"
                     R"("AWS_SECRET_KEY":"s","AWS_TOKEN":"t"}}}})",
                     expiry_ms, path);
}

// A default CvPipeInfo with only the two stage expiries set, which is all the interval cases below
// vary.
CvPipeInfo pipe_info_expiring(uint64_t rowset_expiry_ms, uint64_t durable_expiry_ms) {
  CvPipeInfo info;
  info.rowset_stage_location.expiry_time_ms = rowset_expiry_ms;
  info.durable_stage_location.expiry_time_ms = durable_expiry_ms;
  return info;
}

// A clock whose wall-clock time reads `now_ms` milliseconds since the epoch.
platform::ManualClock fixed_wall(uint64_t now_ms) {
  // The monotonic start is the real steady time. The interval cases depend only on the wall
  // reading given here.
  return platform::ManualClock(std::chrono::steady_clock::now(),
                               platform::WallTime(std::chrono::milliseconds(now_ms)));
}

// The manual clock of the fixture; a test may watch (or hold) its wall-clock
// readings.
class TestClock final : public platform::ManualClock {
 public:
  // The hook is copied out under the lock and run after the lock is released. A blocking hook (as
  // in DropDuringARefresh) therefore does not hold hook_mutex_, and set_on_wall_read can replace
  // or clear the hook meanwhile without destroying the function being run.
  platform::WallTime wall_now() const override {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard lock(hook_mutex_);
      hook = on_wall_read_;
    }
    if (hook) (*hook)();
    return ManualClock::wall_now();
  }
  // Runs `hook` on every wall-clock reading from now on (none: no hook).
  void set_on_wall_read(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    // An empty function is stored as nullptr so wall_now skips the call. The shared_ptr lets a
    // reader that already copied the old hook keep it alive after replacement.
    on_wall_read_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  }

 private:
  mutable std::mutex hook_mutex_;
  std::shared_ptr<const std::function<void()>> on_wall_read_;
};

// The expected interval is the time left to the earlier of the two expiries, capped at an hour,
// less the buffer, and raised to at least 5 s. For example, 2 h left with a 60 s buffer is capped
// to 3600 s and gives 3540 s, so the cap comes before the subtraction. 30 s left gives 30 − 60 <
// 0, raised to 5 s.
TEST(PipeInfoIntervalTest, TimeLeftLessTheBufferBetweenFiveSecondsAndAnHour) {
  constexpr uint64_t now = 1'700'000'000'000;
  const struct {
    uint64_t rowset_in_ms;
    uint64_t durable_in_ms;
    Duration buffer;
    uint64_t next_secs;
  } cases[] = {
      {2 * kHourMs, 2 * kHourMs, Duration::from_secs(60), 3540},
      {600'000, 600'000, Duration::from_secs(60), 540},
      {30'000, 30'000, Duration::from_secs(60), 5},
      {0, 0, Duration::from_secs(60), 5},
      {2 * kHourMs, 600'000, Duration::from_secs(60), 540},  // the earlier stage counts,
      {600'000, 2 * kHourMs, Duration::from_secs(60), 540},  // whichever it is
      {300'000, 300'000, Duration::from_secs(600), 5},
      {kHourMs, kHourMs, Duration::zero(), 3600},
  };
  for (const auto& c : cases) {
    // The trace names the row in a failure, since all rows share one loop.
    SCOPED_TRACE(fmt::format("{} {} {}", c.rowset_in_ms, c.durable_in_ms, c.buffer.debug()));
    auto next = PipeInfoManager::get_next_refresh_duration(
        pipe_info_expiring(now + c.rowset_in_ms, now + c.durable_in_ms), c.buffer, fixed_wall(now));
    ASSERT_TRUE(next.ok()) << next.error().display();
    EXPECT_EQ(next.value(), Duration::from_secs(c.next_secs));
  }

  // Here the durable stage is the earlier one at now + 1 h + 500 ms. The log names it as the
  // expiry: 3600.5 s left comes to a required 3600 s, and less the 60 s buffer to 3540 s.
  CaptureForTest capture(Level::Info);
  auto logged = PipeInfoManager::get_next_refresh_duration(
      pipe_info_expiring(now + 2 * kHourMs, now + kHourMs + 500), Duration::from_secs(60),
      fixed_wall(now));
  ASSERT_TRUE(logged.ok());
  EXPECT_EQ(capture.count(fmt::format(
                "PipeInfoManager: pipe info expires at {} (transient_location_expiry_ms={}, "
                "durable_location_expiry_ms={}), required refresh duration=3600s, next "
                "refresh_duration=3540s",
                now + kHourMs + 500, now + 2 * kHourMs, now + kHourMs + 500)),
            1u);

  // A durable expiry 1 ms before now is rejected as Fatal with no source, although the rowset
  // stage is an hour away. The message shows expiry − now.
  auto past = PipeInfoManager::get_next_refresh_duration(pipe_info_expiring(now + kHourMs, now - 1),
                                                         Duration::from_secs(60), fixed_wall(now));
  ASSERT_FALSE(past.ok());
  const auto* fatal = past.error().get_if<IngestError::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->message,
            fmt::format("Invalid expiration time from server side: {} - {} < 0", now - 1, now));
  EXPECT_EQ(fatal->source, nullptr);
}

class PipeInfoManagerTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // If the base SetUp failed fatally, no clients are made and the test body is skipped by gtest.
    if (HasFatalFailure()) return;
    make_clients("127.0.0.1");
    // With the 60 s buffer, a 2 h expiry makes every fresh manager's first interval 3540 s.
    set_expiry_in(2 * kHourMs);
  }

  // The wall clock of the manual clock, which moves with its monotonic time.
  uint64_t wall_now_ms() const {
    // Calls ManualClock::wall_now directly, bypassing TestClock's hook, so the test's own readings
    // never run or count toward a hook.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     clock_.ManualClock::wall_now().time_since_epoch())
                                     .count());
  }
  void set_expiry_in(uint64_t ms) {
    // Both stages get the same expiry, `ms` after the current manual wall time.
    const uint64_t expiry = wall_now_ms() + ms;
    service_.update_settings([&](local_service::ServiceSettings& s) {
      s.pipe.rowset_stage_location_json = s3_stage(expiry, "rowset");
      s.pipe.durable_stage_location_json = s3_stage(expiry, "durable");
    });
  }

  util::Result<std::unique_ptr<PipeInfoManager>> create() {
    // Every manager made here uses a 60 s buffer, the fixture's management client, its error
    // sender and the shared manual clock.
    return run(
        PipeInfoManager::create(client_id_, mgmt_, Duration::from_secs(60), *error_tx_, clock_));
  }

  // The next value published after the ones `rx` has seen, waiting at most 10 s.
  std::optional<CvPipeInfo> next_published(PipeInfoReceiver& rx) {
    auto changed = run(wait_changed(rx));
    // nullopt when the wait failed, timed out, or changed() yielded false. Otherwise the new value
    // is borrowed and marked seen.
    if (!changed.ok() || !changed.value()) return std::nullopt;
    return rx.borrow_and_update();
  }
  static platform::Task<util::Result<bool>> wait_changed(PipeInfoReceiver& rx) {
    auto changed = co_await platform::timeout(10s, changed_task(rx));
    // A timeout yields false rather than an error.
    co_return !changed.elapsed() && changed.value();
  }
  static platform::Task<bool> changed_task(PipeInfoReceiver& rx) {
    // Wraps rx.changed() in a Task so platform::timeout can bound it.
    co_return co_await rx.changed();
  }

  // The next error on the client error queue, waiting at most 10 s.
  std::optional<IngestError> next_client_error() {
    auto received = run(recv_error(*error_rx_));
    // A failed receive gives nullopt. Otherwise the item from recv_timeout is returned, and it may
    // itself be empty.
    if (!received.ok()) return std::nullopt;
    return std::move(received).value();
  }
  static platform::Task<util::Result<std::optional<IngestError>>> recv_error(
      util::ClientErrorReceiver& rx) {
    auto timed = co_await rx.recv_timeout(10s);
    co_return std::move(timed.item);
  }

  void kick(PipeRefreshKickerSender tx, std::string source) {
    // The kick is stamped with the current manual time; the kick test shows that this time,
    // measured from the start of the wait, decides whether the kick counts.
    tx.send(PipeRefreshKickerPayload{
        .source = std::move(source), .reason = "stage refused", .kick_time = clock_.now()});
  }

  // One clock shared by the fixture and every manager it creates.
  TestClock clock_;
  // The client identifier as it appears in log lines and errors.
  const std::string client_text_ = "db.sch.pipe.client";
};

TEST_F(PipeInfoManagerTest, WaitsInSlicesOf300SecondsThenRefreshesAndPublishes) {
  CaptureForTest capture(Level::Debug);
  auto manager = create();
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  auto rx = manager.value()->pipe_info_rx();
  const CvPipeInfo first = rx.borrow();
  EXPECT_EQ(first.encryption_info.pipe_key, service_.settings().pipe.pipe_key_base64);
  // Creation fetches once and computes the first interval of 3540 s from the 2 h expiry.
  EXPECT_EQ(capture.count("Fetch pipe info for db.sch.pipe.client"), 1u);
  EXPECT_EQ(capture.count("next refresh_duration=3540s"), 1u);

  // The new key id is only seen at the next refresh. The 11 slices of 300 s cover 3300 s of the
  // 3540 s interval, and each advance waits until the task has armed its next timer.
  service_.update_settings([](local_service::ServiceSettings& s) { s.pipe.pipe_key_id = "2"; });
  for (int slice = 0; slice < 11; ++slice) {
    ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s)) << slice;
    clock_.advance(300s);
  }
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  // Still one fetch, because 240 s of the interval remain on the last, shorter timer.
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 1u);
  // An expiry 840 s from now is 600 s after the refresh; 600 − 60 gives the next interval of 540
  // s.
  set_expiry_in(240'000 + 600'000);  // ten minutes after the refresh, 240 s from now
  clock_.advance(240s);

  const auto published = next_published(rx);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->encryption_info.pipe_key_id, "2");
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 2u);
  // Eleven full slices are logged, then the final 240 s slice once.
  EXPECT_EQ(capture.count(fmt::format(
                "PipeInfoManager: current waited_duration=300s, next_refresh_interval=3540s for {}",
                client_text_)),
            11u);
  EXPECT_EQ(capture.count(fmt::format(
                "PipeInfoManager: current waited_duration=240s, next_refresh_interval=3540s for {}",
                client_text_)),
            1u);
  // Polled, since the new interval may be logged after the publish is observed.
  EXPECT_TRUE(
      test::eventually([&] { return capture.count("next refresh_duration=540s") == 1; }, 5s));

  // The next wait is the new interval: one slice of 300 s, then 240 s.
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  clock_.advance(300s);
  // 300 s into the 540 s wait, the task is on its second timer and has not fetched again.
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 2u);
  clock_.advance(240s);
  // The remaining 240 s end in the third fetch, with no error reported along the way.
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::PipeInfo, 3, 10s));
  EXPECT_EQ(error_rx_->len(), 0u);
}

TEST_F(PipeInfoManagerTest, OnlyKicksMadeMoreThanFiveSecondsIntoTheWaitTriggerARefresh) {
  CaptureForTest capture(Level::Info);
  auto manager = create();
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  auto kicks = manager.value()->pipe_refresh_kicker_tx();
  // The task is blocked on its first interval timer; wait_start marks that point.
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  const platform::TimePoint wait_start = clock_.now();

  clock_.advance(3s);
  // 3 s into the wait, this kick is ignored.
  kick(kicks, "uploader-3s");
  // The count is checked only after wait_idle returns true, so an acted-on kick would have shown.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 1u);
  clock_.advance(3s);
  // 6 s in is past the 5 s threshold, so this kick starts a refresh.
  kick(kicks, "uploader-6s");
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::PipeInfo, 2, 10s));
  EXPECT_EQ(capture.count(fmt::format(
                "PipeInfoManager: received a kick to refresh pipe info for {} from uploader-6s "
                "with reason stage refused",
                client_text_)),
            1u);
  EXPECT_EQ(capture.count("from uploader-3s"), 0u);

  // The new wait began when the refresh ended (the clock stood still): a
  // kick made exactly five seconds into it is ignored, one made a nanosecond
  // later is not.
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  // 6 s shows that the refresh used no manual time, so the new wait starts at wait_start + 6 s.
  EXPECT_EQ(clock_.now() - wait_start, 6s);
  clock_.advance(5s);
  // Exactly 5 s into the new wait: ignored, so the threshold is strictly greater than 5 s.
  kicks.send({"uploader-5s", "edge", clock_.now()});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 2u);
  clock_.advance(1ns);
  // Fields in order: source, reason, kick time.
  kicks.send({"uploader-5s+1ns", "edge", clock_.now()});
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::PipeInfo, 3, 10s));
  EXPECT_EQ(capture.count("from uploader-5s with"), 0u);
  EXPECT_EQ(capture.count("from uploader-5s+1ns with reason edge"), 1u);
  // The kick that started this refresh does not start another one.
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  // After the third refresh the task waits again on a timer, and the last kick does not trigger a
  // fourth fetch.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 3u);
}

TEST_F(PipeInfoManagerTest, AFailedRefreshEndsTheTaskAndReportsOnTheClientErrorQueue) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const IngestError&)> check;
  };
  // Each case breaks the service in one way after a good creation, and checks the error the
  // refresh reports.
  const Case cases[] = {
      {"binary input format changed",
       [&] {
         service_.update_settings(
             [](local_service::ServiceSettings& s) { s.pipe.binary_input_format = "HEX"; });
       },
       [&](const IngestError& error) {
         const auto* changed = error.get_if<IngestError::BinaryInputFormatChanged>();
         ASSERT_NE(changed, nullptr) << error.display();
         EXPECT_EQ(changed->client_identifier, client_text_);
         EXPECT_EQ(error.display(),
                   "binary_input_format changed from BASE64 to HEX for client "
                   "db.sch.pipe.client. Client must be recreated.");
       }},
      {"expiry already past",
       [&] {
         // The durable stage expires 1 s before manual now while the rowset stage keeps its 2 h
         // expiry, yet the refresh fails because the earlier expiry counts.
         const uint64_t past = wall_now_ms() - 1000;
         service_.update_settings([&](local_service::ServiceSettings& s) {
           s.pipe.durable_stage_location_json = s3_stage(past, "durable");
         });
       },
       [&](const IngestError& error) {
         EXPECT_TRUE(error.is<IngestError::Fatal>());
         EXPECT_NE(error.display().find("Invalid expiration time from server side: "),
                   std::string::npos);
       }},
      {"fetch refused",
       [&] { service_.script(Endpoint::PipeInfo, Answer::error(400, "ERR_NOPE", "no")); },
       [&](const IngestError& error) {
         const auto* user = error.get_if<IngestError::CvApiUserError>();
         ASSERT_NE(user, nullptr) << error.display();
         EXPECT_EQ(user->error_code, "ERR_NOPE");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a service that answers a good first fetch: no scripts, BASE64, and a 2
    // h expiry.
    service_.clear_scripts();
    service_.update_settings(
        [](local_service::ServiceSettings& s) { s.pipe.binary_input_format = "BASE64"; });
    set_expiry_in(2 * kHourMs);
    CaptureForTest capture(Level::Info);
    auto manager = create();
    ASSERT_TRUE(manager.ok()) << manager.error().display();
    auto rx = manager.value()->pipe_info_rx();
    // The task is on its timer before the service is broken, so only the kicked refresh sees the
    // change.
    ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
    c.arrange();
    // 6 s passes the 5 s kick threshold, so the kick starts the failing refresh.
    clock_.advance(6s);
    kick(manager.value()->pipe_refresh_kicker_tx(), "test");

    // One error is taken here; the len() check at the end shows no second error was queued.
    const auto reported = next_client_error();
    ASSERT_TRUE(reported.has_value());
    c.check(*reported);
    EXPECT_EQ(capture.count("PipeInfoManager: Failed to refresh pipe info: " + reported->display()),
              1u);
    // A failed refresh publishes nothing.
    EXPECT_FALSE(rx.has_changed());  // nothing published
    ASSERT_TRUE(test::eventually([&] { return manager.value()->is_refresh_task_finished(); }, 5s));
    // Shutdown after the task has ended only logs that the task already finished.
    manager.value()->shutdown();
    EXPECT_EQ(capture.count("PipeInfoManager.shutdown: pipe info refresh task already finished, "
                            "client=db.sch.pipe.client"),
              1u);
    EXPECT_EQ(capture.count("shutting down"), 0u);
    EXPECT_EQ(error_rx_->len(), 0u);
  }
}

TEST_F(PipeInfoManagerTest, CreationFailsOnAFailedFirstFetchOrAnExpiredAnswer) {
  // The first fetch is answered with a 400, so create returns that error and logs a warning.
  service_.script(Endpoint::PipeInfo, Answer::error(400, "ERR_NOPE", "no"));
  CaptureForTest capture(Level::Warn);
  auto refused = create();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<IngestError::CvApiUserError>());
  EXPECT_EQ(capture.count("Failed to get pipe info for db.sch.pipe.client, err=" +
                          refused.error().display()),
            1u);

  // The rowset stage expired 1 ms ago; the durable stage still has the 2 h expiry from SetUp.
  const uint64_t past = wall_now_ms() - 1;
  service_.update_settings([&](local_service::ServiceSettings& s) {
    s.pipe.rowset_stage_location_json = s3_stage(past, "rowset");
  });
  auto expired = create();
  ASSERT_FALSE(expired.ok());
  EXPECT_NE(expired.error().display().find("Invalid expiration time from server side: " +
                                           std::to_string(past)),
            std::string::npos);
  // Creation fails before any refresh task arms a timer.
  EXPECT_EQ(clock_.pending_timers(), 0u);  // no task was started
}

TEST_F(PipeInfoManagerTest, ShutdownAndDropEndTheTaskAndKeepTheLastValueReadable) {
  auto manager = create();
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  CaptureForTest capture(Level::Info);
  // An explicit shutdown ends the waiting task and logs that it is shutting down.
  manager.value()->shutdown();
  EXPECT_EQ(capture.count("PipeInfoManager.shutdown: shutting down pipe info refresh task, "
                          "client=db.sch.pipe.client"),
            1u);
  ASSERT_TRUE(test::eventually([&] { return manager.value()->is_refresh_task_finished(); }, 5s));
  // A second shutdown only logs that the task already finished.
  manager.value()->shutdown();
  EXPECT_EQ(capture.count("already finished"), 1u);
  EXPECT_EQ(error_rx_->len(), 0u);  // an ended task is no failure

  auto second = create();
  ASSERT_TRUE(second.ok()) << second.error().display();
  auto rx = second.value()->pipe_info_rx();
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  // Dropping the manager also ends its task, seen as the pending timers reaching zero.
  second.value().reset();
  EXPECT_TRUE(test::eventually([&] { return clock_.pending_timers() == 0; }, 5s));
  // The receiver outlives the manager and still reads the value from the creation fetch.
  EXPECT_EQ(rx.borrow().encryption_info.pipe_key, service_.settings().pipe.pipe_key_base64);
  EXPECT_EQ(error_rx_->len(), 0u);
}

// A manager dropped while its task is between two suspensions (here: in the
// middle of a refresh, reading the wall clock) leaves the task to meet the
// channels the manager released; it must end without reporting anything.
TEST_F(PipeInfoManagerTest, DropDuringARefreshReportsNothing) {
  // State shared between the test thread and the hook, which runs on the task's thread, all
  // guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  int wall_reads = 0;
  bool in_refresh = false;
  bool released = false;
  // A management client only the manager's task holds: it is gone once the
  // task's record is.
  auto mgmt = std::make_shared<const CvManagementClient>(config_, client_id_, "127.0.0.1", http_,
                                                         scoped_, zero_backoff(), *error_tx_,
                                                         runtime_->handle().clock());
  // mgmt is moved into create below, so this weak_ptr expires only once the task no longer holds
  // the client.
  const std::weak_ptr<const CvManagementClient> task_alive = mgmt;
  // The hook counts wall reads. On the second read it signals the test, then blocks the task's
  // thread until the test releases it.
  clock_.set_on_wall_read([&] {
    std::unique_lock lock(mutex);
    if (++wall_reads == 2) {  // the first refresh, after its fetch
      in_refresh = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
  });
  // Unhook clears the hook on every exit from the test, including a failed ASSERT, since the hook
  // refers to this test's locals.
  struct Unhook {
    TestClock& clock;
    ~Unhook() { clock.set_on_wall_read({}); }
  } unhook{clock_};
  CaptureForTest capture(Level::Info);
  auto manager = run(PipeInfoManager::create(client_id_, std::move(mgmt), Duration::from_secs(60),
                                             *error_tx_, clock_));
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  // 6 s passes the kick threshold, so the kick starts the refresh that the hook stalls.
  clock_.advance(6s);
  kick(manager.value()->pipe_refresh_kicker_tx(), "test");
  {
    std::unique_lock lock(mutex);
    // Wait until the task is stalled inside the refresh.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return in_refresh; }));
  }
  manager.value().reset();  // the last reader and the last kick sender go with it
  {
    // Releasing the hook lets the task resume after its manager is gone.
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // The task's end shows as the management client being freed.
  ASSERT_TRUE(test::eventually([&] { return task_alive.expired(); }, 5s));
  EXPECT_EQ(error_rx_->len(), 0u);
  EXPECT_EQ(capture.count("Failed to refresh pipe info"), 0u);
}

// A coroutine wrapper so start_periodic_refresh is called inside the runtime via run(). It starts
// the task directly with a fixed 3540 s interval, a 60 s buffer, default metrics and BASE64,
// without the fetch create performs.
platform::Task<util::Result<platform::JoinHandle<util::Status>>> start_refresh(
    util::ClientIdentifier client, std::shared_ptr<const CvManagementClient> mgmt,
    PipeInfoSender info_tx, PipeRefreshKickerReceiver kick_rx, util::ClientErrorSender error_tx,
    platform::Clock& clock) {
  co_return PipeInfoManager::start_periodic_refresh(
      std::move(client), Duration::from_secs(3540), std::move(mgmt), std::move(info_tx),
      std::move(kick_rx), Duration::from_secs(60), std::move(error_tx), metrics::ApiMetrics{},
      BinaryInputFormat::BASE64, clock);
}

TEST_F(PipeInfoManagerTest, AKickChannelWithoutSendersEndsTheTask) {
  // The test keeps info_tx and info_rx alive throughout, so the kick channel is the only one that
  // closes.
  auto [info_tx, info_rx] = platform::watch_channel(CvPipeInfo{});
  // The kick channel's initial payload is stamped at the current time.
  auto kick_pair = platform::watch_channel(PipeRefreshKickerPayload{.kick_time = clock_.now()});
  // Held in an optional so the only kick sender can be dropped mid-test.
  std::optional<PipeRefreshKickerSender> kick_tx(std::move(kick_pair.first));
  CaptureForTest capture(Level::Warn);
  auto handle = run(
      start_refresh(client_id_, mgmt_, info_tx, std::move(kick_pair.second), *error_tx_, clock_));
  ASSERT_TRUE(handle.ok()) << handle.error().display();
  ASSERT_TRUE(clock_.wait_for_pending_timers(1, 10s));
  // Dropping the last kick sender while the task waits on its timer.
  kick_tx.reset();

  const auto reported = next_client_error();
  ASSERT_TRUE(reported.has_value());
  const auto* closed = reported->get_if<IngestError::InputChannelClosed>();
  ASSERT_NE(closed, nullptr) << reported->display();
  EXPECT_EQ(closed->component, "PipeInfoManager");
  EXPECT_EQ(closed->channel_identifier, "pipe_refresh_kicker");
  EXPECT_EQ(
      capture.count(fmt::format(
          "PipeInfoManager: pipe_refresh_kicker_rx channel has been closed for {}", client_text_)),
      1u);
  EXPECT_EQ(capture.count("Failed to refresh pipe info"), 0u);
  // The task's own result is the same InputChannelClosed error.
  auto joined = handle.value().join_blocking();
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined.value().is_completed());
  EXPECT_TRUE(joined.value().value().error().is<IngestError::InputChannelClosed>());
  // No fetch happened, because the task ended before its first interval elapsed.
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 0u);
}

}  // namespace
}  // namespace orrery::prod::cv_client::testing
