// A channel's close road against the local service: a flushing close ends
// after every acknowledgement, a flush that times out leaves the channel
// cached and closed and a repeated close succeeds, a close without flush
// fails every pending future (regular and elastic), the service drop, the
// closed handle and the overlapping close; and the channel's status query.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "platform/logging/log.h"
#include "prod/channel/channel.h"
#include "prod/channel/inner_channel.h"
#include "prod/channel_cache.h"
#include "prod/channel_status_cache.h"

namespace orrery::prod::channel::testing {
namespace {

using namespace std::chrono_literals;
using local_service::Answer;
using local_service::Endpoint;
using platform::logging::CaptureForTest;
using util::IngestError;

// Fixture for the close paths. Channels opened through it are put in the channel cache under their
// name, so tests can check whether a close removed them.
class ChannelCloseTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    if (HasFatalFailure()) return;
    make_cache();
  }

  // Adds a non-null channel under its channel name and expects the add to succeed. A null result
  // passes through unchanged so the caller's ASSERT_TRUE reports it.
  std::shared_ptr<Channel> cache(std::shared_ptr<Channel> channel) {
    if (channel) {
      EXPECT_TRUE(channel_cache_->add(channel->channel_identifier().channel_name(), channel).ok());
    }
    return channel;
  }

  std::shared_ptr<Channel> open_at_service(const std::string& name) {
    return cache(create_at_service(name));
  }

  util::Status close(Channel& channel, bool wait_for_flush,
                     std::optional<std::chrono::nanoseconds> timeout, bool drop = false) {
    // Runs the close coroutine to completion on the fixture's runtime. drop defaults to false.
    return run(channel.close_channel(wait_for_flush, timeout, drop));
  }

  bool cached(const Channel& channel) const {
    auto found = channel_cache_->get(channel.channel_identifier().channel_name());
    // True only if the cache entry under this name is this very object, compared by address, so
    // another channel of the same name does not count.
    return found.ok() && found.value().get() == &channel;
  }

  uint64_t closes(const Channel& channel) const {
    return count("channel_close_count", channel, true);
  }
  uint64_t failed_closes(const Channel& channel) const {
    return count("channel_close_error_count", channel, false);
  }

  // Given to held_channel. In these tests a future that reaches its upload stays pending there,
  // which lets a close find work still outstanding.
  std::shared_ptr<HoldingUploader> uploader_ = std::make_shared<HoldingUploader>();
};

TEST_F(ChannelCloseTest, FlushingCloseReturnsAfterEveryAcknowledgement) {
  constexpr int kRows = 300;
  auto channel = open_at_service("flushed");
  ASSERT_TRUE(channel);
  // Ids run 1 to 300 and each append carries its id as both offset tokens.
  for (int id = 1; id <= kRows; ++id) {
    const std::string row = fmt::format("{{\"i\":{}}}", id);
    ASSERT_TRUE(
        channel->append_bytes(rows(row), 1, std::to_string(id), std::to_string(id), id).ok());
  }
  // The capture starts here, so the log lines matched below come from the close.
  CaptureForTest capture;
  util::Status closed = close(*channel, true, std::nullopt);
  ASSERT_TRUE(closed.ok()) << closed.error().debug();

  // Everything was answered before the close returned.
  std::map<int64_t, int> acknowledged;
  for (const auto& completion : acks_->completions()) {
    EXPECT_TRUE(completion.result.ok());
    for (std::size_t r = 0; r + 1 < completion.ranges.size(); r += 2) {
      for (int64_t id = completion.ranges[r]; id <= completion.ranges[r + 1]; ++id) {
        ++acknowledged[id];
      }
    }
  }
  // 300 distinct ids, each counted exactly once below, means no acknowledgement was lost or
  // doubled.
  ASSERT_EQ(acknowledged.size(), static_cast<std::size_t>(kRows));
  for (const auto& [id, times] : acknowledged) EXPECT_EQ(times, 1) << id;
  EXPECT_TRUE(acks_->invalidations().empty()) << "nothing was left to fail";
  auto stored = service_.channel(key("flushed"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->rows.size(), static_cast<std::size_t>(kRows));

  // A successful close removes the channel from the cache, and the handle then answers get_inner
  // with ClosedChannelError.
  EXPECT_FALSE(cached(*channel));
  auto gone = channel->get_inner();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().is<IngestError::ClosedChannelError>());
  EXPECT_EQ(closes(*channel), 1u);
  EXPECT_EQ(failed_closes(*channel), 0u);
  EXPECT_TRUE(capture.contains(
      "Channel db.sch.pipe.client.flushed is closed, drop=false, wait_for_flush=true"));
  EXPECT_TRUE(capture.contains("Channel db.sch.pipe.client.flushed is flushed successfully."));
  EXPECT_TRUE(capture.contains(
      "Channel db.sch.pipe.client.flushed successfully closed and removed from map"));
}

