/*
 * Tests of the ingest client against the local service that the ClientFixture runs, grouped as
 * creation and the handle, invalidation, close, open, flush and drop, and the batch status query.
 * Each test builds a client from the fixture's properties through its helpers, drives it on the
 * fixture's runtime with block_on or spawn, and, where the client was given the fixture's manual
 * clock, moves virtual time by hand. Outcomes are read from three places: the service's request
 * log per endpoint, lines captured from the logger, and the client's counters read through
 * client_counter. Channels opened through the fixture's open share one acknowledgement handler,
 * acks_, so its records span every channel of a test.
 */
#include "prod/ingest_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "client_fixture.h"
#include "platform/logging/log.h"
#include "prod/channel/inner_channel.h"
#include "prod/channel_cache.h"
#include "prod/channel_status_cache.h"
#include "prod/inner_client.h"

namespace orrery::prod {
namespace {

using testing::ClientFixture;
using testing::pipe_failed_over;
using util::IngestError;
using Endpoint = local_service::Endpoint;

// Going by the cases, only the text before the first occurrence of ".ingest" has its underscores
// turned into hyphens, and that match is on the raw text, not on whole labels. For
// "a_b.ingest_x.ingest.y" the first ".ingest" starts at index 3, inside ".ingest_x", so only "a_b"
// becomes "a-b". Hosts without the substring ("a_b_c", "a_b-ingest.c") or with an uppercase one
// pass through unchanged.
TEST(ReplaceUnderscoresInSubdomainTest, OnlyTheLabelsBeforeTheFirstIngestAreRewritten) {
  // Each case pairs an input host with the exact text the function must return.
  const struct {
    std::string host;
    std::string subdomain;
  } cases[] = {
      {"a_b.ingest.c_d", "a-b.ingest.c_d"},
      {"a_b_c", "a_b_c"},
      {".ingest.x_y", ".ingest.x_y"},
      {"a_b.ingest_x.ingest.y", "a-b.ingest_x.ingest.y"},
      {"x_y.ingestion", "x-y.ingestion"},
      {"", ""},
      {"My_Acct__1.INGEST.x", "My_Acct__1.INGEST.x"},  // the match is case-sensitive
      {"My_Acct__1.ingest", "My-Acct--1.ingest"},
      {"a_b.ingest", "a-b.ingest"},
      {"a_b-ingest.c", "a_b-ingest.c"},
  };
  // The trace names the host, so a failing case can be told apart in a table of ten.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(replace_underscores_in_subdomain(c.host), c.subdomain);
  }
}

// ---------------------------------------------------------------------------
// Creation and the handle

TEST_F(ClientFixture, CreationFromPropertiesServesTheHandleUntilCloseEmptiesIt) {
  // Read first and compared as a difference, so the check does not depend on what the counter held
  // before.
  const uint64_t created_before = client_counter("client_create_count", false);
  auto made = create(properties());
  ASSERT_TRUE(made.ok()) << made.error().display();
  auto& [client, format] = made.value();
  // With the fixture's properties, creation reports BASE64 as the binary input format alongside
  // the client.
  EXPECT_EQ(format, cv_client::BinaryInputFormat::BASE64);
  EXPECT_EQ(client_counter("client_create_count", false), created_before + 1);
  // Creation makes exactly one host lookup, one scoped-token exchange and one pipe-information
  // request. A second request of any kind would show up here.
  EXPECT_EQ(service_.request_count(Endpoint::HostLookup), 1u);
  EXPECT_EQ(service_.request_count(Endpoint::ScopedToken), 1u);
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 1u);

  auto inner = client->get_inner();
  ASSERT_TRUE(inner.ok());
  EXPECT_TRUE(inner.value()->check_client_valid().ok());
  // Overwriting the result drops this test's reference to the internals before the close, so
  // afterwards only the handle could still hold them.
  inner = util::Result<std::shared_ptr<InnerClient>>(IngestError::fatal("released"));

  // The closed text embeds the fixture's identifier, database.schema.pipe.client, and is the same
  // before and after the close.
  const std::string closed_text =
      "Client db.sch.pipe.client is closed. Please close and re-create the client. Then reopen "
      "all the channels belonging to the client, and check the last committed offset token to "
      "start replaying any data that has not been committed for each channel.";
  EXPECT_EQ(client->closed_error_message(), closed_text);

