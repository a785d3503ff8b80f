// The channel cache with real channels on virtual time: the order of add's
// checks, removal by identity (a close racing a reopen of the name keeps the
// new channel), the unusable lock, the client-wide wait and close (side by
// side only when waiting for flush) with their aggregated errors, the
// invalid-channels reporter, and the end of every task the cache started.

#include "prod/channel_cache.h"
#include "prod/channel/inner_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/logging/log.h"
#include "prod/channel/channel_fixture.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"

namespace orrery::prod {
namespace {

using namespace std::chrono_literals;
using channel::Channel;
using channel::testing::HoldingUploader;
using platform::logging::CaptureForTest;
using util::IngestError;

// Each test gets a fresh cache. The helpers cache channels with or without a held row, and they
// read or plant the cache's gauges under the client's telemetry labels.
class ChannelCacheTest : public channel::testing::ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    if (HasFatalFailure()) return;
    make_cache();
  }

  // A channel of the current cache, cached under its name.
  std::shared_ptr<Channel> cached(const std::string& name) {
    // open yields null when it fails. The add is then skipped and null is returned, so the
    // caller's ASSERT_TRUE reports the failure.
    auto channel = open(name);
    if (channel) {
      EXPECT_TRUE(channel_cache_->add(name, channel).ok());
    }
    return channel;
  }
  // The same, with one row held at its upload.
  std::shared_ptr<Channel> cached_held(const std::string& name) {
    // held_channel gives a channel whose one row is held at uploader_'s upload, so its flush
    // cannot finish and a wait for flush on it runs into its timeout.
    auto channel = held_channel(name, uploader_);
    if (channel) {
      EXPECT_TRUE(channel_cache_->add(name, channel).ok());
    }
    return channel;
  }

  std::shared_ptr<Channel> lookup(const std::string& name) const {
    // get succeeds with null for an absent name. A failed get is recorded as a test failure and
    // also yields null.
    auto found = channel_cache_->get(name);
    EXPECT_TRUE(found.ok());
    return found.ok() ? found.value() : nullptr;
  }

  static bool is_closed(const Channel& channel) {
    auto inner = channel.get_inner();
    // A channel whose internals are already released counts as not closed here. So "closed but
    // still holding internals" is told apart from a channel that no longer has any.
    return inner.ok() && inner.value()->is_closed();
  }

  static metrics::Labels cache_labels(const util::ClientIdentifier& client) {
    metrics::Labels labels = metrics::Labels::new_with_client(client);
    labels.telemetry = true;
    return labels;
  }
  std::optional<double> gauge(std::string_view name) const {
    return channel::testing::recorder().gauge_value(platform::metrics::Key(
        std::string(name), metrics::metric_factory::construct_labels(cache_labels(client_id_))));
  }
  // Writes into the cache's gauge as anyone else could.
  void overwrite_gauge(std::string_view name, double value) const {
    // A gauge created with the same name and labels reaches the one the cache sets. This lets a
    // test plant a stale value and see whether the cache writes over it.
    metrics::metric_factory::create_gauge(name, cache_labels(client_id_)).set(value);
  }

  // The cache's reporter runs on the global test runtime, so reporter effects are awaited there
  // rather than on the fixture's runtime.
  bool global_idle() const { return test::wait_until_idle(test::ensure_global_runtime_for_test()); }

  std::shared_ptr<HoldingUploader> uploader_ = std::make_shared<HoldingUploader>();
};

void expect_lock_failed(const util::IngestError& error, std::string_view operation) {
  // An unusable lock shows up as MutexLockFailed on resource "channels". The operation name only
  // labels the failure messages.
  const auto* failed = error.get_if<IngestError::MutexLockFailed>();
  ASSERT_NE(failed, nullptr) << operation << ": " << error.debug();
  EXPECT_EQ(failed->resource, "channels") << operation;
}