TEST_F(ChannelCloseTest, ZeroTimeoutLeavesTheChannelCachedAndARepeatedCloseSucceeds) {
  auto channel = cache(held_channel("held", uploader_));
  ASSERT_TRUE(channel);

  // With a zero timeout the held upload can never finish in time. The error carries 0 seconds and
  // the fully qualified channel identifier.
  util::Status timed_out = close(*channel, true, 0s);
  ASSERT_FALSE(timed_out.ok());
  const auto* timeout = timed_out.error().get_if<IngestError::ChannelWaitForFlushTimeout>();
  ASSERT_NE(timeout, nullptr) << timed_out.error().debug();
  EXPECT_EQ(timeout->timeout_in_seconds, 0u);
  EXPECT_EQ(timeout->channel_identifier, "db.sch.pipe.client.held");
  // The timed-out close already marked the inner channel closed but left it cached. New appends
  // fail, pending futures are not yet failed, and the attempt counts as one failed close with no
  // success.
  EXPECT_TRUE(cached(*channel));
  ASSERT_TRUE(channel->get_inner().ok());
  EXPECT_TRUE(channel->get_inner().value()->is_closed());
  util::Status append = channel->append_bytes(rows("{}"), 1, "2", "2", 2);
  ASSERT_FALSE(append.ok());
  EXPECT_TRUE(append.error().is<IngestError::ClosedChannelError>()) << append.error().debug();
  EXPECT_TRUE(acks_->invalidations().empty());
  EXPECT_EQ(failed_closes(*channel), 1u);
  EXPECT_EQ(closes(*channel), 0u);

  // A second close, this time without flush, completes the close. The failed count stays at 1 from
  // the first attempt.
  util::Status closed = close(*channel, false, std::nullopt);
  ASSERT_TRUE(closed.ok()) << closed.error().debug();
  EXPECT_FALSE(cached(*channel));
  EXPECT_FALSE(channel->get_inner().ok());
  EXPECT_EQ(closes(*channel), 1u);
  EXPECT_EQ(failed_closes(*channel), 1u);
}

// The upload of an invalidated channel is held, yet a flushing close with no timeout still returns
// ok and removes the channel.
TEST_F(ChannelCloseTest, FlushingCloseOfAnInvalidatedChannelSkipsTheWait) {
  auto channel = cache(held_channel("broken", uploader_));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->invalidate_channel(IngestError::fatal("broken")).ok());
  util::Status closed = close(*channel, true, std::nullopt);
  ASSERT_TRUE(closed.ok()) << closed.error().debug();
  EXPECT_FALSE(cached(*channel));
  EXPECT_EQ(closes(*channel), 1u);
}

TEST_F(ChannelCloseTest, CloseWithoutFlushFailsEveryPendingFuture) {
  struct Case {
    const char* name;
    bool elastic;
  };
  // The same scenario runs for a regular and an elastic channel; only the error type the host is
  // told differs.
  for (const Case& c : {Case{"regular", false}, Case{"elastic", true}}) {
    SCOPED_TRACE(c.name);
    acks_ = std::make_shared<RecordingAckHandler>();
    auto channel = cache(held_channel(c.name, uploader_, c.elastic));
    ASSERT_TRUE(channel);
    // One future held at its upload, one still in the input queue.
    ASSERT_TRUE(channel->append_bytes(rows("{}"), 1, "2", "2", 2).ok());

    // No future is completed. The host receives one invalidation naming the channel, in place of a
    // completion per pending future.
    ASSERT_TRUE(close(*channel, false, std::nullopt).ok());
    EXPECT_TRUE(acks_->completions().empty());
    const auto told = acks_->invalidations();
    ASSERT_EQ(told.size(), 1u) << "the host learns once that everything pending failed";
    const std::string text = std::string("db.sch.pipe.client.") + c.name;
    if (c.elastic) {
      ASSERT_TRUE(told[0].is<IngestError::ClosedElasticChannelError>()) << told[0].debug();
      EXPECT_EQ(told[0].get_if<IngestError::ClosedElasticChannelError>()->channel_identifier, text);
    } else {
      ASSERT_TRUE(told[0].is<IngestError::ClosedChannelError>()) << told[0].debug();
      EXPECT_EQ(told[0].get_if<IngestError::ClosedChannelError>()->channel_identifier, text);
    }
    EXPECT_FALSE(cached(*channel));
  }
}

