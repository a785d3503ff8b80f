// The management and data API clients against the local service: every call's
// request as it reaches the service, the rows payload's streaming and retry,
// the forced re-open, the split status query, and the name encoding.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "prod/channel/registration_info.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/security/compressor.h"
#include "service_fixture.h"
#include "util/helper.h"

namespace orrery::prod::cv_client::testing {
namespace {

using local_service::Answer;
using local_service::Endpoint;
using local_service::RecordedRequest;
using platform::logging::CaptureForTest;
using util::IngestError;

// Copies the text's characters into a ByteArray.
util::ByteArray bytes(std::string_view text) { return util::ByteArray(text.begin(), text.end()); }

// Builds a rows registration from payload chunks kept as separate arrays, with uncompressed_size
// set to the sum of their lengths. The earliest append time is fixed at 1700000000123 ms, which
// the first test expects back in the min-append-timestamp header.
channel::InsertRowsRegistrationInfo rows_registration(std::vector<std::string_view> chunks,
                                                      std::string start, std::string end) {
  channel::InsertRowsRegistrationInfo registration;
  registration.start_offset_token = std::move(start);
  registration.end_offset_token = std::move(end);
  util::ByteArrays payload;
  for (auto chunk : chunks) {
    payload.push_back(bytes(chunk));
    registration.uncompressed_size += chunk.size();
  }
  registration.payload = std::move(payload);
  registration.earliest_append_time =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  return registration;
}

// A fragment for one fixed 64-byte staged file. Its diversifier and key id come from the service's
// pipe settings so they match what the service hands out.
CvFileFragmentInfo fragment(const local_service::PipeSettings& pipe, std::string start,
                            std::string end) {
  CvFileFragmentInfo info;
  info.file_path = "stage/file-1.ndjson";
  info.file_etag = "etag-1";
  info.file_length_bytes = 64;
  info.fragment_length_bytes = 64;
  info.fragment_length_uncompressed_bytes = 100;
  info.fragment_start_offset_token = std::move(start);
  info.fragment_end_offset_token = std::move(end);
  info.fragment_row_count = 2;
  info.diversifier = pipe.diversifier;
  info.master_key_id = pipe.pipe_key_id;
  info.iv_base64 = "AAECAwQFBgcICQoLDA0ODw==";
  info.encryption_version = "AES-CTR-128.1";
  info.min_append_timestamp_ms = 1'700'000'000'000u;
  return info;
}

// Header names as sent, in order, without the transport's own.
std::vector<std::string> header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers) {
    std::string name = header.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "host" || name == "content-length") continue;
    names.push_back(std::move(name));
  }
  return names;
}

// Names in recorded order; values are checked separately.
std::vector<std::string> query_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.query) names.push_back(name);
  return names;
}

class ServiceClientsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    service_.update_settings(
        [](local_service::ServiceSettings& s) { s.account_host = "localhost"; });
  }
};