TEST_F(ChannelCacheTest, AddRefusesAPresentNameAndAClosedCacheBeforeThePresentName) {
  auto held = cached_held("h");
  ASSERT_TRUE(held);
  EXPECT_EQ(gauge("channels_gauge"), 1.0);

  auto other = open("h");
  ASSERT_TRUE(other);
  // The holder count is taken before the refused add. An equal count afterwards shows that add
  // kept no copy of `other`.
  const long holders = other.use_count();
  util::Status present = channel_cache_->add("h", other);
  ASSERT_FALSE(present.ok());
  const auto* exists = present.error().get_if<IngestError::ChannelAlreadyExists>();
  ASSERT_NE(exists, nullptr) << present.error().debug();
  EXPECT_EQ(exists->channel_identifier, "h") << "the bare name";
  EXPECT_EQ(lookup("h"), held) << "the cached entry is untouched";
  EXPECT_EQ(other.use_count(), holders) << "the refused channel is not kept";

  // A close of everything that fails (the held flush times out at once)
  // still closes the cache first; the channel stays cached.
  util::Status failed = run(channel_cache_->close_for_all(true, 0s));
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(failed.error().is<IngestError::CloseAllChannelsFailedError>())
      << failed.error().debug();
  ASSERT_EQ(lookup("h"), held);

  // Both the present name and a new one get ClosedClientError, showing that the closed check comes
  // before the present-name check.
  for (const std::string name : {"h", "new"}) {
    util::Status refused = channel_cache_->add(name, other);
    ASSERT_FALSE(refused.ok()) << name;
    const auto* closed = refused.error().get_if<IngestError::ClosedClientError>();
    ASSERT_NE(closed, nullptr) << name << ": " << refused.error().debug();
    EXPECT_EQ(closed->client_identifier, client_id_.to_string());
  }
  EXPECT_EQ(lookup("new"), nullptr);

  // Repeated, the close takes what is still cached.
  ASSERT_TRUE(run(channel_cache_->close_for_all(false, std::nullopt)).ok());
  EXPECT_EQ(lookup("h"), nullptr);
  EXPECT_EQ(gauge("channels_gauge"), 0.0);
}

TEST_F(ChannelCacheTest, RemoveTakesOnlyTheVeryChannelAndAlwaysSetsTheGauge) {
  auto a = cached("a");
  auto b = cached("b");
  auto stranger = open("a");
  ASSERT_TRUE(a && b && stranger);

  // The gauge is planted at 99 from outside. Removing an absent name still writes the true count
  // of 2.
  overwrite_gauge("channels_gauge", 99);
  auto absent = channel_cache_->remove("ghost", a.get());
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent.value(), nullptr);
  EXPECT_EQ(gauge("channels_gauge"), 2.0) << "set again although nothing was removed";

  // remove compares the cached pointer with the one it is given, so a stranger channel with the
  // same name leaves `a` cached.
  auto other = channel_cache_->remove("a", stranger.get());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value(), nullptr) << "another channel of the same name is not removed";
  EXPECT_EQ(lookup("a"), a);

  auto removed = channel_cache_->remove("a", a.get());
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value(), a);
  EXPECT_EQ(lookup("a"), nullptr);
  EXPECT_EQ(gauge("channels_gauge"), 1.0);
}

TEST_F(ChannelCacheTest, CloseRacingAReopenOfTheNameNeverRemovesTheNewChannel) {
  auto first = cached("x");
  auto second = open("x");
  ASSERT_TRUE(first && second);
  // While the first close is between stopping its tasks and leaving the
  // cache, an overlapping close of it completes and the name is opened anew.
  acks_->on_invalidation([&] {
    // The hook fires when the first close invalidates its pending futures. It clears itself so
    // that it runs only once, then removes `first` itself and caches `second` under the same name.
    acks_->on_invalidation(nullptr);
    auto taken = channel_cache_->remove("x", first.get());
    EXPECT_TRUE(taken.ok() && taken.value() == first);
    EXPECT_TRUE(channel_cache_->add("x", second).ok());
  });

  // The close then finds its entry gone and fails with ChannelNotFound, which names the full
  // identifier, unlike the bare name used in ChannelAlreadyExists. Because removal matches by
  // identity, `second` stays cached and open.
  util::Status closed = run(first->close_channel(false, std::nullopt, false));
  ASSERT_FALSE(closed.ok());
  const auto* not_found = closed.error().get_if<IngestError::ChannelNotFound>();
  ASSERT_NE(not_found, nullptr) << closed.error().debug();
  EXPECT_EQ(not_found->channel_identifier, "db.sch.pipe.client.x");
  EXPECT_EQ(lookup("x"), second) << "the reopened channel stays";
  EXPECT_FALSE(is_closed(*second));
  EXPECT_TRUE(first->get_inner().ok()) << "a failed close keeps the internals";
}

