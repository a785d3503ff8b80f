/*
 * Keeps a client's pipe info current. create fetches it once, derives the first refresh interval
 * from the earlier stage-location expiry, publishes it on a watch channel and spawns a task that
 * fetches again on each interval or kick. Each refresh rejects a change of binary input format,
 * recomputes the interval and publishes the new info. The manager and the task share an atomic
 * stopping flag, which is set before the task is aborted so that failures surfacing after the
 * abort are not reported. The manager keeps the receiving end for pipe info, the sending end for
 * kicks and the task's join handle.
 */
#include "prod/cv_client/pipe_info_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/logging/log.h"
#include "prod/metrics/labels.h"
#include "util/helper.h"
#include "util/refresh_loop.h"
#include "util/runtime.h"

namespace orrery::prod::cv_client {

using util::IngestError;

namespace {

constexpr const char* kLogTarget = "core::prod::cv_client::pipe_info_manager";

// Everything the refresh task works with apart from the kick channel, which
// its loop owns; the task owns all of it.
struct RefreshTask {
  util::ClientIdentifier client_identifier;
  util::Duration refresh_buffer;
  std::shared_ptr<const CvManagementClient> mgmt_client;
  PipeInfoSender pipe_info_sender;
  util::ClientErrorSender client_error_tx;
  metrics::ApiMetrics api_metrics;
  BinaryInputFormat initial_format;
  // A reference: the clock passed to create must outlive the spawned task.
  platform::Clock& clock;
  // Set once the owner has asked the task to end (never null).
  std::shared_ptr<const std::atomic<bool>> stopping;
};

// One refresh: fetch, compare the format, compute the next interval, publish.
platform::Task<util::Result<std::optional<util::NextRefresh>>> refresh_pipe_info(
    RefreshTask& task) {
  // Any fetch or interval error is returned to the loop, which passes it to report_failure. A
  // successful refresh publishes the info and returns the new interval.
  auto pending = task.mgmt_client->get_pipe_info(task.api_metrics);
  auto fetched = co_await std::move(pending);
  if (!fetched.ok()) co_return std::move(fetched).error();
  CvPipeInfo& pipe_info = fetched.value();
  const BinaryInputFormat refreshed_format = pipe_info.parameter_overrides.binary_input_format;
  // The format seen at creation stays fixed for the manager's life. Any change ends this refresh
  // with an error naming both formats, and nothing is published.
  if (refreshed_format != task.initial_format) {
    co_return IngestError::BinaryInputFormatChanged{
        .client_identifier = task.client_identifier.to_string(),
        .initial_format = std::string(to_string(task.initial_format)),
        .refreshed_format = std::string(to_string(refreshed_format)),
    };
  }
  auto next =
      PipeInfoManager::get_next_refresh_duration(pipe_info, task.refresh_buffer, task.clock);
  if (!next.ok()) co_return std::move(next).error();
  // With no receiver left nobody can read the info, so the refresh fails fatally instead of
  // sending into a closed channel.
  if (task.pipe_info_sender.receiver_count() == 0) {
    co_return IngestError::fatal(
        "PipeInfoManager: Failed to send pipe info to sender, pipe_info_sender channel has been "
        "closed",
        util::make_error_object("channel closed", "SendError { .. }"));
  }
  task.pipe_info_sender.send(std::move(pipe_info));
  co_return util::NextRefresh{.interval = next.value()};
}

void report_task_error(RefreshTask& task, const IngestError& error) {
  // send returns the refused value on failure; the error is then only logged.
  if (auto refused = task.client_error_tx.send(error)) {
    ORRERY_LOG_WARN(
        "PipeInfoManager.start_periodic_refresh: client_error_tx send failed, "
        "try_send_error={}, task error={}",
        refused->display(), error.display());
  }
}

platform::Task<util::Status> periodic_pipe_info_refresh_task(
    RefreshTask task, PipeRefreshKickerReceiver pipe_refresh_kicker_rx,
    util::Duration first_interval) {
  // Built once and captured by reference by the logging lambdas; it lives in this coroutine frame
  // for as long as the loop runs.
  const std::string client = task.client_identifier.to_string();
  // An abort lands only at the task's next suspension, so a task stopped
  // while it runs may still find the channels its owner released closed;
  // that is the end it was asked for, not a failure to report.
  const auto stopping = [&task] { return task.stopping->load(std::memory_order_acquire); };
  util::RefreshLoop<PipeRefreshKickerPayload> loop{
      .name = "PipeInfoManager",
      .clock = task.clock,
      .kicks = std::move(pipe_refresh_kicker_rx),
      .max_slice = PipeInfoManager::kMaxWaitSlice.to_chrono(),
      .kick_spacing = PipeInfoManager::kMinKickSpacing.to_chrono(),
      .kick_made_at = [](const PipeRefreshKickerPayload& kick) { return kick.kick_time; },
      .wants_kick = {},
      .log_slice_waited =
          [&client](util::Duration slice, util::Duration interval) {
            ORRERY_LOG_DEBUG(
                "PipeInfoManager: current waited_duration={}, next_refresh_interval={} for {}",
                slice.debug(), interval.debug(), client);
          },
      .log_kick =
          [&client](const PipeRefreshKickerPayload& kick) {
            ORRERY_LOG_INFO(
                "PipeInfoManager: received a kick to refresh pipe info for {} from {} with "
                "reason {}",
                client, kick.source, kick.reason);
          },
      .kicker_closed = [&client]() -> IngestError {
        ORRERY_LOG_WARN("PipeInfoManager: pipe_refresh_kicker_rx channel has been closed for {}",
                        client);
        return IngestError::InputChannelClosed{.component = "PipeInfoManager",
                                               .channel_identifier = "pipe_refresh_kicker"};
      },
      .refresh = [&task] { return refresh_pipe_info(task); },
      .report_failure =
          [&task, &stopping](const IngestError& error, util::RefreshLoopStep step) {
            // Once stopping is set, nothing is logged or reported. Only failures of the Refresh
            // step are logged here; failures of other steps are still sent to the client error
            // channel.
            if (stopping()) return;
            if (step == util::RefreshLoopStep::Refresh) {
              ORRERY_LOG_ERROR("PipeInfoManager: Failed to refresh pipe info: {}", error.display());
            }
            report_task_error(task, error);
          },
  };
  co_return co_await util::run_refresh_loop(std::move(loop), first_interval);
}

}  // namespace

PipeInfoManager::PipeInfoManager(util::ClientIdentifier client_identifier,
                                 PipeInfoReceiver pipe_info_rx,
                                 PipeRefreshKickerSender pipe_refresh_kicker_tx,
                                 platform::JoinHandle<util::Status> task_handle,
                                 std::shared_ptr<std::atomic<bool>> stopping)
    : client_identifier_(std::move(client_identifier)),
      pipe_info_rx_(std::move(pipe_info_rx)),
      pipe_refresh_kicker_tx_(std::move(pipe_refresh_kicker_tx)),
      task_handle_(std::move(task_handle)),
      stopping_(std::move(stopping)) {}

PipeInfoManager::~PipeInfoManager() {
  // The task goes first; the channel ends it reads from go after it.
  stop_task();
}

void PipeInfoManager::stop_task() const {
  // The flag is stored with release before the abort, so the acquire load in report_failure sees
  // it at whatever suspension point the abort lands.
  stopping_->store(true, std::memory_order_release);
  task_handle_.abort();
}

platform::Task<util::Result<std::unique_ptr<PipeInfoManager>>> PipeInfoManager::create(
    util::ClientIdentifier client_identifier, std::shared_ptr<const CvManagementClient> mgmt_client,
    util::Duration refresh_buffer, util::ClientErrorSender client_error_sender) {
  // Uses the current runtime's clock and fails if no runtime handle is available.
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) co_return std::move(runtime).error();
  co_return co_await create(std::move(client_identifier), std::move(mgmt_client), refresh_buffer,
                            std::move(client_error_sender), runtime.value().clock());
}