// The nine kinds of call (with both data variants), in one conversation with
// the service: the service accepts each, and each request carries exactly the
// method, host, path, query order, token and headers of its kind.
TEST_F(ServiceClientsTest, EveryCallSendsItsMethodHostPathQueryTokenHeadersAndBody) {
  // An extra header that should appear only on the four data-plane calls, at the position the
  // table gives for each.
  config_.data_header_overrides = {{"x-extra", "1"}};
  auto host = run(CvManagementClient::get_subdomain_name(config_, http_, base_, zero_backoff(),
                                                         *error_tx_, runtime_->handle().clock()));
  ASSERT_TRUE(host.ok()) << host.error().display();
  ASSERT_EQ(host.value(), "localhost");
  make_clients(host.value());
  const auto pipe = service_.settings().pipe;
  auto metrics = metrics::ApiMetrics{};

  // The grant and scope are sent as a form; the table expects them URL-encoded in this order.
  auto token = run(CvManagementClient::refresh_scoped_token(
      http_, base_, config_, client_id_,
      {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"scope", "localhost"}},
      std::make_shared<ExponentialBackoff>(zero_backoff()), metrics, *error_tx_,
      runtime_->handle().clock()));
  ASSERT_TRUE(token.ok()) << token.error().display();
  EXPECT_FALSE(token.value().empty());

  auto info = run(mgmt_->get_pipe_info(metrics));
  ASSERT_TRUE(info.ok()) << info.error().display();
  EXPECT_EQ(info.value().encryption_info.diversifier, pipe.diversifier);

  auto opened = run(mgmt_->open_channel("ch", "offset-0", metrics));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(opened.value().channel_status.last_committed_offset_token, "offset-0");

  // "absent" names no channel, so the merged map has only "ch".
  auto statuses = run(mgmt_->get_channel_status_batch({"ch", "absent"}, metrics));
  ASSERT_TRUE(statuses.ok()) << statuses.error().display();
  EXPECT_EQ(statuses.value().size(), 1u);
  EXPECT_EQ(statuses.value().at("ch").channel_name, "ch");

  auto rows = rows_registration({"{\"a\":1}\n"}, "o1", "o2");
  // No session yet; the answer's session header feeds the fragment call below.
  auto inserted = run(data_->insert_rows("ch", rows, opened.value().next_continuation_token,
                                         std::nullopt, metrics));
  ASSERT_TRUE(inserted.ok()) << inserted.error().display();
  const auto session = util::extract_session_header(inserted.value().response_headers);
  ASSERT_TRUE(session.has_value());

  // Chains the continuation token from the rows answer and the session from its headers. The table
  // then expects a continuationToken query and an x-corvane-session header.
  auto fragments = run(data_->insert_file_fragments("ch", {fragment(pipe, "o3", "o4")},
                                                    inserted.value().result.next_continuation_token,
                                                    session, metrics));
  ASSERT_TRUE(fragments.ok()) << fragments.error().display();

  auto elastic_rows = rows_registration({"{\"b\":2}\n"}, "", "");
  // The elastic variants take no continuation token. The table expects their queries to hold only
  // requestId and retryCount, and no session header.
  auto elastic_inserted =
      run(data_->insert_rows_elastic("ch", elastic_rows, std::nullopt, metrics));
  ASSERT_TRUE(elastic_inserted.ok()) << elastic_inserted.error().display();
  auto elastic_fragments = run(data_->insert_file_fragments_elastic(
      "ch", {fragment(pipe, "o5", "o6")}, std::nullopt, metrics));
  ASSERT_TRUE(elastic_fragments.ok()) << elastic_fragments.error().display();

  auto dropped = run(mgmt_->drop_channel("ch", metrics));
  ASSERT_TRUE(dropped.ok()) << dropped.error().display();
  // The last offset committed before the drop is "o6", the end token of the elastic fragment.
  EXPECT_EQ(dropped.value().last_committed_offset_token, "o6");

  auto sent = run(mgmt_->send_telemetry(base_, R"({"logs":[]})"));
  ASSERT_TRUE(sent.ok()) << sent.error().display();

  // Calls that authenticate with the keypair JWT go to the configured address. OAUTH calls go to
  // the looked-up subdomain, on the same port.
  const std::string configured = "127.0.0.1:" + std::to_string(service_.port());
  const std::string subdomain = "localhost:" + std::to_string(service_.port());
  const std::string pipe_path = "/v2/streaming/databases/db/schemas/sch/pipes/pipe";
  const std::string data_path = "/v2/streaming/data/databases/db/schemas/sch/pipes/pipe";
  const std::vector<std::string> base_headers = {"user-agent", "accept", "accept-charset",
                                                 "x-corvane-authorization-token-type",
                                                 "authorization"};
  // Every request starts with the same five headers, followed by the kind-specific tail in exact
  // order.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = base_headers;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Expected {
    std::string endpoint;
    std::string method;
    std::string host;
    std::string raw_path;
    std::vector<std::string> query;
    std::string token_type;
    std::vector<std::string> headers;
    std::string body;  // empty: checked elsewhere or none
  };
  // OAUTH calls must carry the scoped token the clients cached; keypair calls carry "base-token".
  const std::string scoped_token = *scoped_->get_cached_token();
  // One row per request, in the order the calls above were made. Index 5 is the first insert_rows
  // and index 6 the first fragment call; the checks after the loop use both.
  const std::vector<Expected> table = {
      {"get_subdomain_name",
       "GET",
       configured,
       "/v2/streaming/hostname",
       {"requestId", "retryCount"},
       "KEYPAIR_JWT",
       with({}),
       ""},
      {"refresh_scoped_token",
       "POST",
       configured,
       "/oauth/token",
       {"requestId", "retryCount"},
       "KEYPAIR_JWT",
       with({"content-type"}),
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&scope=localhost"},
      {"get_pipe_info",
       "POST",
       subdomain,
       pipe_path + ":pipe-info",
       {"requestId", "retryCount"},
       "OAUTH",
       with({"content-type"}),
       R"({"generate_new_token":true,"encryption_version":"AES-CTR-128.1"})"},
      {"open_channel",
       "PUT",
       subdomain,
       pipe_path + "/channels/ch",
       {"requestId", "retryCount"},
       "OAUTH",
       with({"content-type"}),
       R"({"offset_token":"offset-0","fail_on_uncommitted_rows":true})"},
      {"get_channel_status_batch",
       "POST",
       subdomain,
       pipe_path + ":bulk-channel-status",
       {"requestId", "retryCount"},
       "OAUTH",
       with({"content-type"}),
       R"({"channel_names":["ch","absent"]})"},
      {"insert_rows",
       "POST",
       subdomain,
       data_path + "/channels/ch/rows",
       {"startOffsetToken", "endOffsetToken", "continuationToken", "requestId", "retryCount"},
       "OAUTH",
       with({"content-type", "x-corvane-min-append-timestamp-ms", "x-extra"}),
       "{\"a\":1}\n"},
      {"insert_file_fragments",
       "POST",
       subdomain,
       data_path + "/channels/ch/filebuffer",
       {"continuationToken", "requestId", "retryCount"},
       "OAUTH",
       with({"x-extra", "x-corvane-session", "content-type"}),
       ""},
      {"insert_rows",
       "POST",
       subdomain,
       data_path + "/channels/ch/rows",
       {"requestId", "retryCount"},
       "OAUTH",
       with({"content-type", "x-corvane-min-append-timestamp-ms", "x-extra"}),
       "{\"b\":2}\n"},
      {"insert_file_fragments",
       "POST",
       subdomain,
       data_path + "/channels/ch/filebuffer",
       {"requestId", "retryCount"},
       "OAUTH",
       with({"x-extra", "content-type"}),
       ""},
      {"drop_channel",
       "DELETE",
       subdomain,
       pipe_path + "/channels/ch",
       {"requestId", "retryCount"},
       "OAUTH",
       with({}),
       ""},
      {"send_telemetry",
       "POST",
       configured,
       "/telemetry/send/sessionless",
       {"requestId", "retryCount"},
       "KEYPAIR_JWT",
       with({"content-type"}),
       R"({"logs":[]})"},
  };

  const auto recorded = service_.requests();
  // An equal count means no retry, token refresh or other extra request occurred.
  ASSERT_EQ(recorded.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Expected& want = table[i];
    const RecordedRequest& got = recorded[i];
    SCOPED_TRACE(want.endpoint + " #" + std::to_string(i));
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.endpoint, want.endpoint);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.header("host"), want.host);
    EXPECT_EQ(got.raw_path, want.raw_path);
    EXPECT_EQ(query_names(got), want.query);
    // Every call succeeded at the first try, so each retryCount is 0. Each requestId must be a
    // 36-character string.
    EXPECT_EQ(got.query_value("retryCount"), "0");
    EXPECT_EQ(got.query_value("requestId").value_or("").size(), 36u);
    EXPECT_EQ(got.header("x-corvane-authorization-token-type"), want.token_type);
    EXPECT_EQ(got.header("authorization"),
              "Bearer " + (want.token_type == "OAUTH" ? scoped_token : std::string("base-token")));
    EXPECT_EQ(header_names(got), want.headers);
    EXPECT_EQ(got.header("accept"), "application/json");
    EXPECT_EQ(got.header("accept-charset"), "UTF-8");
    // Bodies are sent with a declared length, never chunked.
    EXPECT_FALSE(got.transfer_encoding.has_value());
    if (!want.body.empty()) {
      EXPECT_EQ(got.body, want.body);
    }
    // insert_rows must be sent as NDJSON. The GET, the DELETE and the form-encoded token exchange
    // are left out of the JSON content-type check.
    if (want.endpoint == "insert_rows") {
      EXPECT_EQ(got.header("content-type"), "application/x-ndjson");
      EXPECT_EQ(got.header("x-corvane-min-append-timestamp-ms"), "1700000000123");
    } else if (want.endpoint != "get_subdomain_name" && want.endpoint != "drop_channel" &&
               want.endpoint != "refresh_scoped_token") {
      EXPECT_EQ(got.header("content-type"), "application/json");
    }
  }
  EXPECT_EQ(recorded[5].query_value("startOffsetToken"), "o1");
  EXPECT_EQ(recorded[5].query_value("endOffsetToken"), "o2");
  EXPECT_EQ(recorded[5].query_value("continuationToken"), opened.value().next_continuation_token);
  EXPECT_EQ(recorded[6].header("x-corvane-session"), session);
  // The fragment body is not in the table; only its leading '[' is checked.
  EXPECT_EQ(recorded[6].body.front(), '[');

  const auto channel = service_.channel(key("ch"));
  ASSERT_TRUE(channel.has_value());
  // Four batches: two rows inserts and two fragment inserts. Only the rows inserts add rows.
  EXPECT_EQ(channel->batches.size(), 4u);
  EXPECT_EQ(channel->rows, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  EXPECT_TRUE(channel->dropped);
  EXPECT_EQ(error_rx_->len(), 0u);
}