TEST_F(ChannelCacheTest, AnUnusableLockFailsEveryOperation) {
  auto channel = open("a");
  ASSERT_TRUE(channel);
  // The call reports a Fatal error and leaves the lock unusable. From then on, every cache
  // operation fails with MutexLockFailed.
  util::Status broke = channel_cache_->fail_write_section_ForTest();
  ASSERT_FALSE(broke.ok());
  EXPECT_TRUE(broke.error().is<IngestError::Fatal>()) << broke.error().debug();

  util::Status added = channel_cache_->add("a", channel);
  ASSERT_FALSE(added.ok());
  expect_lock_failed(added.error(), "add");
  auto got = channel_cache_->get("a");
  ASSERT_FALSE(got.ok());
  expect_lock_failed(got.error(), "get");
  auto removed = channel_cache_->remove("a", channel.get());
  ASSERT_FALSE(removed.ok());
  expect_lock_failed(removed.error(), "remove");
  util::Status flush = channel_cache_->initiate_flush_for_all();
  ASSERT_FALSE(flush.ok());
  expect_lock_failed(flush.error(), "initiate_flush_for_all");
  auto invalidated = channel_cache_->invalidate_for_all(IngestError::fatal("x"));
  ASSERT_FALSE(invalidated.ok());
  expect_lock_failed(invalidated.error(), "invalidate_for_all");
  util::Status waited = run(channel_cache_->wait_for_flush_for_all(std::nullopt));
  ASSERT_FALSE(waited.ok());
  expect_lock_failed(waited.error(), "wait_for_flush_for_all");
  util::Status closed = run(channel_cache_->close_for_all(false, std::nullopt));
  ASSERT_FALSE(closed.ok());
  expect_lock_failed(closed.error(), "close_for_all");
  // The failing close never reached the channel, so it is not closed.
  EXPECT_FALSE(is_closed(*channel));
}

TEST_F(ChannelCacheTest, CloseWithoutFlushClosesTheChannelsOneAfterAnotherInTheCallingTask) {
  const std::vector<std::string> names = {"a", "b", "c"};
  for (const auto& name : names) ASSERT_TRUE(cached(name));
  // This is the baseline of live tasks on the fixture's runtime before the close.
  const std::size_t idle_tasks = runtime_->handle().num_alive_tasks();
  // Each close tells the host that its pending futures failed, on the task
  // running the close.
  struct Seen {
    std::size_t alive_tasks;
    std::size_t still_cached;
  };
  std::vector<Seen> seen;
  acks_->on_invalidation([&] {
    // At each invalidation, the hook records how many tasks are alive and how many of the three
    // names are still cached.
    std::size_t still_cached = 0;
    for (const auto& name : names) still_cached += lookup(name) != nullptr;
    seen.push_back({platform::RuntimeHandle::current().num_alive_tasks(), still_cached});
  });

  CaptureForTest capture;
  util::Status closed = run(channel_cache_->close_for_all(false, std::nullopt));
  ASSERT_TRUE(closed.ok()) << closed.error().debug();
  ASSERT_EQ(seen.size(), names.size());
  // idle_tasks + 1 at every invalidation means only the closing task runs. names.size() - k cached
  // at the k-th invalidation means each earlier close had already left the cache: 3 at k = 0, 1 at
  // k = 2.
  for (std::size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].alive_tasks, idle_tasks + 1) << "no task besides the closing one";
    EXPECT_EQ(seen[k].still_cached, names.size() - k) << "the earlier closes had ended";
  }
  for (const auto& error : acks_->invalidations()) {
    EXPECT_TRUE(error.is<IngestError::ClosedChannelError>()) << error.debug();
  }
  for (const auto& name : names) EXPECT_EQ(lookup(name), nullptr);
  // The log lines carry the channel count, the flag and the absent timeout. The elapsed time is 0
  // because virtual time did not move.
  EXPECT_TRUE(
      capture.contains("Starting close_for_all for 3 channels with wait_for_flush=false, timeout: "
                       "None for client: " +
                       client_id_.to_string()));
  EXPECT_TRUE(capture.contains("Successfully closed all 3 channels for client=" +
                               client_id_.to_string() + " with time elapsed = 0 seconds"));
}

