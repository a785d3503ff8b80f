/*
 * Tests read_config, which turns JSON text into a Config or a failure text ending in a 1-based
 * line and column. An object sets keys by exact name, skipping unknown keys and refusing a
 * repeated known one; an array fills fields in key order, and whatever is left out keeps its
 * default. Each kind of key accepts its own forms: integers as numbers or strings, booleans as
 * booleans, numbers or strings, floats as numbers only, durations as unsigned counts, header
 * overrides as a string holding a JSON object. get_config_from_json_str must keep read values out
 * of its error text as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/config.h"

namespace orrery::util {
namespace {

namespace json = platform::json;

// The reading failure's text, or "" when the text reads.
std::string read_failure(const std::string& text) {
  const json::ReadResult<Config> r = config::read_config(text);
  return r.ok() ? "" : r.error().text();
}

Config read_ok(const std::string& text) {
  json::ReadResult<Config> r = config::read_config(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << r.error().text();
  // A failed read already marks the test failed; a default Config comes back so the caller can
  // still compare.
  return r.ok() ? std::move(r).value() : Config{};
}

// `{"key":value}` failing at its value: the failure points at the value's
// last byte, which is the byte before the closing brace.
std::string at_value_end(const std::string& key, const std::string& value,
                         const std::string& message) {
  const std::string text = "{\"" + key + "\":" + value + "}";
  // The column is text.size() - 1: for {"port":""}, 11 bytes long, the value's closing quote is
  // byte 10 counted from 1.
  return message + " at line 1 column " + std::to_string(text.size() - 1);
}

struct KeyCase {
  std::string key;
  std::string value;    // JSON
  std::string failure;  // message without position; "" when it reads
};

// An empty failure means the value must read; otherwise the whole text, message plus the position
// at_value_end computes, must match.
void expect_cases(const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    const std::string text = "{\"" + c.key + "\":" + c.value + "}";
    SCOPED_TRACE(text);
    const std::string failure = read_failure(text);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_EQ(failure, at_value_end(c.key, c.value, c.failure));
    }
  }
}

// Reading {} must equal Config::defaults(); the fields checked after that are spot checks of those
// defaults.
TEST(ConfigReaderTest, EmptyObjectGivesTheDefaults) {
  const Config c = read_ok("{}");
  EXPECT_TRUE(c == Config::defaults());
  EXPECT_EQ(c.authorization_type, AuthType::JWT);
  EXPECT_EQ(c.scheme, "https");
  EXPECT_EQ(c.ssl, "on");
  EXPECT_EQ(c.port, 443);
  EXPECT_EQ(c.vumo_token_path, "/corvane/session/token");
  EXPECT_EQ(c.vumo_service_token_path, "/corvane/session/vumo_token");
  EXPECT_TRUE(c.private_key.empty() && c.account.empty() && c.url.empty() && c.application.empty());
  // All four jitter ratios default to 0.5 and all four backoff multipliers to 2.
  for (float ratio :
       {c.mgmt_retry_jitter_ratio, c.data_retry_jitter_ratio, c.open_channel_409_retry_jitter_ratio,
        c.misclassified_404_retry_jitter_ratio}) {
    EXPECT_EQ(ratio, 0.5f);
  }
  for (uint8_t m : {c.mgmt_retry_backoff_multiplier, c.data_retry_backoff_multiplier,
                    c.open_channel_409_retry_backoff_multiplier,
                    c.misclassified_404_retry_backoff_multiplier}) {
    EXPECT_EQ(m, 2);
  }
  EXPECT_EQ(c.max_append_request_buffer_duration_ms, Duration::from_secs(1));
  EXPECT_EQ(c.mgmt_retry_total_backoff_seconds, Duration::from_secs(36000));
  EXPECT_EQ(c.misclassified_404_retry_total_backoff_seconds, Duration::from_secs(7200));
  EXPECT_EQ(c.open_channel_409_retry_max_backoff_seconds, Duration::from_secs(20));
  EXPECT_EQ(c.max_append_requests_to_buffer, 1048576u);
  EXPECT_EQ(c.max_append_bytes_to_buffer, 268435456u);
  EXPECT_TRUE(c.data_header_overrides.empty());
  EXPECT_FALSE(c.http11_disable_connection_reuse);
}

// Every key with a value unlike its default, in key order.
const std::vector<std::pair<std::string, std::string>>& all_keys() {
  // The order matters: the array form fills fields by position, so this list follows the reader's
  // key order. Every value differs from its default, so a key that reads into the wrong field, or
  // into none, shows up as a mismatch.
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"authorization_type", R"("PAT")"},
      {"private_key", R"("k1")"},
      {"private_key_file", R"("f")"},
      {"private_key_passphrase", R"("pp")"},
      {"oauth_client_id", R"("cid")"},
      {"oauth_client_secret", R"("cs")"},
      {"oauth_refresh_token", R"("rt")"},
      {"oauth_token_endpoint", R"("te")"},
      {"oauth_scope", R"("sc")"},
      {"oauth_include_scope", "false"},
      {"personal_access_token", R"("pat")"},
      {"vumo_token_path", R"("/t")"},
      {"vumo_service_token_path", R"("/s")"},
      {"account", R"("acct")"},
      {"url", R"("u")"},
      {"user", R"("usr")"},
      {"role", R"("r")"},
      {"host", R"("h")"},
      {"scheme", R"("http")"},
      {"port", "8443"},
      {"ssl", R"("off")"},
      {"replace_underscore_with_dash_in_host", "false"},
      {"mem_throttle_threshold_percentage", "80"},
      {"mem_throttle_threshold_mb_by_process", "100"},
      {"skip_mem_throttle_if_available_mb", "5"},
      {"mem_throttle_by_process", "false"},
      {"mem_throttle_by_system", "false"},
      {"mem_throttle_by_pod", "false"},
      {"mgmt_http_timeout_seconds", "61"},
      {"data_http_timeout_seconds", "31"},
      {"mgmt_retry_initial_backoff_seconds", "2"},
      {"mgmt_retry_backoff_multiplier", "3"},
      {"mgmt_retry_max_backoff_seconds", "62"},
      {"mgmt_retry_total_backoff_seconds", "63"},
      {"mgmt_retry_jitter_ratio", "0.25"},
      {"data_retry_initial_backoff_seconds", "4"},
      {"data_retry_backoff_multiplier", "5"},
      {"data_retry_max_backoff_seconds", "64"},
      {"data_retry_total_backoff_seconds", "65"},
      {"data_retry_jitter_ratio", "0.125"},
      {"open_channel_409_retry_initial_backoff_seconds", "6"},
      {"open_channel_409_retry_backoff_multiplier", "7"},
      {"open_channel_409_retry_max_backoff_seconds", "21"},
      {"open_channel_409_retry_total_backoff_seconds", "121"},
      {"open_channel_409_retry_jitter_ratio", "0.75"},
      {"misclassified_404_retry_initial_backoff_seconds", "8"},
      {"misclassified_404_retry_backoff_multiplier", "9"},
      {"misclassified_404_retry_max_backoff_seconds", "66"},
      {"misclassified_404_retry_total_backoff_seconds", "7201"},
      {"misclassified_404_retry_jitter_ratio", "0.0625"},
      {"per_file_upload_timeout_seconds", "301"},
      {"file_upload_initial_backoff_seconds", "10"},
      {"file_upload_max_backoff_seconds", "32"},
      {"file_upload_total_backoff_seconds", "1801"},
      {"file_upload_max_retry_count", "61"},
      {"file_upload_endpoint", R"("fe")"},
      {"gcs_streaming_chunk_size_bytes", "11"},
      {"max_buffered_kb_for_rowset_mode", "12"},
      {"target_rowset_payload_size_mb", "13"},
      {"max_rowset_payload_size_mb", "14"},
      {"target_buffer_file_size_mb", "65"},
      {"ignore_switch_to_file_mode", "true"},
      {"num_failure_before_forcing_file_mode", "15"},
      {"force_file_mode_seconds", "302"},
      {"max_append_request_size_mb", "257"},
      {"max_append_requests_to_buffer", "16"},
      {"max_append_bytes_to_buffer", "17"},
      {"max_outstanding_corvane_requests", "18"},
      {"max_append_request_buffer_duration_ms", "1500"},
      {"telemetry_reporting_interval_seconds", "303"},
      {"telemetry_flush_timeout_seconds", "67"},
      {"enable_rowset_compression", "false"},
      {"treat_misclassified_404_as_500", "false"},
      {"data_header_overrides", R"("{\"h\":\"v\"}")"},
      {"enable_telemetry_reporting", "false"},
      {"pipe_info_refresh_buffer_duration_seconds", "68"},
      {"auth_refresh_buffer_duration_seconds", "304"},
      {"auth_refresh_max_retry_count", "19"},
      {"oauth_access_token_default_expires_in_seconds", "3601"},
      {"channel_status_cache_refresh_interval_seconds", "9"},
      {"application", R"("app")"},
      {"http11_disable_connection_reuse", "true"},
  };
  return keys;
}

// Starts from a default Config and sets each field to what its all_keys value should read as;
// durations count seconds except the _ms key, where 1500 means milliseconds.
Config all_keys_expected() {
  Config c;
  c.authorization_type = AuthType::PAT;
  c.private_key = "k1";
  c.private_key_file = "f";
  c.private_key_passphrase = "pp";
  c.oauth_client_id = "cid";
  c.oauth_client_secret = "cs";
  c.oauth_refresh_token = "rt";
  c.oauth_token_endpoint = "te";
  c.oauth_scope = "sc";
  c.oauth_include_scope = false;
  c.personal_access_token = "pat";
  c.vumo_token_path = "/t";
  c.vumo_service_token_path = "/s";
  c.account = "acct";
  c.url = "u";
  c.user = "usr";
  c.role = "r";
  c.host = "h";
  c.scheme = "http";
  c.port = 8443;
  c.ssl = "off";
  c.replace_underscore_with_dash_in_host = false;
  c.mem_throttle_threshold_percentage = 80;
  c.mem_throttle_threshold_mb_by_process = 100;
  c.skip_mem_throttle_if_available_mb = 5;
  c.mem_throttle_by_process = false;
  c.mem_throttle_by_system = false;
  c.mem_throttle_by_pod = false;
  c.mgmt_http_timeout_seconds = Duration::from_secs(61);
  c.data_http_timeout_seconds = Duration::from_secs(31);
  c.mgmt_retry_initial_backoff_seconds = Duration::from_secs(2);
  c.mgmt_retry_backoff_multiplier = 3;
  c.mgmt_retry_max_backoff_seconds = Duration::from_secs(62);
  c.mgmt_retry_total_backoff_seconds = Duration::from_secs(63);
  c.mgmt_retry_jitter_ratio = 0.25f;
  c.data_retry_initial_backoff_seconds = Duration::from_secs(4);
  c.data_retry_backoff_multiplier = 5;
  c.data_retry_max_backoff_seconds = Duration::from_secs(64);
  c.data_retry_total_backoff_seconds = Duration::from_secs(65);
  c.data_retry_jitter_ratio = 0.125f;
  c.open_channel_409_retry_initial_backoff_seconds = Duration::from_secs(6);
  c.open_channel_409_retry_backoff_multiplier = 7;
  c.open_channel_409_retry_max_backoff_seconds = Duration::from_secs(21);
  c.open_channel_409_retry_total_backoff_seconds = Duration::from_secs(121);
  c.open_channel_409_retry_jitter_ratio = 0.75f;
  c.misclassified_404_retry_initial_backoff_seconds = Duration::from_secs(8);
  c.misclassified_404_retry_backoff_multiplier = 9;
  c.misclassified_404_retry_max_backoff_seconds = Duration::from_secs(66);
  c.misclassified_404_retry_total_backoff_seconds = Duration::from_secs(7201);
  c.misclassified_404_retry_jitter_ratio = 0.0625f;
  c.per_file_upload_timeout_seconds = Duration::from_secs(301);
  c.file_upload_initial_backoff_seconds = Duration::from_secs(10);
  c.file_upload_max_backoff_seconds = Duration::from_secs(32);
  c.file_upload_total_backoff_seconds = Duration::from_secs(1801);
  c.file_upload_max_retry_count = 61;
  c.file_upload_endpoint = "fe";
  c.gcs_streaming_chunk_size_bytes = 11;
  c.max_buffered_kb_for_rowset_mode = 12;
  c.target_rowset_payload_size_mb = 13;
  c.max_rowset_payload_size_mb = 14;
  c.target_buffer_file_size_mb = 65;
  c.ignore_switch_to_file_mode = true;
  c.num_failure_before_forcing_file_mode = 15;
  c.force_file_mode_seconds = Duration::from_secs(302);
  c.max_append_request_size_mb = 257;
  c.max_append_requests_to_buffer = 16;
  c.max_append_bytes_to_buffer = 17;
  c.max_outstanding_corvane_requests = 18;
  c.max_append_request_buffer_duration_ms = Duration::from_millis(1500);
  c.telemetry_reporting_interval_seconds = Duration::from_secs(303);
  c.telemetry_flush_timeout_seconds = Duration::from_secs(67);
  c.enable_rowset_compression = false;
  c.treat_misclassified_404_as_500 = false;
  c.data_header_overrides = {{"h", "v"}};
  c.enable_telemetry_reporting = false;
  c.pipe_info_refresh_buffer_duration_seconds = Duration::from_secs(68);
  c.auth_refresh_buffer_duration_seconds = Duration::from_secs(304);
  c.auth_refresh_max_retry_count = 19;
  c.oauth_access_token_default_expires_in_seconds = Duration::from_secs(3601);
  c.channel_status_cache_refresh_interval_seconds = Duration::from_secs(9);
  c.application = "app";
  c.http11_disable_connection_reuse = true;
  return c;
}

TEST(ConfigReaderTest, EveryKeyReadsInObjectAndArrayForm) {
  // The count check fails once a key is added to Config without a row here.
  ASSERT_EQ(all_keys().size(), kConfigKeyCount);
  std::string object = "{";
  std::string array = "[";
  for (const auto& [key, value] : all_keys()) {
    // The size test puts no comma before the first entry, since the text is still only the opening
    // bracket or brace at that point.
    object += (object.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    array += (array.size() > 1 ? "," : "") + value;
  }
  EXPECT_TRUE(read_ok(object + "}") == all_keys_expected());
  EXPECT_TRUE(read_ok(array + "]") == all_keys_expected());
  // Whitespace and newlines around the array and before its closing bracket are accepted.
  EXPECT_TRUE(read_ok(" \n" + array + " ] \n") == all_keys_expected());

  // An 83rd element is refused at its first byte, a comma before the end too.
  EXPECT_EQ(read_failure(array + ",true]"),
            "trailing characters at line 1 column " + std::to_string(array.size() + 2));
  // array holds the elements without a closing bracket, so the appended comma sits at 0-based
  // index array.size() and the byte after it at column array.size() + 2: the t of the extra
  // element, or here the bracket after the comma.
  EXPECT_EQ(read_failure(array + ",]"),
            "trailing comma at line 1 column " + std::to_string(array.size() + 2));
}

TEST(ConfigReaderTest, ShortArrayLeavesTheRestAtDefaults) {
  // The two elements fill the first two fields in key order, authorization_type and private_key;
  // every later field keeps the value of Config{}.
  Config expected;
  expected.authorization_type = AuthType::OAuth;
  expected.private_key = "key";
  EXPECT_TRUE(read_ok(R"(["oauth","key"])") == expected);
  EXPECT_TRUE(read_ok("[]") == Config{});
}

TEST(ConfigReaderTest, KeysMatchExactlyAndOnlyOnce) {
  // Names are compared exactly after unescaping, so "Port" and "port " are unknown keys; unknown
  // keys may repeat and hold any well-formed value, and port keeps its 443 default.
  EXPECT_EQ(read_ok(R"({"Port":1,"Port":"x","port ":2,"unknown":{"a":[1]},"unknown":3})").port,
            443);
  EXPECT_EQ(read_ok(R"({"p\u006frt":7})").port, 7);  // matched after unescaping
  // Refused before the second value is read, even a malformed one.
  EXPECT_EQ(read_failure(R"({"port":1,"port":x})"), "duplicate field `port` at line 1 column 16");
  // The duplicate is reported at the second key's closing quote, column 16 without the space and
  // 17 with it, before the value after the colon is looked at.
  EXPECT_EQ(read_failure(R"({"port":1, "port":2})"), "duplicate field `port` at line 1 column 17");
  // A skipped value must still be well-formed JSON: the brace at column 15 stands where a value
  // should follow the comma.
  EXPECT_EQ(read_failure(R"({"unknown":[1,}})"), "expected value at line 1 column 15");
}

TEST(ConfigReaderTest, DocumentShape) {
  // Trailing bytes are reported at their first byte, while a wrong top-level type points at the
  // value's last byte: the closing quote of "abc" at 5, the last letter of null at 4; empty input
  // reports column 0.
  EXPECT_EQ(read_failure("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(read_failure("{}}"), "trailing characters at line 1 column 3");
  EXPECT_EQ(read_failure(R"("abc")"),
            "invalid type: string, expected struct Config at line 1 column 5");
  EXPECT_EQ(read_failure("5"),
            "invalid type: integer `5`, expected struct Config at line 1 column 1");
  EXPECT_EQ(read_failure("null"), "invalid type: null, expected struct Config at line 1 column 4");
  EXPECT_EQ(read_failure(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_failure("{\"port\":\n  80,\n}"), "trailing comma at line 3 column 1");
}

TEST(ConfigReaderTest, IntegerKeys) {
  // JSON numbers that are out of range or not whole fail with this message, instead of the range
  // messages that strings get.
  const std::string no_match =
      "data did not match any accepted form of integer (an integer in range, or a string "
      "holding one)";
  // Strings read as a plain integer: an optional plus, digits only, no spaces. The cases set the
  // ranges: 32-bit signed for port, 0 to 255 for the multiplier, 0 to 65535 for the percentage,
  // 32-bit unsigned for the request count, 64-bit unsigned for the byte count; a minus in a string
  // for an unsigned key is an invalid digit.
  expect_cases({
      {"port", R"("8080")", ""},
      {"port", "8080", ""},
      {"port", R"(" 8080")", "invalid digit found in string"},
      {"port", R"("8080 ")", "invalid digit found in string"},
      {"port", R"("")", "cannot parse integer from empty string"},
      {"port", R"("-")", "invalid digit found in string"},
      {"port", R"("2147483648")", "number too large to fit in target type"},
      {"port", R"("-2147483649")", "number too small to fit in target type"},
      {"port", "-2147483649", no_match},
      {"port", "80.0", no_match},
      {"port", "true", no_match},
      {"port", "null", no_match},
      {"mgmt_retry_backoff_multiplier", R"("255")", ""},
      {"mgmt_retry_backoff_multiplier", R"("256")", "number too large to fit in target type"},
      {"mgmt_retry_backoff_multiplier", "256", no_match},
      {"mgmt_retry_backoff_multiplier", R"("-1")", "invalid digit found in string"},
      {"mgmt_retry_backoff_multiplier", "-1", no_match},
      {"mgmt_retry_backoff_multiplier", R"("+007")", ""},
      {"mgmt_retry_backoff_multiplier", R"("1e1")", "invalid digit found in string"},
      {"mem_throttle_threshold_percentage", "65535", ""},
      {"mem_throttle_threshold_percentage", "65536", no_match},
      {"max_append_requests_to_buffer", R"("4294967295")", ""},
      {"max_append_requests_to_buffer", R"("4294967296")",
       "number too large to fit in target type"},
      {"max_append_bytes_to_buffer", "18446744073709551615", ""},
      {"max_append_bytes_to_buffer", "18446744073709551616", no_match},
      {"max_append_bytes_to_buffer", R"("18446744073709551616")",
       "number too large to fit in target type"},
      {"gcs_streaming_chunk_size_bytes", "[1]", no_match},
  });
  EXPECT_EQ(read_ok(R"({"port":"8080"})").port, 8080);
  EXPECT_EQ(read_ok(R"({"port":"-1"})").port, -1);  // only validate_port refuses it
  // -2147483648 as a JSON number is the lowest value that still fits port's 32-bit signed range.
  EXPECT_EQ(read_ok(R"({"port":-2147483648})").port, INT32_MIN);
  EXPECT_EQ(read_ok(R"({"mgmt_retry_backoff_multiplier":"+007"})").mgmt_retry_backoff_multiplier,
            7);
  // A string may hold the full unsigned 64-bit maximum, as the number form may.
  EXPECT_EQ(read_ok(R"({"max_append_bytes_to_buffer":"18446744073709551615"})")
                .max_append_bytes_to_buffer,
            UINT64_MAX);
}

TEST(ConfigReaderTest, BooleanKeys) {
  // Strings are accepted as true or false text in the listed spellings, or as numbers equal to 1
  // or 0 in integer, decimal or exponent form.
  const std::vector<std::string> truthy = {
      R"("true")", R"("TRUE")", R"("True")", R"("1")", R"("+1")", R"("01")", R"("1.0")",
      R"("1e0")",  R"("1.")",   "1",         "true",   "1.0",     "1e0",     "0.9999999999999999"};
  const std::vector<std::string> falsy = {R"("false")", R"("False")", R"("0")", R"("-0")",
                                          R"("0.0")",   R"("+0e5")",  "0",      "false",
                                          "0.0",        "-0",         "1e-400", R"("-0.0")"};
  for (const std::string& v : truthy) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(read_ok(R"({"oauth_include_scope":false,"mem_throttle_by_pod":)" + v + "}")
                    .mem_throttle_by_pod);
  }
  // -0 and -0.0 equal 0, and 1e-400 underflows to zero, so all of them read as false.
  for (const std::string& v : falsy) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(read_ok(R"({"mem_throttle_by_pod":)" + v + "}").mem_throttle_by_pod);
  }
  const std::string no_match =
      "data did not match any accepted form of boolean (a boolean, 0 or 1, or a string holding "
      "one)";
  // Text that is neither a number nor a boolean spelling, padded, empty and hex text included,
  // fails with the string message; other whole numbers with "neither 1 nor 0"; fractions, integers
  // past the signed 64-bit range and the strings inf, NaN and -Infinity with "neither 1.0 nor
  // 0.0"; null and containers with the no-match text.
  expect_cases({
      {"enable_rowset_compression", R"("2")", "The number is neither 1 nor 0"},
      {"enable_rowset_compression", "2", "The number is neither 1 nor 0"},
      {"enable_rowset_compression", "-1", "The number is neither 1 nor 0"},
      {"enable_rowset_compression", R"("0.5")", "The number is neither 1.0 nor 0.0"},
      {"enable_rowset_compression", "0.5", "The number is neither 1.0 nor 0.0"},
      {"enable_rowset_compression", "1.0000000000000002", "The number is neither 1.0 nor 0.0"},
      {"enable_rowset_compression", "18446744073709551615", "The number is neither 1.0 nor 0.0"},
      {"enable_rowset_compression", R"("9223372036854775808")",
       "The number is neither 1.0 nor 0.0"},
      {"enable_rowset_compression", R"("inf")", "The number is neither 1.0 nor 0.0"},
      {"enable_rowset_compression", R"("NaN")", "The number is neither 1.0 nor 0.0"},
      {"enable_rowset_compression", R"("-Infinity")", "The number is neither 1.0 nor 0.0"},
      {"enable_rowset_compression", R"("yes")", "Could not parse boolean from a string"},
      {"enable_rowset_compression", R"(" true")", "Could not parse boolean from a string"},
      {"enable_rowset_compression", R"("")", "Could not parse boolean from a string"},
      {"enable_rowset_compression", R"("0x1")", "Could not parse boolean from a string"},
      {"enable_rowset_compression", R"("1e")", "Could not parse boolean from a string"},
      {"enable_rowset_compression", "null", no_match},
      {"enable_rowset_compression", "[true]", no_match},
      {"enable_rowset_compression", "{}", no_match},
  });
}

TEST(ConfigReaderTest, FloatKeysTakeNumbersOnly) {
  // Float keys take JSON numbers, integers included, and keep sign and value with no range check;
  // a number inside a string is refused.
  EXPECT_EQ(read_ok(R"({"mgmt_retry_jitter_ratio":0.3})").mgmt_retry_jitter_ratio, 0.3f);
  EXPECT_EQ(read_ok(R"({"data_retry_jitter_ratio":1})").data_retry_jitter_ratio, 1.0f);
  EXPECT_EQ(read_ok(R"({"data_retry_jitter_ratio":-2.5})").data_retry_jitter_ratio, -2.5f);
  expect_cases({
      {"mgmt_retry_jitter_ratio", R"("0.3")", "invalid type: string, expected f32"},
      {"open_channel_409_retry_jitter_ratio", "true", "invalid type: boolean `true`, expected f32"},
      {"misclassified_404_retry_jitter_ratio", "null", "invalid type: null, expected f32"},
  });
}

TEST(ConfigReaderTest, DurationKeys) {
  // Seconds keys take a string under the integer rules or an unsigned 64-bit JSON number; the _ms
  // key reads the same forms as milliseconds, so 250 is 0 s plus 250,000,000 ns and 1500 is 1 s
  // plus 500 ms.
  EXPECT_EQ(read_ok(R"({"mgmt_http_timeout_seconds":"30"})").mgmt_http_timeout_seconds,
            Duration::from_secs(30));
  EXPECT_EQ(read_ok(R"({"mgmt_http_timeout_seconds":"+30"})").mgmt_http_timeout_seconds,
            Duration::from_secs(30));
  EXPECT_EQ(
      read_ok(R"({"mgmt_http_timeout_seconds":18446744073709551615})").mgmt_http_timeout_seconds,
      Duration::from_secs(UINT64_MAX));
  EXPECT_EQ(read_ok(R"({"max_append_request_buffer_duration_ms":"250"})")
                .max_append_request_buffer_duration_ms,
            Duration(0, 250'000'000));
  const Duration ms1500 = read_ok(R"({"max_append_request_buffer_duration_ms":1500})")
                              .max_append_request_buffer_duration_ms;
  EXPECT_EQ(ms1500.as_secs(), 1u);
  EXPECT_EQ(ms1500.subsec_millis(), 500u);
  // A JSON number must be whole and within 0 to 18446744073709551615; the type message names
  // seconds even for the millisecond key.
  expect_cases({
      {"mgmt_http_timeout_seconds", R"("1.5")", "invalid digit found in string"},
      {"mgmt_http_timeout_seconds", R"("")", "cannot parse integer from empty string"},
      {"mgmt_http_timeout_seconds", R"("18446744073709551616")",
       "number too large to fit in target type"},
      {"mgmt_http_timeout_seconds", "1.5", "Number is out of bounds for u64"},
      {"mgmt_http_timeout_seconds", "-1", "Number is out of bounds for u64"},
      {"mgmt_http_timeout_seconds", "18446744073709551616", "Number is out of bounds for u64"},
      {"mgmt_http_timeout_seconds", "true", "u64 or string expected for seconds"},
      {"max_append_request_buffer_duration_ms", "null", "u64 or string expected for seconds"},
  });
}

TEST(ConfigReaderTest, AuthorizationType) {
  // Names match whatever their letter case; a string containing an escape is refused with a type
  // error before its name is compared, as are non-strings.
  for (const char* text : {"OAuth", "OAUTH", "oauth"}) {
    EXPECT_EQ(read_ok(std::string(R"({"authorization_type":")") + text + "\"}").authorization_type,
              AuthType::OAuth);
  }
  EXPECT_EQ(read_ok(R"({"authorization_type":"Jwt"})").authorization_type, AuthType::JWT);
  EXPECT_EQ(read_ok(R"({"authorization_type":"pat"})").authorization_type, AuthType::PAT);
  EXPECT_EQ(read_ok(R"({"authorization_type":"VUMO"})").authorization_type, AuthType::VUMO);
  expect_cases({
      {"authorization_type", R"(" jwt")", "unsupported authorization type"},
      {"authorization_type", R"("")", "unsupported authorization type"},
      {"authorization_type", R"("\u006awt")", "invalid type: string, expected a borrowed string"},
      {"authorization_type", "1", "invalid type: integer `1`, expected a borrowed string"},
      {"authorization_type", "null", "invalid type: null, expected a borrowed string"},
  });
}

TEST(ConfigReaderTest, TextKeys) {
  // Text keys decode JSON escapes and keep spaces as written.
  EXPECT_EQ(read_ok(R"({"user":"a\"b\u00e9"})").user, "a\"b\xc3\xa9");
  EXPECT_EQ(read_ok(R"({"user":" padded "})").user, " padded ");
  expect_cases({
      {"user", "1", "invalid type: integer `1`, expected a string"},
      {"role", "null", "invalid type: null, expected a string"},
  });
}

TEST(ConfigReaderTest, DataHeaderOverrides) {
  // The value is a string that is read again as a JSON object of string values; a repeated header
  // keeps its last value.
  EXPECT_EQ(read_ok(R"({"data_header_overrides":"{\"X-A\": \"1\"}"})").data_header_overrides,
            (HeaderOverrides{{"X-A", "1"}}));
  EXPECT_EQ(read_ok(R"({"data_header_overrides":"{\"a\":\"1\",\"a\":\"2\",\"b\":\"\"}"})")
                .data_header_overrides,
            (HeaderOverrides{{"a", "2"}, {"b", ""}}));
  // Spaces around the inner object are allowed, and {} gives no overrides.
  EXPECT_EQ(read_ok(R"({"data_header_overrides":" {} "})").data_header_overrides,
            HeaderOverrides{});
  // Failures inside the string report positions in the inner text: in {"a":1} the 1 is column 6,
  // and in {"a":"1"} x the x is column 11; an empty string fails at column 0.
  expect_cases({
      {"data_header_overrides", R"("")", "EOF while parsing a value at line 1 column 0"},
      {"data_header_overrides", R"("{\"a\":1}")",
       "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"data_header_overrides", R"("{\"a\":\"1\"} x")", "trailing characters at line 1 column 11"},
      {"data_header_overrides", R"("[]")",
       "invalid type: sequence, expected a map at line 1 column 1"},
  });
  // A container of the wrong kind is refused at its opening bracket.
  EXPECT_EQ(read_failure(R"({"data_header_overrides":{"a":"1"}})"),
            "invalid type: map, expected a string at line 1 column 26");
}

// A value of any key that fails to read never appears in the failure text.
TEST(ConfigReaderTest, FailuresNeverQuoteTheValueRead) {
  // Each input fails on or after a value holding the secret: seven keys given it as a string they
  // cannot accept, header overrides with it unquoted or unterminated, an unterminated private_key
  // and a repeated private_key.
  const std::string secret = "pr1vate-KEY-material";
  std::vector<std::string> inputs;
  for (const char* key :
       {"port", "mgmt_retry_jitter_ratio", "oauth_include_scope", "authorization_type",
        "mgmt_http_timeout_seconds", "data_header_overrides", "gcs_streaming_chunk_size_bytes"}) {
    inputs.push_back(std::string("{\"private_key\":\"") + secret + "\",\"" + key + "\":\"" +
                     secret + "\"}");
  }
  inputs.push_back(R"({"data_header_overrides":"{\"Authorization\":pr1vate-KEY-material}"})");
  inputs.push_back(R"({"data_header_overrides":"{\"Authorization\":\"pr1vate-KEY-material"})");
  inputs.push_back(R"({"private_key":"pr1vate-KEY-material)");
  inputs.push_back(
      R"({"private_key":"pr1vate-KEY-material","private_key":"pr1vate-KEY-material"})");
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const std::string failure = read_failure(input);
    EXPECT_NE(failure, "");
    // Searching for part of the secret catches a partial echo as well as the whole value.
    EXPECT_EQ(failure.find("KEY-material"), std::string::npos) << failure;
    // The same inputs go through get_config_from_json_str, whose error display must stay free of
    // the secret too.
    const Result<Config> validated = config::get_config_from_json_str(input);
    ASSERT_FALSE(validated.ok());
    EXPECT_EQ(validated.error().display().find("KEY-material"), std::string::npos);
  }
}

}  // namespace
}  // namespace orrery::util