TEST_F(ServiceClientsTest, NamesAndTokensReachTheServiceAsSingleEncodedSegmentsAndValues) {
  // The database, schema and pipe names contain a space, a slash and a colon, which must each stay
  // inside one path segment.
  client_id_ = util::ClientIdentifier::create("my db", "s/x", "p:q", "client");
  make_clients("127.0.0.1");
  // A channel name with slashes, dots and a question mark would otherwise split the path or start
  // a query.
  const std::string channel = "a/../b?x";
  auto opened = run(mgmt_->open_channel(channel, "50%", metrics::ApiMetrics{}));
  ASSERT_TRUE(opened.ok()) << opened.error().display();

  auto rows = rows_registration({"{\"a\":1}\n"}, "1&2", "=3 #");
  auto inserted = run(data_->insert_rows(channel, rows, opened.value().next_continuation_token,
                                         std::nullopt, metrics::ApiMetrics{}));
  ASSERT_TRUE(inserted.ok()) << inserted.error().display();
  auto statuses = run(mgmt_->get_channel_status_batch({channel}, metrics::ApiMetrics{}));
  ASSERT_TRUE(statuses.ok()) << statuses.error().display();
  EXPECT_EQ(statuses.value().at(channel).last_committed_offset_token, "=3 #");

  const auto recorded = service_.requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].raw_path,
            "/v2/streaming/databases/my%20db/schemas/s%2Fx/pipes/p%3Aq/channels/a%2F..%2Fb%3Fx");
  EXPECT_EQ(recorded[1].raw_path,
            "/v2/streaming/data/databases/my%20db/schemas/s%2Fx/pipes/p%3Aq/channels/"
            "a%2F..%2Fb%3Fx/rows");
  // Compares only the query up to the continuation token, whose value comes from the service. "&",
  // "=", space and "#" must be percent-encoded.
  EXPECT_EQ(recorded[1].raw_query.substr(0, recorded[1].raw_query.find("&continuationToken")),
            "startOffsetToken=1%262&endOffsetToken=%3D3%20%23");
  EXPECT_EQ(recorded[2].raw_path,
            "/v2/streaming/databases/my%20db/schemas/s%2Fx/pipes/p%3Aq:bulk-channel-status");

  // The service stores the decoded names, so its lookup key uses them as written.
  const local_service::ChannelKey stored{"my db", "s/x", "p:q", channel};
  const auto snapshot = service_.channel(stored);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->batches.size(), 1u);
  EXPECT_EQ(snapshot->batches[0].start_offset_token, "1&2");
  EXPECT_EQ(snapshot->batches[0].end_offset_token, "=3 #");
}

