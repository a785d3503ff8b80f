#include "platform/http/http_request.h"

#include <gtest/gtest.h>

#include "platform/http/http_response.h"
#include "platform/text/debug_quote.h"

namespace orrery::platform::http {
namespace {

HttpRequest build_ok(HttpRequestBuilder builder) {
  auto built = std::move(builder).build();
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error()->display());
  return std::move(built).value();
}

TEST(HttpHeaderRules, NamesMustBeTokensAndValuesFreeOfControlBytes) {
  struct Case {
    std::string name;
    std::string value;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"x-corvane-session", "abc", true},
      {"X_Odd!#$%&'*+-.^_`|~9", "v", true},
      {"Content-Type", "", true},
      {"x-tab", "a\tb", true},
      {"x-high", "caf\xC3\xA9 \x80\xFF", true},
      {"x-visible", " !~", true},
      {"has space", "v", false},
      {"colon:", "v", false},
      {"", "v", false},
      {"quote\"", "v", false},
      {"n\xC3\xA9", "v", false},
      {"x-cr", "a\rb", false},
      {"x-lf", "a\nb", false},
      {"x-nul", std::string("a\0b", 3), false},
      {"x-del", "a\x7F", false},
      {"x-esc", "\x1B[31m", false},
  };
  for (const auto& c : cases) {
    const bool valid = is_valid_header_name(c.name) && is_valid_header_value(c.value);
    EXPECT_EQ(valid, c.valid) << text::debug_quote(c.name) << " " << text::debug_quote(c.value);
    auto built =
        HttpRequestBuilder(HttpMethod::Get, "https://example.com/").header(c.name, c.value).build();
    EXPECT_EQ(built.ok(), c.valid) << text::debug_quote(c.name);
    if (!built.ok()) {
      EXPECT_TRUE(built.error()->is_builder());
      if (c.value.size() >= 3) {
        EXPECT_EQ(built.error()->display().find(c.value), std::string::npos)
            << "the error repeats the header value";
      }
    }
  }
}

TEST(HttpRequestBuilder, ErrorTextsNeverRepeatHeaderValuesOrNames) {
  const std::string secret = "tok3n-s3cret";
  auto bad_value = HttpRequestBuilder(HttpMethod::Post, "https://example.com/")
                       .bearer_auth(secret + "\r\nInjected: 1")
                       .build();
  ASSERT_FALSE(bad_value.ok());
  EXPECT_EQ(bad_value.error()->display().find(secret), std::string::npos);
  EXPECT_EQ(bad_value.error()->debug().find(secret), std::string::npos);
  EXPECT_NE(bad_value.error()->display().find("0x0D"), std::string::npos)
      << bad_value.error()->display();

  auto bad_name = HttpRequestBuilder(HttpMethod::Post, "https://example.com/")
                      .header("Bearer " + secret, "v")
                      .build();
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error()->display().find(secret), std::string::npos);
}

TEST(HttpRequestBuilder, BuildReportsTheFirstRecordedErrorAndLaterStepsChangeNothing) {
  auto built = HttpRequestBuilder(HttpMethod::Post, "https://example.com/")
                   .header("ok", "1")
                   .header("bad name", "2")
                   .header("x-session", "line\nfeed")
                   .query({{"a", "b"}})
                   .body(std::string("payload"))
                   .build();
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error()->display().find("header name"), std::string::npos)
      << built.error()->display();
  EXPECT_EQ(built.error()->display().find("header value"), std::string::npos);

  auto bad_url =
      HttpRequestBuilder(HttpMethod::Get, "::not a url::").header("bad name", "v").build();
  ASSERT_FALSE(bad_url.ok());
  EXPECT_NE(bad_url.error()->display().find("invalid URL"), std::string::npos);
}

TEST(HttpRequestBuilder, HeaderMapReplacesWhileAppendedHeadersAccumulate) {
  HttpRequestBuilder builder(HttpMethod::Post, "https://example.com/rows");
  builder.header("accept", "text/plain");
  builder.headers({{"Accept", "application/json"}, {"User-Agent", "agent/1"}});
  builder.header("Content-Type", "application/x-ndjson");
  builder.header("content-type", "override/x");
  const HttpRequest request = build_ok(std::move(builder));

  std::vector<std::string> accepts, content_types;
  for (const auto& field : request.headers()) {
    if (header_name_equals(field.name, "accept")) accepts.push_back(field.value);
    if (header_name_equals(field.name, "content-type")) content_types.push_back(field.value);
  }
  EXPECT_EQ(accepts, std::vector<std::string>{"application/json"});
  EXPECT_EQ(content_types, (std::vector<std::string>{"application/x-ndjson", "override/x"}));
  EXPECT_EQ(request.header("CONTENT-TYPE"), "application/x-ndjson");
}