TEST_F(ChannelCloseTest, DropSendsOneServiceDropAndAFailedDropLeavesTheChannelClosedInPlace) {
  auto channel = open_at_service("dropped");
  ASSERT_TRUE(channel);
  // The first drop request gets a 400 and later ones reach the service itself, so the first close
  // with drop fails and the second succeeds.
  service_.script(Endpoint::DropChannel, Answer::error(400, "ERR_NO_DROP", "not now"), 1);
  service_.script(Endpoint::DropChannel, Answer::real());
  CaptureForTest capture;

  // The failed drop sends one request. It leaves the channel cached with its inner closed and
  // counts one failed close. Appends are already refused, but pending futures are not yet failed.
  util::Status refused = close(*channel, false, std::nullopt, /*drop=*/true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(service_.request_count(Endpoint::DropChannel), 1u);
  EXPECT_TRUE(capture.contains("Failed to drop channel db.sch.pipe.client.dropped, err="));
  EXPECT_TRUE(cached(*channel));
  auto inner = channel->get_inner();
  ASSERT_TRUE(inner.ok());
  EXPECT_TRUE(inner.value()->is_closed());
  EXPECT_TRUE(acks_->invalidations().empty()) << "stopped before the futures were failed";
  EXPECT_EQ(failed_closes(*channel), 1u);
  util::Status append = channel->append_bytes(rows("{}"), 1, "1", "1", 1);
  ASSERT_FALSE(append.ok());
  EXPECT_TRUE(append.error().is<IngestError::ClosedChannelError>());

  // Retrying the close with drop sends exactly one more drop request, then removes the channel and
  // counts the success.
  util::Status dropped = close(*channel, false, std::nullopt, /*drop=*/true);
  ASSERT_TRUE(dropped.ok()) << dropped.error().debug();
  EXPECT_EQ(service_.request_count(Endpoint::DropChannel), 2u) << "exactly one more drop";
  EXPECT_TRUE(
      capture.contains("Channel db.sch.pipe.client.dropped successfully dropped with latest "
                       "committed offset token "));
  EXPECT_FALSE(cached(*channel));
  EXPECT_EQ(closes(*channel), 1u);
}

TEST_F(ChannelCloseTest, ClosedHandleAnswersUncountedAndAnOverlappingCloseFindsNoEntry) {
  // Waits for the process-wide runtime to go idle and records its live task count, so the end of
  // the test can check that the channel's tasks are gone.
  const platform::RuntimeHandle global = test::ensure_global_runtime_for_test();
  ASSERT_TRUE(test::wait_until_idle(global));
  const std::size_t tasks_before = global.num_alive_tasks();
  auto channel = cache(open("twice"));
  ASSERT_TRUE(channel);
  // A second close that got the internals before the first one took them.
  auto overlapping = channel->get_inner();
  ASSERT_TRUE(overlapping.ok());

  // The first close succeeds. A second close on the same handle answers ClosedChannelError and
  // changes neither counter.
  ASSERT_TRUE(close(*channel, false, std::nullopt).ok());
  util::Status again = close(*channel, true, std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is<IngestError::ClosedChannelError>()) << again.error().debug();
  EXPECT_EQ(closes(*channel), 1u);
  EXPECT_EQ(failed_closes(*channel), 0u) << "a closed handle's answer is not counted";

  // The inner channel taken before the first close now tries its own close, passing the outer
  // channel. The cache no longer has an entry under the name, so it fails with ChannelNotFound,
  // and that failure is counted.
  util::Status late =
      run(overlapping.value()->close_channel(false, std::nullopt, false, channel.get()));
  ASSERT_FALSE(late.ok());
  const auto* not_found = late.error().get_if<IngestError::ChannelNotFound>();
  ASSERT_NE(not_found, nullptr) << late.error().debug();
  EXPECT_EQ(not_found->channel_identifier, "db.sch.pipe.client.twice");
  EXPECT_EQ(failed_closes(*channel), 1u);

  // Once the last holder of the internals lets go, nothing of the channel runs.
  overlapping = IngestError::fatal("released");
  // Assigning an error to overlapping drops the last reference to the inner channel. After that
  // the runtime must return to the task count recorded at the start.
  ASSERT_TRUE(test::wait_until_idle(global));
  EXPECT_EQ(global.num_alive_tasks(), tasks_before);
}

class ChannelStatusTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    if (HasFatalFailure()) return;
    // The status cache refreshes every virtual second, so each clock step below can let a new
    // cycle run.
    config_.channel_status_cache_refresh_interval_seconds = util::Duration::from_secs(1);
    auto cache = ChannelStatusCache::create(client_id_, mgmt_, config_, *error_tx_, &clock_);
    ASSERT_TRUE(cache.ok()) << cache.error().debug();
    status_cache_ = std::move(cache).value();
  }

  // The channel's status query, with virtual time moving on only while it
  // waits for the cache's next cycle.
  util::Result<CoreChannelStatus> status_of(const Channel& channel) {
    // Spawns the query, then runs up to 100 rounds. Each round lets both runtimes settle and, if
    // the query is still running, moves the virtual clock 1 s, which caps the wait at about 100
    // virtual seconds.
    auto query = runtime_->handle().spawn(channel.get_channel_status());
    for (int round = 0; round < 100; ++round) {
      EXPECT_TRUE(wait_idle() && test::wait_until_idle(test::ensure_global_runtime_for_test()));
      if (query.is_finished()) break;
      clock_.advance(1s);
    }
    auto joined = query.join_blocking();
    EXPECT_TRUE(joined.ok() && joined.value().is_completed());
    // The outer result only confirms the task completed; the channel's own Result is returned.
    return std::move(joined).value().value();
  }

  uint64_t status_errors(const Channel& channel) const {
    return count("get_channel_status_error_count", channel, false);
  }
};