// Names made only of dots are path segments that URL handling would
// otherwise resolve ("/channels/.." would name the pipe itself).
TEST_F(ServiceClientsTest, DotNamesStayNamesInThePath) {
  // A database named "." and a schema named ".." put dot segments in every path.
  client_id_ = util::ClientIdentifier::create(".", "..", "pipe", "client");
  // A request sent elsewhere meets a bare 404: end at once instead of retrying it.
  config_.misclassified_404_retry_total_backoff_seconds = util::Duration::zero();
  make_clients("127.0.0.1");
  // Each name gets a fresh request log, so the count of three and the endpoints are checked per
  // name.
  for (const std::string channel : {".", "..", "..."}) {
    SCOPED_TRACE(channel);
    service_.clear_requests();
    auto opened = run(mgmt_->open_channel(channel, std::nullopt, metrics::ApiMetrics{}));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    auto rows = rows_registration({"{\"a\":1}\n"}, "1", "1");
    auto inserted = run(data_->insert_rows(channel, rows, opened.value().next_continuation_token,
                                           std::nullopt, metrics::ApiMetrics{}));
    ASSERT_TRUE(inserted.ok()) << inserted.error().display();
    auto dropped = run(mgmt_->drop_channel(channel, metrics::ApiMetrics{}));
    ASSERT_TRUE(dropped.ok()) << dropped.error().display();

    const auto recorded = service_.requests();
    // Three requests, each routed to its intended endpoint, show that no dot segment was resolved
    // away.
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].endpoint, "open_channel");
    EXPECT_EQ(recorded[1].endpoint, "insert_rows");
    EXPECT_EQ(recorded[2].endpoint, "drop_channel");
    // The channel is stored under the literal dot names, holding the one row and marked dropped.
    const auto snapshot = service_.channel({".", "..", "pipe", channel});
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->rows, std::vector<std::string>{"{\"a\":1}"});
    EXPECT_TRUE(snapshot->dropped);
  }
}

TEST_F(ServiceClientsTest, HostLookupRefusesAnAnswerThatIsNoBareHostName) {
  // Only the first answer is a bare host name. A path or query, a space, a port and an empty
  // answer must each be refused.
  const struct {
    std::string answer;
    bool accepted;
  } cases[] = {
      {"acct_1.ingest.example-1.com", true},
      {"evil.example/path?x", false},
      {"bad host", false},
      {"host:8443", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The host lookup returns this answer as-is with status 200.
    service_.script(Endpoint::HostLookup, Answer::respond(200, c.answer));
    auto host = run(CvManagementClient::get_subdomain_name(config_, http_, base_, zero_backoff(),
                                                           *error_tx_, runtime_->handle().clock()));
    if (c.accepted) {
      ASSERT_TRUE(host.ok()) << host.error().display();
      EXPECT_EQ(host.value(), c.answer);
    } else {
      ASSERT_FALSE(host.ok());
      // A refusal is a Fatal error. For non-empty answers the error text must not repeat the
      // refused answer.
      EXPECT_TRUE(host.error().is<IngestError::Fatal>());
      if (!c.answer.empty()) {
        EXPECT_EQ(host.error().display().find(c.answer), std::string::npos);
      }
    }
  }
}

TEST_F(ServiceClientsTest, ScopedTokenExchangeTurnsEmptyAnswersAndFailuresIntoAuthTokenErrors) {
  const auto exchange = [&] {
    return run(CvManagementClient::refresh_scoped_token(
        http_, base_, config_, client_id_, {{"grant_type", "g"}, {"scope", "s"}},
        std::make_shared<ExponentialBackoff>(zero_backoff()), metrics::ApiMetrics{}, *error_tx_,
        runtime_->handle().clock()));
  };
  // A token made only of a space is still accepted and returned unchanged.
  service_.script(Endpoint::ScopedToken, Answer::respond(200, " "));
  auto blank = exchange();
  ASSERT_TRUE(blank.ok()) << blank.error().display();
  EXPECT_EQ(blank.value(), " ");

  // An empty token becomes an AuthTokenError. It names the client identifier and a message giving
  // the token URL and the keypair auth type.
  service_.script(Endpoint::ScopedToken, Answer::respond(200, ""));
  auto empty = exchange();
  ASSERT_FALSE(empty.ok());
  const auto* auth = empty.error().get_if<IngestError::AuthTokenError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->client_identifier, "db.sch.pipe.client");
  EXPECT_EQ(auth->message,
            "Failed to refresh scoped token. Token is empty, "
            "scoped_token_refresh_url: http://127.0.0.1:" +
                std::to_string(service_.port()) + "/oauth/token, auth_type: KEYPAIR_JWT");

  // The service's own check of the form: a grant that does not fit the token.
  auto refused = exchange();
  ASSERT_FALSE(refused.ok());
  auth = refused.error().get_if<IngestError::AuthTokenError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_NE(auth->message.find("refresh_scoped_token"), std::string::npos) << auth->message;
}