  platform::logging::CaptureForTest logs(platform::logging::Level::Info);
  ASSERT_TRUE(runtime_.block_on(client->close_client(true, std::chrono::seconds(5))).ok());
  // The close logs both of its arguments, with the timeout written as an optional.
  EXPECT_TRUE(
      logs.contains("Closing client db.sch.pipe.client with wait_for_flush=true, "
                    "timeout=Some(5s)"));
  // After a close, get_inner and take_inner both answer ClosedClientError with the closed text.
  for (auto result : {client->get_inner(), client->take_inner()}) {
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is<IngestError::ClosedClientError>());
    EXPECT_EQ(result.error().display(), closed_text);
  }
  // A closed client closes again at once, saying nothing.
  logs.clear();
  // A second close, even with different arguments, returns ok without logging.
  EXPECT_TRUE(runtime_.block_on(client->close_client(false, std::nullopt)).ok());
  EXPECT_EQ(logs.count("Closing client"), 0u);
  EXPECT_EQ(client->closed_error_message(), closed_text);
  // The identifier stays readable once the internals are gone.
  EXPECT_EQ(client->client_identifier().pipe_name(), "pipe");
  // Every operation now answers the closed error, uncounted.
  auto opened = open(*client, "c1");
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is<IngestError::ClosedClientError>());
  EXPECT_FALSE(client->initiate_flush().ok());
  // A refused flush on a closed client is not counted as a flush error: the counter stays at 0.
  EXPECT_EQ(client_counter("initiate_flush_error_count", false), 0u);
}

// The line used to carry the telemetry service's target although the
// assembly writes it.
TEST_F(ClientFixture, TelemetryOffIsLoggedUnderTheClientAssemblyTarget) {
  platform::logging::CaptureForTest logs(platform::logging::Level::Info);
  auto client = create_ok();
  ASSERT_TRUE(client);
  const auto lines = logs.lines();
  const auto disabled = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    // The line is matched by its ending, and the logging target is checked separately in its
    // prefix.
    return line.ends_with(" | Telemetry reporting is disabled for db.sch.pipe.client");
  });
  ASSERT_NE(disabled, lines.end());
  EXPECT_NE(disabled->find(" | INFO | core::prod::ingest_client ("), std::string::npos)
      << *disabled;
  ASSERT_TRUE(client->get_inner().ok());
  // With telemetry off, which is the fixture's default, the internals hold no telemetry service.
  // Even once the runtime is idle, no telemetry request has been made.
  EXPECT_EQ(client->get_inner().value()->telemetry_service(), nullptr);
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  EXPECT_EQ(service_.request_count(Endpoint::Telemetry), 0u);
  ASSERT_TRUE(runtime_.block_on(client->close_client(false, std::nullopt)).ok());
}

TEST_F(ClientFixture, AFailedPipeInformationFetchFailsCreationAndLeavesNoTaskBehind) {
  // The task count is taken only after the runtime is idle, so the fixture's own start-up tasks
  // are part of the baseline.
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  const std::size_t baseline = runtime_.num_alive_tasks();
  const uint64_t failed_before = client_counter("client_create_error_count", true);
  const uint64_t created_before = client_counter("client_create_count", false);
  // A hundred scripted 500s are more than creation's retries can use, so every pipe-information
  // attempt fails.
  service_.script(Endpoint::PipeInfo, local_service::Answer::error(500, "ERR_INTERNAL", "down"),
                  100);

  platform::logging::CaptureForTest logs(platform::logging::Level::Warn);
  auto made = create(properties());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(client_counter("client_create_error_count", true), failed_before + 1);
  // A failed creation is counted as an error only; client_create_count does not move.
  EXPECT_EQ(client_counter("client_create_count", false), created_before);
  EXPECT_TRUE(logs.contains("Failed to get pipe info for db.sch.pipe.client"));

  // The scoped-token refresh started before the failure is gone with
  // everything else, and nothing reaches the service any more.
  EXPECT_TRUE(test::eventually([&] {
    // The scoped-token refresh started before the pipe-information fetch must end too. Polling
    // stops only when the count is back at the baseline, not when the runtime is merely idle.
    return test::wait_until_idle(runtime_) && runtime_.num_alive_tasks() == baseline;
  })) << runtime_.num_alive_tasks()
      << " tasks alive, " << baseline << " before";
  const std::size_t requests = service_.request_count();
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  // A second idle period with no new requests shows that nothing left behind is still calling the
  // service.
  EXPECT_EQ(service_.request_count(), requests);
}

TEST_F(ClientFixture, AConfigurationErrorIsReturnedUncountedAndAHostLookupFailureCounted) {
  const uint64_t failed_before = client_counter("client_create_error_count", true);
  auto props = properties();
  // 70000 is above the largest TCP port, 65535, so the configuration is refused before any request
  // and is not counted.
  props["port"] = "70000";
  auto bad = runtime_.block_on(IngestClient::new_from_properties(client_id_, props, false));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<IngestError::ConfigError>()) << bad.error().debug();
  EXPECT_EQ(client_counter("client_create_error_count", true), failed_before);

  service_.script(Endpoint::HostLookup,
                  local_service::Answer::error(403, "ERR_FORBIDDEN", "not this account"), 100);
  platform::logging::CaptureForTest logs(platform::logging::Level::Warn);
  props = properties();
  props["http11_disable_connection_reuse"] = "true";
  auto refused = create(props);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(logs.contains("Failed to get subdomain name for db.sch.pipe.client, err="));
  // The connection-reuse switch is logged once per creation, even though that creation then fails.
  EXPECT_EQ(logs.count("http11_disable_connection_reuse is enabled: connection pooling and TCP "
                       "keepalive are disabled, HTTP/1.1 only"),
            1u);
  // Unlike the configuration error, a failed host lookup counts as a creation error.
  EXPECT_EQ(client_counter("client_create_error_count", true), failed_before + 1);
  EXPECT_EQ(service_.request_count(Endpoint::ScopedToken), 0u);
}

