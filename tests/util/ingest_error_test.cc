/*
 * Pins down every observable form of IngestError: for each kind, its error code, HTTP status and
 * reason phrase, display message, struct-style debug form and four-member JSON text. It also
 * covers the helpers debug_quote, escape_for_log and http_status_reason. all_kinds builds one
 * sample per kind in kind order, and several tests walk it by index, so its order must match the
 * ErrorKind numbering. Further tests check which kinds expose a source or a retry count, how
 * copies share inner errors but copy their maps, and how Result, Status and platform failures
 * convert into IngestError.
 */
#include "util/ingest_error.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "util/ingest_result.h"

namespace orrery::util {
namespace {

using E = IngestError;

// Builds the field set shared by the Cv API kinds. url and the two response headers are fixed so
// that the debug samples can share one expected tail, while the varying arguments get distinct
// values in each sample.
E::CvApiFields cv_fields(std::string api, uint16_t http, std::string code, std::string message,
                         std::string request_id, uint16_t retries) {
  E::CvApiFields f;
  f.api_name = std::move(api);
  f.http_status_code = http;
  f.error_code = std::move(code);
  f.message = std::move(message);
  f.url = "https://acct.example/v2/pipes/p";
  f.response_headers = {{"content-type", "application/json"}, {"x-corvane-session", "s1"}};
  f.request_id = std::move(request_id);
  f.retry_count = retries;
  return f;
}

// Expected outputs for one sample: code is error_code(), status and reason are the HTTP status and
// its phrase, and display and debug are the exact texts.
struct Case {
  IngestError error;
  std::string code;
  uint16_t status;
  std::string reason;
  std::string display;
  std::string debug;
};

// One sample per kind, in kind order. Numeric fields get distinct values so
// that a swapped placeholder shows.
std::vector<Case> all_kinds() {
  std::vector<Case> c;
  // A null source prints as source: None in both forms, as do the other null sources further down.
  c.push_back({E::Fatal{"boom", nullptr}, "Fatal", 500, "Internal Server Error",
               "Unexpected failure: boom, source: None",
               R"(Fatal { message: "boom", source: None })"});
  c.push_back({E::NonFatal{"skip"}, "NonFatal", 500, "Internal Server Error",
               "Unexpected failure that can be ignored: skip", R"(NonFatal { message: "skip" })"});
  c.push_back({E::MutexLockFailed{"channel_cache"}, "MutexLockFailed", 500, "Internal Server Error",
               "Failed to acquire lock on channel_cache",
               R"(MutexLockFailed { resource: "channel_cache" })"});
  // ConfigError maps to 400; its message joins key, value and the free text with fixed
  // punctuation.
  c.push_back({E::ConfigError{"port", "abc", "Not a number"}, "ConfigError", 400, "Bad Request",
               "Failed to process configuration input for key=port with value=abc. Not a number",
               R"(ConfigError { key: "port", value: "abc", message: "Not a number" })"});
  // Among the samples, ChannelNotFound is the only kind that maps to 404.
  c.push_back({E::ChannelNotFound{"d.s.p.c.ch"}, "ChannelNotFound", 404, "Not Found",
               "Channel d.s.p.c.ch not found.",
               R"(ChannelNotFound { channel_identifier: "d.s.p.c.ch" })"});
  c.push_back(
      {E::InputChannelClosed{"DataReceiver", "d.s.p.c.ch"}, "InputChannelClosed", 409, "Conflict",
       "DataReceiver: Input channel d.s.p.c.ch has been closed down by its receiver.",
       R"(InputChannelClosed { component: "DataReceiver", channel_identifier: "d.s.p.c.ch" })"});
  c.push_back(
      {E::OutputChannelClosed{"DataProcessor", "d.s.p.c.ch"}, "OutputChannelClosed", 409,
       "Conflict", "DataProcessor: Output channel d.s.p.c.ch has been closed down by its receiver.",
       R"(OutputChannelClosed { component: "DataProcessor", channel_identifier: "d.s.p.c.ch" })"});
  c.push_back({E::ChannelClosedByUser{"d.s.p.c.ch"}, "ChannelClosedByUser", 409, "Conflict",
               "Channel d.s.p.c.ch has been closed.",
               R"(ChannelClosedByUser { channel_identifier: "d.s.p.c.ch" })"});
  c.push_back({E::ReceiverSaturated{"d.s.p.c.ch"}, "ReceiverSaturated", 429, "Too Many Requests",
               "Inflight-data buffers for channel d.s.p.c.ch are running full and more append "
               "requests cannot be accepted at this point",
               R"(ReceiverSaturated { channel_identifier: "d.s.p.c.ch" })"});
  // Arguments follow the debug field order: threshold MB 1, used MB 2, pod 3, system 4, threshold
  // % 5, process % 6, pod % 7, system % 8, request KB 9. The display instead puts the request size
  // first and pairs each MB figure with its percentage, e.g. Pod Memory Used=3 MB (7%).
  c.push_back(
      {E::MemoryThresholdExceededInContainer{"ch", 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "MemoryThresholdExceededInContainer", 429, "Too Many Requests",
       "Memory throttling limits reached. Incoming Request Size=9 KB. Throttling Threshold=1 MB "
       "OR 5%. Process Memory Used=2 MB (6%). Pod Memory Used=3 MB (7%). System Memory Used=4 MB "
       "(8%). Channel=ch",
       "MemoryThresholdExceededInContainer { channel_identifier: \"ch\", "
       "mem_throttle_threshold_mb: 1, mem_used_mb: 2, pod_mem_used: 3, system_mem_used: 4, "
       "mem_throttle_threshold_percentage: 5, process_mem_used_percentage: 6, "
       "pod_mem_used_percentage: 7, system_mem_used_percentage: 8, current_request_size_kb: 9 }"});
  // Same layout as above without the pod figures, so the numbers shift: the request size 7 is the
  // last argument and the threshold percentage is 4.
  c.push_back(
      {E::MemoryThresholdExceeded{"ch", 1, 2, 3, 4, 5, 6, 7}, "MemoryThresholdExceeded", 429,
       "Too Many Requests",
       "Memory throttling limits reached. Incoming Request Size=7 KB. Throttling Threshold=1 MB "
       "OR 4%. Process Memory Used=2 MB (5%). System Memory Used=3 MB (6%). Channel=ch",
       "MemoryThresholdExceeded { channel_identifier: \"ch\", mem_throttle_threshold_mb: 1, "
       "mem_used_mb: 2, system_mem_used: 3, mem_throttle_threshold_percentage: 4, "
       "process_mem_used_percentage: 5, system_mem_used_percentage: 6, "
       "current_request_size_kb: 7 }"});
  c.push_back(
      {E::InvalidRequest{"invalid_future_id", "must be positive"}, "InvalidRequest", 400,
       "Bad Request", "Invalid request for invalid_future_id: must be positive",
       R"(InvalidRequest { error_code: "invalid_future_id", message: "must be positive" })"});
  // Here a null source prints as Source: None after a full stop, unlike Fatal's lower-case source:
  // after a comma.
  c.push_back({E::InvalidArgument{"rows", "empty", nullptr}, "InvalidArgument", 400, "Bad Request",
               "Invalid argument for rows: empty. Source: None",
               R"(InvalidArgument { argument_name: "rows", message: "empty", source: None })"});
  c.push_back({E::AuthTokenError{"d.s.p.c", "expired"}, "AuthTokenError", 401, "Unauthorized",
               "Fail to create authorization token for d.s.p.c with error=expired",
               R"(AuthTokenError { client_identifier: "d.s.p.c", message: "expired" })"});
  c.push_back({E::FileUploadError{"disk full"}, "FileUploadError", 500, "Internal Server Error",
               "Fail to upload file to cloud provider: disk full",
               R"(FileUploadError { message: "disk full" })"});
  // Shared middle of the debug text for the samples built with cv_fields; the headers print as a
  // brace-delimited map of quoted keys and values, followed by the request id and retry count.
  const std::string cv_tail =
      R"(url: "https://acct.example/v2/pipes/p", response_headers: {"content-type": )"
      R"("application/json", "x-corvane-session": "s1"}, )";
  // The service answered 503, but this kind's own status is 500. The display names the API, the
  // answered status, the error code, the message and the url, but not the headers.
  c.push_back(
      {E::CvApiInternalServerError{cv_fields("open_channel", 503, "ERR_BUSY", "busy", "r1", 2)},
       "CvApiInternalServerError", 500, "Internal Server Error",
       "HTTP request failed with a retryable error for API open_channel. HTTP 503, "
       "error_code=ERR_BUSY, message=busy, url=https://acct.example/v2/pipes/p",
       R"(CvApiInternalServerError { api_name: "open_channel", http_status_code: 503, )"
       R"(error_code: "ERR_BUSY", message: "busy", )" +
           cv_tail + R"(request_id: "r1", retry_count: 2 })"});
  c.push_back({E::CvApiUserError{cv_fields("drop_channel", 404, "ERR_NF", "no such", "r2", 8)},
               "CvApiUserError", 400, "Bad Request",
               "HTTP request failed with a non-retryable error for API drop_channel. HTTP 404, "
               "error_code=ERR_NF, message=no such, url=https://acct.example/v2/pipes/p",
               R"(CvApiUserError { api_name: "drop_channel", http_status_code: 404, )"
               R"(error_code: "ERR_NF", message: "no such", )" +
                   cv_tail + R"(request_id: "r2", retry_count: 8 })"});
  // This kind takes its fields positionally and prints no response_headers member; its own status
  // is 410, shown as Gone.
  c.push_back(
      {E::CvApiPipeFailedOverError{"insert_rows", 410, "ERR_FO", "moved", "https://h/rows", "r3",
                                   1},
       "CvApiPipeFailedOverError", 410, "Gone",
       "HTTP request failed with a pipe fail over error for API insert_rows. Please recreate the "
       "client to do the fail over. HTTP 410, error_code=ERR_FO, message=moved, url=https://h/rows",
       R"(CvApiPipeFailedOverError { api_name: "insert_rows", http_status_code: 410, )"
       R"(error_code: "ERR_FO", message: "moved", url: "https://h/rows", request_id: "r3", )"
       R"(retry_count: 1 })"});
  c.push_back({E::CvApiAuthError{cv_fields("get_pipe_info", 401, "ERR_AUTH", "bad token", "r4", 5)},
               "CvApiAuthError", 401, "Unauthorized",
               "HTTP request failed with an authentication error for API get_pipe_info. HTTP 401, "
               "error_code=ERR_AUTH, message=bad token, url=https://acct.example/v2/pipes/p",
               R"(CvApiAuthError { api_name: "get_pipe_info", http_status_code: 401, )"
               R"(error_code: "ERR_AUTH", message: "bad token", )" +
                   cv_tail + R"(request_id: "r4", retry_count: 5 })"});
  // An answered 200 still yields a kind with status 500; the display carries HTTP 200 together
  // with the url and the details text.
  c.push_back(
      {E::CvApiUnexpectedBehaviorError{"drop_channel", 200, "https://h/d", "empty body", "r5", 6},
       "CvApiUnexpectedBehaviorError", 500, "Internal Server Error",
       "HTTP response from the service had unexpected behavior for API drop_channel. This is a "
       "fatal situation. HTTP 200, url=https://h/d, details=empty body",
       R"(CvApiUnexpectedBehaviorError { api_name: "drop_channel", http_status_code: 200, )"
       R"(url: "https://h/d", details: "empty body", request_id: "r5", retry_count: 6 })"});
  // The source error shows its debug text inside Some(...) in both forms, and this kind's status
  // is 503, not the 500 of the Cv API server error.
  c.push_back(
      {E::HttpRetryableClientError{"RequestSendFailed", "insert_rows", "https://h/r",
                                   make_error_object("connection reset", "Io(ConnectionReset)"),
                                   "r6", 3},
       "HttpRetryableClientError", 503, "Service Unavailable",
       "Retryable HTTP client error on the client for API insert_rows. "
       "error_code=RequestSendFailed url=https://h/r error=Some(Io(ConnectionReset))",
       R"(HttpRetryableClientError { error_code: "RequestSendFailed", api_name: "insert_rows", )"
       R"(url: "https://h/r", source_error: Some(Io(ConnectionReset)), request_id: "r6", )"
       R"(retry_count: 3 })"});
  // The inner error is itself an IngestError: the display embeds its display text, the debug form
  // embeds its debug form, and only the display quotes the request id.
  c.push_back(
      {E::HttpRetriesExhaustedError{"open_channel", "https://h/o",
                                    std::make_shared<const IngestError>(E::NonFatal{"inner"}), "r7",
                                    4},
       "HttpRetriesExhaustedError", 500, "Internal Server Error",
       "HTTP request failed after exhausting all retries: api_name: open_channel, "
       "url: https://h/o, original_error: Unexpected failure that can be ignored: inner, "
       "requestId=\"r7\", retryCount=4",
       R"(HttpRetriesExhaustedError { api_name: "open_channel", url: "https://h/o", )"
       R"(original_error: NonFatal { message: "inner" }, request_id: "r7", retry_count: 4 })"});
  // A null source and an empty optional request id both print as None; a present request id prints
  // as Some("...") instead.
  c.push_back(
      {E::HttpClientNonRetryableError{"RequestBuilderBuildFailed", "get_pipe_info", "https://h/p",
                                      nullptr, std::nullopt, 7},
       "HttpClientNonRetryableError", 400, "Bad Request",
       "Non-retryable HTTP client error for API get_pipe_info. "
       "error_code=RequestBuilderBuildFailed url=https://h/p error=None",
       R"(HttpClientNonRetryableError { error_code: "RequestBuilderBuildFailed", )"
       R"(api_name: "get_pipe_info", url: "https://h/p", source_error: None, request_id: None, )"
       R"(retry_count: 7 })"});
  // The debug form shows the inner error's debug form with no Some(...) wrapper, while the display
  // appends the inner display text after Inner Error:.
  c.push_back(
      {E::InvalidChannelError{"d.s.p.c.ch", share_error(E::NonFatal{"inner"})},
       "InvalidChannelError", 409, "Conflict",
       "Channel d.s.p.c.ch is in an invalid state. Please close and re-open the channel, and "
       "check the last committed offset token to start replaying any data that has not been "
       "committed. Inner Error: Unexpected failure that can be ignored: inner",
       R"(InvalidChannelError { channel_identifier: "d.s.p.c.ch", )"
       R"(source_error: NonFatal { message: "inner" } })"});
  c.push_back({E::ChannelAlreadyExists{"d.s.p.c.ch"}, "ChannelAlreadyExists", 400, "Bad Request",
               "Channel d.s.p.c.ch has already been opened on the client. Please close the "
               "channel first before re-opening",
               R"(ChannelAlreadyExists { channel_identifier: "d.s.p.c.ch" })"});
  c.push_back({E::ClosedChannelError{"d.s.p.c.ch"}, "ClosedChannelError", 409, "Conflict",
               "Channel d.s.p.c.ch is closed. Please close and re-open the channel, and check "
               "the last committed offset token to start replaying any data that has not been "
               "committed",
               R"(ClosedChannelError { channel_identifier: "d.s.p.c.ch" })"});
  // The elastic-channel kinds put the name in single quotes in the display but in double quotes in
  // the debug form.
  c.push_back({E::ElasticChannelReservedName{"__elastic"}, "ElasticChannelReservedName", 400,
               "Bad Request",
               "Channel name '__elastic' is reserved for elastic channels. Use the elastic "
               "channel API instead.",
               R"(ElasticChannelReservedName { channel_name: "__elastic" })"});
  c.push_back({E::CannotDropElasticChannel{"__elastic"}, "CannotDropElasticChannel", 400,
               "Bad Request", "Cannot drop elastic channel '__elastic'. Close the client instead.",
               R"(CannotDropElasticChannel { channel_name: "__elastic" })"});
  c.push_back({E::ClosedElasticChannelError{"d.s.p.c.ch"}, "ClosedElasticChannelError", 409,
               "Conflict", "Elastic channel 'd.s.p.c.ch' is closed because the client was closed.",
               R"(ClosedElasticChannelError { channel_identifier: "d.s.p.c.ch" })"});
  c.push_back({E::ElasticChannelAlreadyCached{"__elastic"}, "ElasticChannelAlreadyCached", 409,
               "Conflict",
               "Elastic channel '__elastic' was concurrently created by another call. Retrying "
               "will return the cached instance.",
               R"(ElasticChannelAlreadyCached { channel_name: "__elastic" })"});
  // Both flush timeouts map to 408; the channel kind names a single channel, while the client kind
  // takes the channel list as one string.
  c.push_back({E::ChannelWaitForFlushTimeout{"d.s.p.c.ch", 30}, "ChannelWaitForFlushTimeout", 408,
               "Request Timeout",
               "Wait for flush failed with timeout=30 seconds. Channel = d.s.p.c.ch",
               R"(ChannelWaitForFlushTimeout { channel_identifier: "d.s.p.c.ch", )"
               R"(timeout_in_seconds: 30 })"});
  c.push_back(
      {E::ClientWaitForFlushTimeout{"a, b", 60}, "ClientWaitForFlushTimeout", 408,
       "Request Timeout", "Wait for flush failed with timeout=60 seconds. Channels = [a, b]",
       R"(ClientWaitForFlushTimeout { channel_identifiers: "a, b", timeout_in_seconds: 60 })"});
  // A foreign source shows its display text in the message but its debug text in the debug form,
  // again without a Some(...) wrapper.
  c.push_back(
      {E::InvalidClientError{"d.s.p.c", make_error_object("pipe failed over", "FailedOver")},
       "InvalidClientError", 409, "Conflict",
       "Client d.s.p.c is in an invalid state. Please close and re-create the client. Then "
       "reopen all the channels belonging to the client, and check the last committed offset "
       "token to start replaying any data that has not been committed for each channel. Inner "
       "Error: pipe failed over",
       R"(InvalidClientError { client_identifier: "d.s.p.c", source_error: FailedOver })"});
  c.push_back({E::ClosedClientError{"d.s.p.c"}, "ClosedClientError", 409, "Conflict",
               "Client d.s.p.c is closed. Please close and re-create the client. Then reopen all "
               "the channels belonging to the client, and check the last committed offset token "
               "to start replaying any data that has not been committed for each channel.",
               R"(ClosedClientError { client_identifier: "d.s.p.c" })"});
  {
    // The two counts are passed in beside the map; the map prints the same way in display and
    // debug, each entry as a quoted key followed by the inner error's debug form.
    E::CloseAllChannelsFailedError close_all{1, 3, {}};
    close_all.errors.emplace("ch1", E::NonFatal{"x"});
    c.push_back({close_all, "CloseAllChannelsFailedError", 500, "Internal Server Error",
                 R"(Failed to close 1 out of 3 channels: {"ch1": NonFatal { message: "x" }})",
                 R"(CloseAllChannelsFailedError { num_errors: 1, num_channels: 3, )"
                 R"(errors: {"ch1": NonFatal { message: "x" }} })"});
  }
  c.push_back({E::BinaryInputFormatChanged{"d.s.p.c", "BASE64", "HEX"}, "BinaryInputFormatChanged",
               409, "Conflict",
               "binary_input_format changed from BASE64 to HEX for client d.s.p.c. Client must "
               "be recreated.",
               R"(BinaryInputFormatChanged { client_identifier: "d.s.p.c", )"
               R"(initial_format: "BASE64", refreshed_format: "HEX" })"});
  // NotImplemented has no fields, so its debug form is just the bare kind name.
  c.push_back({E::NotImplemented{}, "NotImplemented", 400, "Bad Request", "Method not implemented",
               "NotImplemented"});
  return c;
}

// The list holds 37 samples and must equal kErrorKindCount, so adding a kind without a sample
// fails here. Each sample's kind() is also checked against its position, which ties the list order
// to the enumeration.
TEST(IngestErrorTest, EveryKindHasItsCodeStatusMessageAndDebugForm) {
  const auto cases = all_kinds();
  ASSERT_EQ(cases.size(), kErrorKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.code);
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(c.error.error_code(), c.code);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.status_name(), c.reason);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(IngestErrorTest, JsonFormHasExactlyFourMembersInOrderAndIsCompact) {
  for (const Case& c : all_kinds()) {
    SCOPED_TRACE(c.code);
    const std::string json = c.error.serialize();
    boost::json::error_code ec;
    const boost::json::value parsed = boost::json::parse(json, ec);
    ASSERT_FALSE(ec) << json;
    ASSERT_TRUE(parsed.is_object()) << json;
    const auto& object = parsed.as_object();
    ASSERT_EQ(object.size(), 4u) << json;
    // boost::json::object keeps insertion order, so walking it checks that the members come out as
    // error_code, message, http_status_code, http_status_name, in that order.
    auto it = object.begin();
    EXPECT_EQ(it->key(), "error_code");
    EXPECT_EQ(it->value(), boost::json::value(c.code));
    ++it;
    EXPECT_EQ(it->key(), "message");
    EXPECT_EQ(it->value(), boost::json::value(c.display));
    ++it;
    EXPECT_EQ(it->key(), "http_status_code");
    // The status is widened to int64 because that is the kind boost::json gives a parsed integer
    // that fits in it.
    EXPECT_EQ(it->value(), boost::json::value(static_cast<int64_t>(c.status)));
    ++it;
    EXPECT_EQ(it->key(), "http_status_name");
    EXPECT_EQ(it->value(), boost::json::value(c.reason));
    // Compact: re-serialising the parsed value gives the same bytes.
    EXPECT_EQ(boost::json::serialize(parsed), json);
  }
}

// Exact bytes: no spaces after separators, members in a fixed order, and the status as a bare
// number.
TEST(IngestErrorTest, JsonFormIsByteExact) {
  EXPECT_EQ(IngestError(E::NotImplemented{}).serialize(),
            R"({"error_code":"NotImplemented","message":"Method not implemented",)"
            R"("http_status_code":400,"http_status_name":"Bad Request"})");
  // Quotes and control characters in the message follow the JSON rules.
  EXPECT_EQ(IngestError(E::NonFatal{"a \"q\"\n\\"}).serialize(),
            R"({"error_code":"NonFatal","message":"Unexpected failure that can be ignored: )"
            R"(a \"q\"\n\\","http_status_code":500,"http_status_name":"Internal Server Error"})");
}

// Each status used by a kind has its phrase; the samples 0, 299 and 999 fall outside that set and
// read Unknown.
TEST(IngestErrorTest, ReasonPhrasesOfStatusesInUseAndUnknownOtherwise) {
  const std::vector<std::pair<uint16_t, std::string_view>> table = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {0, "Unknown"},
      {299, "Unknown"},
      {999, "Unknown"},
  };
  for (const auto& [status, phrase] : table) {
    EXPECT_EQ(http_status_reason(status), phrase) << status;
  }
}

// A source is shown wrapped in Some(...) and in its debug form, so the message of a Fatal differs
// from the source's own display text.
TEST(IngestErrorTest, SourceIsShownInDebugFormInsideTheMessage) {
  const IngestError with_source = IngestError::fatal("boom", make_error_object("disk", "Io(Disk)"));
  EXPECT_EQ(with_source.display(), "Unexpected failure: boom, source: Some(Io(Disk))");
  EXPECT_EQ(with_source.debug(), R"(Fatal { message: "boom", source: Some(Io(Disk)) })");

  // A foreign error without its own debug text shows its display text.
  EXPECT_EQ(IngestError::fatal("boom", make_error_object("disk")).display(),
            "Unexpected failure: boom, source: Some(disk)");

  // An IngestError as a source shows its own debug form.
  const IngestError nested =
      E::InvalidArgument{"rows", "bad", share_error(E::MutexLockFailed{"cache"})};
  EXPECT_EQ(
      nested.display(),
      R"(Invalid argument for rows: bad. Source: Some(MutexLockFailed { resource: "cache" }))");
}

TEST(IngestErrorTest, EdgeCasesOfTheMessages) {
  // A user error for a 404 answer keeps its fixed status; the answered
  // status is visible only in the message.
  const IngestError user = E::CvApiUserError{cv_fields("open_channel", 404, "E", "m", "r", 0)};
  // parse without an error code throws on bad input, which fails the test, so only valid JSON gets
  // past this line.
  const auto json = boost::json::parse(user.serialize()).as_object();
  EXPECT_EQ(json.at("http_status_code"), boost::json::value(400));
  EXPECT_EQ(json.at("http_status_name"), boost::json::value("Bad Request"));
  EXPECT_NE(user.display().find(". HTTP 404"), std::string::npos);
  EXPECT_EQ(user.display().find("x-corvane-session"), std::string::npos);  // headers never shown

  // Retries exhausted embeds the inner error's full message and quotes the request id.
  const IngestError inner =
      E::CvApiInternalServerError{cv_fields("insert_rows", 500, "ERR", "down", "req-1", 3)};
  // The request id contains quotes, so the expected text shows them escaped inside the quoted id.
  const IngestError exhausted = E::HttpRetriesExhaustedError{
      "insert_rows", "https://h/rows", std::make_shared<const IngestError>(inner), "req-\"9\"", 3};
  EXPECT_EQ(exhausted.display(),
            "HTTP request failed after exhausting all retries: api_name: insert_rows, "
            "url: https://h/rows, original_error: " +
                inner.display() + R"(, requestId="req-\"9\"", retryCount=3)");

  // With an empty request id and a null source, the display prints error=None and leaves the
  // request id out entirely.
  EXPECT_EQ(IngestError(E::HttpRetryableClientError{"RequestSendFailed", "a", "u", nullptr, "", 0})
                .display(),
            "Retryable HTTP client error on the client for API a. error_code=RequestSendFailed "
            "url=u error=None");
  // An empty map prints as {}, and a zero error count is accepted.
  EXPECT_EQ(IngestError(E::CloseAllChannelsFailedError{0, 2, {}}).display(),
            "Failed to close 0 out of 2 channels: {}");
  // The given channel text is placed between brackets unchanged, so an empty string gives [].
  EXPECT_EQ(IngestError(E::ClientWaitForFlushTimeout{"", 5}).display(),
            "Wait for flush failed with timeout=5 seconds. Channels = []");

  // A present optional request id is shown as Some("...").
  const IngestError non_retryable =
      E::HttpClientNonRetryableError{"ResponseBodyReadFailed", "a", "u", nullptr, "rid", 1};
  EXPECT_NE(non_retryable.debug().find(R"(request_id: Some("rid"))"), std::string::npos)
      << non_retryable.debug();
}

TEST(IngestErrorTest, CopiesShareInnerErrorsAndOwnTheirMaps) {
  auto original = std::make_shared<const IngestError>(E::NonFatal{"inner"});
  const IngestError exhausted = E::HttpRetriesExhaustedError{"a", "u", original, "r", 1};
  const IngestError copy = exhausted;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.get_if<E::HttpRetriesExhaustedError>()->original_error.get(), original.get());
  // Three owners: original itself plus the shared_ptr inside each of exhausted and copy, so
  // copying an error shares the inner error rather than cloning it.
  EXPECT_EQ(original.use_count(), 3);

