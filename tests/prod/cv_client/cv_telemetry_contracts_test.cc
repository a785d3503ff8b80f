// Telemetry records: the number rule, the three message kinds and the
// payload written byte for byte, message shortening, the metrics operations
// and the answer read.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "prod/cv_client/cv_contracts.h"

namespace orrery::prod::cv_client {
namespace {

namespace json = platform::json;

// Writes any record that has write_json (a metric value, a message or a bare SDK record) through a
// fresh JsonWriter and returns the finished text, so each check compares the exact bytes produced.
template <class R>
std::string written(const R& record) {
  json::JsonWriter w;
  record.write_json(w);
  return std::move(w).str();
}

// Builds an error event whose fields are fixed except for the message and channel; with the
// default std::nullopt channel the written event has no channel_name key at all, as the last check
// of MetricsMessageAndPayload shows.
TelemetryErrorMessage error_message(std::string message,
                                    std::optional<std::string> channel = std::nullopt) {
  return TelemetryErrorMessage::create("xqv2_error_event", "sdk-1", "client-uuid",
                                       std::move(channel), "JAVA", "InvalidChannelError",
                                       std::move(message));
}

// Gauges are rounded to three decimals with halves going away from zero, always keep at least one
// fractional digit and keep the sign of negative zero. NaN, either infinity, or any finite value
// whose product with 1000 overflows a double is written as null.
TEST(CvTelemetryContractsTest, GaugeAndHistogramNumberRule) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    std::string text;
  };
  // Worked examples: 12.3456 becomes 12.346, 2 becomes 2.0, and -0.0004 rounds to zero but keeps
  // its sign as -0.0. The value 0.1 + 0.2 is a little above 0.3 and still comes out as 0.3. 1e302
  // times 1000 stays finite, so it is written in full, while 1e306 does not.
  const std::vector<Case> cases = {
      {12.3456, "12.346"},
      {2, "2.0"},
      {0, "0.0"},
      {-0.0004, "-0.0"},
      {-0.0, "-0.0"},
      {0.0005, "0.001"},  // halves away from zero
      {-0.0005, "-0.001"},
      {0.1 + 0.2, "0.3"},
      {-7.25, "-7.25"},
      {1234567.8915, "1234567.892"},
      {1e15, "1000000000000000.0"},
      {1e302, "1" + std::string(302, '0') + ".0"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
      {1e306, "null"},  // finite, but times 1000 overflows
      {-1e306, "null"},
  };
  // SCOPED_TRACE puts the input value into any failure report, so a failing row of the table can
  // be told apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(written(MetricValue(MetricValue::Gauge{c.value})), c.text);
  }

  // Counters are written as plain integers across the full uint64 range, with no fractional part.
  EXPECT_EQ(written(MetricValue(MetricValue::Counter{0})), "0");
  EXPECT_EQ(written(MetricValue(MetricValue::Counter{std::numeric_limits<uint64_t>::max()})),
            "18446744073709551615");
  // A default-constructed MetricValue writes the same null as an explicit NoValue.
  EXPECT_EQ(written(MetricValue()), "null");
  EXPECT_EQ(written(MetricValue(MetricValue::NoValue{})), "null");
  // Each histogram statistic follows the gauge rule, while count stays an integer. max 10 becomes
  // 10.0, min -0.0001 becomes -0.0, 9.9999 rounds up to 10.0, and the NaN median and the
  // overflowing p99 both become null.
  const HistogramData h{.count = 5,
                        .max = 10,
                        .min = -0.0001,
                        .mean = 3.14159,
                        .median = nan,
                        .p90 = 9.9999,
                        .p99 = 1e306};
  EXPECT_EQ(written(MetricValue(MetricValue::Histogram{h})),
            R"({"count":5,"max":10.0,"min":-0.0,"mean":3.142,"median":null,"p90":10.0,)"
            R"("p99":null})");
}

