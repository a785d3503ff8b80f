/*
 * Writes the telemetry records as JSON and builds the messages they carry. TelemetryPayload writes
 * its events under "logs"; each TelemetryEvent writes its timestamp and then its TelemetryMessage.
 * That message switches on its variant: a metrics message writes its own flat object, in which
 * each MetricValue writes itself, and an SDK or error message hands off to TelemetrySDKMessage or
 * TelemetryErrorMessage. Every text goes through put_lossy and every floating-point figure through
 * write_rounded, so one writer carries the whole payload. TelemetryErrorMessage::create caps the
 * message before it is stored, add_metric and get_metrics work only on a metrics message, and the
 * answer record is read through a static schema.
 */
#include "prod/cv_client/cv_telemetry_contracts.h"

#include <unicode/utf8.h>

#include "prod/cv_client/cv_contracts_detail.h"

namespace orrery::prod::cv_client {

using namespace contracts_detail;

// ===========================================================================
// Telemetry.

void MetricValue::write_json(JsonWriter& w) const {
  // The static_assert in the last branch means a new alternative added to the variant fails to
  // compile here until it gets its own branch.
  std::visit(
      [&w](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Counter>) {
          w.number(kind.value);
        } else if constexpr (std::is_same_v<K, Gauge>) {
          // write_rounded applies the three-decimal rule: 1.23456 gives 1234.56 after multiplying
          // by 1000, which rounds to 1235, so 1.235 is written. A result that is not finite is
          // written as null.
          write_rounded(w, kind.value);
        } else if constexpr (std::is_same_v<K, Histogram>) {
          const HistogramData& h = kind.data;
          // The keys come out in this order: count, max, min, mean, median, p90, p99. Only the
          // count is written as an integer.
          w.begin_object().key("count").number(h.count);
          write_rounded(w.key("max"), h.max);
          write_rounded(w.key("min"), h.min);
          write_rounded(w.key("mean"), h.mean);
          write_rounded(w.key("median"), h.median);
          write_rounded(w.key("p90"), h.p90);
          write_rounded(w.key("p99"), h.p99);
          w.end_object();
        } else {
          static_assert(std::is_same_v<K, NoValue>);
          w.null();
        }
      },
      value_);
}

// The key order follows the order of these calls. The three CPU figures are floats, so they are
// rounded in 32-bit precision.
void TelemetrySDKMessage::write_json(JsonWriter& w) const {
  w.begin_object();
  put_lossy(w.key("type"), type);
  put_lossy(w.key("sdk_id"), sdk_id);
  put_lossy(w.key("platform"), platform);
  put_lossy(w.key("sdk_version"), sdk_version);
  put_lossy(w.key("sdk_language"), sdk_language);
  put_lossy(w.key("language_version"), language_version);
  w.key("is_shaded").boolean(is_shaded);
  w.key("pod_used_memory_mb").number(pod_used_memory_mb);
  w.key("pod_total_memory_mb").number(pod_total_memory_mb);
  w.key("process_used_memory_mb").number(process_used_memory_mb);
  w.key("process_total_memory_mb").number(process_total_memory_mb);
  w.key("system_used_ram_memory_mb").number(system_used_ram_memory_mb);
  w.key("system_total_ram_memory_mb").number(system_total_ram_memory_mb);
  write_rounded(w.key("cpu_usage_percent"), cpu_usage_percent);
  write_rounded(w.key("pod_total_cpu_percent"), pod_total_cpu_percent);
  write_rounded(w.key("system_total_cpu_percent"), system_total_cpu_percent);
  w.key("num_workers").number(num_workers);
  w.key("num_tasks").number(num_tasks);
  w.key("queue_depth").number(queue_depth);
  w.key("jemalloc_allocated_mb").number(jemalloc_allocated_mb);
  w.key("jemalloc_active_mb").number(jemalloc_active_mb);
  w.key("jemalloc_metadata_mb").number(jemalloc_metadata_mb);
  w.key("jemalloc_resident_mb").number(jemalloc_resident_mb);
  w.key("jemalloc_mapped_mb").number(jemalloc_mapped_mb);
  w.key("jemalloc_retained_mb").number(jemalloc_retained_mb);
  w.end_object();
}