  IngestError auth = E::CvApiAuthError{cv_fields("a", 401, "E", "m", "r", 0)};
  IngestError auth_copy = auth;
  // Changing the copy's header map leaves the original's map as it was, so each copy owns its own
  // map.
  auth_copy.get_if<E::CvApiAuthError>()->response_headers["content-type"] = "text/plain";
  EXPECT_EQ(auth.get_if<E::CvApiAuthError>()->response_headers.at("content-type"),
            "application/json");

  // Inside an error map the same rule applies: texts copied, shared parts shared.
  const SharedError source = make_error_object("io");
  E::CloseAllChannelsFailedError close_all{1, 1, {}};
  close_all.errors.emplace("ch", E::Fatal{"f", source});
  const IngestError close_error = close_all;
  IngestError close_copy = close_error;
  // The inner error inside the copied map still points to the same source object, while its
  // message is an independent string.
  auto& copied_inner = close_copy.get_if<E::CloseAllChannelsFailedError>()->errors.at("ch");
  EXPECT_EQ(copied_inner.source().get(), source.get());
  copied_inner.get_if<E::Fatal>()->message = "changed";
  EXPECT_EQ(close_error.get_if<E::CloseAllChannelsFailedError>()
                ->errors.at("ch")
                .get_if<E::Fatal>()
                ->message,
            "f");

