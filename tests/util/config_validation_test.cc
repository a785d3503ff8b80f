/*
 * Checks how configuration input is validated and turned into a Config, both from a JSON string
 * (config::get_config_from_json_str) and from a text properties map (PropsParser::get_config).
 * Refusals are checked through the ConfigError they carry, with its key, value and message
 * compared exactly. Accepted inputs are checked through the resulting Config fields and, in
 * places, through captured log lines. The fixture clears XQ_APPLICATION around each test so that
 * the application name depends only on what a test sets. The jwt, expect_refusals and accept
 * helpers build inputs and check outcomes, and the last property test requires both reading paths
 * to give identical results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_writer.h"
#include "platform/logging/log.h"
#include "util/config.h"

namespace orrery::util {
namespace {

// The environment variable that the fixture saves and clears and that ApplicationFromEnvironment
// sets; it supplies the application name when the configuration gives none.
constexpr const char* kAppVariable = "XQ_APPLICATION";

// Runs each test with XQ_APPLICATION unset and puts the variable back as it
// was afterwards.
class ConfigValidationTest : public ::testing::Test {
 protected:
  // Only a set variable is saved, so TearDown can tell a variable that was absent from one that
  // held an empty string.
  void SetUp() override {
    if (const char* v = std::getenv(kAppVariable)) saved_ = v;
    unsetenv(kAppVariable);
  }
  // Overwrite flag 1 replaces whatever value the test left behind, so the next test starts from
  // the original environment.
  void TearDown() override {
    if (saved_) {
      setenv(kAppVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kAppVariable);
    }
  }

 private:
  // Empty when the variable was absent; an empty value is stored as an engaged optional holding
  // "".
  std::optional<std::string> saved_;
};

// A JWT configuration that passes every check; `extra` members are added
// after the base ones (a base key given again in `extra` is a duplicate, so
// tests replace base keys through `base` instead).
std::string jwt(const std::string& extra = "",
                const std::string& base =
                    R"("account":"acct","user":"u","private_key":"k","host":"h.example.com")") {
  // The extra members are appended after a comma, and no comma is added when extra is empty. For
  // example, jwt(R"("port":1)") gives
  // {"account":"acct","user":"u","private_key":"k","host":"h.example.com","port":1}.
  return "{" + base + (extra.empty() ? "" : "," + extra) + "}";
}

// One expected refusal: the input JSON and the exact key, value and message its ConfigError must
// carry.
struct Refusal {
  std::string json;
  std::string key;
  std::string value;
  std::string message;
};

// SCOPED_TRACE labels each failure with its input. An ASSERT failure returns from this function,
// so the cases after a fatal failure are not checked.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.json);
    const Result<Config> r = config::get_config_from_json_str(c.json);
    ASSERT_FALSE(r.ok());
    // get_if yields null when the error is of another kind, and that error's display text is then
    // shown in the failure.
    const auto* e = r.error().get_if<IngestError::ConfigError>();
    ASSERT_NE(e, nullptr) << r.error().display();
    EXPECT_EQ(e->key, c.key);
    EXPECT_EQ(e->value, c.value);
    EXPECT_EQ(e->message, c.message);
  }
}

// A refusal records a non-fatal failure and returns a default Config, so the caller's field checks
// still run instead of crashing.
Config accept(const std::string& json) {
  Result<Config> r = config::get_config_from_json_str(json);
  EXPECT_TRUE(r.ok()) << json << " -> " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : Config{};
}

// Text with a leading space cannot be read as the integer port, and the resulting read error has
// an empty key and value. Column 12 is the closing quote of " 1" in the 13-character input.
TEST_F(ConfigValidationTest, ReadingFailureBecomesConfigError) {
  const Result<Config> r = config::get_config_from_json_str(R"({"port":" 1"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Failed to process configuration input for key= with value=. Cannot deserialize json: "
            "invalid digit found in string at line 1 column 12");
  // Configuration errors report HTTP-style status 400.
  EXPECT_EQ(r.error().status(), 400);
}

TEST_F(ConfigValidationTest, AccountIsRequired) {
  // An empty object is refused on the account, with an empty value.
  expect_refusals({{"{}", "account", "", "No account provided"}});
}

TEST_F(ConfigValidationTest, ApplicationName) {
  const std::string visible64(64, 'a');
  expect_refusals({
      {jwt(R"("application":")" + visible64 + "a\""), "application", visible64 + "a",
       "application must not exceed 64 characters"},
      {jwt(R"("application":"()" + visible64 + "\""), "application", "(" + visible64,
       "application must not exceed 64 characters"},
      {jwt(R"("application":"a b")"), "application", "a b",
       "application must contain only visible ASCII characters (0x21-0x7E) excluding '(', ')', "
       "and '\\'"},
      {jwt(R"("application":"a(")"), "application", "a(",
       "application must contain only visible ASCII characters (0x21-0x7E) excluding '(', ')', "
       "and '\\'"},
      {jwt(R"j("application":")")j"), "application", ")",
       "application must contain only visible ASCII characters (0x21-0x7E) excluding '(', ')', "
       "and '\\'"},
      {jwt(R"("application":"a\\b")"), "application", "a\\b",
       "application must contain only visible ASCII characters (0x21-0x7E) excluding '(', ')', "
       "and '\\'"},
      {jwt(R"("application":"caf\u00e9")"), "application", "caf\xc3\xa9",
       "application must contain only visible ASCII characters (0x21-0x7E) excluding '(', ')', "
       "and '\\'"},
      {jwt(R"("application":"  ")"), "application", "  ",
       "application must not be empty or whitespace-only"},
      // Unicode white space (ideographic space, no-break space) counts too.
      {jwt(R"("application":"\u3000\u00a0")"), "application", "\xe3\x80\x80\xc2\xa0",
       "application must not be empty or whitespace-only"},
      // The application check comes before the account check.
      {R"({"application":"a b"})", "application", "a b",
       "application must contain only visible ASCII characters (0x21-0x7E) excluding '(', ')', "
       "and '\\'"},
  });
  // Exactly 64 characters is the largest length that is accepted.
  EXPECT_EQ(accept(jwt(R"("application":")" + visible64 + "\"")).application, visible64);
  // Brackets, hyphen, slash and dot all lie within 0x21-0x7E.
  EXPECT_EQ(accept(jwt(R"("application":"[my-app]/1.0")")).application, "[my-app]/1.0");
}

// The variable is used only when the configuration has no application member, and its value goes
// through the same checks as a configured one.
TEST_F(ConfigValidationTest, ApplicationFromEnvironment) {
  setenv(kAppVariable, "env-app", 1);
  EXPECT_EQ(accept(jwt()).application, "env-app");
  // A configured name wins over the variable.
  EXPECT_EQ(accept(jwt(R"("application":"cfg")")).application, "cfg");

  // An empty variable is accepted and gives an empty application, with no whitespace-only refusal.
  setenv(kAppVariable, "", 1);
  EXPECT_EQ(accept(jwt()).application, "");

  setenv(kAppVariable, "bad name", 1);
  expect_refusals({{jwt(), "application", "bad name",
                    "application must contain only visible ASCII characters (0x21-0x7E) "
                    "excluding '(', ')', and '\\'"}});

  setenv(kAppVariable, "bad\xff", 1);  // not valid Unicode: ignored
  EXPECT_EQ(accept(jwt()).application, "");
}

TEST_F(ConfigValidationTest, CredentialsOfTheConfiguredKind) {
  const std::string oauth_base = R"("account":"a","authorization_type":"OAuth","host":"h.b.c")";
  const std::string pat_base = R"("account":"a","authorization_type":"PAT","host":"h.b.c")";
  const std::string vumo_base = R"("account":"a","authorization_type":"VUMO","host":"h.b.c")";
  expect_refusals({
      {jwt("", R"("account":"a","private_key":"k")"), "user", "",
       "No user provided. user is required for JWT authentication"},
      {jwt("", R"("account":"a","user":"u")"), "authorization_type", "JWT",
       "Either a private_key or private_key_file must be specified"},
      {jwt(R"("private_key_file":"/f")"), "authorization_type", "JWT",
       "Either a private_key or private_key_file must be specified, not both"},
      {jwt(R"("oauth_client_id":"i")", oauth_base), "authorization_type", "",
       "oauth_client_id and oauth_client_secret must be specified when authorization_type is "
       "OAuth"},
      {jwt(R"("oauth_client_secret":"s")", oauth_base), "authorization_type", "",
       "oauth_client_id and oauth_client_secret must be specified when authorization_type is "
       "OAuth"},
      {jwt(R"("oauth_client_id":"i","oauth_client_secret":"s","oauth_include_scope":"false","oauth_scope":"sc")",
           oauth_base),
       "oauth_scope", "sc", "oauth_scope must be empty when oauth_include_scope is false"},
      {jwt("", pat_base), "authorization_type", "PAT",
       "personal_access_token must be specified when authorization_type is PAT"},
      {jwt(R"("personal_access_token":" \t\u2003")", pat_base), "authorization_type", "PAT",
       "personal_access_token must be specified when authorization_type is PAT"},
      {jwt(R"("vumo_token_path":"  ")", vumo_base), "vumo_token_path", "",
       "vumo_token_path must not be empty when authorization_type is VUMO"},
      {jwt(R"("vumo_service_token_path":"")", vumo_base), "vumo_service_token_path", "",
       "vumo_service_token_path must not be empty when authorization_type is VUMO"},
  });
  // No trimming where the check does not say so: a blank user is a user.
  EXPECT_EQ(accept(jwt("", R"("account":"a","user":" ","private_key":"k","host":"h.b.c")")).user,
            " ");
  // The result is discarded, but accept still records a failure if the input is refused. Here
  // oauth_include_scope is a JSON boolean and no scope is given.
  accept(jwt(R"("oauth_client_id":"i","oauth_client_secret":"s","oauth_include_scope":false)",
             oauth_base));
  accept(jwt(R"("personal_access_token":"t")", pat_base));
  // VUMO needs no further members, because both token paths have defaults.
  accept(jwt("", vumo_base));
  // A private_key_file alone meets the JWT key requirement.
  accept(jwt("", R"("account":"a","user":"u","private_key_file":"/k.p8","host":"h.b.c")"));
}

// A member that belongs to another kind is refused under authorization_type, with the configured
// kind as value. The lowercase "oauth" and "vumo" inputs are accepted as kinds and reported as
// "OAuth" and "VUMO". An empty vumo_token_path and oauth_include_scope "0" both count as set.
TEST_F(ConfigValidationTest, CredentialsOfAnotherKind) {
  const std::string pat_base =
      R"("account":"a","authorization_type":"PAT","personal_access_token":"t","host":"h.b.c")";
  // For example, other("private_key", "JWT", "PAT") gives "private_key is a JWT-only field and
  // must not be set when authorization_type is PAT".
  const auto other = [](const std::string& key, const char* owner, const char* configured) {
    return key + " is a " + owner + "-only field and must not be set when authorization_type is " +
           configured;
  };
  // In the first case both private_key and oauth_client_id are foreign to PAT, and the reported
  // member is private_key.
  expect_refusals({
      {jwt(R"("private_key":"k","oauth_client_id":"i")", pat_base), "authorization_type", "PAT",
       other("private_key", "JWT", "PAT")},
      {jwt(R"("private_key_passphrase":"p")", pat_base), "authorization_type", "PAT",
       other("private_key_passphrase", "JWT", "PAT")},
      {jwt(R"("oauth_refresh_token":"r")", pat_base), "authorization_type", "PAT",
       other("oauth_refresh_token", "OAuth", "PAT")},
      {jwt(R"("oauth_token_endpoint":"e")"), "authorization_type", "JWT",
       other("oauth_token_endpoint", "OAuth", "JWT")},
      {jwt(R"("oauth_scope":"s")"), "authorization_type", "JWT",
       other("oauth_scope", "OAuth", "JWT")},
      {jwt(R"("oauth_include_scope":"0")"), "authorization_type", "JWT",
       other("oauth_include_scope", "OAuth", "JWT")},
      {jwt(R"("personal_access_token":"t")"), "authorization_type", "JWT",
       other("personal_access_token", "PAT", "JWT")},
      {jwt(R"("vumo_token_path":"")"), "authorization_type", "JWT",
       other("vumo_token_path", "VUMO", "JWT")},
      {jwt(R"("vumo_service_token_path":"/x")"), "authorization_type", "JWT",
       other("vumo_service_token_path", "VUMO", "JWT")},
      {jwt(R"("private_key":"k")",
           R"("account":"a","authorization_type":"oauth","oauth_client_id":"i","oauth_client_secret":"s","host":"h.b.c")"),
       "authorization_type", "OAuth", other("private_key", "JWT", "OAuth")},
      {jwt(R"("personal_access_token":"t")",
           R"("account":"a","authorization_type":"vumo","host":"h.b.c")"),
       "authorization_type", "VUMO", other("personal_access_token", "PAT", "VUMO")},
  });
  // Paths left at their defaults are not "set".
  accept(jwt(
      R"("vumo_token_path":"/corvane/session/token","vumo_service_token_path":"/corvane/session/vumo_token")"));
}

TEST_F(ConfigValidationTest, UrlBuiltFromSchemeHostAndPort) {
  platform::logging::CaptureForTest capture;
  Config c = accept(jwt("", R"("account":"a","user":"u","private_key":"k","host":"my_host.b.c")"));
  EXPECT_EQ(c.host, "my-host.b.c");
  EXPECT_EQ(c.url, "https://my-host.b.c:443");
  EXPECT_EQ(c.ssl, "on");
  EXPECT_EQ(capture.count("core::util::config"), 1u);
  EXPECT_EQ(capture.count("No account URL provided. Constructing from scheme, host, and port"), 1u);

  // The scheme keeps its case in the url, and "HTTPS" still gives ssl on. The port given as the
  // text "8443" is read as a number.
  c = accept(jwt(R"("scheme":"HTTPS","port":"8443")"));
  EXPECT_EQ(c.url, "HTTPS://h.example.com:8443");
  EXPECT_EQ(c.scheme, "HTTPS");
  EXPECT_EQ(c.ssl, "on");

  // The URL takes the trimmed scheme; ssl judges the scheme as written.
  c = accept(jwt(R"("scheme":" https")"));
  // " https" is trimmed to "https" for the url but stored as written, and ssl is off because the
  // untrimmed text is not an https scheme.
  EXPECT_EQ(c.url, "https://h.example.com:443");
  EXPECT_EQ(c.scheme, " https");
  EXPECT_EQ(c.ssl, "off");

  // The url uses the trimmed host, leading ideographic space included, while the stored host keeps
  // the spaces. Underscores stay because replacement is off, and port 0 is accepted.
  c = accept(jwt(R"("scheme":"http","port":0,"replace_underscore_with_dash_in_host":false)",
                 R"("account":"a","user":"u","private_key":"k","host":"\u3000my_host.b.c ")"));
  EXPECT_EQ(c.url, "http://my_host.b.c:0");
  EXPECT_EQ(c.host, "\xe3\x80\x80my_host.b.c ");
  EXPECT_EQ(c.ssl, "off");

  // A scheme of " " trims to empty and is reported as "". Port 65536 given as a number and "-1"
  // given as text are both refused, with the value reported as decimal text.
  expect_refusals({
      {jwt(R"("scheme":" ")"), "scheme", "", "Missing scheme for account URL construction"},
      {jwt("", R"("account":"a","user":"u","private_key":"k")"), "host", "",
       "Missing host for account URL construction"},
      {jwt(R"("port":65536)"), "port", "65536", "Port must be between 0 and 65535."},
      {jwt(R"("port":"-1")"), "port", "-1", "Port must be between 0 and 65535."},
  });
}

// When a url is given, scheme, host and port are taken from it and the url is stored unchanged
// apart from underscore replacement. No construction notice is logged. A bare host gives https and
// 443, and http without a port gives 80.
TEST_F(ConfigValidationTest, UrlGiven) {
  platform::logging::CaptureForTest capture;
  const auto with_url = [](const std::string& url, const std::string& extra = "") {
    return jwt(R"("url":")" + url + "\"" + (extra.empty() ? "" : "," + extra));
  };
  Config c = accept(with_url("acct.region.example.com"));
  EXPECT_EQ(c.scheme, "https");
  EXPECT_EQ(c.host, "acct.region.example.com");
  EXPECT_EQ(c.port, 443);
  EXPECT_EQ(c.ssl, "on");
  EXPECT_EQ(c.url, "acct.region.example.com");
  EXPECT_FALSE(capture.contains("No account URL provided"));

  // A trailing slash after the port is accepted, whereas a path (see the malformed list) is not.
  c = accept(with_url("http://acct.region.example.com:8080/"));
  EXPECT_EQ(c.scheme, "http");
  EXPECT_EQ(c.host, "acct.region.example.com");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.ssl, "off");
  EXPECT_EQ(c.url, "http://acct.region.example.com:8080/");

  c = accept(with_url("http://a.b.c"));
  EXPECT_EQ(c.port, 80);
  c = accept(with_url("https://a.b.c:0"));
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.ssl, "on");

  // Underscore replacement also rewrites the stored url, including the region part.
  c = accept(with_url("https://my_acct.eu_west.b.c"));
  EXPECT_EQ(c.url, "https://my-acct.eu-west.b.c");
  EXPECT_EQ(c.host, "my-acct.eu-west.b.c");
  // With replacement off, an underscore passes the url format check.
  c = accept(with_url("my_acct.b.c", R"("replace_underscore_with_dash_in_host":false)"));
  EXPECT_EQ(c.host, "my_acct.b.c");

  // Letters and digits of any script are word characters.
  c =
      accept(with_url("b\xc3\xbc"
                      "cher.b.c"));
  EXPECT_EQ(c.host,
            "b\xc3\xbc"
            "cher.b.c");

  // The two-label "example.com" is refused while "a.b.c" is accepted elsewhere. An uppercase
  // scheme is refused in the url even though the scheme member accepts "HTTPS".
  const std::vector<std::string> malformed = {
      "acct.example.com:443x",
      "example.com",
      "https://a.b.c/path",
      "HTTPS://a.b.c",
      "ftp://a.b.c",
      "a..b.c",
      "https://a.b.c:",
      "a.b.c\\n",
      "https:// a.b.c",
      "a.b.c//",
      "",
  };
  std::vector<Refusal> refusals;
  for (const std::string& url : malformed) {
    // The empty entry yields no refusal case.
    if (url.empty()) continue;
    // The list entry holds a backslash and an n, which the JSON escape turns into a real newline
    // in the stored value.
    std::string stored = url == "a.b.c\\n" ? std::string("a.b.c\n") : url;
    refusals.push_back({with_url(url), "url", stored, "Invalid account url format"});
  }
  // A port that is all digits but out of range, whether too large for 32 bits or just above 65535,
  // gets "Invalid port number" rather than the format message.
  refusals.push_back(
      {with_url("a.b.c:12345678901"), "url", "a.b.c:12345678901", "Invalid port number"});
  refusals.push_back({with_url("a.b.c:65536"), "url", "a.b.c:65536", "Invalid port number"});
  // Digits of another script match the pattern but are no port.
  refusals.push_back(
      {with_url("a.b.c:\xd9\xa8\xd9\xa0"), "url", "a.b.c:\xd9\xa8\xd9\xa0", "Invalid port number"});
  // The text "TRUE" turns replacement on, and the reported value is the rewritten "my-acct.b", so
  // replacement runs before the format check.
  refusals.push_back({with_url("my_acct.b", R"("replace_underscore_with_dash_in_host":"TRUE")"),
                      "url", "my-acct.b", "Invalid account url format"});
  expect_refusals(refusals);
}

// Every value is text. "8080" becomes a number, "False" becomes false and "250" becomes a duration
// in milliseconds, while the unknown key is ignored. The url is built with the given port.
TEST_F(ConfigValidationTest, PropertiesMapIsReadAsText) {
  Result<Config> r = PropsParser::get_config({{"account", "a"},
                                              {"user", "u"},
                                              {"private_key", "k"},
                                              {"host", "h.b.c"},
                                              {"port", "8080"},
                                              {"enable_rowset_compression", "False"},
                                              {"max_append_request_buffer_duration_ms", "250"},
                                              {"unknown_key", "x"}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->port, 8080);
  EXPECT_FALSE(r->enable_rowset_compression);
  EXPECT_EQ(r->max_append_request_buffer_duration_ms, Duration::from_millis(250));
  EXPECT_EQ(r->url, "https://h.b.c:8080");

  // A jitter ratio cannot come through text.
  r = PropsParser::get_config({{"account", "a"}, {"mgmt_retry_jitter_ratio", "0.3"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().get_if<IngestError::ConfigError>()->message,
            "Cannot deserialize json: invalid type: string, expected f32 at line 1 column 46");
}

// The properties map is read without being written out as JSON, yet every
// result must be the one of reading the JSON object of its entries (in key
// order, every value a string): the same record, or the same error, byte for
// byte, with the column that the failing token has in that object.
TEST_F(ConfigValidationTest, PropertiesReadLikeTheirJsonObject) {
  using Props = std::map<std::string, std::string>;
  // The smallest map that is accepted under JWT.
  const Props valid = {{"account", "a"}, {"user", "u"}, {"private_key", "k"}, {"host", "h.b.c"}};
  // Entries in extra replace those of valid with the same key; "Port" differs in case, so it is a
  // separate unknown key.
  const auto with = [&](Props extra) {
    Props props = valid;
    for (auto& [key, value] : extra) props[key] = std::move(value);
    return props;
  };
  struct Case {
    Props props;
    std::string message;  // a part of the expected message; empty when the map is valid
  };
  // The duplicate "x-a" header and "+250" are accepted. In the first-failure case,
  // enable_rowset_compression sorts before port, so the boolean error is the one reported. "\tjwt"
  // is written as an escaped string and is refused. The error column shifts with the escapes
  // written before the failing member.
  const std::vector<Case> cases = {
      {{}, "No account provided"},
      {valid, ""},
      {with({{"port", "8080"}, {"enable_rowset_compression", "FALSE"}, {"Port", "x"}}), ""},
      {with({{"data_header_overrides", R"({"x-a":"1","x-a":"2"})"}}), ""},
      {with({{"max_append_request_buffer_duration_ms", "+250"}, {"unknown", "\\"}}), ""},
      // Escaped texts before the failing member move its column.
      {with({{"account", "a\"q\"\\\n\t\x01"}, {"port", " 1"}}), "invalid digit found in string"},
      {with({{"port", ""}}), "cannot parse integer from empty string"},
      {with({{"port", "2147483648"}}), "number too large to fit in target type"},
      {with({{"port", "-2147483649"}}), "number too small to fit in target type"},
      {with({{"port", "-1"}}), "Port must be between 0 and 65535."},
      {with({{"mgmt_retry_backoff_multiplier", "256"}}), "number too large to fit in target type"},
      {with({{"max_append_bytes_to_buffer", "-1"}}), "invalid digit found in string"},
      {with({{"enable_rowset_compression", "yes"}}), "Could not parse boolean from a string"},
      {with({{"enable_rowset_compression", "2"}}), "The number is neither 1 nor 0"},
      {with({{"enable_rowset_compression", "0.5"}}), "The number is neither 1.0 nor 0.0"},
      {with({{"mgmt_http_timeout_seconds", "1.5"}}), "invalid digit found in string"},
      {with({{"mgmt_retry_jitter_ratio", "0.3"}}), "invalid type: string, expected f32"},
      {with({{"authorization_type", "xyz"}}), "unsupported authorization type"},
      // Quoting escapes the tab, and an escaped kind is refused.
      {with({{"authorization_type", "\tjwt"}}), "expected a borrowed string"},
      {with({{"data_header_overrides", ""}}), "EOF while parsing a value at line 1 column 0"},
      {with({{"data_header_overrides", R"({"a":1})"}}), "expected a string"},
      {with({{"data_header_overrides", "[]"}}), "expected a map"},
      {with({{"data_header_overrides", "{} x"}}), "trailing characters"},
      // Text that is not UTF-8, in a value, in an unknown key's value and in a key.
      {with({{"role", "r\xff"}}), "invalid unicode code point"},
      {with({{"zz_unknown", "\xc3"}}), "invalid unicode code point"},
      {with({{"b\xff"
              "ad",
              "v"}}),
       "invalid unicode code point"},
      // The first failure in key order decides.
      {with({{"port", "x"}, {"enable_rowset_compression", "yes"}}),
       "Could not parse boolean from a string"},
      {with({{"authorization_type", "oauth"}}),
       "oauth_client_id and oauth_client_secret must be specified"},
  };
  // A std::map is iterated in key order, so the object is written in the same order that direct
  // reading must follow.
  for (const Case& c : cases) {
    platform::json::JsonWriter writer(64);
    writer.begin_object();
    for (const auto& [key, value] : c.props) writer.key(key).string(value);
    writer.end_object();
    SCOPED_TRACE(writer.str());
    const Result<Config> direct = PropsParser::get_config(c.props);
    const Result<Config> via_json = config::get_config_from_json_str(writer.str());
    // Both paths must agree on success or failure before records or errors are compared.
    ASSERT_EQ(direct.ok(), via_json.ok());
    if (direct.ok()) {
      EXPECT_TRUE(c.message.empty());
      // Config equality compares the whole records read by the two paths.
      EXPECT_TRUE(*direct == *via_json);
      continue;
    }
    const auto* e = direct.error().get_if<IngestError::ConfigError>();
    const auto* json_e = via_json.error().get_if<IngestError::ConfigError>();
    ASSERT_NE(e, nullptr);
    ASSERT_NE(json_e, nullptr);
    EXPECT_FALSE(c.message.empty());
    // The case gives only a fragment of the message; the full text, key and value must then match
    // the JSON path exactly.
    EXPECT_NE(e->message.find(c.message), std::string::npos) << e->message;
    EXPECT_EQ(e->message, json_e->message);
    EXPECT_EQ(e->key, json_e->key);
    EXPECT_EQ(e->value, json_e->value);
  }
}

// The bounds 0 and 65535 are accepted. Each refused value is reported as its decimal text, for
// example "-2147483648" for INT32_MIN.
TEST(ConfigTest, ValidatePortBounds) {
  EXPECT_TRUE(validate_port(0).ok());
  EXPECT_TRUE(validate_port(65535).ok());
  for (const int32_t port : {65536, -1, INT32_MIN, INT32_MAX}) {
    const Status s = validate_port(port);
    ASSERT_FALSE(s.ok());
    const auto* e = s.error().get_if<IngestError::ConfigError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, "port");
    EXPECT_EQ(e->value, std::to_string(port));
    EXPECT_EQ(e->message, "Port must be between 0 and 65535.");
  }
}

TEST(ConfigTest, CopiesAreIndependent) {
  Config original;
  original.data_header_overrides = {{"a", "1"}};
  // clone gives a copy whose map and strings change without affecting the original, whose
  // private_key keeps its default empty value.
  Config copy = original.clone();
  copy.data_header_overrides["b"] = "2";
  copy.private_key = "changed";
  EXPECT_EQ(original.data_header_overrides.size(), 1u);
  EXPECT_TRUE(original.private_key.empty());
}

}  // namespace
}  // namespace orrery::util