platform::Task<util::Result<std::unique_ptr<PipeInfoManager>>> PipeInfoManager::create(
    util::ClientIdentifier client_identifier, std::shared_ptr<const CvManagementClient> mgmt_client,
    util::Duration refresh_buffer, util::ClientErrorSender client_error_sender,
    platform::Clock& clock) {
  // Taken before the first fetch and used as the kick time of the kick channel's initial payload.
  const platform::TimePoint created_at = clock.now();

  const metrics::Labels labels =
      metrics::Labels::new_with_client(client_identifier).with_telemetry();
  metrics::ApiMetrics api_metrics = metrics::ApiMetrics::create("get_pipe_info", labels);

  auto pending = mgmt_client->get_pipe_info(api_metrics);
  auto fetched = co_await std::move(pending);
  // A failed first fetch returns the error before any channel or task exists.
  if (!fetched.ok()) {
    ORRERY_LOG_WARN("Failed to get pipe info for {}, err={}", client_identifier.to_string(),
                    fetched.error().display());
    co_return std::move(fetched).error();
  }
  auto first_interval = get_next_refresh_duration(fetched.value(), refresh_buffer, clock);
  if (!first_interval.ok()) co_return std::move(first_interval).error();

  const BinaryInputFormat initial_format = fetched.value().parameter_overrides.binary_input_format;
  // Both watch channels start with a value, the initial kick payload and the first pipe info, so
  // receivers can read at once.
  auto [kicker_tx, kicker_rx] = platform::watch_channel(PipeRefreshKickerPayload{
      .source = "PipeInfoManager", .reason = "initial pipe info", .kick_time = created_at});
  auto [info_tx, info_rx] = platform::watch_channel(std::move(fetched).value());

  // One flag shared by the manager, which sets it, and the task, which only reads it.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto task = start_periodic_refresh(
      client_identifier, first_interval.value(), std::move(mgmt_client), std::move(info_tx),
      std::move(kicker_rx), refresh_buffer, std::move(client_error_sender), std::move(api_metrics),
      initial_format, clock, stopping);
  // If spawning fails, the error is returned and the channel ends and the flag made above are
  // dropped.
  if (!task.ok()) co_return std::move(task).error();
  co_return std::unique_ptr<PipeInfoManager>(
      new PipeInfoManager(std::move(client_identifier), std::move(info_rx), std::move(kicker_tx),
                          std::move(task).value(), std::move(stopping)));
}