// A 3-chunk payload whose rows straddle chunk boundaries goes out with its
// exact length and no chunked encoding; the retry after a 503 sends the same
// bytes; the record's payload is gone afterwards.
TEST_F(ServiceClientsTest, RowsPayloadIsStreamedWithItsLengthAndResentIdenticallyOnce) {
  make_clients("127.0.0.1");
  auto opened = run(mgmt_->open_channel("ch", std::nullopt, metrics::ApiMetrics{}));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  service_.clear_requests();

  // The first chunk ends partway through row 2 and the second finishes it. The service must
  // receive the three chunks concatenated as three whole rows.
  auto rows = rows_registration({"{\"n\":1}\n{\"n\"", ":2}\n", "{\"n\":3}\n"}, "1", "3");
  // Only the first insert is answered 503, so one retry succeeds. The result reports retry_count 1
  // and the codes [503].
  service_.script(Endpoint::InsertRows, Answer::respond(503));
  auto inserted = run(data_->insert_rows("ch", rows, opened.value().next_continuation_token,
                                         std::nullopt, metrics::ApiMetrics{}));
  ASSERT_TRUE(inserted.ok()) << inserted.error().display();
  EXPECT_EQ(inserted.value().retry_count, 1);
  EXPECT_EQ(inserted.value().status_codes, std::vector<uint16_t>{503});
  // The call has taken the payload out of the registration.
  EXPECT_FALSE(rows.payload.has_value());

  const std::string whole = "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n";
  const auto sent = service_.requests(Endpoint::InsertRows);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.body, whole);
    // Both attempts declare the full body length, 24 bytes here, and carry no compression headers,
    // since the payload is not compressed.
    EXPECT_EQ(request.content_length, std::to_string(whole.size()));
    EXPECT_FALSE(request.transfer_encoding.has_value());
    EXPECT_EQ(request.header("x-corvane-uncompressed-content-length"), std::nullopt);
    EXPECT_EQ(request.header("content-encoding"), std::nullopt);
  }
  // A retry keeps the same requestId and raises retryCount to 1.
  EXPECT_EQ(sent[0].query_value("requestId"), sent[1].query_value("requestId"));
  EXPECT_EQ(sent[1].query_value("retryCount"), "1");
  const auto channel = service_.channel(key("ch"));
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->rows, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));

  // The same record again: nothing is sent.
  auto again = run(data_->insert_rows("ch", rows, inserted.value().result.next_continuation_token,
                                      std::nullopt, metrics::ApiMetrics{}));
  // The emptied registration fails as Fatal before sending, so the InsertRows count stays at 2.
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is<IngestError::Fatal>());
  EXPECT_EQ(again.error().display(),
            "Unexpected failure: Data has already been taken, source: None");
  EXPECT_EQ(service_.request_count(Endpoint::InsertRows), 2u);
  // Taking the payload again fails the same way, with no source error attached.
  auto taken = rows.take_payload();
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().get_if<IngestError::Fatal>()->message, "Data has already been taken");
  EXPECT_EQ(taken.error().source(), nullptr);
}

