// The channel-status cache and its refresh task on virtual time, against the
// local service: waiting for the next cycle, answers from memory, eviction of
// idle entries, batch splitting, the fifth failure in a row, shutdown, and
// the task's end when the cache is released.

#include "prod/channel_status_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/clock.h"
#include "prod/cv_client/service_fixture.h"
#include "support/eventually.h"

namespace orrery::prod {
namespace {

using local_service::Answer;
using local_service::Endpoint;
using util::IngestError;
using namespace std::chrono_literals;

using StatusMap = std::map<std::string, CoreChannelStatus>;
using Lookup = platform::JoinHandle<util::Result<StatusMap>>;

platform::Task<util::Result<std::shared_ptr<ChannelStatusCache>>> create_in_task(
    util::ClientIdentifier client_identifier,
    std::shared_ptr<const cv_client::CvManagementClient> mgmt_client, util::Config config,
    util::ClientErrorSender error_tx, platform::Clock* clock) {
  co_return ChannelStatusCache::create(std::move(client_identifier), std::move(mgmt_client), config,
                                       std::move(error_tx), clock);
}

// Number of names in a recorded bulk-status request body.
std::size_t names_in(const std::string& body) {
  return static_cast<std::size_t>(std::count(body.begin(), body.end(), '"') / 2 - 1);
}

class ChannelStatusCacheTest : public cv_client::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    make_clients("127.0.0.1", &clock_);
  }

  void TearDown() override {
    cache_.reset();
    ServiceFixture::TearDown();
  }

  // A cache refreshing every `interval_secs` on the manual clock, its first
  // (empty) cycle done (a cache without pauses never goes idle).
  void make_cache(uint64_t interval_secs = 1) {
    config_.channel_status_cache_refresh_interval_seconds =
        util::Duration::from_secs(interval_secs);
    auto created = run(create_in_task(client_id_, mgmt_, config_, *error_tx_, &clock_));
    ASSERT_TRUE(created.ok()) << created.error().display();
    cache_ = std::move(created).value();
    if (interval_secs > 0) {
      ASSERT_TRUE(wait_idle());
    }
  }

  // A lookup that has registered its names (and waits, or has its answer).
  Lookup spawn_lookup(std::vector<std::string> names) {
    Lookup lookup = runtime_->handle().spawn(cache_->get_cached_values(std::move(names)));
    EXPECT_TRUE(wait_idle());
    return lookup;
  }

  // A lookup that must be answered without any time passing.
  util::Result<StatusMap> lookup_now(std::vector<std::string> names) {
    Lookup lookup = spawn_lookup(std::move(names));
    return join(lookup);
  }

  // The answer of a lookup that must end without any more time passing
  // (never blocks on one that still waits).
  util::Result<StatusMap> join(Lookup& lookup) {
    EXPECT_TRUE(wait_idle());
    if (!lookup.is_finished()) {
      lookup.abort();
      ADD_FAILURE() << "the lookup still waits";
      return IngestError::fatal("the lookup still waits");
    }
    auto joined = lookup.join_blocking();
    EXPECT_TRUE(joined.ok() && joined.value().is_completed());
    return std::move(joined).value().value();
  }

  // Moves virtual time on by at least one refresh interval: the refresh
  // task runs one cycle (unless it has ended), and whatever woke runs to its
  // next wait.
  void step(platform::Duration d = 1s) {
    const uint64_t cycles = cache_->refresh_cycles_ForTest();
    clock_.advance(d);
    EXPECT_TRUE(test::eventually(
        [&] {
          return cache_->refresh_cycles_ForTest() > cycles || cache_->is_refresh_task_finished();
        },
        10s));
    ASSERT_TRUE(wait_idle());
  }

  std::size_t status_requests() const { return service_.request_count(Endpoint::ChannelStatus); }

  platform::ManualClock clock_;
  std::shared_ptr<ChannelStatusCache> cache_;
};

