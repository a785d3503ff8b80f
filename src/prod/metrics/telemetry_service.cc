/*
 * Reports each client's telemetry. TelemetryService::start builds an Inner that owns the reading
 * side and spawns run_reporting, which reports once at once, then after each wait chosen by
 * telemetry_report_wait, until a shutdown signal arrives. Each cycle reads the recorder's
 * counters, gauges and histograms (histograms are reset by the read) into one message per channel.
 * It then adds up to kErrorEventCapacity queued error events and one SDK and process message, and
 * posts the payload through the management client. report_error_event feeds the bounded queue that
 * the task drains. flush_and_shutdown hands the task a completion sender, waits up to the flush
 * timeout, and returns only once the task has ended.
 */
#include "prod/metrics/telemetry_service.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "platform/base/saturating.h"
#include "platform/logging/log.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metrics.h"
#include "prod/metrics/telemetry_recorder.h"
#include "util/helper.h"
#include "util/runtime.h"
#include "util/sdk_runtime_info.h"

namespace orrery::prod::metrics {

namespace {

constexpr const char* kLogTarget = "core::prod::metrics::telemetry_service";

namespace cv = cv_client;
namespace pm = platform::metrics;

// Event type names written into the messages. A channel-level message gets the channel type, and a
// message without a channel gets the client type.
constexpr std::string_view kClientMetricsType = "xqv2_client_metrics";
constexpr std::string_view kChannelMetricsType = "xqv2_channel_metrics";
constexpr std::string_view kSdkMetricsType = "xqv2_sdk_metrics";
constexpr std::string_view kErrorEventType = "xqv2_error_event";
constexpr std::string_view kUnknown = "unknown";
// The build target's operating system, family and architecture.
constexpr std::string_view kBuildPlatform = "linux unix x86_64";

// Shifting by 20 divides by 1,048,576 and rounds down: 3,145,727 bytes gives 2.
uint32_t megabytes(uint64_t bytes) { return static_cast<uint32_t>(bytes >> 20); }

using platform::saturating_add;

// The metric's name in a message: the key's name, followed by "_" and the
// API name for the per-API metrics.
std::string message_metric_name(const pm::Key& key, const Labels& labels) {
  // Example: a key named "latency" whose labels carry the API name "insert" becomes
  // "latency_insert".
  return labels.api_name ? key.name() + "_" + *labels.api_name : key.name();
}

using CompletionSender = platform::OneshotSender<bool>;

// What the reporting task owns.
class Inner {
 public:
  // The clock is held by reference, so it must outlive this object and the task that owns it.
  Inner(util::ClientIdentifier client_identifier, std::string sdk_id, std::string sdk_language,
        std::shared_ptr<const cv::CvManagementClient> mgmt_client,
        std::shared_ptr<security::AuthManager> auth_manager,
        std::shared_ptr<TelemetryRecorder> telemetry_recorder,
        util::ProcessInfoReceiver process_info,
        platform::QueueReceiver<cv::TelemetryErrorMessage> error_events, bool is_table_mode,
        platform::Clock& clock)
      : client_identifier_(std::move(client_identifier)),
        sdk_id_(std::move(sdk_id)),
        sdk_language_(std::move(sdk_language)),
        mgmt_client_(std::move(mgmt_client)),
        auth_manager_(std::move(auth_manager)),
        telemetry_recorder_(std::move(telemetry_recorder)),
        process_info_(std::move(process_info)),
        error_events_(std::move(error_events)),
        is_table_mode_(is_table_mode),
        clock_(clock) {}

  const util::ClientIdentifier& client_identifier() const { return client_identifier_; }

  // One report cycle: read, build, post. Fails with the clock's or the
  // post's error.
  platform::Task<util::Status> collect_and_report();

 private:
  using Messages = std::map<std::string, cv::TelemetryMessage>;

  // The message of the key's channel ("" for client-level metrics), made
  // on first use. None when the key belongs to another client.
  struct Target {
    // This points into the Messages map. A std::map keeps its nodes in place when later entries
    // are inserted, so pointers taken by earlier target_of calls stay valid while the map lives.
    cv::TelemetryMessage* message;
    std::string name;
  };
  std::optional<Target> target_of(const pm::Key& key, Messages& messages) const;
  cv::TelemetryMessage create_metrics_message_entry(const Labels& labels) const;