TEST_F(ServiceClientsTest, RowsHeadersFollowTheCompressionFlagAndTheAppendTime) {
  make_clients("127.0.0.1");
  auto opened = run(mgmt_->open_channel("ch", std::nullopt, metrics::ApiMetrics{}));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  std::string continuation = opened.value().next_continuation_token;
  using std::chrono::system_clock;
  // Three cases. A compressed payload with a 42 ms append time; an uncompressed one at the epoch,
  // whose 0 is still sent; and a pre-epoch time of -1 ms, which sends no header and logs one Info
  // line.
  const struct {
    bool compressed;
    system_clock::time_point append_time;
    std::optional<std::string> timestamp_header;
  } cases[] = {
      {true, system_clock::time_point(std::chrono::milliseconds(42)), "42"},
      {false, system_clock::time_point{}, "0"},
      {false, system_clock::time_point(std::chrono::milliseconds(-1)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp_header.value_or("none"));
    service_.clear_requests();
    channel::InsertRowsRegistrationInfo rows;
    const std::string plain = "{\"z\":0}\n";
    if (c.compressed) {
      // The zstd frame is sent as the payload, with compressed_size set to its length. The request
      // must then carry content-encoding zstd and the plain length, 8, as the uncompressed length.
      util::Stream stream = util::Stream::from_arrays({bytes(plain)});
      auto frame = security::compressor::compress(stream);
      ASSERT_TRUE(frame.ok());
      rows.compressed_size = frame.value().size();
      rows.payload = util::ByteArrays{std::move(frame).value()};
    } else {
      rows.payload = util::ByteArrays{bytes(plain)};
    }
    rows.compressed = c.compressed;
    rows.uncompressed_size = plain.size();
    rows.earliest_append_time = c.append_time;
    // Captures Info and above for this case only, so the missing-timestamp line is counted once
    // per case.
    CaptureForTest capture(platform::logging::Level::Info);
    auto inserted =
        run(data_->insert_rows("ch", rows, continuation, std::nullopt, metrics::ApiMetrics{}));
    ASSERT_TRUE(inserted.ok()) << inserted.error().display();
    // Each case continues the chain with the previous answer's continuation token.
    continuation = inserted.value().result.next_continuation_token;
    const auto sent = service_.requests(Endpoint::InsertRows);
    ASSERT_EQ(sent.size(), 1u);
    // Exactly one content-type value, whether or not the payload is compressed.
    EXPECT_EQ(sent[0].header_values("content-type"),
              std::vector<std::string>{"application/x-ndjson"});
    EXPECT_EQ(sent[0].header("content-encoding"),
              c.compressed ? std::optional<std::string>("zstd") : std::nullopt);
    EXPECT_EQ(
        sent[0].header("x-corvane-uncompressed-content-length"),
        c.compressed ? std::optional<std::string>(std::to_string(plain.size())) : std::nullopt);
    EXPECT_EQ(sent[0].header("x-corvane-min-append-timestamp-ms"), c.timestamp_header);
    EXPECT_EQ(capture.count("No valid append timestamp found to attach to the request"),
              c.timestamp_header ? 0u : 1u);
  }
  const auto channel = service_.channel(key("ch"));
  ASSERT_TRUE(channel.has_value());
  // One stored row per case, the compressed one included.
  EXPECT_EQ(channel->rows.size(), 3u);
}

// Drives a call whose backoff waits run on `clock`, until it ends, moving the
// clock 20 s whenever a wait is armed.
template <class T>
T drive(platform::JoinHandle<T>& handle, platform::ManualClock& clock) {
  // Polls until the call ends. Each time a timer is armed within 20 ms, it jumps 20 s, which
  // covers any single backoff wait capped at 20 s.
  while (!handle.is_finished()) {
    if (clock.wait_for_pending_timers(1, 20ms)) clock.advance(20s);
  }
  auto joined = handle.join_blocking();
  EXPECT_TRUE(joined.ok());
  EXPECT_TRUE(joined.value().is_completed());
  // Unwraps the join; the call must have completed, not been aborted.
  return std::move(joined).value().value();
}

// True where the body still asks to fail on uncommitted rows. A false entry marks the forced
// re-open.
std::vector<bool> fail_on_uncommitted_flags(const std::vector<RecordedRequest>& requests) {
  std::vector<bool> flags;
  for (const auto& r : requests) {
    flags.push_back(r.body.find("\"fail_on_uncommitted_rows\":true") != std::string::npos);
  }
  return flags;
}

TEST_F(ServiceClientsTest, UncommittedDataOutlastingThe409BackoffForcesExactlyOneReopen) {
  // 409 backoff starts at 1 s, is capped at 20 s and gives up after 120 s in total, so several
  // attempts happen before the forced re-open.
  config_.open_channel_409_retry_initial_backoff_seconds = util::Duration::from_secs(1);
  config_.open_channel_409_retry_max_backoff_seconds = util::Duration::from_secs(20);
  config_.open_channel_409_retry_total_backoff_seconds = util::Duration::from_secs(120);
  platform::ManualClock clock;
  // The clients' backoff waits run on this clock, which drive advances.
  make_clients("127.0.0.1", &clock);

  struct Case {
    const char* name;
    std::optional<Answer> scripted;  // none: the service's own uncommitted-data refusal
    std::optional<std::string> offset;
    bool forced_reopen;
    util::ErrorKind outcome;  // Fatal stands for success here
  };
  // Real uncommitted data is cleared by the forced re-open, which succeeds. A lower-case code
  // still triggers the forced re-open, but the scripted 409 refuses that too. "Open in progress"
  // is retried until the backoff runs out, with no forced re-open. Any other 409 fails at once.
  const Case cases[] = {
      {"real uncommitted data", std::nullopt, std::nullopt, true, util::ErrorKind::Fatal},
      {"lower-case code, the forced open refused too",
       Answer::error(409, "err_channel_has_uncommitted_data", "busy"), "7", true,
       util::ErrorKind::CvApiUserError},
      {"open in progress", Answer::error(409, "ERR_OPEN_CHANNEL_IN_PROGRESS", "busy"), "7", false,
       util::ErrorKind::HttpRetriesExhaustedError},
      {"another 409", Answer::error(409, "ERR_SOMETHING_ELSE", "no"), "7", false,
       util::ErrorKind::CvApiUserError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    service_.clear_scripts();
    if (c.scripted) {
      // 1000 copies of the answer, so every attempt, the forced re-open included, gets it.
      service_.script(Endpoint::OpenChannel, *c.scripted, 1000);
    } else {
      // Without a script, the service itself refuses each open while the channel holds uncommitted
      // data.
      service_.create_channel(key("ch"));
      ASSERT_TRUE(service_.set_uncommitted_data(key("ch"), true));
    }
    CaptureForTest capture(platform::logging::Level::Warn);
    auto handle =
        runtime_->handle().spawn(mgmt_->open_channel("ch", c.offset, metrics::ApiMetrics{}));
    auto result = drive(handle, clock);

    const auto sent = service_.requests(Endpoint::OpenChannel);
    const auto flags = fail_on_uncommitted_flags(sent);
    ASSERT_FALSE(flags.empty());
    // At most one request may drop the flag.
    const auto forced = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), false));
    EXPECT_EQ(forced, c.forced_reopen ? 1u : 0u);
    if (c.forced_reopen) {
      EXPECT_FALSE(flags.back());
      EXPECT_GE(flags.size(), 3u);  // the 409 backoff retried before giving up
      // Every attempt, the forced re-open included, carries the same offset token, or null when
      // none was given.
      const std::string offset_json =
          c.offset ? "\"offset_token\":\"" + *c.offset + "\"" : "\"offset_token\":null";
      for (const auto& r : sent) EXPECT_NE(r.body.find(offset_json), std::string::npos) << r.body;
      EXPECT_EQ(capture.count("open_channel: 409 retries exhausted for channel=ch, "
                              "force-reopening with fail_on_uncommitted_rows=false"),
                1u);
    }
    if (c.outcome == util::ErrorKind::Fatal) {
      ASSERT_TRUE(result.ok()) << result.error().display();
      const auto channel = service_.channel(key("ch"));
      ASSERT_TRUE(channel.has_value());
      // The forced re-open cleared the uncommitted data, and the client's continuation token
      // matches the service's.
      EXPECT_FALSE(channel->uncommitted_data);
      EXPECT_EQ(result.value().next_continuation_token, channel->continuation_token);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), c.outcome) << result.error().display();
    }
    if (std::string(c.name) == "another 409") {
      // A 409 with an unrelated code is neither retried nor force-reopened: one request only.
      EXPECT_EQ(sent.size(), 1u);
    }
  }
}