  const IngestError with_source = E::InvalidArgument{"x", "y", source};
  const IngestError source_copy = with_source;  // NOLINT
  EXPECT_EQ(source_copy.source().get(), source.get());
}

TEST(IngestErrorTest, OnlyFatalAndInvalidArgumentExposeASource) {
  const SharedError inner = make_error_object("inner");
  // Only Fatal and InvalidArgument return their inner error from source(); the other kinds that
  // hold an inner error still return null.
  const std::vector<std::pair<IngestError, SharedError>> table = {
      {IngestError::fatal("f", inner), inner},
      {IngestError::fatal("f"), nullptr},
      {E::InvalidArgument{"a", "m", inner}, inner},
      {E::InvalidArgument{"a", "m", nullptr}, nullptr},
      {E::HttpRetryableClientError{"c", "a", "u", inner, "r", 0}, nullptr},
      {E::HttpClientNonRetryableError{"c", "a", "u", inner, "r", 0}, nullptr},
      {E::InvalidChannelError{"ch", inner}, nullptr},
      {E::InvalidClientError{"cl", inner}, nullptr},
      {E::HttpRetriesExhaustedError{"a", "u", std::make_shared<const IngestError>(E::NonFatal{"n"}),
                                    "r", 0},
       nullptr},
      {E::NonFatal{"n"}, nullptr},
  };
  for (const auto& [error, expected] : table) {
    EXPECT_EQ(error.source().get(), expected.get()) << error.debug();
  }
}

TEST(IngestErrorTest, RetryCountComesFromServiceAndHttpKindsOnly) {
  // The samples' retry counts of kinds 15 to 22; every other kind counts 0.
  std::vector<uint16_t> expected(kErrorKindCount, 0);
  // Indices 15 to 22 are the five Cv API kinds and the three Http client kinds in all_kinds; each
  // value is the retry count passed to that sample.
  expected[15] = 2;
  expected[16] = 8;
  expected[17] = 1;
  expected[18] = 5;
  expected[19] = 6;
  expected[20] = 3;
  expected[21] = 4;
  expected[22] = 7;
  const auto cases = all_kinds();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.retry_count(), expected[i]) << cases[i].code;
  }
  // 65535 is the largest uint16_t value, so the count must pass through unchanged at the top of
  // its range.
  EXPECT_EQ(IngestError(E::HttpClientNonRetryableError{"c", "a", "u", nullptr, std::nullopt, 65535})
                .retry_count(),
            65535);
}