  void process_counter(const pm::Key& key, const pm::AtomicCounter& counter,
                       Messages& messages) const;
  void process_gauge(const pm::Key& key, const pm::AtomicGauge& gauge, Messages& messages) const;
  void process_histograms(const TelemetryRecorder::HistogramEntries& entries,
                          Messages& messages) const;

  std::vector<cv::TelemetryErrorMessage> collect_error_events();
  cv::TelemetryMessage create_sdk_message_entry() const;

  static void add_metric(cv::TelemetryMessage& message, const std::string& name,
                         cv::MetricValue value) {
    if (auto added = message.add_metric(name, value); !added.ok()) {
      ORRERY_LOG_INFO("Failed to add metric '{}': {}", name, added.error().display());
    }
  }

  const util::ClientIdentifier client_identifier_;
  const std::string sdk_id_;
  const std::string sdk_language_;
  const std::shared_ptr<const cv::CvManagementClient> mgmt_client_;
  const std::shared_ptr<security::AuthManager> auth_manager_;
  const std::shared_ptr<TelemetryRecorder> telemetry_recorder_;
  const util::ProcessInfoReceiver process_info_;
  platform::QueueReceiver<cv::TelemetryErrorMessage> error_events_;
  const bool is_table_mode_;
  platform::Clock& clock_;
};

std::optional<Inner::Target> Inner::target_of(const pm::Key& key, Messages& messages) const {
  // No labels means the key belongs to another client, so its metric is left out of this client's
  // report.
  auto labels = Labels::from_key_for_client(key, client_identifier_);
  if (!labels) return std::nullopt;
  // Metrics without a channel share the "" entry, which the map's ordering places first in the
  // payload.
  std::string channel_key = labels->channel_name.value_or(std::string());
  auto it = messages.find(channel_key);
  if (it == messages.end()) {
    // A message is made only the first time its channel appears, so channels with nothing to
    // report get no message.
    it = messages.emplace(std::move(channel_key), create_metrics_message_entry(*labels)).first;
  }
  return Target{&it->second, message_metric_name(key, *labels)};
}

cv::TelemetryMessage Inner::create_metrics_message_entry(const Labels& labels) const {
  // A channel name that is present but empty still gives a client-level message.
  const bool channel = labels.channel_name.has_value() && !labels.channel_name->empty();
  return cv::TelemetryMessage::new_metrics(
      std::string(channel ? kChannelMetricsType : kClientMetricsType), sdk_id_,
      client_identifier_.client_uuid(), labels.client_name, labels.channel_name, sdk_language_,
      labels.db_name, labels.schema_name, labels.pipe_name, is_table_mode_);
}

void Inner::process_counter(const pm::Key& key, const pm::AtomicCounter& counter,
                            Messages& messages) const {
  const uint64_t total = counter.value();
  // A zero counter is skipped before target_of, so it never creates an otherwise empty message.
  if (total == 0) return;
  auto target = target_of(key, messages);
  if (!target) return;
  // Metrics that share a name in one message (the two stages' upload
  // counters) add up instead of one replacing the other.
  uint64_t combined = total;
  // When the message's metrics cannot be read or hold no counter of this name, the counter's own
  // total is written.
  if (auto existing = target->message->get_metrics(); existing.ok()) {
    if (auto it = existing.value()->find(target->name); it != existing.value()->end()) {
      if (const auto* c = it->second.get_if<cv::MetricValue::Counter>()) {
        // The sum stops at the largest uint64_t instead of wrapping.
        combined = saturating_add(c->value, total);
      }
    }
  }
  add_metric(*target->message, target->name, cv::MetricValue::Counter{combined});
}

void Inner::process_gauge(const pm::Key& key, const pm::AtomicGauge& gauge,
                          Messages& messages) const {
  auto target = target_of(key, messages);
  if (!target) return;
  // Unlike counters, a gauge is written even when its value is zero and is not combined with a
  // gauge of the same name.
  add_metric(*target->message, target->name, cv::MetricValue::Gauge{gauge.value()});
}

void Inner::process_histograms(const TelemetryRecorder::HistogramEntries& entries,
                               Messages& messages) const {
  // Histograms that share a name in one message (the two stages' upload
  // latencies) are merged sketch by sketch into one summary, each read with
  // reset in the same step.
  std::map<std::pair<cv::TelemetryMessage*, std::string>, std::vector<SummaryHistogram*>> groups;
  for (const auto& [key, histogram] : entries) {
    auto target = target_of(key, messages);
    if (!target) continue;
    // The raw pointers stay valid for this call because `entries` holds the shared cells.
    groups[{target->message, target->name}].push_back(histogram.get());
  }
  for (auto& [where, histograms] : groups) {
    util::Result<HistogramData> data = HistogramData{};
    if (histograms.size() == 1) {
      // A lone histogram is read and reset directly, with no merge copy.
      data = histograms.front()->get(true);
    } else {
      // A local histogram collects the group, and each source is emptied in the same step that
      // copies it.
      SummaryHistogram combined;
      util::Status merged = util::ok_status();
      for (SummaryHistogram* h : histograms) {
        merged = combined.merge_from(*h, /*reset_other=*/true);
        // The first failing merge stops the group; that failure is logged and no entry is written
        // for the group.
        if (!merged.ok()) break;
      }
      data =
          merged.ok() ? combined.get(true) : util::Result<HistogramData>(std::move(merged).error());
    }
    if (!data.ok()) {
      ORRERY_LOG_INFO("Failed to get histogram data: {}", data.error().display());
      continue;
    }
    // A histogram with no samples since the last report adds no entry.
    if (data.value().count == 0) continue;
    add_metric(*where.first, where.second, cv::MetricValue::Histogram{data.value()});
  }
}

std::vector<cv::TelemetryErrorMessage> Inner::collect_error_events() {
  std::vector<cv::TelemetryErrorMessage> events;
  // At most kErrorEventCapacity events are taken per cycle. Any more events stay queued for the
  // next report, and try_recv never waits.
  while (events.size() < TelemetryService::kErrorEventCapacity) {
    auto event = error_events_.try_recv();
    if (!event) break;
    events.push_back(std::move(*event));
  }
  return events;
}

cv::TelemetryMessage Inner::create_sdk_message_entry() const {
  const util::ProcessInfo info = process_info_.borrow();
  // Without execution environment information, the build platform and "unknown" are reported
  // instead.
  const auto* env = util::ExecutionEnvironmentInfo::get();
  cv::TelemetrySDKMessage m;
  m.type = std::string(kSdkMetricsType);
  m.sdk_id = sdk_id_;
  m.platform = env != nullptr ? env->platform : std::string(kBuildPlatform);
  m.sdk_version = std::string(util::kSdkVersion);
  m.sdk_language = env != nullptr ? env->language : std::string(kUnknown);
  m.language_version = env != nullptr ? env->version : std::string(kUnknown);
  m.is_shaded = env != nullptr && env->shaded;
  // Every memory figure is converted to whole megabytes, rounding down.
  m.pod_used_memory_mb = megabytes(info.pod_used_memory_bytes);
  m.pod_total_memory_mb = megabytes(info.pod_total_memory_bytes);
  m.process_used_memory_mb = megabytes(info.process_used_memory_bytes);
  m.process_total_memory_mb = megabytes(info.process_total_memory_bytes);
  m.system_used_ram_memory_mb = megabytes(info.system_used_memory_bytes);
  m.system_total_ram_memory_mb = megabytes(info.system_total_memory_bytes);
  m.cpu_usage_percent = info.cpu_usage_percent;
  m.pod_total_cpu_percent = info.pod_total_cpu_percent;
  m.system_total_cpu_percent = info.system_total_cpu_percent;
  m.num_workers = info.num_workers;
  m.num_tasks = info.num_tasks;
  m.queue_depth = info.queue_depth;
  m.jemalloc_allocated_mb = megabytes(info.allocator_stats.allocated_bytes);
  m.jemalloc_active_mb = megabytes(info.allocator_stats.active_bytes);
  m.jemalloc_metadata_mb = megabytes(info.allocator_stats.metadata_bytes);
  m.jemalloc_resident_mb = megabytes(info.allocator_stats.resident_bytes);
  m.jemalloc_mapped_mb = megabytes(info.allocator_stats.mapped_bytes);
  m.jemalloc_retained_mb = megabytes(info.allocator_stats.retained_bytes);
  return cv::TelemetryMessage::SDKMessage{std::move(m)};
}

platform::Task<util::Status> Inner::collect_and_report() {
  Messages messages;
  // All metrics are read before the timestamp is taken, so every event of one payload carries the
  // same time.
  for (const auto& [key, counter] : telemetry_recorder_->counters()) {
    process_counter(key, *counter, messages);
  }
  for (const auto& [key, gauge] : telemetry_recorder_->gauges()) {
    process_gauge(key, *gauge, messages);
  }
  process_histograms(telemetry_recorder_->histograms(), messages);

  auto since_epoch = util::get_current_time_since_epoch(clock_);
  // A clock error ends the cycle before anything is posted. Error events not yet drained stay in
  // the queue.
  if (!since_epoch.ok()) co_return std::move(since_epoch).error();
  const auto timestamp = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch.value()).count());