TEST_F(ClientFixture, TheErrorReceiverSaysTheClientIsValidEveryFiveMinutesOfVirtualTime) {
  platform::logging::CaptureForTest logs(platform::logging::Level::Debug);
  // Given the manual clock, the error receiver's five-minute period runs only when the test
  // advances it.
  auto client = create_ok(&clock_);
  ASSERT_TRUE(client);
  const std::string line = "ClientErrorReceiver.run: client is valid for db.sch.pipe.client";
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  clock_.advance(std::chrono::seconds(299));
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  // At 299 virtual seconds nothing has been logged yet. One more second reaches 300 and the first
  // line; another 300 seconds bring the second.
  EXPECT_EQ(logs.count(line), 0u);
  clock_.advance(std::chrono::seconds(1));
  // The log line is written by a runtime task after the advance, so the check polls instead of
  // reading once.
  ASSERT_TRUE(test::eventually([&] { return logs.count(line) == 1; }));
  clock_.advance(std::chrono::seconds(300));
  ASSERT_TRUE(test::eventually([&] { return logs.count(line) == 2; }));
  EXPECT_TRUE(client->get_inner().value()->check_client_valid().ok());
}

// ---------------------------------------------------------------------------
// Invalidation

TEST_F(ClientFixture, APipeFailOverInvalidatesTheClientItsChannelsAndEveryPendingFuture) {
  // Virtual time stands still: appends stay buffered, and a status lookup
  // made after the status cache's first cycle waits for the next one.
  auto client = create_ok(&clock_);
  ASSERT_TRUE(client);
  auto first = open(*client, "c1");
  auto second = open(*client, "c2");
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first.value().channel->append_bytes(util::ByteArray{'{', '}'}, 1, "1", "1", 7).ok());
  // Futures 7 and 8 stay pending, because without a clock advance no batch is sent.
  ASSERT_TRUE(second.value().channel->append_bytes(util::ByteArray{'{', '}'}, 1, "1", "1", 8).ok());

  std::shared_ptr<InnerClient> inner = client->get_inner().value();
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  // "c9" is asked for after the first cycle of the status cache. The assertion that the lookup is
  // still unfinished proves it is waiting for a cycle when the client is invalidated.
  auto lookup_task = runtime_.spawn(inner->channel_status_cache()->get_cached_values({"c9"}));
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  ASSERT_FALSE(lookup_task.is_finished());
  const IngestError cause = pipe_failed_over();
  // An empty result from send is what the test takes as delivery to the error receiver.
  ASSERT_FALSE(inner->client_error_tx().send(cause).has_value());
  ASSERT_TRUE(test::eventually([&] { return inner->is_error_receiver_finished_ForTest(); }));

  // Every client operation answers the kept error, ending in the cause's text.
  util::Status valid = inner->check_client_valid();
  ASSERT_FALSE(valid.ok());
  ASSERT_TRUE(valid.error().is<IngestError::InvalidClientError>());
  const std::string text = valid.error().display();
  // The client's error wraps the cause: the text ends with "Inner Error: " followed by the cause's
  // text.
  EXPECT_TRUE(text.ends_with("Inner Error: " + cause.display())) << text;
  auto reopened = open(*client, "c3");
  ASSERT_FALSE(reopened.ok());
  // Opens and waits for a flush answer the same kept text, not a new one.
  EXPECT_EQ(reopened.error().display(), text);
  auto waited = runtime_.block_on(client->wait_for_flush(std::nullopt));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().display(), text);

  // The channels carry the client's error; the host was told, once per
  // channel, that every pending future failed.
  for (const auto& opened : {first, second}) {
    EXPECT_TRUE(opened.value().channel->is_invalid());
    auto refused = opened.value().channel->append_bytes(util::ByteArray{'{', '}'}, 1, "2", "2", 9);
    ASSERT_FALSE(refused.ok());
    // A channel's refusal ends with the client's text, so the client's error is nested in the
    // channel's.
    EXPECT_TRUE(refused.error().display().ends_with(text)) << refused.error().display();
  }
  const auto invalidations = acks_->invalidations();
  // acks_ serves both channels, so two invalidations means one per channel, each ending with the
  // client's text.
  ASSERT_EQ(invalidations.size(), 2u);
  for (const auto& e : invalidations) EXPECT_TRUE(e.display().ends_with(text));

  // The status cache was given the cause itself.
  auto joined = lookup_task.join_blocking();
  ASSERT_TRUE(joined.ok() && joined.value().is_completed());
  auto& lookup = joined.value().value();
  ASSERT_FALSE(lookup.ok());
  // The waiting status lookup receives the bare cause, not the client's wrapping of it.
  EXPECT_EQ(lookup.error().display(), cause.display());

  // A later invalidation changes nothing; the client still closes.
  platform::logging::CaptureForTest logs(platform::logging::Level::Info);
  EXPECT_TRUE(runtime_.block_on(inner->invalidate_client(IngestError::fatal("later"))).ok());
  // The first invalidation wins: a later one logs that the client is already invalid and leaves
  // the kept text unchanged.
  EXPECT_TRUE(logs.contains("Client is already marked as invalid for client=db.sch.pipe.client"));
  EXPECT_EQ(inner->check_client_valid().error().display(), text);
  inner.reset();
  // The error handler finished with the invalidation, so the close's clean-up only logs that and
  // still succeeds.
  EXPECT_TRUE(runtime_.block_on(client->close_client(false, std::nullopt)).ok());
  EXPECT_TRUE(
      logs.contains("IngestClient.clean_resources: error_handler task already finished. "
                    "client=db.sch.pipe.client"));
  EXPECT_FALSE(client->get_inner().ok());
}