TEST_F(ChannelCacheTest, CloseWithFlushClosesEveryChannelAtOnceAndCanBeRepeated) {
  const std::vector<std::string> names = {"a", "b", "c"};
  std::vector<std::shared_ptr<Channel>> channels;
  for (const auto& name : names) channels.push_back(cached_held(name));
  ASSERT_FALSE(HasFailure());
  // Each channel's wait for flush adds one pending timer. Seeing timers + 3 therefore shows that
  // all three waits started before any time passed.
  const std::size_t timers = clock_.pending_timers();
  const std::size_t idle_tasks = runtime_->handle().num_alive_tasks();

  auto closing = runtime_->handle().spawn(channel_cache_->close_for_all(true, 5s));
  // Before any time passes, every channel is closed and waits for its flush,
  // each in a task of its own.
  ASSERT_TRUE(clock_.wait_for_pending_timers(timers + names.size(), 10s));
  for (const auto& channel : channels) EXPECT_TRUE(is_closed(*channel));
  // The live tasks are the close itself plus one per channel.
  EXPECT_EQ(runtime_->handle().num_alive_tasks(), idle_tasks + 1 + names.size());

  // A single 5s step expires all three waits together.
  clock_.advance(5s);
  auto joined = closing.join_blocking();
  ASSERT_TRUE(joined.ok() && joined.value().is_completed());
  util::Status closed = std::move(joined).value().value();
  ASSERT_FALSE(closed.ok());
  const auto* all = closed.error().get_if<IngestError::CloseAllChannelsFailedError>();
  ASSERT_NE(all, nullptr) << closed.error().debug();
  // The aggregated error counts 3 failures out of 3 channels. It keys each error by bare name, and
  // each is a ChannelWaitForFlushTimeout of 5 seconds.
  EXPECT_EQ(all->num_errors, 3u);
  EXPECT_EQ(all->num_channels, 3u);
  for (const auto& name : names) {
    ASSERT_TRUE(all->errors.contains(name)) << name;
    const auto* timeout = all->errors.at(name).get_if<IngestError::ChannelWaitForFlushTimeout>();
    ASSERT_NE(timeout, nullptr) << all->errors.at(name).debug();
    EXPECT_EQ(timeout->timeout_in_seconds, 5u);
    EXPECT_NE(lookup(name), nullptr) << "a failed close leaves the channel cached";
  }
  // Once the close has returned, its per-channel tasks are gone as well.
  ASSERT_TRUE(test::wait_until_idle(runtime_->handle()));
  EXPECT_EQ(runtime_->handle().num_alive_tasks(), idle_tasks);

  // A repeated close without flush succeeds despite the held rows and releases every channel's
  // internals.
  ASSERT_TRUE(run(channel_cache_->close_for_all(false, std::nullopt)).ok());
  for (const auto& name : names) EXPECT_EQ(lookup(name), nullptr);
  for (const auto& channel : channels) EXPECT_FALSE(channel->get_inner().ok());
}