  cv::TelemetryPayload payload;
  for (auto& [channel, message] : messages) {
    auto metrics = message.get_metrics();
    if (!metrics.ok()) {
      ORRERY_LOG_INFO("Skipping telemetry event due to get_metrics error: {}",
                      metrics.error().display());
      continue;
    }
    // A message whose metrics could not be written, or that holds none, is left out. Error events
    // follow the metric messages, and the SDK message always comes last.
    if (metrics.value()->empty()) continue;
    payload.logs.push_back(cv::TelemetryEvent{timestamp, std::move(message)});
  }
  for (auto& event : collect_error_events()) {
    payload.logs.push_back(
        cv::TelemetryEvent{timestamp, cv::TelemetryMessage::ErrorMessage{std::move(event)}});
  }
  payload.logs.push_back(cv::TelemetryEvent{timestamp, create_sdk_message_entry()});

  // Writing the payload cannot fail (texts are made valid, numbers that are
  // not finite become null), so there is no serialisation failure to log.
  co_return co_await mgmt_client_->send_telemetry(auth_manager_, payload.serialize());
}

platform::Task<std::optional<CompletionSender>> receive_shutdown(
    platform::OneshotReceiver<CompletionSender>& shutdown) {
  // Wraps the receive as a Task so that platform::timeout can race it against the wait. An empty
  // result means the sender was dropped without sending.
  co_return co_await shutdown.recv();
}