TEST(IngestErrorTest, DebugTextEscapesLikeTheSystemsLogs) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("z\0z", 3), R"("z\0z")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                                   // C1 control
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII
      {"a\xe2\x80\xae"
       "b",
       R"("a\u{202e}b")"},                // bidi override (format)
      {"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space (format)
      {"\xc2\xa0", R"("\u{a0}")"},        // no-break space
      {"\xe2\x80\xa8", R"("\u{2028}")"},  // line separator
      {"\xee\x80\x80", R"("\u{e000}")"},  // private use
      // Bytes that are not UTF-8 by their value (0x9B starts a control
      // sequence on a Latin-1 terminal).
      {"\xff"
       "a\x9b"
       "31m\xc2",
       R"("\xffa\x9b31m\xc2")"},
      {"", R"("")"},
  };
  for (const auto& [text, expected] : table) {
    EXPECT_EQ(debug_quote(text), expected);
  }
  // IngestError::debug applies the same quoting to its string fields.
  EXPECT_EQ(IngestError(E::MutexLockFailed{"a\nb"}).debug(),
            R"(MutexLockFailed { resource: "a\nb" })");
}

// escape_for_log escapes like debug_quote but adds no surrounding quotes and leaves a double quote
// bare. max bounds the output in bytes, and shown receives the number of input bytes consumed.
TEST(IngestErrorTest, LogTextOfOutsideTextIsEscapedAndCutBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
    std::size_t shown;
  };
  // Example: caf plus a two-byte character with max 4 needs bytes 4 and 5 for that character, so
  // output stops at caf and shown is 3. With ab\ncd and max 3, the two-byte escape would need 4
  // bytes, so only ab is written.
  const std::vector<Case> cases = {
      {"a\"b\\c", 100, R"(a"b\\c)", 5},
      {"x\ny\r\tz", 100, R"(x\ny\r\tz)", 6},
      {"\x1b[2J\xc2\x85\xe2\x80\xae", 100, R"(\u{1b}[2J\u{85}\u{202e})", 9},
      {"\xff"
       "a\xc3",
       100, R"(\xffa\xc3)", 3},  // bytes that are not UTF-8
      {"\x9b"
       "31m\xed\xa0\x80\xc0\x80",
       100, R"(\x9b31m\xed\xa0\x80\xc0\x80)", 9},  // a lone CSI, a surrogate, an overlong
      {"caf\xc3\xa9", 100, "caf\xc3\xa9", 5},
      {"caf\xc3\xa9", 4, "caf", 3},  // never half a character
      {"ab\ncd", 3, "ab", 2},        // never half an escape
      {"ab\ncd", 4, R"(ab\n)", 3},
      {"", 10, "", 0},
  };
  for (const auto& c : cases) {
    // Preset to 99 so the test can see shown being overwritten, including with 0 for empty input.
    std::size_t shown = 99;
    EXPECT_EQ(escape_for_log(c.text, c.max, shown), c.expected) << c.text;
    EXPECT_EQ(shown, c.shown) << c.text;
  }
}