// The SDK record writes all 25 keys in declaration order. Integer fields are written in full, and
// float fields follow the three-decimal rule computed in 32-bit arithmetic.
TEST(CvTelemetryContractsTest, SdkMessageWritesAll25KeysWith32BitFigures) {
  TelemetrySDKMessage sdk{
      .type = "xqv2_sdk_metrics",
      .sdk_id = "sdk-1",
      .platform = "linux-x86_64",
      .sdk_version = "1.8.0",
      .sdk_language = "PYTHON",
      .language_version = "3.11",
      .is_shaded = true,
      .pod_used_memory_mb = 1,
      .pod_total_memory_mb = 2,
      .process_used_memory_mb = 3,
      .process_total_memory_mb = 4,
      .system_used_ram_memory_mb = 5,
      .system_total_ram_memory_mb = std::numeric_limits<uint32_t>::max(),
      .cpu_usage_percent = 33.33333f,
      // 81.2995 rounds to 81.3 in 32-bit arithmetic but to 81.299 in 64-bit.
      .pod_total_cpu_percent = 81.2995f,
      .system_total_cpu_percent = std::numeric_limits<float>::infinity(),
      .num_workers = 8,
      .num_tasks = 9,
      .queue_depth = std::numeric_limits<uint64_t>::max(),
      .jemalloc_allocated_mb = 10,
      .jemalloc_active_mb = 11,
      .jemalloc_metadata_mb = 12,
      .jemalloc_resident_mb = 13,
      .jemalloc_mapped_mb = 14,
      .jemalloc_retained_mb = 15,
  };
  // The uint32 and uint64 maxima are written digit for digit, and the infinite system CPU figure
  // becomes null. Wrapping the record in TelemetryMessage adds no extra keys.
  EXPECT_EQ(written(TelemetryMessage(TelemetryMessage::SDKMessage{sdk})),
            R"({"type":"xqv2_sdk_metrics","sdk_id":"sdk-1","platform":"linux-x86_64",)"
            R"("sdk_version":"1.8.0","sdk_language":"PYTHON","language_version":"3.11",)"
            R"("is_shaded":true,"pod_used_memory_mb":1,"pod_total_memory_mb":2,)"
            R"("process_used_memory_mb":3,"process_total_memory_mb":4,)"
            R"("system_used_ram_memory_mb":5,"system_total_ram_memory_mb":4294967295,)"
            R"("cpu_usage_percent":33.333,"pod_total_cpu_percent":81.3,)"
            R"("system_total_cpu_percent":null,"num_workers":8,"num_tasks":9,)"
            R"("queue_depth":18446744073709551615,"jemalloc_allocated_mb":10,)"
            R"("jemalloc_active_mb":11,"jemalloc_metadata_mb":12,"jemalloc_resident_mb":13,)"
            R"("jemalloc_mapped_mb":14,"jemalloc_retained_mb":15})");
  // The bare record, written without the TelemetryMessage wrapper, yields the same fields. 2.0f is
  // written as 2.0 and -0.0004f as -0.0. Only this fragment is searched for, not the whole text.
  sdk.cpu_usage_percent = 2.0f;
  sdk.pod_total_cpu_percent = -0.0004f;
  EXPECT_NE(written(sdk).find(R"("cpu_usage_percent":2.0,"pod_total_cpu_percent":-0.0,)"),
            std::string::npos);
}