// Names n0 to n(count-1).
std::vector<std::string> channel_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("n" + std::to_string(i));
  return names;
}

// The body the client is expected to send for names[first, last), with names in order,
// comma-separated and without spaces.
std::string names_body(const std::vector<std::string>& names, std::size_t first, std::size_t last) {
  std::string body = R"({"channel_names":[)";
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) body += ',';
    body += '"' + names[i] + '"';
  }
  return body + "]}";
}

// A status answer holding a single entry for `name`, whose rows_inserted marks which answer the
// entry came from.
std::string status_answer(const std::string& name, int64_t rows_inserted) {
  return R"({"channel_statuses":{")" + name +
         R"(":{"database_name":"db","schema_name":"sch","pipe_name":"pipe","channel_name":")" +
         name + R"(","channel_status_code":"SUCCESS","last_committed_offset_token":null,)" +
         R"("created_on_ms":1,"rows_inserted":)" + std::to_string(rows_inserted) +
         R"(,"rows_parsed":0,"rows_error_count":0}}})";
}

TEST_F(ServiceClientsTest, StatusQueriesSplitIntoConcurrentRequestsOf100AndLaterChunksWin) {
  make_clients("127.0.0.1");
  auto names = channel_names(250);
  // Index 230 falls in the third chunk (200 to 249), so n0 is sent in both the first and the last
  // chunk.
  names[230] = names[0];  // one name in the first and in the last chunk

  // A first answer tells the transport that the plain-HTTP connection cannot
  // multiplex, so that later requests open connections of their own.
  ASSERT_TRUE(run(mgmt_->get_channel_status_batch({"warm-up"}, {})).ok());
  service_.clear_requests();

  // All three requests are out at once: none is answered.
  service_.script(Endpoint::ChannelStatus, Answer::hang(), 3);
  auto hanging = runtime_->handle().spawn(mgmt_->get_channel_status_batch(names, {}));
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::ChannelStatus, 3, 10s));
  hanging.abort();
  ASSERT_TRUE(hanging.join_blocking().value().is_aborted());
  EXPECT_TRUE(transfers_drained());

  // Answers go out in arrival order; the chunk carrying the later entry wins
  // whatever order the requests arrived in.
  service_.clear_requests();
  // Answer k goes to the k-th request to arrive and reports rows_inserted k for n0. For example,
  // if the last chunk arrives first it gets 1, and the merged n0 must be 1 even though answers 2
  // and 3 also name n0.
  for (int64_t answer = 1; answer <= 3; ++answer) {
    service_.script(Endpoint::ChannelStatus,
                    Answer::respond(200, status_answer(names[0], answer),
                                    {{"Content-Type", "application/json"}}));
  }
  auto merged = run(mgmt_->get_channel_status_batch(names, {}));
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  const auto sent = service_.requests(Endpoint::ChannelStatus);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> bodies;
  int64_t last_chunk_answer = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    bodies.push_back(sent[i].body);
    // Records which arrival position carried the 200 to 250 chunk, and so which answer's value
    // must win.
    if (sent[i].body == names_body(names, 200, 250))
      last_chunk_answer = static_cast<int64_t>(i) + 1;
  }
  // Arrival order varies, so the bodies are compared as sorted sets: exactly chunks of 100, 100
  // and 50 names.
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> chunks = {names_body(names, 0, 100), names_body(names, 100, 200),
                                     names_body(names, 200, 250)};
  std::sort(chunks.begin(), chunks.end());
  EXPECT_EQ(bodies, chunks);
  // Every answer names only n0, so the merge holds a single entry.
  ASSERT_EQ(merged.value().size(), 1u);
  EXPECT_EQ(merged.value().at(names[0]).rows_inserted, last_chunk_answer);

  // The first failure ends the query at once; the requests still out are cancelled.
  service_.clear_requests();
  // The first request to arrive gets a 400 and the other two hang. The call must return the user
  // error without waiting for them, and their transfers must be gone.
  service_.script(Endpoint::ChannelStatus, Answer::error(400, "ERR_BAD", "bad"));
  service_.script(Endpoint::ChannelStatus, Answer::hang(), 2);
  auto failed = run(mgmt_->get_channel_status_batch(names, {}));
  ASSERT_FALSE(failed.ok());
  const auto* user = failed.error().get_if<IngestError::CvApiUserError>();
  ASSERT_NE(user, nullptr) << failed.error().display();
  EXPECT_EQ(user->error_code, "ERR_BAD");
  EXPECT_TRUE(transfers_drained());
}