TEST_F(ChannelStatusCacheTest, FirstLookupWaitsForTheNextCycleAndRepeatsComeFromMemory) {
  service_.create_channel(key("a"));
  service_.update_channel_status(key("a"), [](auto& s) { s.rows_inserted = 7; });
  make_cache();
  EXPECT_EQ(status_requests(), 0u);  // nothing registered: no request

  EXPECT_TRUE(lookup_now({})->empty());

  Lookup first = spawn_lookup({"a", "ghost"});
  EXPECT_FALSE(first.is_finished());
  step();
  ASSERT_TRUE(first.is_finished());
  auto answered = join(first);
  ASSERT_TRUE(answered.ok()) << answered.error().display();
  ASSERT_EQ(answered->size(), 1u);
  EXPECT_EQ(answered->at("a").rows_inserted, 7);
  EXPECT_EQ(answered->at("a").channel_name, "a");
  EXPECT_GT(answered->at("a").last_refreshed_on_ms, 0u);
  ASSERT_EQ(status_requests(), 1u);
  EXPECT_EQ(names_in(service_.requests(Endpoint::ChannelStatus)[0].body), 2u);

  // Within 2 s: from memory, the unknown name included.
  auto again = lookup_now({"ghost", "a", "a"});
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->at("a").rows_inserted, 7);
  auto ghost = run(cache_->get_cached_value("ghost"));
  ASSERT_FALSE(ghost.ok());
  const auto* not_found = ghost.error().get_if<IngestError::ChannelNotFound>();
  ASSERT_NE(not_found, nullptr) << ghost.error().display();
  EXPECT_EQ(not_found->channel_identifier, "ghost");
  EXPECT_EQ(status_requests(), 1u);

  // The next cycle publishes what the service says now.
  service_.update_channel_status(key("a"), [](auto& s) { s.rows_inserted = 9; });
  step();
  auto one = run(cache_->get_cached_value("a"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->rows_inserted, 9);
}

TEST_F(ChannelStatusCacheTest, OnlyEntriesIdleForMoreThanTwoSecondsAreEvicted) {
  service_.create_channel(key("a"));
  make_cache();
  Lookup first = spawn_lookup({"a"});  // touched at t0
  step();                              // t0+1: published
  ASSERT_TRUE(join(first).ok());
  step();  // t0+2: exactly 2 s idle, still refreshed
  EXPECT_EQ(status_requests(), 2u);
  step();  // t0+3: evicted, nothing left to ask for
  step();
  EXPECT_EQ(status_requests(), 2u);

  // Gone from memory: a new lookup waits for the next cycle again.
  Lookup again = spawn_lookup({"a"});
  EXPECT_FALSE(again.is_finished());
  step();
  EXPECT_TRUE(join(again).ok());
  EXPECT_EQ(status_requests(), 3u);
}

TEST_F(ChannelStatusCacheTest, TwoHundredFiftyNamesGoOutAsRequestsOf100And100And50) {
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) names.push_back("n" + std::to_string(i));
  service_.create_channel(key("n0"));
  service_.create_channel(key("n249"));
  make_cache();
  Lookup lookup = spawn_lookup(names);
  step();
  auto found = join(lookup);
  ASSERT_TRUE(found.ok()) << found.error().display();
  EXPECT_EQ(found->size(), 2u);
  EXPECT_TRUE(found->contains("n0") && found->contains("n249"));
  std::vector<std::size_t> sizes;
  for (const auto& r : service_.requests(Endpoint::ChannelStatus))
    sizes.push_back(names_in(r.body));
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 100, 100}));
}