TEST_F(ChannelCacheTest, WaitForFlushGathersTheFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> flushing;     // nothing pending: flushed at once
    std::vector<std::string> held;         // time out
    std::vector<std::string> invalidated;  // fail with their invalidation
    std::optional<std::string> timed_out;  // ClientWaitForFlushTimeout naming these
    std::optional<std::string> fatal;      // else Fatal beginning with this
  };
  // In the timeout case the held channels are cached as c, then b, yet the error names "b, c".
  // When a timeout is mixed with an invalidated channel, the result is a Fatal error counting 2 of
  // 2 instead.
  const std::vector<Case> cases = {
      {"nothing cached", {}, {}, {}, std::nullopt, std::nullopt},
      {"all flushed", {"a", "b"}, {}, {}, std::nullopt, std::nullopt},
      {"only timeouts", {"a"}, {"c", "b"}, {}, "b, c", std::nullopt},
      {"a timeout and an invalid channel",
       {},
       {"b"},
       {"d"},
       std::nullopt,
       "Failed to flush 2 out of 2 channels: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh cache. The previous case's cache was closed at the end of its loop
    // pass.
    make_cache();
    for (const auto& name : c.flushing) ASSERT_TRUE(cached(name));
    for (const auto& name : c.held) ASSERT_TRUE(cached_held(name));
    for (const auto& name : c.invalidated) {
      auto channel = cached(name);
      // Invalidating d makes its wait fail with that invalidation instead of timing out.
      ASSERT_TRUE(channel && channel->invalidate_channel(IngestError::fatal("gone")).ok());
    }
    CaptureForTest capture;

    auto waiting = runtime_->handle().spawn(channel_cache_->wait_for_flush_for_all(5s));
    // Virtual time moves on only while something still waits; an idle
    // channel's processor wakes within a second and answers its waiter.
    for (int round = 0; round < 100; ++round) {
      ASSERT_TRUE(test::wait_until_idle(runtime_->handle()) && global_idle());
      if (waiting.is_finished()) break;
      clock_.advance(1s);
    }
    auto joined = waiting.join_blocking();
    ASSERT_TRUE(joined.ok() && joined.value().is_completed());
    util::Status result = std::move(joined).value().value();

    const std::size_t count = c.flushing.size() + c.held.size() + c.invalidated.size();
    // The start line is logged only when something is cached. With nothing cached, neither the
    // start line nor the success line appears.
    EXPECT_EQ(capture.contains("Starting wait_for_flush for " + std::to_string(count) +
                               " channels with timeout: Some(5s) for client: "),
              count > 0);
    if (!c.timed_out && !c.fatal) {
      EXPECT_TRUE(result.ok()) << result.error().debug();
      EXPECT_EQ(capture.contains("Successfully waited for flush on all channels for client="),
                count > 0);
    } else if (c.timed_out) {
      ASSERT_FALSE(result.ok());
      const auto* timeout = result.error().get_if<IngestError::ClientWaitForFlushTimeout>();
      ASSERT_NE(timeout, nullptr) << result.error().debug();
      EXPECT_EQ(timeout->channel_identifiers, *c.timed_out) << "only the failed channels";
      EXPECT_EQ(timeout->timeout_in_seconds, 5u);
    } else {
      ASSERT_FALSE(result.ok());
      const auto* fatal = result.error().get_if<IngestError::Fatal>();
      ASSERT_NE(fatal, nullptr) << result.error().debug();
      // rfind(prefix, 0) == 0 only checks that the message begins with the prefix. The per-channel
      // details after it are not compared.
      EXPECT_EQ(fatal->message.rfind(*c.fatal, 0), 0u) << fatal->message;
      EXPECT_EQ(fatal->source, nullptr);
    }
    if (!result.ok()) {
      EXPECT_TRUE(capture.contains("Failed to flush "));
    }
    // Closing each case's cache ends its held channels' tasks before the next case begins.
    ASSERT_TRUE(run(channel_cache_->close_for_all(false, std::nullopt)).ok());
  }
}