// ---------------------------------------------------------------------------
// Close

// The tasks of the calling task's runtime still alive besides the caller,
// read as soon as the close returns, before the caller lets a worker go.
platform::Task<std::size_t> close_then_count_other_tasks(std::shared_ptr<IngestClient> client) {
  util::Status closed = co_await client->close_client(false, std::nullopt);
  EXPECT_TRUE(closed.ok()) << closed.error().display();
  // Minus one removes the closing task itself, so any other count left means some task of the
  // client outlived the close.
  co_return platform::RuntimeHandle::current().num_alive_tasks() - 1;
}

// A host gave its clients a clock of its own and let clock and client go as
// soon as close returned; tasks the close had aborted destroyed their frames
// afterwards, removing timers from a clock that was gone.
TEST_F(ClientFixture, CloseReturnsOnlyOnceEveryTaskOfTheClientHasEnded) {
  // Four states before the close, each of which leaves different tasks running: none, a channel
  // with a buffered row, an invalidation whose handler has ended, and an OAuth base source
  // refreshing in its own task.
  enum class Before { Nothing, AChannelWithRowsOpen, AnInvalidation, NothingWithAnOAuthSource };
  for (const Before before : {Before::Nothing, Before::AChannelWithRowsOpen, Before::AnInvalidation,
                              Before::NothingWithAnOAuthSource}) {
    SCOPED_TRACE(static_cast<int>(before));
    // One worker: a task that the close aborted without waiting for its end
    // is still queued behind the closing task when that one counts.
    auto runtime = platform::Runtime::create(1);
    ASSERT_TRUE(runtime.ok());
    const platform::RuntimeHandle rt = runtime.value()->handle();
    auto clock = std::make_unique<platform::ManualClock>();
    std::shared_ptr<IngestClient> client;
    {
      auto props = properties();
      if (before == Before::NothingWithAnOAuthSource) {
        // The base source then refreshes in a task of its own.
        props.erase("personal_access_token");
        // The OAuth client id and secret come from the service's settings, so the base source can
        // exchange them against the local service.
        props["authorization_type"] = "OAuth";
        props["oauth_client_id"] = service_.settings().oauth.client_id;
        props["oauth_client_secret"] = service_.settings().oauth.client_secret;
      }
      auto config = util::PropsParser::get_config(props);
      ASSERT_TRUE(config.ok()) << config.error().display();
      // The client is given this iteration's clock, not the fixture's.
      auto made = rt.block_on(IngestClient::new_client(client_id_, std::move(config).value(), false,
                                                       ClientOptionsForTest{.clock = clock.get()}));
      ASSERT_TRUE(made.ok()) << made.error().display();
      client = std::move(made).value().first;
    }
    if (before == Before::AChannelWithRowsOpen) {
      auto opened = rt.block_on(client->open_channel("c1", std::nullopt, acks_, false));
      ASSERT_TRUE(opened.ok()) << opened.error().display();
      ASSERT_TRUE(
          opened.value().channel->append_bytes(util::ByteArray{'{', '}'}, 1, "1", "1", 1).ok());
    }
    if (before == Before::AnInvalidation) {
      std::shared_ptr<InnerClient> inner = client->get_inner().value();
      ASSERT_FALSE(inner->client_error_tx().send(pipe_failed_over()).has_value());
      // The close then meets an error handler that has already ended.
      ASSERT_TRUE(test::eventually([&] { return inner->is_error_receiver_finished_ForTest(); }));
    }

    auto others = rt.block_on(close_then_count_other_tasks(client));
    ASSERT_TRUE(others.ok());
    EXPECT_EQ(others.value(), 0u);
    // No timer is left on the clock, so releasing the clock first cannot be reached by a task that
    // ends later.
    EXPECT_EQ(clock->pending_timers(), 0u);
    // Released at once, the clock before the runtime.
    client.reset();
    // The clock goes before the runtime, which is the order in which a task ending after close
    // would touch a freed clock.
    clock.reset();
  }
}