TEST_F(ChannelStatusCacheTest, FifthFailureInARowPutsOneErrorOnTheQueueAndEndsTheTask) {
  service_.create_channel(key("a"));
  service_.script(Endpoint::ChannelStatus, Answer::error(400, "ERR_BAD", "bad"), 4);
  service_.script(Endpoint::ChannelStatus, Answer::real());
  service_.script(Endpoint::ChannelStatus, Answer::error(400, "ERR_BAD", "bad"), 5);
  make_cache();
  Lookup first = spawn_lookup({"a"});

  // Four failures; the entry, idle but without a status, stays in every batch.
  for (int i = 0; i < 4; ++i) step();
  EXPECT_EQ(status_requests(), 4u);
  EXPECT_FALSE(first.is_finished());
  step();  // the success restarts the count
  ASSERT_TRUE(join(first).ok());

  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(error_rx_->try_recv().has_value()) << "after " << i << " failures";
    EXPECT_TRUE(lookup_now({"a"}).ok());  // keeps the entry watched
    step();
  }
  EXPECT_EQ(status_requests(), 10u);
  auto sent = error_rx_->try_recv();
  ASSERT_TRUE(sent.has_value());
  const auto* user = sent->get_if<IngestError::CvApiUserError>();
  ASSERT_NE(user, nullptr) << sent->display();
  EXPECT_EQ(user->error_code, "ERR_BAD");
  EXPECT_FALSE(error_rx_->try_recv().has_value());
  EXPECT_TRUE(cache_->is_refresh_task_finished());

  // Nothing refreshes any more: the last status stays, a new name times out.
  step(5s);
  EXPECT_EQ(status_requests(), 10u);
  EXPECT_TRUE(lookup_now({"a"})->contains("a"));
  Lookup stranded = spawn_lookup({"b"});
  step(299s);
  EXPECT_FALSE(stranded.is_finished());
  step(1s);
  auto timed_out = join(stranded);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().display(),
            IngestError::fatal("Timeout waiting for channel status cache refresh after 300 "
                               "seconds in client=" +
                               client_id_.to_string() + ". e=deadline has elapsed")
                .display());
}

TEST_F(ChannelStatusCacheTest, ShutdownFailsWaitingLookupsWithTheFirstReason) {
  make_cache();
  const IngestError closed = IngestError::ClosedClientError{.client_identifier = "first"};
  const IngestError invalid = IngestError::InvalidClientError{
      .client_identifier = "second", .source_error = util::share_error(IngestError::fatal("x"))};

  Lookup waiting = spawn_lookup({"x"});
  ASSERT_TRUE(run(cache_->shutdown(closed)).ok());
  // Ended before the shutdown returned, not merely asked to.
  EXPECT_TRUE(cache_->is_refresh_task_finished());
  auto failed = join(waiting);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().serialize(), closed.serialize());
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(cache_->is_refresh_task_finished());

  // A lookup racing the shutdown registers anew; the second shutdown clears
  // it, and the first reason stays.
  Lookup late = spawn_lookup({"y"});
  EXPECT_FALSE(late.is_finished());
  ASSERT_TRUE(run(cache_->shutdown(invalid)).ok());
  auto late_failed = join(late);
  ASSERT_FALSE(late_failed.ok());
  EXPECT_EQ(late_failed.error().serialize(), closed.serialize());
  EXPECT_EQ(status_requests(), 0u);

  // Without any reason: the closed channel itself.
  make_cache();
  Lookup unexplained = spawn_lookup({"z"});
  ASSERT_TRUE(run(cache_->shutdown(std::nullopt)).ok());
  auto fatal = join(unexplained);
  ASSERT_FALSE(fatal.ok());
  const auto* f = fatal.error().get_if<IngestError::Fatal>();
  ASSERT_NE(f, nullptr) << fatal.error().display();
  EXPECT_EQ(f->message, "Failed to receive channel status for channel z in client " +
                            client_id_.to_string() + ": channel closed.");
  EXPECT_NE(f->source, nullptr);
}

TEST_F(ChannelStatusCacheTest, RefreshTaskEndsWhenTheCacheIsReleased) {
  ASSERT_TRUE(wait_idle());
  const std::size_t baseline = runtime_->handle().num_alive_tasks();
  service_.create_channel(key("a"));
  make_cache();
  EXPECT_EQ(runtime_->handle().num_alive_tasks(), baseline + 1);
  Lookup first = spawn_lookup({"a"});
  step();
  ASSERT_TRUE(join(first).ok());
  cache_.reset();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(runtime_->handle().num_alive_tasks(), baseline);
  const std::size_t requests = status_requests();
  clock_.advance(10s);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status_requests(), requests);
}

TEST_F(ChannelStatusCacheTest, ZeroIntervalRefreshesBackToBackWithoutHoldingAWorker) {
  service_.create_channel(key("a"));
  make_cache(0);
  // No time passes on the manual clock, yet the next cycle answers.
  auto found = run(cache_->get_cached_values({"a"}));
  ASSERT_TRUE(found.ok()) << found.error().display();
  EXPECT_TRUE(found->contains("a"));
  cache_.reset();
  ASSERT_TRUE(wait_idle());
}

}  // namespace
}  // namespace orrery::prod