TelemetryErrorMessage TelemetryErrorMessage::create(std::string type, std::string sdk_id,
                                                    std::string client_id,
                                                    std::optional<std::string> channel_name,
                                                    std::string sdk_language,
                                                    std::string error_type, std::string message) {
  // The bad bytes are replaced before the length test, so both the test and the cut run on valid
  // UTF-8. The replacement can make the text longer, because U+FFFD takes three bytes.
  if (!json::valid_utf8(message)) message = utf8_lossy(message);
  if (message.size() > kMaxMessageBytes) {
    // The test counts bytes, the cut counts characters: a message of more
    // than 1000 bytes but at most 1000 characters keeps them all and still
    // gets the mark.
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    // pos moves forward one UTF-8 character at each step. When the loop ends it is the byte offset
    // just past the 1000th character, or the whole length.
    const auto length = static_cast<int64_t>(message.size());
    int64_t pos = 0;
    constexpr std::size_t kKeptCharacters = 1000;
    // For example, 1500 ASCII characters stop at pos 1000, so 1000 bytes plus the 14-byte mark
    // make 1014 bytes. A text made only of three-byte characters keeps 3000 bytes.
    for (std::size_t chars = 0; chars < kKeptCharacters && pos < length; ++chars) {
      U8_FWD_1(bytes, pos, length);
    }
    message.resize(static_cast<std::size_t>(pos));
    message.append("...[truncated]");
  }
  // The cut message is moved into place, so the stored message is always the capped one.
  return TelemetryErrorMessage{
      .type = std::move(type),
      .sdk_id = std::move(sdk_id),
      .client_id = std::move(client_id),
      .channel_name = std::move(channel_name),
      .sdk_language = std::move(sdk_language),
      .error_type = std::move(error_type),
      .message = std::move(message),
  };
}

void TelemetryErrorMessage::write_json(JsonWriter& w) const {
  w.begin_object();
  put_lossy(w.key("type"), type);
  put_lossy(w.key("sdk_id"), sdk_id);
  put_lossy(w.key("client_id"), client_id);
  if (channel_name) put_lossy(w.key("channel_name"), *channel_name);
  put_lossy(w.key("sdk_language"), sdk_language);
  put_lossy(w.key("error_type"), error_type);
  put_lossy(w.key("message"), message);
  w.end_object();
}

TelemetryMessage TelemetryMessage::new_metrics(std::string type, std::string sdk_id,
                                               std::string client_id, std::string client_name,
                                               std::optional<std::string> channel_name,
                                               std::string sdk_language, std::string db_name,
                                               std::string schema_name, std::string pipe_name,
                                               bool is_table_mode) {
  // The map starts empty and is filled only through add_metric. The return converts implicitly
  // through the constrained constructor.
  return MetricsMessage{
      .type = std::move(type),
      .sdk_id = std::move(sdk_id),
      .client_id = std::move(client_id),
      .client_name = std::move(client_name),
      .channel_name = std::move(channel_name),
      .sdk_language = std::move(sdk_language),
      .db_name = std::move(db_name),
      .schema_name = std::move(schema_name),
      .pipe_name = std::move(pipe_name),
      .is_table_mode = is_table_mode,
      .metrics = {},
  };
}

util::Status TelemetryMessage::add_metric(std::string name, MetricValue value) {
  if (auto* metrics = std::get_if<MetricsMessage>(&value_)) {
    // A name can appear only once: adding a name that is already present replaces its value.
    metrics->metrics.insert_or_assign(std::move(name), value);
    return util::ok_status();
  }
  // The error names the kind that refused. The message is left exactly as it was.
  return util::IngestError::InvalidRequest{
      "UnsupportedOperation",
      std::holds_alternative<SDKMessage>(value_)
          ? "Cannot add metrics to SDKMessage - this operation is only supported for MetricsMessage"
          : "Cannot add metrics to ErrorMessage - this operation is only supported for "
            "MetricsMessage"};
}