TEST(HttpRequestBuilder, AuthorizationIsSensitiveAndDebugFormShowsNoHeaderValue) {
  HttpRequestBuilder builder(HttpMethod::Get, "https://example.com/blob?sig=s1gnature");
  builder.bearer_auth("abc.def");
  builder.header("x-corvane-session", "session-value");
  builder.sensitive_header("x-amz-security-token", "tok\x01en");  // checked like any value
  EXPECT_FALSE(HttpRequestBuilder(builder).build().ok());
  HttpRequestBuilder token_builder(HttpMethod::Get, "https://example.com/");
  token_builder.sensitive_header("x-amz-security-token", "token-value");
  EXPECT_TRUE(build_ok(std::move(token_builder)).headers()[0].sensitive);
  builder = HttpRequestBuilder(HttpMethod::Get, "https://example.com/blob?sig=s1gnature");
  builder.bearer_auth("abc.def");
  builder.header("x-corvane-session", "session-value");
  const HttpRequest bearer = build_ok(std::move(builder));
  ASSERT_EQ(bearer.headers().size(), 2u);
  EXPECT_EQ(bearer.headers()[0].name, "Authorization");
  EXPECT_EQ(bearer.headers()[0].value, "Bearer abc.def");
  EXPECT_TRUE(bearer.headers()[0].sensitive);
  EXPECT_FALSE(bearer.headers()[1].sensitive);
  const std::string debug = bearer.debug();
  EXPECT_EQ(debug.find("abc.def"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("session-value"), std::string::npos) << debug;
  EXPECT_NE(debug.find("x-corvane-session"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("s1gnature"), std::string::npos) << debug;
  EXPECT_NE(debug.find("https://example.com/blob"), std::string::npos) << debug;

  HttpRequestBuilder basic(HttpMethod::Post, "https://idp.example.com/token");
  basic.basic_auth("Aladdin", std::string_view("open sesame"));
  EXPECT_EQ(build_ok(std::move(basic)).header("authorization"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  HttpRequestBuilder user_only(HttpMethod::Post, "https://idp.example.com/token");
  user_only.basic_auth("ab", std::nullopt);
  EXPECT_EQ(build_ok(std::move(user_only)).header("authorization"), "Basic YWI6");
}

TEST(HttpRequestBuilder, UrlsAreCheckedAndQueryPairsAppendedFormEncoded) {
  struct Case {
    std::string url;
    FormPairs pairs;
    std::optional<std::string> expected;  // none: refused
  };
  const std::vector<Case> cases = {
      {"https://acct.example.com/v2/streaming/hostname",
       {{"requestId", "0b5d-11"}, {"retryCount", "0"}},
       "https://acct.example.com/v2/streaming/hostname?requestId=0b5d-11&retryCount=0"},
      {"https://h.example.com/p?x=1",
       {{"retryCount", "65535"}},
       "https://h.example.com/p?x=1&retryCount=65535"},
      {"HTTPS://h.example.com",
       {{"k", "a b&c=d/é*-._~"}},
       "https://h.example.com/?k=a+b%26c%3Dd%2F%C3%A9*-._%7E"},
      {"http://127.0.0.1:8080/x#frag", {}, "http://127.0.0.1:8080/x"},
      {"http://[::1]:9/x", {{"a", ""}}, "http://[::1]:9/x?a="},
      {"ftp://h.example.com/", {}, std::nullopt},
      {"https:///path-without-host", {}, std::nullopt},
      {"/relative/path", {}, std::nullopt},
      {"https://bad host/", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequestBuilder builder(HttpMethod::Get, c.url);
    builder.query(c.pairs);
    auto built = std::move(builder).build();
    ASSERT_EQ(built.ok(), c.expected.has_value()) << c.url;
    if (built.ok()) {
      EXPECT_EQ(built->url(), *c.expected);
    } else {
      EXPECT_TRUE(built.error()->is_builder());
    }
  }
}

// A configured URL in a log line or an error shows where requests go and
// nothing it may carry besides: user, password, query and fragment are left
// out, the rest is escaped and cut like outside text.
TEST(LoggableUrl, ShowsSchemeHostPortAndPathOnly) {
  const std::string long_path = "/" + std::string(2000, 'p');
  const struct {
    std::string url;
    std::string shown;
  } cases[] = {
      {"https://idp.example.com/oauth/token", "https://idp.example.com/oauth/token"},
      {"https://user:SECRET@idp.example.com:8443/t?client_secret=SECRET#SECRET",
       "https://idp.example.com:8443/t"},
      {"http://SECRET@[::1]:9/a%20b/", "http://[::1]:9/a%20b/"},
      {"HTTPS://Idp.Example.com", "HTTPS://Idp.Example.com"},
      {"urn:isbn:0451450523", "urn:isbn:0451450523"},
      {"https://h" + long_path + "?SECRET",
       "https://h" + long_path.substr(0, 512 - 9) + "... [1498 bytes cut]"},
      {"https://idp.test/\x1b[2J\nSECRET", "(not a URL)"},
      {"not a url SECRET", "(not a URL)"},
      {"", "(not a URL)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loggable_url(c.url), c.shown) << text::debug_quote(c.url);
  }
}
TEST(HttpRequestBuilder, FormBodySetsItsContentTypeOnlyWhenNoneIsPresent) {
  HttpRequestBuilder plain(HttpMethod::Post, "https://idp.example.com/token");
  plain.form({{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"}, {"scope", "a b"}});
  const HttpRequest request = build_ok(std::move(plain));
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(std::holds_alternative<std::string>(request.body()));
  EXPECT_EQ(std::get<std::string>(request.body()),
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&scope=a+b");
  EXPECT_EQ(request.body_length(), std::get<std::string>(request.body()).size());

  HttpRequestBuilder preset(HttpMethod::Post, "https://idp.example.com/token");
  preset.header("Content-Type", "application/custom");
  preset.form({{"a", "1"}});
  const HttpRequest kept = build_ok(std::move(preset));
  int count = 0;
  for (const auto& f : kept.headers()) count += header_name_equals(f.name, "content-type");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(kept.header("content-type"), "application/custom");
}

TEST(HttpRequestBuilder, StreamBodyLengthCountsFromTheReadingPosition) {
  bytes::ByteArrays arrays = {{1, 2, 3}, {4, 5, 6, 7}};
  HttpRequestBuilder builder(HttpMethod::Post, "https://example.com/");
  builder.body(bytes::Stream(std::make_shared<const bytes::ByteArrays>(arrays)));
  EXPECT_EQ(build_ok(std::move(builder)).body_length(), 7u);

  HttpRequestBuilder none(HttpMethod::Delete, "https://example.com/");
  EXPECT_EQ(build_ok(std::move(none)).body_length(), 0u);
}

TEST(HttpRequestBuilder, NegativeTimeoutsBecomeZero) {
  HttpRequestBuilder builder(HttpMethod::Get, "https://example.com/");
  builder.timeout(std::chrono::nanoseconds(-5));
  EXPECT_EQ(build_ok(std::move(builder)).timeout(), std::chrono::nanoseconds::zero());
}

TEST(HttpResponse, HeaderLookupContentLengthAndBodyAccess) {
  HttpResponse response(200, HttpVersion::Http2,
                        {{"content-type", "application/json", false},
                         {"X-Corvane-Session", "first", false},
                         {"x-corvane-session", "second", false},
                         {"Content-Length", "5", false}},
                        {'h', 'e', 'l', 'l', 0xFF});
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_EQ(response.header("x-corvane-session"), "first");
  EXPECT_FALSE(response.header("missing").has_value());
  EXPECT_EQ(response.content_length(), 5u);
  auto text = response.text();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "hell\xEF\xBF\xBD");

  for (const std::string bad : {"", "-1", "12abc", "1 2", "99999999999999999999999"}) {
    HttpResponse r(200, HttpVersion::Http11, {{"Content-Length", bad, false}}, {});
    EXPECT_FALSE(r.content_length().has_value()) << bad;
  }

  HttpResponse cut(503, HttpVersion::Http11, {{"Content-Type", "text/html", false}}, {'p'},
                   make_http_error(HttpErrorKind::Body, "transfer closed"));
  EXPECT_EQ(cut.status(), 503);
  EXPECT_EQ(cut.header("content-type"), "text/html");
  EXPECT_FALSE(cut.bytes().ok());
  EXPECT_TRUE(cut.text().error()->is_body());
}

}  // namespace
}  // namespace orrery::platform::http