TEST_F(ClientFixture, AChannelCloseThatTimesOutKeepsTheInternalsAndARepeatedCloseSucceeds) {
  auto client = create_ok(&clock_);
  ASSERT_TRUE(client);
  auto opened = open(*client, "c1");
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  // The service answers the rows only after a while (real time); the close
  // gives each channel one second of virtual time to flush.
  service_.script(Endpoint::InsertRows, local_service::Answer::real(300));
  ASSERT_TRUE(opened.value().channel->append_bytes(util::ByteArray{'{', '}'}, 1, "1", "1", 1).ok());
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(client->initiate_flush().ok());
  // Waiting until the service has the rows request makes the close start with the row in flight
  // rather than still buffered.
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::InsertRows, 1, std::chrono::seconds(10)));

  auto closing = runtime_.spawn(client->close_client(true, std::chrono::seconds(1)));
  // Each poll adds 200 virtual ms, so the one-second window passes after about five polls while
  // the real-time answer may still be pending.
  ASSERT_TRUE(test::eventually([&] {
    clock_.advance(std::chrono::milliseconds(200));
    return closing.is_finished();
  }));
  auto joined = closing.join_blocking();
  ASSERT_TRUE(joined.ok() && joined.value().is_completed());
  util::Status first = std::move(joined.value()).value();
  ASSERT_FALSE(first.ok());
  const auto* failed = first.error().get_if<IngestError::CloseAllChannelsFailedError>();
  ASSERT_NE(failed, nullptr) << first.error().debug();
  // One channel of one failed, and it failed by its flush timeout, not by a service error.
  EXPECT_EQ(failed->num_errors, 1u);
  EXPECT_EQ(failed->num_channels, 1u);
  ASSERT_EQ(failed->errors.count("c1"), 1u);
  EXPECT_TRUE(failed->errors.at("c1").is<IngestError::ChannelWaitForFlushTimeout>());

  // Closing: the internals stay, every operation answers the closed error.
  auto inner = client->get_inner();
  ASSERT_TRUE(inner.ok());
  // A close that failed leaves the internals in place but marks the client closed, so new work is
  // refused.
  EXPECT_TRUE(inner.value()->check_client_valid().error().is<IngestError::ClosedClientError>());
  inner = util::Result<std::shared_ptr<InnerClient>>(IngestError::fatal("released"));
  auto refused = open(*client, "c2");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<IngestError::ClosedClientError>());

  // Once the service has answered, the repeated close flushes and empties
  // the handle; the row reached the service once.
  ASSERT_TRUE(test::eventually([&] { return acks_->succeeded().size() == 1; }));
  auto again = runtime_.spawn(client->close_client(true, std::nullopt));
  ASSERT_TRUE(test::eventually([&] {
    clock_.advance(std::chrono::milliseconds(200));
    return again.is_finished();
  }));
  auto second = again.join_blocking();
  ASSERT_TRUE(second.ok() && second.value().is_completed());
  EXPECT_TRUE(second.value().value().ok()) << second.value().value().error().display();
  EXPECT_FALSE(client->get_inner().ok());
  ASSERT_TRUE(service_.channel(key("c1")).has_value());
  EXPECT_EQ(service_.channel(key("c1"))->rows.size(), 1u);
  // The row reached the service once despite two closes, and closing never drops the channel on
  // the service.
  EXPECT_EQ(service_.request_count(Endpoint::DropChannel), 0u);
}

// ---------------------------------------------------------------------------
// Open

TEST_F(ClientFixture, OnlyTheExactReservedNameIsRefusedToARegularOpen) {
  auto client = create_ok();
  ASSERT_TRUE(client);
  const struct {
    std::string name;
    bool refused;
  } cases[] = {
      {"elastic", true},   {"ELASTIC", true},   {"Elastic", true}, {"eLaStIc", true},
      {"elastic1", false}, {" elastic", false}, {"elasti", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.name + "]");
    // The request count is taken per case, so a refused name is shown to send no open request.
    const std::size_t before = service_.request_count(Endpoint::OpenChannel);
    auto opened = open(*client, c.name);
    if (c.refused) {
      ASSERT_FALSE(opened.ok());
      const auto* reserved = opened.error().get_if<IngestError::ElasticChannelReservedName>();
      ASSERT_NE(reserved, nullptr) << opened.error().debug();
      EXPECT_EQ(reserved->channel_name, c.name);
      EXPECT_EQ(service_.request_count(Endpoint::OpenChannel), before);
    } else {
      EXPECT_EQ(service_.request_count(Endpoint::OpenChannel), before + 1);
    }
  }
  // The four case variants are the only refusals, so the error counter reads 4.
  EXPECT_EQ(client_counter("open_channel_error_count", true), 4u);
}