platform::Task<std::optional<bool>> receive_completion(platform::OneshotReceiver<bool>& done) {
  co_return co_await done.recv();
}

platform::Task<void> run_reporting(std::unique_ptr<Inner> inner, util::Duration interval,
                                   platform::OneshotReceiver<CompletionSender> shutdown,
                                   platform::Clock& clock) {
  // The client text is computed once and reused by the log lines of every cycle and of the
  // shutdown.
  const std::string client = inner->client_identifier().to_string();
  const platform::TimePoint started = clock.now();
  // The first report is sent at once rather than after a wait. A failure is only logged, and the
  // loop still starts.
  if (auto reported = co_await inner->collect_and_report(); !reported.ok()) {
    ORRERY_LOG_WARN(
        "Failed to collect and report initial telemetry. Will be retried in the next attempt. "
        "Reason: {}",
        reported.error().display());
  }
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started);
    // Each wait depends on the time since the task started. With a 60 s interval, the waits are 5
    // s during the first minute, 30 s until five minutes, then 60 s.
    const auto wait = telemetry_report_wait(static_cast<uint64_t>(elapsed.count()), interval);
    auto signal = co_await platform::timeout(clock, wait.to_chrono(), receive_shutdown(shutdown));
    // The wait ran out with no signal, so this is a regular report cycle.
    if (signal.elapsed()) {
      if (auto reported = co_await inner->collect_and_report(); !reported.ok()) {
        ORRERY_LOG_WARN(
            "Failed to collect and report telemetry. Will be retried in the next attempt. "
            "Reason: {}",
            reported.error().display());
      }
      continue;
    }
    // A closed shutdown channel ends the task without a final flush or completion signal.
    if (!signal.value().has_value()) {
      ORRERY_LOG_INFO("Shutdown channel closed unexpectedly");
      break;
    }
    ORRERY_LOG_INFO("Received shutdown signal, performing final flush for client: {}", client);
    if (auto reported = co_await inner->collect_and_report(); !reported.ok()) {
      ORRERY_LOG_INFO("Failed to collect and report telemetry during final flush. Reason: {}",
                      reported.error().display());
    }
    // A value from send means the flush caller stopped waiting, for example after its own timeout.
    if (signal.value()->send(true).has_value()) {
      ORRERY_LOG_INFO("Failed to send completion signal for telemetry flush");
    }
    break;
  }
  ORRERY_LOG_INFO("Telemetry Service periodic task shutting down for client: {}", client);
}

}  // namespace