util::Result<const MetricsMap*> TelemetryMessage::get_metrics() const {
  // The pointer points into this message's variant, so a later add_metric on the same message
  // changes what it shows.
  if (const auto* metrics = std::get_if<MetricsMessage>(&value_)) return &metrics->metrics;
  return util::IngestError::InvalidRequest{
      "UnsupportedOperation",
      std::holds_alternative<SDKMessage>(value_)
          ? "Cannot get metrics from SDKMessage - this operation is only supported for "
            "MetricsMessage"
          : "Cannot get metrics from ErrorMessage - this operation is only supported for "
            "MetricsMessage"};
}

void TelemetryMessage::write_json(JsonWriter& w) const {
  // metrics is a std::map, so the metrics are written in ascending order of name. channel_name is
  // the only key that can be missing.
  if (const auto* m = std::get_if<MetricsMessage>(&value_)) {
    w.begin_object();
    put_lossy(w.key("type"), m->type);
    put_lossy(w.key("sdk_id"), m->sdk_id);
    put_lossy(w.key("client_id"), m->client_id);
    put_lossy(w.key("client_name"), m->client_name);
    if (m->channel_name) put_lossy(w.key("channel_name"), *m->channel_name);
    put_lossy(w.key("sdk_language"), m->sdk_language);
    put_lossy(w.key("db_name"), m->db_name);
    put_lossy(w.key("schema_name"), m->schema_name);
    put_lossy(w.key("pipe_name"), m->pipe_name);
    w.key("is_table_mode").boolean(m->is_table_mode);
    w.key("metrics").begin_object();
    for (const auto& [name, value] : m->metrics) {
      // key_lossy writes the name as a key and hands the writer back, so each value becomes the
      // member under its own name.
      value.write_json(key_lossy(w, name));
    }
    w.end_object().end_object();
  } else if (const auto* sdk = std::get_if<SDKMessage>(&value_)) {
    // The SDK and error kinds write their inner object directly, with no key naming the kind. The
    // three kinds differ only in the keys they write.
    sdk->message.write_json(w);
  } else {
    std::get<ErrorMessage>(value_).message.write_json(w);
  }
}

void TelemetryEvent::write_json(JsonWriter& w) const {
  // The timestamp is formatted as a string, so 1234 is written as "1234" rather than as a JSON
  // number.
  w.begin_object().key("timestamp").string(fmt::format("{}", timestamp)).key("message");
  message.write_json(w);
  w.end_object();
}

void TelemetryPayload::write_json(JsonWriter& w) const {
  // The events keep their vector order inside "logs". An empty vector writes {"logs":[]}.
  w.begin_object().key("logs").begin_array();
  for (const TelemetryEvent& event : logs) event.write_json(w);
  w.end_array().end_object();
}

std::string TelemetryPayload::serialize() const {
  JsonWriter w(256);
  write_json(w);
  return std::move(w).str();
}

std::string TelemetryResponse::debug() const {
  return DebugStruct("TelemetryResponse")
      .field("data", debug_text(data))
      .field("code", util::debug_optional_text(code))
      .field("message", util::debug_optional_text(message))
      .field("success", debug_bool(success))
      .finish();
}

const json::RecordSchema<TelemetryResponse>& TelemetryResponse::json_schema() {
  using R = TelemetryResponse;
  // The schema is built on the first call and never freed, so the reference it returns stays valid
  // until exit. Initialising a function-local static is thread-safe. "data" and "success" must be
  // present; "code" and "message" may be missing.
  static const auto& schema = *new json::RecordSchema<R>(
      "TelemetryResponse", json::ArrayForm::Exact,
      {
          {"data", kMember<&R::data, json::read_string>, Presence::Required},
          {"code", kMember<&R::code, read_opt_string>},
          {"message", kMember<&R::message, read_opt_string>},
          {"success", kMember<&R::success, json::read_bool>, Presence::Required},
      });
  return schema;
}

}  // namespace orrery::prod::cv_client