TEST_F(ClientFixture, OpensAnswerFromTheCacheWithoutAskingTheService) {
  auto client = create_ok();
  ASSERT_TRUE(client);
  // A regular open sends the given offset token, 7, in its request body and returns a continuation
  // token.
  auto first = open(*client, "c1", false, "7");
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_FALSE(first.value().open_result.next_continuation_token.empty());
  ASSERT_EQ(service_.requests(Endpoint::OpenChannel).size(), 1u);
  EXPECT_NE(service_.requests(Endpoint::OpenChannel)[0].body.find("\"offset_token\":\"7\""),
            std::string::npos);

  // A regular name already cached: refused without a request.
  auto again = open(*client, "c1");
  // A name already in the channel cache is refused locally, and the open request count stays 1.
  ASSERT_FALSE(again.ok());
  const auto* exists = again.error().get_if<IngestError::ChannelAlreadyExists>();
  ASSERT_NE(exists, nullptr);
  EXPECT_EQ(exists->channel_identifier, "c1");
  EXPECT_EQ(service_.request_count(Endpoint::OpenChannel), 1u);

  // An elastic open of a name the service does not know builds nothing.
  auto unknown = open(*client, "e-unknown", true);
  ASSERT_FALSE(unknown.ok());
  const auto* not_found = unknown.error().get_if<IngestError::ChannelNotFound>();
  ASSERT_NE(not_found, nullptr) << unknown.error().debug();
  EXPECT_EQ(not_found->channel_identifier, "e-unknown");

  // A known elastic channel: its status only, then the cached instance.
  service_.create_channel(key("e1"), "41");
  // An elastic open reads the channel's status instead of opening it: no continuation token,
  // committed offset 41, and no open request.
  auto elastic = open(*client, "e1", true);
  ASSERT_TRUE(elastic.ok()) << elastic.error().display();
  EXPECT_TRUE(elastic.value().open_result.next_continuation_token.empty());
  EXPECT_EQ(elastic.value().open_result.channel_status.last_committed_offset_token, "41");
  EXPECT_TRUE(elastic.value().channel->is_elastic());
  auto cached = open(*client, "e1", true);
  ASSERT_TRUE(cached.ok()) << cached.error().display();
  // A repeated elastic open returns the cached instance itself.
  EXPECT_EQ(cached.value().channel, elastic.value().channel);
  EXPECT_TRUE(cached.value().open_result.next_continuation_token.empty());
  EXPECT_EQ(cached.value().open_result.channel_status.last_committed_offset_token, "41");
  EXPECT_EQ(service_.request_count(Endpoint::OpenChannel), 1u);

  // The elastic offset-token check comes before everything else.
  std::shared_ptr<InnerClient> inner = client->get_inner().value();
  // The client is invalidated first, so the InvalidArgument below shows that the offset-token
  // check runs before the validity check.
  ASSERT_FALSE(inner->client_error_tx().send(pipe_failed_over()).has_value());
  ASSERT_TRUE(test::eventually([&] { return !inner->is_valid(); }));
  // The token is refused for being passed at all, even when empty.
  auto with_token = open(*client, "e1", true, "");
  ASSERT_FALSE(with_token.ok());
  const auto* invalid = with_token.error().get_if<IngestError::InvalidArgument>();
  ASSERT_NE(invalid, nullptr) << with_token.error().debug();
  EXPECT_EQ(invalid->argument_name, "offset_token");
  EXPECT_EQ(invalid->message, "offset_token must not be provided for elastic channels");
}

TEST_F(ClientFixture, EightConcurrentElasticOpensOfOneNameShareOneChannel) {
  auto client = create_ok();
  ASSERT_TRUE(client);
  service_.create_channel(key("shared"), "1");
  std::vector<platform::JoinHandle<util::Result<OpenChannelOutcome>>> opens;
  for (int i = 0; i < 8; ++i) {
    // All eight opens are spawned before any is joined, so they race on the one name.
    opens.push_back(runtime_.spawn(client->open_channel("shared", std::nullopt, acks_, true)));
  }
  std::shared_ptr<channel::Channel> winner;
  for (auto& handle : opens) {
    auto joined = handle.join_blocking();
    ASSERT_TRUE(joined.ok() && joined.value().is_completed());
    auto& opened = joined.value().value();
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    if (!winner) winner = opened.value().channel;
    // Every open must return the first one's instance, with no open counted as an error.
    EXPECT_EQ(opened.value().channel, winner);
  }
  EXPECT_EQ(client_counter("open_channel_error_count", true), 0u);
  auto inner = client->get_inner().value();
  // The instance the racing opens returned is also the one left in the client's cache.
  EXPECT_EQ(inner->channel_cache()->get("shared").value(), winner);
}