TEST(IngestResultTest, HoldsValueOrErrorAndMapsForeignFailures) {
  Result<int> value = 7;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);

  // An IngestError converts implicitly into a failed Result.
  Result<int> failed = IngestError(E::NonFatal{"n"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::NonFatal);

  // map_unexpected_error wraps an error in a Fatal whose message is the given context and whose
  // source is the original error, shown in debug form; a value passes through unchanged.
  const Result<int> mapped = map_unexpected_error(std::move(failed), "creating runtime failed");
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(
      mapped.error().display(),
      R"(Unexpected failure: creating runtime failed, source: Some(NonFatal { message: "n" }))");
  EXPECT_EQ(map_unexpected_error(Result<int>(3), "ctx").value(), 3);

  // Status is a result with no value: ok_status() gives success, and assigning an IngestError
  // makes it a failure.
  Status status = ok_status();
  EXPECT_TRUE(status.ok());
  status = IngestError::fatal("x");
  EXPECT_EQ(status.error().error_code(), "Fatal");
}

// A platform failure becomes Fatal, or MutexLockFailed for a poisoned lock,
// with the texts the platform itself gives it.
TEST(IngestResultTest, PlatformFailuresMapToFatalOrMutexLockFailed) {
  // A foreign error object with distinct display and debug texts, so each form shows which one it
  // uses.
  const auto source = make_error_object("disk full", "Os { code: 28 }");
  struct Case {
    platform::Error error;
    ErrorKind kind;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {platform::Error("no TLS context"), ErrorKind::Fatal,
       "Unexpected failure: no TLS context, source: None",
       R"(Fatal { message: "no TLS context", source: None })"},
      {platform::Error("write failed", source), ErrorKind::Fatal,
       "Unexpected failure: write failed, source: Some(Os { code: 28 })",
       R"(Fatal { message: "write failed", source: Some(Os { code: 28 }) })"},
      {platform::Error::lock_poisoned("channel_cache"), ErrorKind::MutexLockFailed,
       "Failed to acquire lock on channel_cache",
       R"(MutexLockFailed { resource: "channel_cache" })"},
  };
  for (const auto& c : cases) {
    // The conversion from platform::Error is implicit. The mapped display must equal the platform
    // error's own display, so both layers word the message the same way.
    const IngestError mapped = c.error;
    EXPECT_EQ(mapped.kind(), c.kind);
    EXPECT_EQ(mapped.display(), c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(mapped.debug(), c.debug);
  }
  // The platform error's source object itself is carried over, not a copy of it.
  EXPECT_EQ(IngestError(platform::Error("write failed", source)).source(), source);

  // A platform Result converts on return, its value or its mapped error.
  const auto pass = []() -> Result<std::string> {
    return platform::Result<std::string>(std::string("kept"));
  };
  EXPECT_EQ(pass().value(), "kept");
  const auto fail = []() -> Status { return platform::Status(platform::Error("refused")); };
  ASSERT_FALSE(fail().ok());
  EXPECT_EQ(fail().error().display(), "Unexpected failure: refused, source: None");
  // The platform error is first mapped to Fatal and then wrapped, so the context Fatal carries a
  // nested Fatal as its debug-form source.
  const Result<int> mapped =
      map_unexpected_error(platform::Result<int>(platform::Error("boom")), "starting failed");
  EXPECT_EQ(mapped.error().display(),
            "Unexpected failure: starting failed, source: Some(Fatal { message: \"boom\", "
            "source: None })");
}

}  // namespace
}  // namespace orrery::util