TEST_F(ServiceClientsTest, StatusRequestSizesAtTheLimit) {
  make_clients("127.0.0.1");
  service_.create_channel(key("n0"));
  service_.create_channel(key("n100"));

  // A single request over 100 names is refused as InvalidRequest before anything is sent; the
  // request count stays 0.
  auto too_many = run(mgmt_->send_channel_status_batch_request(channel_names(101), {}));
  ASSERT_FALSE(too_many.ok());
  const auto* invalid = too_many.error().get_if<IngestError::InvalidRequest>();
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->error_code, "ERR_GET_CHANNEL_STATUS_BATCH_TOO_MANY_CHANNELS");
  EXPECT_EQ(invalid->message,
            "get_channel_status_batch request has 101 channels, exceeding the per-request limit "
            "of 100");
  EXPECT_EQ(service_.request_count(), 0u);

  const struct {
    std::size_t names;
    std::vector<uint64_t> request_sizes;
    std::size_t found;
  } cases[] = {{0, {0}, 0}, {100, {100}, 1}, {101, {1, 100}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    service_.clear_requests();
    auto statuses = run(mgmt_->get_channel_status_batch(channel_names(c.names), {}));
    ASSERT_TRUE(statuses.ok()) << statuses.error().display();
    EXPECT_EQ(statuses.value().size(), c.found);
    std::vector<uint64_t> sizes;
    for (const auto& r : service_.requests(Endpoint::ChannelStatus)) {
      // Every name adds two quotes and the "channel_names" key adds two more. For example
      // {"channel_names":["n0"]} has 4 quotes, and 4/2-1 gives 1 name.
      sizes.push_back(static_cast<uint64_t>(std::count(r.body.begin(), r.body.end(), '"') / 2 - 1));
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, c.request_sizes);
  }
}

// Doubled braces are literal braces in the fmt format. creds is inserted as raw JSON, not as a
// string.
std::string stage_json(std::string_view type, std::string_view location, std::string_view creds) {
  return fmt::format(
      R"({{"location_type":"{}","use_s3_regional_url":false,"location":"{}","region":"r",)"
      R"("creds":{}}})",
      type, location, creds);
}

TEST_F(ServiceClientsTest, PipeInfoChecksTheRowsetStageFirst) {
  make_clients("127.0.0.1");
  service_.update_settings([](local_service::ServiceSettings& s) {
    // The rowset stage has an unsupported type and the durable stage has no credentials. An error
    // naming 'FTP' shows the rowset stage is checked first.
    s.pipe.rowset_stage_location_json = stage_json("FTP", "r/x", "{}");
    s.pipe.durable_stage_location_json = stage_json("GCS", "d/y", "{}");
    s.pipe.binary_input_format = "HEX";
  });
  auto info = run(mgmt_->get_pipe_info({}));
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().is<IngestError::Fatal>());
  EXPECT_NE(info.error().display().find("unsupported location_type: 'FTP'"), std::string::npos)
      << info.error().display();

  service_.update_settings([](local_service::ServiceSettings& s) {
    // With the rowset stage valid, the durable stage's missing GCS credentials fail, and the error
    // names its location d/y.
    s.pipe.rowset_stage_location_json = stage_json("GCS", "r/x", R"({"GCS_ACCESS_TOKEN":"t"})");
  });
  info = run(mgmt_->get_pipe_info({}));
  ASSERT_FALSE(info.ok());
  EXPECT_NE(info.error().display().find("missing required GCS credentials"), std::string::npos)
      << info.error().display();
  EXPECT_NE(info.error().display().find("d/y"), std::string::npos);

  service_.update_settings([](local_service::ServiceSettings& s) {
    // With both stages valid, the answer parses, including the HEX binary input format and the
    // pipe key.
    s.pipe.durable_stage_location_json = s.pipe.rowset_stage_location_json;
  });
  info = run(mgmt_->get_pipe_info({}));
  ASSERT_TRUE(info.ok()) << info.error().display();
  EXPECT_EQ(info.value().parameter_overrides.binary_input_format, BinaryInputFormat::HEX);
  EXPECT_EQ(info.value().rowset_stage_location.location_type, "GCS");
  EXPECT_EQ(info.value().encryption_info.pipe_key, service_.settings().pipe.pipe_key_base64);
  // Three calls, three requests: neither refusal was retried.
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 3u);  // refusals are not retried
}

TEST_F(ServiceClientsTest, TelemetryIsPostedOnceWhateverTheAnswer) {
  make_clients("127.0.0.1");
  // A 503 on telemetry is posted once and not retried, and the call fails with
  // HttpRetriesExhaustedError.
  service_.script(Endpoint::Telemetry, Answer::respond(503));
  auto failed = run(mgmt_->send_telemetry(base_, R"({"logs":[]})"));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is<IngestError::HttpRetriesExhaustedError>());
  EXPECT_EQ(service_.request_count(Endpoint::Telemetry), 1u);
}

}  // namespace
}  // namespace orrery::prod::cv_client::testing