TEST_F(ChannelCacheTest, ReporterPublishesAtOnceThenEverySixtySeconds) {
  // The fixture's cache is released, and the global runtime settles so its reporter cannot
  // overwrite the planted 42 before the new cache exists.
  channel_cache_.reset();
  ASSERT_TRUE(global_idle());
  overwrite_gauge("invalid_channels_gauge", 42);
  make_cache();
  ASSERT_TRUE(global_idle());
  // The new reporter publishes as soon as it starts: 0 replaces the planted 42.
  EXPECT_EQ(gauge("invalid_channels_gauge"), 0.0) << "the first value, before any time passed";

  auto a = cached("a");
  ASSERT_TRUE(cached("b") && a);
  ASSERT_TRUE(a->invalidate_channel(IngestError::fatal("broken")).ok());
  // At 59s the invalidated channel is not yet reported. The tick at 60s publishes 1, since `a` is
  // invalid and `b` is not.
  clock_.advance(59s);
  ASSERT_TRUE(global_idle());
  EXPECT_EQ(gauge("invalid_channels_gauge"), 0.0);
  clock_.advance(1s);
  ASSERT_TRUE(global_idle());
  EXPECT_EQ(gauge("invalid_channels_gauge"), 1.0);
}

TEST_F(ChannelCacheTest, ReporterPausesBetweenAttemptsOnAnUnusableLock) {
  ASSERT_TRUE(global_idle());
  CaptureForTest capture(platform::logging::Level::Warn);
  ASSERT_FALSE(channel_cache_->fail_write_section_ForTest().ok());
  // This is the warning the reporter logs when it fails to take the cache's lock.
  const std::string failed = "[ChannelCacheMetricReporterTask] Failed to acquire mutex";

  // The 60s tick fails once. The reporter then pauses one second before trying again, so settling
  // adds no log line but the 1s step adds the second one.
  clock_.advance(60s);
  ASSERT_TRUE(global_idle());
  EXPECT_EQ(capture.count(failed), 1u);
  EXPECT_TRUE(capture.contains("MutexLockFailed"));
  ASSERT_TRUE(global_idle());
  EXPECT_EQ(capture.count(failed), 1u) << "no retry without a pause";
  clock_.advance(1s);
  ASSERT_TRUE(global_idle());
  EXPECT_EQ(capture.count(failed), 2u);
}

TEST_F(ChannelCacheTest, EveryTaskStartedHereEndsWhenItsOwnerIsReleased) {
  const platform::RuntimeHandle global = test::ensure_global_runtime_for_test();
  channel_cache_.reset();
  ASSERT_TRUE(global_idle());
  const std::size_t before = global.num_alive_tasks();
  make_cache();
  ASSERT_TRUE(global_idle());
  // A cache starts exactly one task on the global runtime, its reporter, and releasing the cache
  // ends that task.
  EXPECT_EQ(global.num_alive_tasks(), before + 1) << "the reporter";
  channel_cache_.reset();
  ASSERT_TRUE(global_idle());
  EXPECT_EQ(global.num_alive_tasks(), before);

  // A wait for flush released half-way ends its per-channel tasks too.
  make_cache();
  ASSERT_TRUE(cached_held("a") && cached_held("b"));
  const std::size_t timers = clock_.pending_timers();
  const std::size_t idle_tasks = runtime_->handle().num_alive_tasks();
  auto waiting = runtime_->handle().spawn(channel_cache_->wait_for_flush_for_all(std::nullopt));
  // Each held channel's wait adds one timer. idle_tasks + 3 counts the wait task plus one task per
  // channel.
  ASSERT_TRUE(clock_.wait_for_pending_timers(timers + 2, 10s));
  EXPECT_EQ(runtime_->handle().num_alive_tasks(), idle_tasks + 3);
  // Aborting the wait also ends its per-channel tasks, bringing the count back to idle_tasks.
  waiting.abort();
  ASSERT_TRUE(test::wait_until_idle(runtime_->handle()));
  EXPECT_EQ(runtime_->handle().num_alive_tasks(), idle_tasks);
}

}  // namespace
}  // namespace orrery::prod