// ---------------------------------------------------------------------------
// Flush, drop and the batch query

TEST_F(ClientFixture, FlushOperationsCountTheirOutcomes) {
  auto client = create_ok();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->initiate_flush().ok());
  EXPECT_TRUE(runtime_.block_on(client->wait_for_flush(std::chrono::seconds(5))).ok());
  // A flush with no channels open is still counted once per operation.
  EXPECT_EQ(client_counter("initiate_flush_count", false), 1u);
  EXPECT_EQ(client_counter("wait_for_flush_count", false), 1u);

  auto opened = open(*client, "c1");
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened.value().channel->append_bytes(util::ByteArray{'{', '}'}, 1, "1", "1", 3).ok());
  EXPECT_TRUE(client->initiate_flush().ok());
  EXPECT_TRUE(runtime_.block_on(client->wait_for_flush(std::nullopt)).ok());
  // Waiting with no timeout returns only after the row with future 3 is acknowledged.
  EXPECT_EQ(acks_->succeeded(), std::vector<int64_t>{3});
  EXPECT_EQ(client_counter("wait_for_flush_count", false), 2u);
  EXPECT_EQ(client_counter("wait_for_flush_error_count", false), 0u);

  std::shared_ptr<InnerClient> inner = client->get_inner().value();
  ASSERT_FALSE(inner->client_error_tx().send(pipe_failed_over()).has_value());
  ASSERT_TRUE(test::eventually([&] { return !inner->is_valid(); }));
  EXPECT_FALSE(client->initiate_flush().ok());
  EXPECT_FALSE(runtime_.block_on(client->wait_for_flush(std::nullopt)).ok());
  // A refused initiate on an invalid client is counted both as a flush and as a flush error, 2 and
  // 1.
  EXPECT_EQ(client_counter("initiate_flush_count", false), 2u);
  EXPECT_EQ(client_counter("initiate_flush_error_count", false), 1u);
  EXPECT_EQ(client_counter("wait_for_flush_error_count", false), 1u);
}

TEST_F(ClientFixture, AWaitForFlushNamesOnlyTheChannelThatTimedOut) {
  auto client = create_ok(&clock_);
  ASSERT_TRUE(client);
  // The slow channel's rows are never answered; the other channel's are.
  service_.script(local_service::Route{"POST",
                                       "/v2/streaming/data/databases/db/schemas/sch/pipes/pipe/"
                                       "channels/slow/rows"},
                  local_service::Answer::hang());
  std::vector<std::shared_ptr<channel::Channel>> channels;
  for (const char* name : {"slow", "fast"}) {
    auto opened = open(*client, name);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    channels.push_back(opened.value().channel);
  }
  ASSERT_TRUE(channels[0]->append_bytes(util::ByteArray{'{', '}'}, 1, "1", "1", 1).ok());
  ASSERT_TRUE(channels[1]->append_bytes(util::ByteArray{'{', '}'}, 1, "1", "1", 2).ok());
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(client->initiate_flush().ok());
  ASSERT_TRUE(test::eventually([&] { return acks_->succeeded().size() == 1; }));
  // The fast channel's acknowledgement and both rows requests are in before the wait starts,
  // leaving only the slow channel outstanding.
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::InsertRows, 2, std::chrono::seconds(10)));

  auto waiting = runtime_.spawn(client->wait_for_flush(std::chrono::seconds(2)));
  ASSERT_TRUE(test::eventually([&] {
    clock_.advance(std::chrono::milliseconds(200));
    return waiting.is_finished();
  }));
  auto joined = waiting.join_blocking();
  ASSERT_TRUE(joined.ok() && joined.value().is_completed());
  util::Status waited = std::move(joined.value()).value();
  ASSERT_FALSE(waited.ok());
  const auto* timed_out = waited.error().get_if<IngestError::ClientWaitForFlushTimeout>();
  ASSERT_NE(timed_out, nullptr) << waited.error().debug();
  // Only the channel still unflushed is named, and the error keeps the two-second timeout.
  EXPECT_EQ(timed_out->channel_identifiers, "slow");
  EXPECT_EQ(timed_out->timeout_in_seconds, 2u);
  EXPECT_EQ(acks_->succeeded(), std::vector<int64_t>{2});
  EXPECT_EQ(client_counter("wait_for_flush_error_count", false), 1u);
  // A timed-out wait counts only as an error; the success counter stays 0.
  EXPECT_EQ(client_counter("wait_for_flush_count", false), 0u);
}