// Shorter waits early on: with elapsed 10 s and interval 2 s the wait is 2 s; with elapsed 100 s
// and interval 600 s it is 30 s; from 300 s on it is the interval. Exactly 60 s already falls in
// the second tier.
util::Duration telemetry_report_wait(uint64_t elapsed_seconds, util::Duration interval) {
  if (elapsed_seconds < 60) return std::min(interval, util::Duration::from_secs(5));
  if (elapsed_seconds < 300) return std::min(interval, util::Duration::from_secs(30));
  return interval;
}

util::Duration TelemetryService::reporting_interval(const util::Config& config) {
  // A configured interval below kMinReportingInterval is raised to that minimum.
  return std::max(config.telemetry_reporting_interval_seconds, kMinReportingInterval);
}

TelemetryService::TelemetryService(util::ClientIdentifier client_identifier, std::string sdk_id,
                                   std::string sdk_language, util::Duration flush_timeout,
                                   platform::Clock& clock,
                                   platform::QueueSender<cv::TelemetryErrorMessage> error_events,
                                   ShutdownSender shutdown)
    : client_identifier_(std::move(client_identifier)),
      sdk_id_(std::move(sdk_id)),
      sdk_language_(std::move(sdk_language)),
      flush_timeout_(flush_timeout),
      clock_(clock),
      error_events_(std::move(error_events)),
      shutdown_slot_(std::optional<ShutdownSender>(std::move(shutdown))) {}

// The member destructors run after this body, so the queue and the shutdown slot still exist while
// the task is aborted.
TelemetryService::~TelemetryService() {
  // The task first, then the queue and the shutdown slot.
  task_.abort();
}

util::Result<std::shared_ptr<TelemetryService>> TelemetryService::start(
    std::shared_ptr<const cv::CvManagementClient> mgmt_client,
    std::shared_ptr<security::AuthManager> auth_manager, const util::Config& config,
    const util::ClientIdentifier& client_identifier, const util::ProcessInfoReceiver& process_info,
    bool is_table_mode, platform::Clock* clock) {
  ORRERY_LOG_INFO("Starting Telemetry Service for client: {}", client_identifier);
  // The queue's capacity is the same number that one report cycle drains at most.
  auto [error_tx, error_rx] =
      platform::bounded_queue<cv::TelemetryErrorMessage>(kErrorEventCapacity);
  auto [shutdown_tx, shutdown_rx] = platform::oneshot<CompletionSender>();
  const util::Duration interval = reporting_interval(config);
  const auto* env = util::ExecutionEnvironmentInfo::get();
  std::string sdk_id(env != nullptr ? std::string_view(env->sdk_id) : kUnknown);
  std::string sdk_language(env != nullptr ? std::string_view(env->language) : kUnknown);
  util::ProcessInfoReceiver own_process_info = process_info;
  // The metrics start-up must have run first; otherwise the service does not start and no task is
  // spawned.
  auto recorder = telemetry_recorder();
  if (recorder == nullptr) return util::IngestError::fatal("Telemetry recorder is not initialized");
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  // A null clock selects the runtime's clock. The same clock drives the task's waits and the flush
  // timeout.
  platform::Clock& used_clock = clock != nullptr ? *clock : runtime.value().clock();

  auto inner = std::make_unique<Inner>(client_identifier, sdk_id, sdk_language,
                                       std::move(mgmt_client), std::move(auth_manager),
                                       std::move(recorder), std::move(own_process_info),
                                       std::move(error_rx), is_table_mode, used_clock);
  std::shared_ptr<TelemetryService> service(
      new TelemetryService(client_identifier, std::move(sdk_id), std::move(sdk_language),
                           config.telemetry_flush_timeout_seconds, used_clock, std::move(error_tx),
                           std::move(shutdown_tx)));
  // The task handle is stored in the service, so the reporting task does not outlive the service.
  service->task_ = platform::AbortOnDrop<void>(runtime.value().spawn(
      run_reporting(std::move(inner), interval, std::move(shutdown_rx), used_clock)));
  return service;
}

