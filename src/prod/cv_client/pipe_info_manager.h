#pragma once

// Keeps a client's pipe information current: the two stage locations with
// their short-lived credentials, the pipe's encryption key and the service's
// parameter overrides. The first fetch happens at creation; one background
// task per client then fetches again before the earlier of the two stage
// expiry times (less a buffer, between 5 s and 3600 s minus the buffer), or
// early when someone kicks it, and publishes every fetched value on a
// latest-value broadcast. A refresh that fails, or finds a different binary
// input format, ends the task and puts the error on the client error queue.
//
//   auto manager = co_await PipeInfoManager::create(client_id, mgmt, buffer, error_tx);
//   auto info_rx = manager.value()->pipe_info_rx();      // latest CvPipeInfo
//   auto kick_tx = manager.value()->pipe_refresh_kicker_tx();
//   kick_tx.send({"FileUploader", "credentials refused", clock.now()});
//
// A kick triggers a refresh only when its kick time lies more than 5 s after
// the start of the current wait; earlier kicks (including those made while
// the previous fetch ran) are ignored and not remembered. The waiting is the
// shared refresh loop (util/refresh_loop.h).
//
// Time: one clock, given to `create` (or the clock of the runtime that runs
// it), gives the refresh task its monotonic time (waits, kick times) and its
// wall-clock time (compared with the stage expiry times). It must outlive
// the refresh task.
//
// Thread contract: the manager's methods may be called from any thread.
// The refresh task owns everything it uses (never the manager), so dropping
// the manager only requests the task's abort, which takes effect at its next
// suspension point.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/cv_client/cv_mgmt_client.h"
#include "prod/metrics/api_metrics.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/duration.h"
#include "util/ingest_result.h"

namespace orrery::prod::cv_client {

// A request for an early refresh. Only `kick_time` (the monotonic time of
// the manager's clock) decides whether it triggers one; the texts are for the log.
struct PipeRefreshKickerPayload {
  std::string source;
  std::string reason;
  platform::TimePoint kick_time{};
};

using PipeInfoReceiver = platform::WatchReceiver<CvPipeInfo>;
using PipeInfoSender = platform::WatchSender<CvPipeInfo>;
using PipeRefreshKickerSender = platform::WatchSender<PipeRefreshKickerPayload>;
using PipeRefreshKickerReceiver = platform::WatchReceiver<PipeRefreshKickerPayload>;

class PipeInfoManager {
 public:
  // Shortest refresh interval, longest interval before the buffer is taken
  // off, longest single wait, and the spacing a kick needs from the start of
  // a wait.
  static constexpr util::Duration kMinRefreshInterval = util::Duration::from_secs(5);
  static constexpr util::Duration kMaxRefreshInterval = util::Duration::from_secs(3600);
  static constexpr util::Duration kMaxWaitSlice = util::Duration::from_secs(300);
  static constexpr util::Duration kMinKickSpacing = util::Duration::from_secs(5);

  // Fetches the pipe information once (a failure is logged at warn level and
  // returned), computes the first interval, publishes the value and starts
  // the refresh task on the process-wide runtime. Must run inside a task.
  // Time is read from `clock`.
  static platform::Task<util::Result<std::unique_ptr<PipeInfoManager>>> create(
      util::ClientIdentifier client_identifier,
      std::shared_ptr<const CvManagementClient> mgmt_client, util::Duration refresh_buffer,
      util::ClientErrorSender client_error_sender, platform::Clock& clock);
  // The same on the clock of the runtime that runs it (the process-wide
  // runtime's error when there is none).
  static platform::Task<util::Result<std::unique_ptr<PipeInfoManager>>> create(
      util::ClientIdentifier client_identifier,
      std::shared_ptr<const CvManagementClient> mgmt_client, util::Duration refresh_buffer,
      util::ClientErrorSender client_error_sender);

  // Spawns the refresh task, which first waits `first_interval`. Once
  // `stopping` is set (by its owner, just before it aborts the task), an
  // error the task still meets before the abort lands is no failure of the
  // pipe: it is neither logged nor put on the client error queue.
  static util::Result<platform::JoinHandle<util::Status>> start_periodic_refresh(
      util::ClientIdentifier client_identifier, util::Duration first_interval,
      std::shared_ptr<const CvManagementClient> mgmt_client, PipeInfoSender pipe_info_sender,
      PipeRefreshKickerReceiver pipe_refresh_kicker_rx, util::Duration refresh_buffer,
      util::ClientErrorSender client_error_tx, metrics::ApiMetrics api_metrics,
      BinaryInputFormat initial_format, platform::Clock& clock,
      std::shared_ptr<const std::atomic<bool>> stopping = nullptr);

  // The next refresh interval for `pipe_info`: the time left until the
  // earlier stage expiry (at most 3600 s), less `refresh_buffer`, at least
  // 5 s, "now" being the wall-clock time of `clock`. An expiry already past
  // gives `Fatal` "Invalid expiration time from server side: {expiry} - {now}
  // < 0"; a clock that reads before the Unix epoch gives `Fatal` "Failed to
  // get current time: ...". Logs the computation at info level.
  static util::Result<util::Duration> get_next_refresh_duration(const CvPipeInfo& pipe_info,
                                                                util::Duration refresh_buffer,
                                                                const platform::Clock& clock);

  ~PipeInfoManager();
  PipeInfoManager(const PipeInfoManager&) = delete;
  PipeInfoManager& operator=(const PipeInfoManager&) = delete;

  // Ends the refresh task (logging whether it had already ended). Idempotent.
  void shutdown() const;
  // `shutdown`, then returns once the task has ended (see
  // platform::wait_for_end): its frames hold the clock's timers. The
  // manager must outlive the call.
  platform::Task<void> shutdown_and_wait() const;

  // A new receiving end of the broadcast; it has seen the current value.
  PipeInfoReceiver pipe_info_rx() const { return pipe_info_rx_; }
  // A new sending end of the kick channel.
  PipeRefreshKickerSender pipe_refresh_kicker_tx() const { return pipe_refresh_kicker_tx_; }
  const util::ClientIdentifier& client_identifier() const { return client_identifier_; }
  // Whether the refresh task has ended (failed, aborted).
  bool is_refresh_task_finished() const { return task_handle_.is_finished(); }

 private:
  PipeInfoManager(util::ClientIdentifier client_identifier, PipeInfoReceiver pipe_info_rx,
                  PipeRefreshKickerSender pipe_refresh_kicker_tx,
                  platform::JoinHandle<util::Status> task_handle,
                  std::shared_ptr<std::atomic<bool>> stopping);

  // Stops the task: marks it stopping, then requests its abort.
  void stop_task() const;

  util::ClientIdentifier client_identifier_;
  PipeInfoReceiver pipe_info_rx_;
  PipeRefreshKickerSender pipe_refresh_kicker_tx_;
  platform::AbortOnDrop<util::Status> task_handle_;
  // Set by shutdown and drop; read by the task (any thread).
  std::shared_ptr<std::atomic<bool>> stopping_;
};

}  // namespace orrery::prod::cv_client