TEST_F(ClientFixture, DropByNameSendsOneDeleteForAnUncachedChannelAndRefusesTheReservedName) {
  auto client = create_ok();
  ASSERT_TRUE(client);
  service_.create_channel(key("gone"), "1");
  platform::logging::CaptureForTest logs(platform::logging::Level::Info);
  // An uncached channel is dropped with a single service delete and logs no "drop channel" line.
  EXPECT_TRUE(runtime_.block_on(client->drop_channel("gone")).ok());
  EXPECT_EQ(service_.request_count(Endpoint::DropChannel), 1u);
  EXPECT_EQ(logs.count("drop channel"), 0u);

  for (std::string name : {"elastic", "ELASTIC", "ElAsTiC"}) {
    auto refused = runtime_.block_on(client->drop_channel(name));
    ASSERT_FALSE(refused.ok());
    const auto* reserved = refused.error().get_if<IngestError::CannotDropElasticChannel>();
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->channel_name, name);
  }
  // The three reserved spellings were refused without any delete reaching the service.
  EXPECT_EQ(service_.request_count(Endpoint::DropChannel), 1u);

  // A cached channel goes through its close road with the service drop.
  auto opened = open(*client, "c1");
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_TRUE(runtime_.block_on(client->drop_channel("c1")).ok());
  EXPECT_EQ(service_.request_count(Endpoint::DropChannel), 2u);
  auto inner = client->get_inner().value();
  // Dropping a cached channel removes its cache entry and invalidates the host's channel, so the
  // same name opens afresh.
  EXPECT_EQ(inner->channel_cache()->get("c1").value(), nullptr);
  EXPECT_TRUE(opened.value().channel->is_invalid());
  auto reopened = open(*client, "c1");
  EXPECT_TRUE(reopened.ok()) << reopened.error().display();

  // A failed service drop is logged and counted.
  auto missing = runtime_.block_on(client->drop_channel("never-opened"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(logs.contains("Failed to drop channel db.sch.pipe.client.never-opened, err="));
  // Three reserved-name refusals plus the failed service delete give the error count of 4.
  EXPECT_EQ(client_counter("drop_channel_error_count", false), 4u);
}

TEST_F(ClientFixture, TheBatchQueryTakesAThousandNamesAndRefusesMoreBeforeAnythingElse) {
  auto client = create_ok(&clock_);
  ASSERT_TRUE(client);
  service_.create_channel(key("n7"), "77");
  std::vector<std::string> names;
  // 1001 names are one over the batch limit, and n7 is the only channel the service holds.
  for (int i = 0; i < 1001; ++i) names.push_back("n" + std::to_string(i));

  auto too_many = runtime_.block_on(client->get_channel_status_batch(names));
  ASSERT_FALSE(too_many.ok());
  const auto* refused = too_many.error().get_if<IngestError::InvalidRequest>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->error_code, "ERR_GET_CHANNEL_STATUS_TOO_MANY_CHANNELS");
  auto empty = runtime_.block_on(client->get_channel_status_batch({}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().get_if<IngestError::InvalidRequest>()->error_code, "empty_channel_names");
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  // Both refusals happen before any request and are counted as errors, 2 in all.
  EXPECT_EQ(service_.request_count(Endpoint::ChannelStatus), 0u);
  EXPECT_EQ(client_counter("get_channel_status_error_count", false), 2u);

  names.pop_back();
  auto querying = runtime_.spawn(client->get_channel_status_batch(names));
  // The batch is answered through the status cache, so the polling advances virtual time in 500 ms
  // steps until it returns.
  ASSERT_TRUE(test::eventually([&] {
    clock_.advance(std::chrono::milliseconds(500));
    return querying.is_finished();
  }));
  auto joined = querying.join_blocking();
  ASSERT_TRUE(joined.ok() && joined.value().is_completed());
  auto& batch = joined.value().value();
  ASSERT_TRUE(batch.ok()) << batch.error().display();
  ASSERT_EQ(batch.value().channel_statuses.size(), 1000u);
  EXPECT_EQ(batch.value().channel_statuses.at("n7").last_committed_offset_token, "77");
  // Names the service does not hold still get an entry, with a status code instead of an offset:
  // 1000 names in, 1000 statuses out.
  EXPECT_EQ(batch.value().channel_statuses.at("n8").status_code,
            "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED");
  // A successful batch adds no error.
  EXPECT_EQ(client_counter("get_channel_status_error_count", false), 2u);

  // A closing client still refuses an oversized list for its size.
  std::shared_ptr<InnerClient> inner = client->get_inner().value();
  names.push_back("n1000");
  ASSERT_TRUE(runtime_.block_on(client->close_client(false, std::nullopt)).ok());
  // The size check runs even on a closed client, before the closed check: 1001 names still fail as
  // InvalidRequest.
  auto after_close = runtime_.block_on(inner->get_channel_status_batch(names));
  ASSERT_FALSE(after_close.ok());
  EXPECT_TRUE(after_close.error().is<IngestError::InvalidRequest>());
  names.pop_back();
  auto closed = runtime_.block_on(inner->get_channel_status_batch(names));
  ASSERT_FALSE(closed.ok());
  // At 1000 names the size check passes, so the closed client's error is what the call answers.
  EXPECT_TRUE(closed.error().is<IngestError::ClosedClientError>());
}

}  // namespace
}  // namespace orrery::prod