TEST_F(ChannelStatusTest, AnswersFromTheStatusCache) {
  service_.create_channel(key("known"));
  // The service-side status the query must report back through the cache: 5 rows and offset token
  // "5".
  service_.update_channel_status(key("known"), [](auto& s) {
    s.rows_inserted = 5;
    s.last_committed_offset_token = "5";
  });
  auto channel = open("known");
  ASSERT_TRUE(channel);
  auto status = status_of(*channel);
  ASSERT_TRUE(status.ok()) << status.error().debug();
  EXPECT_EQ(status->channel_name, "known");
  EXPECT_EQ(status->rows_inserted, 5);
  EXPECT_EQ(status->last_committed_offset_token, "5");
  EXPECT_EQ(status_errors(*channel), 0u);
}

TEST_F(ChannelStatusTest, FailuresComeInOrderAndOnlyThoseBehindTheHandleAreCounted) {
  service_.create_channel(key("known"));
  enum class Setup { Unknown, Invalidated, Closing, Closed };
  struct Case {
    const char* name;
    Setup setup;
    bool counted;
  };
  // Each case opens its own handle. An unknown name gives ChannelNotFound with the bare name, and
  // an invalidated channel gives InvalidChannelError. Closing or closed gives ClosedChannelError,
  // and only the closed case, where the handle no longer holds the inner channel, goes uncounted.
  for (const Case& c :
       {Case{"ghost", Setup::Unknown, true}, Case{"known", Setup::Invalidated, true},
        Case{"known", Setup::Closing, true}, Case{"known", Setup::Closed, false}}) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    auto channel = open(c.name);
    ASSERT_TRUE(channel);
    const uint64_t errors_before = status_errors(*channel);
    if (c.setup == Setup::Invalidated) {
      ASSERT_TRUE(channel->invalidate_channel(IngestError::fatal("broken")).ok());
    } else if (c.setup == Setup::Closing) {
      // mark_closed leaves the inner channel inside the handle, while take_inner removes it; these
      // are the closing and closed states.
      ASSERT_TRUE(channel->get_inner().value()->mark_closed());
    } else if (c.setup == Setup::Closed) {
      ASSERT_TRUE(channel->take_inner().ok());
    }
    auto status = status_of(*channel);
    ASSERT_FALSE(status.ok());
    const IngestError& error = status.error();
    switch (c.setup) {
      case Setup::Unknown: {
        const auto* not_found = error.get_if<IngestError::ChannelNotFound>();
        ASSERT_NE(not_found, nullptr) << error.debug();
        EXPECT_EQ(not_found->channel_identifier, "ghost") << "the bare name";
        break;
      }
      case Setup::Invalidated:
        EXPECT_TRUE(error.is<IngestError::InvalidChannelError>()) << error.debug();
        break;
      case Setup::Closing:
      case Setup::Closed:
        EXPECT_TRUE(error.is<IngestError::ClosedChannelError>()) << error.debug();
        break;
    }
    // The counter is compared per case against its reading before the setup, since earlier cases
    // may already have moved it.
    EXPECT_EQ(status_errors(*channel) - errors_before, c.counted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orrery::prod::channel::testing