// A std::nullopt channel makes a client-level metrics message, which has no channel_name key. A
// metrics message starts with an empty map.
TEST(CvTelemetryContractsTest, MetricsMessageAndPayload) {
  TelemetryMessage client =
      TelemetryMessage::new_metrics("xqv2_client_metrics", "sdk-1", "client-uuid", "cl",
                                    std::nullopt, "JAVA", "DB", "SC", "PI", false);
  ASSERT_TRUE(client.get_metrics().ok());
  EXPECT_TRUE(client.get_metrics().value()->empty());
  ASSERT_TRUE(client.add_metric("rows_total", MetricValue::Counter{1}).ok());
  ASSERT_TRUE(client.add_metric("rows_total", MetricValue::Counter{0}).ok());  // replaces
  ASSERT_TRUE(client.add_metric("lag_gauge", MetricValue::Gauge{0.5}).ok());
  ASSERT_TRUE(
      client
          .add_metric(
              "latency_ms",
              MetricValue::Histogram{
                  {.count = 1, .max = 1, .min = 1, .mean = 1, .median = 1, .p90 = 1, .p99 = 1}})
          .ok());
  ASSERT_TRUE(client.add_metric("idle", MetricValue::NoValue{}).ok());
  // Five add_metric calls use four distinct names, because the second rows_total call overwrote
  // the first value instead of adding an entry.
  EXPECT_EQ(client.get_metrics().value()->size(), 4u);
  EXPECT_EQ(client.get_metrics().value()->at("rows_total"), MetricValue(MetricValue::Counter{0}));

  // An empty channel string is still a channel, so channel_name is written as "" rather than left
  // out.
  TelemetryMessage channel =
      TelemetryMessage::new_metrics("xqv2_channel_metrics", "sdk-1", "client-uuid", "cl",
                                    std::string(), "JAVA", "DB", "SC", "PI", true);

  // An empty payload still writes an empty logs array.
  TelemetryPayload payload;
  EXPECT_EQ(payload.serialize(), R"({"logs":[]})");
  payload.logs.push_back({1700000000123, client});
  payload.logs.push_back({1700000000123, channel});
  // The quote in the channel name checks that it is escaped as \" in the output.
  payload.logs.push_back({0, TelemetryMessage::ErrorMessage{error_message("boom", "ch\"1")}});
  // Each log writes its timestamp as a quoted decimal string; zero becomes "0". Metric keys come
  // out in sorted order (idle, lag_gauge, latency_ms, rows_total), whatever order they were added
  // in.
  EXPECT_EQ(
      payload.serialize(),
      R"({"logs":[{"timestamp":"1700000000123","message":{"type":"xqv2_client_metrics",)"
      R"("sdk_id":"sdk-1","client_id":"client-uuid","client_name":"cl","sdk_language":"JAVA",)"
      R"("db_name":"DB","schema_name":"SC","pipe_name":"PI","is_table_mode":false,)"
      R"("metrics":{"idle":null,"lag_gauge":0.5,"latency_ms":{"count":1,"max":1.0,"min":1.0,)"
      R"("mean":1.0,"median":1.0,"p90":1.0,"p99":1.0},"rows_total":0}}},)"
      R"({"timestamp":"1700000000123","message":{"type":"xqv2_channel_metrics",)"
      R"("sdk_id":"sdk-1","client_id":"client-uuid","client_name":"cl","channel_name":"",)"
      R"("sdk_language":"JAVA","db_name":"DB","schema_name":"SC","pipe_name":"PI",)"
      R"("is_table_mode":true,"metrics":{}}},)"
      R"({"timestamp":"0","message":{"type":"xqv2_error_event","sdk_id":"sdk-1",)"
      R"("client_id":"client-uuid","channel_name":"ch\"1","sdk_language":"JAVA",)"
      R"("error_type":"InvalidChannelError","message":"boom"}}]})");

  EXPECT_EQ(written(TelemetryMessage(TelemetryMessage::ErrorMessage{error_message("m")})),
            R"({"type":"xqv2_error_event","sdk_id":"sdk-1","client_id":"client-uuid",)"
            R"("sdk_language":"JAVA","error_type":"InvalidChannelError","message":"m"})");
}

// Only metrics messages support add_metric and get_metrics. The SDK and error kinds fail with an
// InvalidRequest whose code is UnsupportedOperation and whose text names the kind that was used.
TEST(CvTelemetryContractsTest, MetricsOperationsOnOtherKindsFail) {
  struct Case {
    TelemetryMessage message;
    std::string kind;
  };
  std::vector<Case> cases = {
      {TelemetryMessage::SDKMessage{}, "SDKMessage"},
      {TelemetryMessage::ErrorMessage{error_message("m")}, "ErrorMessage"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string before = written(c.message);
    const util::Status added = c.message.add_metric("rows_total", MetricValue::Counter{1});
    ASSERT_FALSE(added.ok());
    const auto* invalid = added.error().get_if<util::IngestError::InvalidRequest>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->error_code, "UnsupportedOperation");
    EXPECT_EQ(invalid->message, "Cannot add metrics to " + c.kind +
                                    " - this operation is only supported for MetricsMessage");
    // A failed add must leave the message unchanged, so its written text is compared with the text
    // captured before the call.
    EXPECT_EQ(written(c.message), before);

    const auto got = c.message.get_metrics();
    ASSERT_FALSE(got.ok());
    invalid = got.error().get_if<util::IngestError::InvalidRequest>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->error_code, "UnsupportedOperation");
    EXPECT_EQ(invalid->message, "Cannot get metrics from " + c.kind +
                                    " - this operation is only supported for MetricsMessage");
  }
}