// Needs the runtime handle to spawn. A null stopping flag is replaced by a fresh unset one, so
// RefreshTask.stopping is never null.
util::Result<platform::JoinHandle<util::Status>> PipeInfoManager::start_periodic_refresh(
    util::ClientIdentifier client_identifier, util::Duration first_interval,
    std::shared_ptr<const CvManagementClient> mgmt_client, PipeInfoSender pipe_info_sender,
    PipeRefreshKickerReceiver pipe_refresh_kicker_rx, util::Duration refresh_buffer,
    util::ClientErrorSender client_error_tx, metrics::ApiMetrics api_metrics,
    BinaryInputFormat initial_format, platform::Clock& clock,
    std::shared_ptr<const std::atomic<bool>> stopping) {
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  // A named record, not a braced temporary handed to the coroutine.
  RefreshTask task{
      .client_identifier = std::move(client_identifier),
      .refresh_buffer = refresh_buffer,
      .mgmt_client = std::move(mgmt_client),
      .pipe_info_sender = std::move(pipe_info_sender),
      .client_error_tx = std::move(client_error_tx),
      .api_metrics = std::move(api_metrics),
      .initial_format = initial_format,
      .clock = clock,
      .stopping = stopping ? std::move(stopping) : std::make_shared<const std::atomic<bool>>(false),
  };
  return runtime.value().spawn(periodic_pipe_info_refresh_task(
      std::move(task), std::move(pipe_refresh_kicker_rx), first_interval));
}

util::Result<util::Duration> PipeInfoManager::get_next_refresh_duration(
    const CvPipeInfo& pipe_info, util::Duration refresh_buffer, const platform::Clock& clock) {
  const uint64_t rowset_expiry = pipe_info.rowset_stage_location.expiry_time_ms;
  const uint64_t durable_expiry = pipe_info.durable_stage_location.expiry_time_ms;
  // The earlier of the two expiries sets the deadline. The current time's count is divided by
  // 1,000,000 to compare it with the millisecond expiries.
  const uint64_t expiry = std::min(rowset_expiry, durable_expiry);
  auto since_epoch = util::get_current_time_since_epoch(clock);
  if (!since_epoch.ok()) return std::move(since_epoch).error();
  const auto now = static_cast<uint64_t>(since_epoch.value().count()) / 1'000'000u;
  // An expiry already past is fatal. An expiry equal to now gives 0 ms, which the floor below
  // raises to kMinRefreshInterval.
  if (expiry < now) {
    return IngestError::fatal(
        fmt::format("Invalid expiration time from server side: {} - {} < 0", expiry, now));
  }
  // Worked case: an expiry 3,600,000 ms after now gives 60 min, if that is within
  // kMaxRefreshInterval, and a 5 min buffer then leaves 55 min, never less than
  // kMinRefreshInterval. saturating_sub keeps a buffer larger than the time left from
  // underflowing.
  const util::Duration required =
      std::min(util::Duration::from_millis(expiry - now), kMaxRefreshInterval);
  const util::Duration next =
      std::max(required.saturating_sub(refresh_buffer), kMinRefreshInterval);
  ORRERY_LOG_INFO(
      "PipeInfoManager: pipe info expires at {} (transient_location_expiry_ms={}, "
      "durable_location_expiry_ms={}), required refresh duration={}, next refresh_duration={}",
      expiry, rowset_expiry, durable_expiry, required.debug(), next.debug());
  return next;
}

void PipeInfoManager::shutdown() const {
  const std::string client = client_identifier_.to_string();
  // An already finished task is left alone, and the stopping flag is not set.
  if (task_handle_.is_finished()) {
    ORRERY_LOG_INFO("PipeInfoManager.shutdown: pipe info refresh task already finished, client={}",
                    client);
    return;
  }
  ORRERY_LOG_INFO("PipeInfoManager.shutdown: shutting down pipe info refresh task, client={}",
                  client);
  stop_task();
}

platform::Task<void> PipeInfoManager::shutdown_and_wait() const {
  // Stops the task first, then waits for its end under a label naming the client.
  shutdown();
  std::string what =
      "PipeInfoManager.shutdown: refresh task of client " + client_identifier_.to_string();
  co_await platform::wait_for_end(task_handle_.handle().end(), std::move(what));
}

}  // namespace orrery::prod::cv_client
