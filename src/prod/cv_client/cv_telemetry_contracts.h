#pragma once

// JSON records of the telemetry post: metric values, the SDK and error
// messages, and the payload with its events.
//
// The reading and writing rules of every record are those of prod/cv_client/cv_contracts.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json_record.h"
#include "platform/json/json_writer.h"
#include "util/ingest_error.h"
#include "util/ingest_result.h"

namespace orrery::prod::cv_client {

// ===========================================================================
// Telemetry.
//
// Floating-point figures follow one number rule: the value is rounded to
// three decimals (x * 1000 rounded half away from zero, divided by 1000) in
// its own precision (32-bit for the SDK message's CPU figures, 64-bit
// otherwise) and written as the shortest plain decimal text that reads back
// as the same value, a whole number keeping one decimal ("2.0", "-0.0");
// a result that is not finite is written as null.

// Summary of one histogram.
struct HistogramData {
  uint64_t count = 0;
  double max = 0.0;
  double min = 0.0;
  double mean = 0.0;
  double median = 0.0;
  double p90 = 0.0;
  double p99 = 0.0;

  bool operator==(const HistogramData&) const = default;
};

// One metric's value, written untagged: an integer, a number (or null), an
// object, or null.
class MetricValue {
 public:
  struct Counter {
    uint64_t value = 0;
    bool operator==(const Counter&) const = default;
  };
  struct Gauge {
    double value = 0.0;
    bool operator==(const Gauge&) const = default;
  };
  struct Histogram {
    HistogramData data;
    bool operator==(const Histogram&) const = default;
  };
  struct NoValue {
    bool operator==(const NoValue&) const = default;
  };
  using Variant = std::variant<Counter, Gauge, Histogram, NoValue>;

  MetricValue() : value_(NoValue{}) {}
  template <class K>
  requires std::is_constructible_v<Variant, K&&> &&
      (!std::is_same_v<std::remove_cvref_t<K>, MetricValue>)
          MetricValue(K&& kind)  // NOLINT(bugprone-forwarding-reference-overload): constrained
      : value_(std::forward<K>(kind)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return value_; }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&value_);
  }
  bool operator==(const MetricValue&) const = default;

  void write_json(platform::json::JsonWriter& writer) const;

 private:
  Variant value_;
};

using MetricsMap = std::map<std::string, MetricValue>;

// The process figures of one report; all 25 keys are always written.
struct TelemetrySDKMessage {
  std::string type;
  std::string sdk_id;
  std::string platform;
  std::string sdk_version;
  std::string sdk_language;
  std::string language_version;
  bool is_shaded = false;
  uint32_t pod_used_memory_mb = 0;
  uint32_t pod_total_memory_mb = 0;
  uint32_t process_used_memory_mb = 0;
  uint32_t process_total_memory_mb = 0;
  uint32_t system_used_ram_memory_mb = 0;
  uint32_t system_total_ram_memory_mb = 0;
  float cpu_usage_percent = 0.0f;
  float pod_total_cpu_percent = 0.0f;
  float system_total_cpu_percent = 0.0f;
  uint64_t num_workers = 0;
  uint64_t num_tasks = 0;
  uint64_t queue_depth = 0;
  uint32_t jemalloc_allocated_mb = 0;
  uint32_t jemalloc_active_mb = 0;
  uint32_t jemalloc_metadata_mb = 0;
  uint32_t jemalloc_resident_mb = 0;
  uint32_t jemalloc_mapped_mb = 0;
  uint32_t jemalloc_retained_mb = 0;

  void write_json(platform::json::JsonWriter& writer) const;
};

// One error event. `channel_name` is left out of the JSON when absent.
struct TelemetryErrorMessage {
  std::string type;
  std::string sdk_id;
  std::string client_id;
  std::optional<std::string> channel_name;
  std::string sdk_language;
  std::string error_type;
  std::string message;

  // Longest message length, in bytes, kept as it is.
  static constexpr std::size_t kMaxMessageBytes = 1000;

  // A message longer than 1000 bytes becomes its first 1000 characters
  // (Unicode scalar values) followed by "...[truncated]". Bytes that are not
  // valid UTF-8 are first replaced by U+FFFD.
  static TelemetryErrorMessage create(std::string type, std::string sdk_id, std::string client_id,
                                      std::optional<std::string> channel_name,
                                      std::string sdk_language, std::string error_type,
                                      std::string message);

  void write_json(platform::json::JsonWriter& writer) const;
};

// One telemetry message, written as the flat object of its kind.
class TelemetryMessage {
 public:
  // `channel_name` is left out of the JSON when absent.
  struct MetricsMessage {
    std::string type;
    std::string sdk_id;
    std::string client_id;
    std::string client_name;
    std::optional<std::string> channel_name;
    std::string sdk_language;
    std::string db_name;
    std::string schema_name;
    std::string pipe_name;
    bool is_table_mode = false;
    MetricsMap metrics;
  };
  struct SDKMessage {
    TelemetrySDKMessage message;
  };
  struct ErrorMessage {
    TelemetryErrorMessage message;
  };
  using Variant = std::variant<MetricsMessage, SDKMessage, ErrorMessage>;

  template <class K>
  requires std::is_constructible_v<Variant, K&&> &&
      (!std::is_same_v<std::remove_cvref_t<K>, TelemetryMessage>)
          TelemetryMessage(K&& kind)  // NOLINT(bugprone-forwarding-reference-overload): constrained
      : value_(std::forward<K>(kind)) {}  // NOLINT: implicit by design

  // A metrics message with an empty metrics map.
  static TelemetryMessage new_metrics(std::string type, std::string sdk_id, std::string client_id,
                                      std::string client_name,
                                      std::optional<std::string> channel_name,
                                      std::string sdk_language, std::string db_name,
                                      std::string schema_name, std::string pipe_name,
                                      bool is_table_mode);

  // Puts `value` under `name`, replacing an earlier value. Other kinds are
  // left unchanged and fail with `InvalidRequest` "UnsupportedOperation".
  util::Status add_metric(std::string name, MetricValue value);
  // The metrics of a metrics message (valid while this message lives and is
  // not changed); other kinds fail with `InvalidRequest`
  // "UnsupportedOperation".
  util::Result<const MetricsMap*> get_metrics() const;

  const Variant& variant() const { return value_; }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&value_);
  }

  void write_json(platform::json::JsonWriter& writer) const;

 private:
  Variant value_;
};

// One event of a report.
struct TelemetryEvent {
  // Wall-clock ms since the epoch, written as a JSON string of its digits.
  uint64_t timestamp = 0;
  TelemetryMessage message;

  void write_json(platform::json::JsonWriter& writer) const;
};

// The body of the telemetry post. Writing cannot fail: texts that are not
// valid UTF-8 are written with U+FFFD in place of the bad bytes.
struct TelemetryPayload {
  std::vector<TelemetryEvent> logs;

  void write_json(platform::json::JsonWriter& writer) const;
  std::string serialize() const;
};

// Answer of the telemetry post; logged, never examined.
struct TelemetryResponse {
  std::string data;
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool success = false;

  std::string debug() const;
  static const platform::json::RecordSchema<TelemetryResponse>& json_schema();
};

}  // namespace orrery::prod::cv_client