void TelemetryService::report_error_event(const util::IngestError& error,
                                          std::optional<std::string> channel_name) {
  std::string error_type(error.error_code());
  auto message = cv::TelemetryErrorMessage::create(
      std::string(kErrorEventType), sdk_id_, client_identifier_.client_uuid(),
      std::move(channel_name), sdk_language_, error_type, error.display());
  // try_send never waits. A refused event is dropped, and the log line tells a full queue from a
  // closed one.
  if (auto refused = error_events_.try_send(std::move(message))) {
    if (refused->is_full()) {
      ORRERY_LOG_INFO(
          "Error event telemetry queue is full (capacity: {}). Dropping error event: type='{}'",
          kErrorEventCapacity, error_type);
    } else {
      ORRERY_LOG_INFO("Error event telemetry queue is closed. Cannot report error event: type='{}'",
                      error_type);
    }
  }
}

platform::Task<void> TelemetryService::flush_and_shutdown() {
  const std::string client = client_identifier_.to_string();
  // A task that has already ended needs neither a signal nor a wait.
  if (task_.is_finished()) {
    ORRERY_LOG_INFO("Flush and Shutdown: Task for client {} was already finished.", client);
    co_return;
  }
  // Whatever ends the task, the call returns once it has ended: its frames
  // hold the clock's timers and the service client.
  std::string what = "Flush and Shutdown: telemetry task of client " + client;
  // Held until this call returns, so concurrent calls run one after the other.
  auto slot = co_await shutdown_slot_.lock();
  // Emptying the slot under the lock means that only the first call can send the signal; later
  // calls take the branch below.
  std::optional<ShutdownSender> shutdown = std::exchange(*slot, std::nullopt);
  if (!shutdown.has_value()) {
    ORRERY_LOG_INFO("Flush and Shutdown: Shutdown signal already sent for client: {}", client);
    // The signal was already used by an earlier call, so the task is aborted and this call waits
    // until it has ended.
    co_await platform::abort_and_wait(task_.handle(), std::move(what));
    co_return;
  }
  ORRERY_LOG_INFO("Flush and Shutdown: Initiating graceful shutdown for client: {}", client);
  auto [done_tx, done_rx] = platform::oneshot<bool>();
  // A value from send means the task's receiver is gone, so no flush can happen.
  if (shutdown->send(std::move(done_tx)).has_value()) {
    ORRERY_LOG_INFO("Failed to send shutdown signal to telemetry task for client: {}", client);
    co_await platform::abort_and_wait(task_.handle(), std::move(what));
    co_return;
  }
  // The final flush may take at most the flush timeout before the task is aborted.
  auto waited =
      co_await platform::timeout(clock_, flush_timeout_.to_chrono(), receive_completion(done_rx));
  if (waited.elapsed()) {
    ORRERY_LOG_INFO(
        "Flush and Shutdown: Timeout waiting for flush completion for client: {}, aborting task",
        client);
    task_.abort();
  } else if (!waited.value().has_value()) {
    ORRERY_LOG_INFO("Flush and Shutdown: Completion channel closed unexpectedly for client: {}",
                    client);
    task_.abort();
  } else {
    // The task ends by itself right after its signal.
    ORRERY_LOG_INFO("Flush and Shutdown: Graceful shutdown completed for client: {}", client);
  }
  // This runs on every branch, so the call returns only after the task has ended, whether it ended
  // by itself or by abort.
  co_await platform::wait_for_end(task_.handle().end(), std::move(what));
}

}  // namespace orrery::prod::metrics