// A message longer than 1000 bytes keeps at most its first 1000 characters, and the 14-byte mark
// is appended. The 600 two-byte case is 1200 bytes but only 600 characters, so it is kept whole
// and still gets the mark. The 500 two-byte case is exactly 1000 bytes, so it gets no mark.
TEST(CvTelemetryContractsTest, ErrorMessageShortening) {
  const std::string mark = "...[truncated]";
  const std::string two_byte = "\xc3\xa9";        // é
  const std::string three_byte = "\xe2\x82\xac";  // €
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* what;
    std::string message;
    std::string kept;
  };
  // When the cut falls after 999 ASCII characters, the four-byte character is kept whole and is
  // never split mid-sequence. Each invalid byte becomes its own replacement character, and that
  // short result gets no mark.
  const std::vector<Case> cases = {
      {"1000 bytes", std::string(1000, 'a'), std::string(1000, 'a')},
      {"1001 ASCII", std::string(1001, 'a'), std::string(1000, 'a') + mark},
      {"600 two-byte characters", repeat(two_byte, 600), repeat(two_byte, 600) + mark},
      {"500 two-byte characters", repeat(two_byte, 500), repeat(two_byte, 500)},
      {"1001 three-byte characters", repeat(three_byte, 1001), repeat(three_byte, 1000) + mark},
      {"cut after 999 ASCII and a four-byte character",
       std::string(999, 'a') + "\xf0\x9f\x98\x80" + "bc",
       std::string(999, 'a') + "\xf0\x9f\x98\x80" + mark},
      {"bytes that are not UTF-8", "bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TelemetryErrorMessage m = error_message(c.message, "ch");
    EXPECT_EQ(m.message, c.kept);
    EXPECT_EQ(m.channel_name, "ch");
    EXPECT_EQ(m.error_type, "InvalidChannelError");
  }
  // 1001 ASCII bytes shorten to 1000 bytes plus the 14-byte mark, which gives 1014.
  EXPECT_EQ(error_message(std::string(1001, 'a')).message.size(), 1014u);
}

// Invalid bytes in the client name, the channel name and a metric key are each written as a
// replacement character, so the whole text passes json::valid_utf8.
TEST(CvTelemetryContractsTest, TextsThatAreNotUtf8AreWrittenWithReplacements) {
  TelemetryMessage m =
      TelemetryMessage::new_metrics("t", "s", "c", "name\xff", "ch\xc0", "J", "D", "S", "P", false);
  ASSERT_TRUE(m.add_metric("k\xfe", MetricValue::Counter{1}).ok());
  const std::string text = written(m);
  EXPECT_TRUE(json::valid_utf8(text));
  EXPECT_NE(text.find("\"client_name\":\"name\xef\xbf\xbd\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"channel_name\":\"ch\xef\xbf\xbd\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"k\xef\xbf\xbd\":1"), std::string::npos) << text;
}

// data and success are required. code and message are optional and stay unset when they are
// absent. debug() prints the unset ones as None.
TEST(CvTelemetryContractsTest, ReadsTheAnswer) {
  const auto r = json::parse<TelemetryResponse>(R"({"data":"ok","success":true})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().data, "ok");
  EXPECT_FALSE(r.value().code.has_value());
  EXPECT_FALSE(r.value().message.has_value());
  EXPECT_TRUE(r.value().success);
  EXPECT_EQ(r.value().debug(),
            R"(TelemetryResponse { data: "ok", code: None, message: None, success: true })");

  // Unknown keys such as x, even with nested content, are skipped without error, and an empty data
  // string is accepted.
  const auto full = json::parse<TelemetryResponse>(
      R"({"success":false,"code":"C1","message":"m","data":"","x":[{}]})");
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_FALSE(full.value().success);
  EXPECT_EQ(full.value().code, "C1");

  // The 127 brackets sit inside the outer object and exceed the nesting limit. The error points at
  // the last opening bracket: 32 prefix characters plus 127 brackets puts it at column 159.
  const std::string deep =
      R"({"data":"ok","success":true,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Error texts give the line and column where parsing stopped. For the two missing-field cases
  // this is the closing brace, for example column 13 for the 13-character input. A null is not
  // accepted where a string or a boolean is required, and repeating a key is an error.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"data":"ok"})", "missing field `success` at line 1 column 13"},
      {R"({"success":true})", "missing field `data` at line 1 column 16"},
      {R"({"data":"a","data":"b","success":true})", "duplicate field `data` at line 1 column 18"},
      {R"({"data":null,"success":true})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"data":"ok","success":"true"})",
       "invalid type: string, expected a boolean at line 1 column 29"},
      {R"({"data":"ok","success":null})",
       "invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"data":"ok","success":true,"code":1})",
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {"true",
       "invalid type: boolean `true`, expected struct TelemetryResponse at line 1 column 4"},
      {R"({"data":"ok","success":true}])", "trailing characters at line 1 column 29"},
      {R"({"data":"ok","success":tr)", "EOF while parsing a value at line 1 column 25"},
      {deep, "recursion limit exceeded at line 1 column 159"},
  };
  // The trace shows only the first 40 characters, which keeps the deeply nested input readable in
  // a failure report.
  for (const auto& [body, error] : failures) {
    SCOPED_TRACE(body.substr(0, 40));
    const auto failed = json::parse<TelemetryResponse>(body);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), error);
  }
}

}  // namespace
}  // namespace orrery::prod::cv_client
