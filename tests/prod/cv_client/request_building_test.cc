/*
 * Checks how HttpUtils::build_request turns a RequestParts bundle and a TestTokenSource into an
 * HttpRequest. It covers the query parameters appended to the URL, the order of the headers and
 * which of them is marked sensitive, and the body helpers that set the payload and its content
 * headers. build fills every part a test does not vary, and values and names read the built
 * headers back for comparison. The failure tests check that refused methods and malformed header
 * values or URLs give an HttpClientNonRetryableError whose text never repeats the bad value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/http_error.h"
#include "platform/logging/log.h"
#include "prod/cv_client/executor.h"
#include "support/test_token_sources.h"

namespace orrery::prod::cv_client {
namespace {

using platform::http::HttpMethod;
using platform::http::HttpRequest;
using test_support::TestTokenSource;
using util::IngestError;

// The URL already carries a query, so the tests can see requestId and retryCount joined on with
// '&' rather than starting a new '?'.
constexpr const char* kUrl = "https://acct.corvane.test/v1/pipes/p:status?x=1";

// Builds one request with a fixed token and request id; the defaults give a POST with no body, no
// customizer, no session header and retry count 0. The modifiers are stored in parts by address; a
// default {} argument is a temporary that lives to the end of the caller's full expression, which
// outlasts the build_request call that reads it.
util::Result<HttpRequest> build(TestTokenSource& source, HttpMethod method = HttpMethod::Post,
                                const RequestModifier& body = {},
                                const RequestModifier& customizer = {},
                                std::optional<std::string> session = std::nullopt,
                                std::string_view user_agent = "agent/1.0", uint16_t retry = 0,
                                std::string_view url = kUrl) {
  const RequestParts parts{
      .url = url,
      .api_name = "get_pipe_info",
      .method = method,
      .token = "tok",
      .request_customizer = &customizer,
      .body_setter = &body,
      .timeout = util::Duration::from_secs(30),
      .session_header = std::move(session),
      .user_agent = user_agent,
      .request_id = "0b0c0d0e-0000-4000-8000-000000000001",
      .retry_count = retry,
  };
  return HttpUtils::build_request(parts, source);
}

// Returns every value whose header name matches case-insensitively, in send order, so a test sees
// duplicates as extra entries and absence as an empty vector.
std::vector<std::string> values(const HttpRequest& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& field : request.headers()) {
    if (platform::http::header_name_equals(field.name, name)) out.push_back(field.value);
  }
  return out;
}

// Lowercases each name while keeping order and duplicates, so positions can be compared whatever
// case the builder used.
std::vector<std::string> names(const HttpRequest& request) {
  std::vector<std::string> out;
  for (const auto& field : request.headers()) {
    std::string lower;
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
    for (char c : field.name)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(lower);
  }
  return out;
}

TEST(RequestBuildingTest, StepsRunInOrderWithDefaultsQueryAndSensitiveToken) {
  // The source adds its own header, so its place among the customizer's and the body's headers can
  // be checked.
  TestTokenSource source({.custom_header = std::pair{"x-source", "s"}});
  const RequestModifier customizer = [](platform::http::HttpRequestBuilder b) {
    b.header("x-caller", "c");
    return b;
  };
  // The body text is seven bytes long, which is the body_length expected below.
  auto body = HttpUtils::json_text_body(R"({"a":1})");
  auto built = build(source, HttpMethod::Post, body, customizer, "sess-1", "agent/1.0", 7);
  ASSERT_TRUE(built.ok()) << built.error().display();
  const HttpRequest& r = built.value();
  // The id and the retry count 7 follow the existing x=1 parameter, in that order.
  EXPECT_EQ(r.url(),
            "https://acct.corvane.test/v1/pipes/p:status?x=1&requestId="
            "0b0c0d0e-0000-4000-8000-000000000001&retryCount=7");
  EXPECT_EQ(values(r, "user-agent"), std::vector<std::string>{"agent/1.0"});
  EXPECT_EQ(values(r, "accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(values(r, "accept-charset"), std::vector<std::string>{"UTF-8"});
  EXPECT_EQ(values(r, "x-corvane-authorization-token-type"),
            std::vector<std::string>{"PROGRAMMATIC_ACCESS_TOKEN"});
  EXPECT_EQ(values(r, "authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(values(r, "x-corvane-session"), std::vector<std::string>{"sess-1"});
  EXPECT_EQ(values(r, "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.body_length(), 7u);
  EXPECT_EQ(r.timeout(), std::chrono::seconds(30));
  // The defaults in their order, the token, then the customizer, the
  // session, the source's headers and the body's.
  const auto order = names(r);
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"user-agent", "accept", "accept-charset",
                                      "x-corvane-authorization-token-type", "authorization"}));
  // Gives the index of the first header with this lowercased name, or order.size() when the name
  // is absent.
  const auto pos = [&](std::string_view n) {
    return std::find(order.begin(), order.end(), n) - order.begin();
  };
  EXPECT_LT(pos("authorization"), pos("x-caller"));
  EXPECT_LT(pos("x-caller"), pos("x-corvane-session"));
  EXPECT_LT(pos("x-corvane-session"), pos("x-source"));
  EXPECT_LT(pos("x-source"), pos("content-type"));
  // Exactly one header, authorization, carries the sensitive flag; every other header must have it
  // cleared.
  for (const auto& field : r.headers()) {
    EXPECT_EQ(field.sensitive, platform::http::header_name_equals(field.name, "authorization"));
  }
  EXPECT_EQ(r.debug().find("tok"), std::string::npos);

  // No session value: no session header; retry count 65535 as plain digits.
  auto bare = build(source, HttpMethod::Get, {}, {}, std::nullopt, "agent/1.0", 65535,
                    "http://127.0.0.1:8080/path");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(values(bare.value(), "x-corvane-session").empty());
  // A GET with no body setter gets no content-type header at all.
  EXPECT_TRUE(values(bare.value(), "content-type").empty());
  // This URL has no query, so the parameters open with '?'; 65535 is the largest retry count a
  // uint16_t holds.
  EXPECT_TRUE(bare.value().url().ends_with(
      "/path?requestId=0b0c0d0e-0000-4000-8000-000000000001&retryCount=65535"));
}

TEST(RequestBuildingTest, TokenTypeHeaderAndUserAgentFallback) {
  // Each auth type maps to one token-type header value; VUMO sends the same value as OAuth.
  const std::pair<util::AuthType, const char*> kinds[] = {
      {util::AuthType::JWT, "KEYPAIR_JWT"},
      {util::AuthType::OAuth, "OAUTH"},
      {util::AuthType::PAT, "PROGRAMMATIC_ACCESS_TOKEN"},
      {util::AuthType::VUMO, "OAUTH"},
  };
  for (const auto& [kind, text] : kinds) {
    TestTokenSource source({.auth_type = kind});
    // The whole map is compared, so the header names' spelling and order here must match what
    // get_header_map returns.
    const DefaultHeaders expected{{{"User-Agent", "a"},
                                   {"Accept", "application/json"},
                                   {"Accept-Charset", "UTF-8"},
                                   {"X-Corvane-Authorization-Token-Type", text}}};
    EXPECT_EQ(HttpUtils::get_header_map(source, "a"), expected);
  }
  TestTokenSource source({});
  // A newline or a DEL byte makes the agent fall back to the fixed default; a tab and bytes above
  // 0x7F are sent exactly as given.
  const std::pair<std::string, std::string> agents[] = {
      {"bad\nagent", "QuillonStreamingSDK/unknown"},
      {"bad\x7f", "QuillonStreamingSDK/unknown"},
      {"tab\tagent", "tab\tagent"},
      {"caf\xC3\xA9/\xFF", "caf\xC3\xA9/\xFF"},
  };
  for (const auto& [given, sent] : agents) {
    auto built = build(source, HttpMethod::Post, {}, {}, std::nullopt, given);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(values(built.value(), "user-agent"), std::vector<std::string>{sent});
  }
}

TEST(RequestBuildingTest, RefusedMethodsAndBadHeadersFailWithoutEchoingValues) {
  // PATCH and HEAD are refused before any header is built, which is why the source's custom-header
  // hook is never called. The error keeps the retry count but has no request id and no source
  // error.
  for (HttpMethod method : {HttpMethod::Patch, HttpMethod::Head}) {
    TestTokenSource source({});
    auto built = build(source, method, {}, {}, std::nullopt, "a", 9);
    ASSERT_FALSE(built.ok());
    const auto* e = built.error().get_if<IngestError::HttpClientNonRetryableError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error_code, "UnsupportedMethod");
    EXPECT_EQ(e->retry_count, 9);
    EXPECT_EQ(e->request_id, std::nullopt);
    EXPECT_EQ(e->source_error, nullptr);
    EXPECT_EQ(source.custom_header_calls(), 0u);
  }

  TestTokenSource source({});
  util::Config bad_overrides;
  bad_overrides.data_header_overrides = {{"bad name", "v"}};
  // Each build runs while the array is initialized. The three inputs are a newline in the session
  // value, a space in an override header name and an unparsable URL, and all three fail inside the
  // request builder.
  const std::pair<const char*, util::Result<HttpRequest>> failures[] = {
      {"session", build(source, HttpMethod::Post, {}, {}, std::string("secret\nsession"))},
      {"override", build(source, HttpMethod::Post, {}, HttpUtils::override_headers(bad_overrides))},
      {"url", build(source, HttpMethod::Post, {}, {}, std::nullopt, "a", 3, "not a url")},
  };
  for (const auto& [what, built] : failures) {
    ASSERT_FALSE(built.ok()) << what;
    const auto* e = built.error().get_if<IngestError::HttpClientNonRetryableError>();
    ASSERT_NE(e, nullptr) << what;
    EXPECT_EQ(e->error_code, "RequestBuilderBuildFailed") << what;
    EXPECT_EQ(e->api_name, "get_pipe_info");
    EXPECT_EQ(e->request_id, std::nullopt);
    ASSERT_NE(e->source_error, nullptr);
    // The session value must not appear in the displayed error.
    EXPECT_EQ(built.error().display().find("secret"), std::string::npos);
  }
  // The token itself is checked like any header value.
  const RequestParts bad_token_parts{
      .url = kUrl,
      .api_name = "x",
      .method = HttpMethod::Get,
      .token = "tok\r\n",
      .timeout = util::Duration::from_secs(1),
      .user_agent = "a",
      .request_id = "r",
  };
  auto bad_token = HttpUtils::build_request(bad_token_parts, source);
  ASSERT_FALSE(bad_token.ok());
  // The rejected token must not show up in the error text.
  EXPECT_EQ(bad_token.error().display().find("tok"), std::string::npos);
}

TEST(RequestBuildingTest, RowsHeadersLabelThePayloadAndAppendOverrides) {
  TestTokenSource source({});
  util::Config config;
  // The overrides repeat Content-Type; the builder appends it after its own value instead of
  // replacing it.
  config.data_header_overrides = {{"Content-Type", "text/plain"}, {"x-extra", "1"}};
  // Two chunks of 3 and 2 bytes give the body_length of 5 checked below.
  auto chunks = std::make_shared<const util::ByteArrays>(util::ByteArrays{{1, 2, 3}, {4, 5}});

  // The true flag adds zstd content-encoding and the uncompressed length 1000, and the timestamp
  // goes out as plain millisecond digits.
  auto compressed = build(source, HttpMethod::Post, HttpUtils::stream_body(chunks, 2),
                          HttpUtils::rows_headers(true, 1000, 1700000000123ull, config));
  ASSERT_TRUE(compressed.ok());
  const HttpRequest& r = compressed.value();
  EXPECT_EQ(values(r, "content-type"),
            (std::vector<std::string>{"application/x-ndjson", "text/plain"}));
  EXPECT_EQ(values(r, "content-encoding"), std::vector<std::string>{"zstd"});
  EXPECT_EQ(values(r, "x-corvane-uncompressed-content-length"), std::vector<std::string>{"1000"});
  EXPECT_EQ(values(r, "x-corvane-min-append-timestamp-ms"),
            std::vector<std::string>{"1700000000123"});
  EXPECT_EQ(values(r, "x-extra"), std::vector<std::string>{"1"});
  EXPECT_EQ(r.body_length(), 5u);
  const auto* stream = std::get_if<util::Stream>(&r.body());
  ASSERT_NE(stream, nullptr);
  // Comparing shared_ptrs compares their addresses, so the stream must hold the very allocation
  // passed in.
  EXPECT_EQ(stream->arrays(), chunks);  // shared, not copied
  EXPECT_EQ(stream->gcs_chunk_size(), 2u);

  // Log lines are recorded from here on, so only the second build's output is counted.
  platform::logging::CaptureForTest capture;
  config.data_header_overrides.clear();
  // Uncompressed with no timestamp: only the payload's content-type is added, and exactly one INFO
  // line reports the missing timestamp.
  auto plain = build(source, HttpMethod::Post, HttpUtils::stream_body(chunks, 2),
                     HttpUtils::rows_headers(false, 5, std::nullopt, config));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(values(plain.value(), "content-type"),
            std::vector<std::string>{"application/x-ndjson"});
  EXPECT_TRUE(values(plain.value(), "content-encoding").empty());
  EXPECT_TRUE(values(plain.value(), "x-corvane-uncompressed-content-length").empty());
  EXPECT_TRUE(values(plain.value(), "x-corvane-min-append-timestamp-ms").empty());
  EXPECT_EQ(capture.count("INFO | core::prod::cv_client::cv_data_client ("), 1u);
  EXPECT_EQ(capture.count("No valid append timestamp found to attach to the request"), 1u);
}

TEST(RequestBuildingTest, FormAndJsonStreamBodies) {
  TestTokenSource source({});
  // Pairs are joined with '&', ':' is percent-encoded and a space becomes '+'.
  auto form = build(source, HttpMethod::Post,
                    HttpUtils::form_body({{"grant_type", "urn:x"}, {"scope", "a b"}}));
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(values(form.value(), "content-type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(std::get<std::string>(form.value().body()), "grant_type=urn%3Ax&scope=a+b");

  // A single two-byte chunk; the 65536 argument does not change body_length, which stays 2.
  auto json = std::make_shared<const util::ByteArrays>(util::ByteArrays{{'[', ']'}});
  auto fragments = build(source, HttpMethod::Post, HttpUtils::json_stream_body(json, 65536));
  ASSERT_TRUE(fragments.ok());
  EXPECT_EQ(values(fragments.value(), "content-type"),
            std::vector<std::string>{"application/json"});
  EXPECT_EQ(fragments.value().body_length(), 2u);
}

}  // namespace
}  // namespace orrery::prod::cv_client
