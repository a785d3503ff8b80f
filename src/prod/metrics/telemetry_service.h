#pragma once

// The telemetry of one client: a background task that posts, at start and
// then on a schedule, the client's telemetry-flagged metrics (read from the
// process's telemetry recorder), the queued error events and the process
// figures to the service ("send_telemetry"), plus one final report when the
// client closes or is invalidated.
//
// Shared by the client and its channels. `report_error_event` may be called
// from any thread and never waits; `flush_and_shutdown` runs in a task of the
// client's close or invalidation. Dropping the last reference aborts the
// reporting task first.

#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/cv_client/cv_mgmt_client.h"
#include "prod/security/auth_manager.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/duration.h"
#include "util/ingest_result.h"
#include "util/process_info_provider.h"

namespace orrery::prod::metrics {

// The wait before the next report, from the whole seconds elapsed since the
// task started: below 60 s the smaller of `interval` and 5 s, below 300 s the
// smaller of `interval` and 30 s, from then on `interval`.
util::Duration telemetry_report_wait(uint64_t elapsed_seconds, util::Duration interval);

class TelemetryService {
 public:
  static constexpr std::size_t kErrorEventCapacity = 100;
  static constexpr util::Duration kMinReportingInterval = util::Duration::from_secs(60);

  // `telemetry_reporting_interval_seconds`, raised to a minute when smaller.
  static util::Duration reporting_interval(const util::Config& config);

  // Logs "Starting Telemetry Service for client: ...", and spawns the
  // reporting task on the process-wide runtime. Fails with `Fatal`
  // "Telemetry recorder is not initialized" before metrics start-up and with
  // the runtime's error before the runtime. The task's waits run on `clock`
  // (the runtime's clock when null), which must outlive the task.
  static util::Result<std::shared_ptr<TelemetryService>> start(
      std::shared_ptr<const cv_client::CvManagementClient> mgmt_client,
      std::shared_ptr<security::AuthManager> auth_manager, const util::Config& config,
      const util::ClientIdentifier& client_identifier,
      const util::ProcessInfoReceiver& process_info, bool is_table_mode,
      platform::Clock* clock = nullptr);

  ~TelemetryService();
  TelemetryService(const TelemetryService&) = delete;
  TelemetryService& operator=(const TelemetryService&) = delete;

  // Queues `error` as an error event of the channel (or of the client when
  // `channel_name` is none) for the next report. Never waits: a full queue
  // (100 events) or a finished task drops the event with an info line.
  void report_error_event(const util::IngestError& error, std::optional<std::string> channel_name);

  // Asks the task for a final report and waits for it, at most the flush
  // timeout (`telemetry_flush_timeout_seconds`); then, or when the report
  // cannot be asked for, aborts the task. Concurrent calls run one after the
  // other; later calls only abort. Either way it returns once the task has
  // ended (see platform::wait_for_end). Reports through logs only. The
  // caller keeps its reference to the service until the call ends.
  platform::Task<void> flush_and_shutdown();

  // The service's own view for tests: whether the reporting task has ended.
  bool is_finished_ForTest() const { return task_.is_finished(); }

 private:
  using CompletionSender = platform::OneshotSender<bool>;
  using ShutdownSender = platform::OneshotSender<CompletionSender>;

  TelemetryService(util::ClientIdentifier client_identifier, std::string sdk_id,
                   std::string sdk_language, util::Duration flush_timeout, platform::Clock& clock,
                   platform::QueueSender<cv_client::TelemetryErrorMessage> error_events,
                   ShutdownSender shutdown);

  const util::ClientIdentifier client_identifier_;
  const std::string sdk_id_;
  const std::string sdk_language_;
  const util::Duration flush_timeout_;
  platform::Clock& clock_;
  // Set once by `start` before the service is shared.
  platform::AbortOnDrop<void> task_;
  // try_send is safe from any thread.
  platform::QueueSender<cv_client::TelemetryErrorMessage> error_events_;
  // The shutdown request, taken by the first flush_and_shutdown. The
  // asynchronous mutex keeps concurrent flushes in line.
  platform::Mutex<std::optional<ShutdownSender>> shutdown_slot_;
};

}  // namespace orrery::prod::metrics
