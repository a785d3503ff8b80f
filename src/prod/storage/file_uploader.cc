/*
 * Uploads byte bodies to a transient or durable stage and keeps each stage's provider current.
 * Each stage has a `ProviderSlot`, a mutex-guarded shared pointer. Uploads load the provider from
 * the slot, and a spawned watcher task rebuilds both slots whenever the pipe info changes. When a
 * provider returns an empty outcome, `upload_file` kicks the pipe info manager for a refresh,
 * polls until the slot holds a different provider, and tries again, up to
 * `auth_refresh_max_retry_count` times. `create` builds both providers from one pipe info snapshot
 * before it starts the watcher, and the destructor aborts the watcher.
 */
#include "prod/storage/file_uploader.h"

#include <fmt/format.h>

#include <utility>

#include "platform/logging/log.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "util/runtime.h"

namespace orrery::prod::storage {

using cloud_provider::CloudProvider;
using util::IngestError;

namespace {

constexpr const char* kLogTarget = "core::prod::storage::file_uploader";

// Stage labels used for the metric labels, log lines and kick reasons; `run_pipe_info_watcher`
// also compares against them to pick a location.
constexpr std::string_view kTransient = "transient";
constexpr std::string_view kDurable = "durable";

// What the watcher task owns: never the uploader itself.
struct PipeInfoWatcher {
  util::ClientIdentifier client_identifier;
  util::Config config;
  // Shared with the uploader, which loads from these slots while the watcher replaces their
  // providers.
  std::shared_ptr<ProviderSlot> transient_provider;
  std::shared_ptr<ProviderSlot> durable_provider;
  cloud_provider::ProviderSeams seams;
  // Never null here: `start_pipe_info_fetch_job` fills in the runtime's clock when none is given.
  platform::Clock* clock;
};

platform::Task<bool> pipe_info_changed(cv_client::PipeInfoReceiver& rx) {
  co_return co_await rx.changed();
}

// Builds a provider for `stage_location` outside the slot's lock and swaps it
// in. A failed build leaves the slot as it is; the caller logs it.
platform::Task<util::Status> rebuild_provider(const PipeInfoWatcher& watcher, ProviderSlot& slot,
                                              cv_client::CvStageLocationInfo stage_location) {
  // Builds with the watcher's own copies of the config and seams. The slot's lock is taken only
  // inside `replace`, so a slow build never blocks uploads from loading.
  auto pending = cloud_provider::create(watcher.client_identifier, std::move(stage_location),
                                        watcher.config, watcher.seams);
  auto built = co_await std::move(pending);
  if (!built.ok()) co_return std::move(built).error();
  slot.replace(std::make_shared<const CloudProvider>(std::move(built).value()));
  co_return util::ok_status();
}

// Runs until the channel closes. Each wait is cut into `kWatcherWaitSlice` pieces; an expired
// piece only logs at debug level and waits again.
platform::Task<util::Status> run_pipe_info_watcher(PipeInfoWatcher watcher,
                                                   cv_client::PipeInfoReceiver pipe_info_watcher) {
  const std::string client = watcher.client_identifier.to_string();
  for (;;) {
    auto changed =
        co_await platform::timeout(*watcher.clock, FileUploader::kWatcherWaitSlice.to_chrono(),
                                   pipe_info_changed(pipe_info_watcher));
    if (changed.elapsed()) {
      ORRERY_LOG_DEBUG("PipeInfoWatcher: waiting for pipe info update for {}", client);
      continue;
    }
    // A false result means the sending side is gone, which ends the watcher with Fatal; both slots
    // then keep their last providers.
    if (!changed.value()) {
      co_return IngestError::fatal(
          fmt::format("pipe_info_watcher channel has been closed for {}", client),
          util::make_error_object("channel closed", "RecvError(())"));
    }
    // A copy, so both rebuilds below use one fixed value even if a newer one arrives while they
    // run.
    const cv_client::CvPipeInfo pipe_info = pipe_info_watcher.borrow_and_update();

    // A stage whose new provider cannot be built keeps the one it has: its
    // uploads go on with those credentials until a later value builds, where
    // ending the watcher would leave both stages without refreshes for good.
    bool updated = true;
    // Transient is rebuilt first, then durable. Each stage is rebuilt on its own, so a failure in
    // one still lets the other update.
    const std::pair<ProviderSlot*, std::string_view> stages[] = {
        {watcher.transient_provider.get(), kTransient},
        {watcher.durable_provider.get(), kDurable},
    };
    for (const auto& [slot, stage] : stages) {
      // The transient stage takes the rowset stage location.
      const cv_client::CvStageLocationInfo& location =
          stage == kTransient ? pipe_info.rowset_stage_location : pipe_info.durable_stage_location;
      auto rebuilt = co_await rebuild_provider(watcher, *slot, location);
      if (!rebuilt.ok()) {
        updated = false;
        ORRERY_LOG_ERROR(
            "PipeInfoWatcher: failed to rebuild the {} stage provider for client {}, keeping the "
            "current one: {}",
            stage, client, rebuilt.error().display());
      }
    }
    // Logged only when both stages were rebuilt; a partial failure shows only in the error lines
    // above.
    if (updated) {
      ORRERY_LOG_INFO("PipeInfoWatcher: updated stage location info for client {}", client);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

FileUploaderMetrics FileUploaderMetrics::create(const util::ClientIdentifier& client_identifier,
                                                std::string_view stage_type) {
  // One set per stage type; the labels differ only in `stage_type`, so transient and durable
  // counts are kept apart.
  const metrics::Labels labels = metrics::Labels::new_with_client(client_identifier)
                                     .with_telemetry()
                                     .with_stage_type(std::string(stage_type));
  namespace factory = metrics::metric_factory;
  FileUploaderMetrics out;
  out.file_upload_count = factory::create_counter("file_upload_count", labels);
  out.file_upload_error_count = factory::create_counter("file_upload_error_count", labels);
  out.file_upload_bytes = factory::create_histogram("file_upload_bytes", labels);
  out.file_upload_latency_ms = factory::create_histogram("file_upload_latency_ms", labels);
  return out;
}

// Returns a counted reference, so a provider swapped out later stays alive for any upload still
// using it.
std::shared_ptr<const CloudProvider> ProviderSlot::load() const {
  std::lock_guard lock(mutex_);
  return provider_;
}

void ProviderSlot::replace(std::shared_ptr<const CloudProvider> provider) {
  {
    std::lock_guard lock(mutex_);
    provider_.swap(provider);
  }
  // `provider` now holds the replaced one, released here, outside the lock.
}

// ---------------------------------------------------------------------------

FileUploader::FileUploader(util::ClientIdentifier client_identifier, util::Config config,
                           std::shared_ptr<ProviderSlot> transient_provider,
                           std::shared_ptr<ProviderSlot> durable_provider,
                           cv_client::PipeRefreshKickerSender pipe_info_refresh_kicker,
                           platform::JoinHandle<util::Status> watcher,
                           std::string_view provider_name, platform::Clock& clock)
    : client_identifier_(std::move(client_identifier)),
      config_(std::move(config)),
      transient_provider_(std::move(transient_provider)),
      durable_provider_(std::move(durable_provider)),
      pipe_info_refresh_kicker_(std::move(pipe_info_refresh_kicker)),
      pipe_info_watcher_handle_(std::move(watcher)),
      provider_name_(provider_name),
      transient_metrics_(FileUploaderMetrics::create(client_identifier_, kTransient)),
      durable_metrics_(FileUploaderMetrics::create(client_identifier_, kDurable)),
      clock_(clock) {}

FileUploader::~FileUploader() {
  // The watcher goes before the slots and the rest are released.
  pipe_info_watcher_handle_.abort();
}

// Aborts the watcher and waits for it to end, whereas the destructor only aborts it.
platform::Task<void> FileUploader::stop_watcher() const {
  std::string what =
      fmt::format("FileUploader: stage information watcher of client {}", client_identifier_);
  co_await platform::abort_and_wait(pipe_info_watcher_handle_.handle(), std::move(what));
}

// Takes the receiver and kicker from the manager and passes them to the other `create`.
platform::Task<util::Result<std::shared_ptr<FileUploader>>> FileUploader::create(
    util::ClientIdentifier client_identifier, util::Config config,
    const cv_client::PipeInfoManager& pipe_info_manager, FileUploaderSeams seams) {
  cv_client::PipeInfoReceiver pipe_info_rx = pipe_info_manager.pipe_info_rx();
  cv_client::PipeRefreshKickerSender kicker = pipe_info_manager.pipe_refresh_kicker_tx();
  co_return co_await create(std::move(client_identifier), std::move(config),
                            std::move(pipe_info_rx), std::move(kicker), std::move(seams));
}

platform::Task<util::Result<std::shared_ptr<FileUploader>>> FileUploader::create(
    util::ClientIdentifier client_identifier, util::Config config,
    cv_client::PipeInfoReceiver pipe_info_rx,
    cv_client::PipeRefreshKickerSender pipe_info_refresh_kicker, FileUploaderSeams seams) {
  // Seams may supply a clock; otherwise the runtime's clock is used, and the lack of a runtime is
  // an error.
  platform::Clock* clock = seams.clock;
  if (clock == nullptr) {
    auto runtime = util::runtime::get_handle();
    if (!runtime.ok()) co_return std::move(runtime).error();
    clock = &runtime.value().clock();
  }

  // Both stages are built from this one snapshot.
  const cv_client::CvPipeInfo pipe_info = pipe_info_rx.borrow_and_update();

  auto pending_transient = cloud_provider::create(
      client_identifier, pipe_info.rowset_stage_location, config, seams.providers);
  auto transient = co_await std::move(pending_transient);
  if (!transient.ok()) co_return std::move(transient).error();
  auto transient_provider = std::make_shared<const CloudProvider>(std::move(transient).value());
  // Taken once from the transient provider's kind and used in every later retry-limit message,
  // even after rebuilds.
  const std::string_view provider_name = transient_provider->display_name();
  auto transient_slot = std::make_shared<ProviderSlot>(std::move(transient_provider));

  auto pending_durable = cloud_provider::create(client_identifier, pipe_info.durable_stage_location,
                                                config, seams.providers);
  auto durable = co_await std::move(pending_durable);
  // A failure in either build ends `create` before the watcher starts, so nothing is left running.
  if (!durable.ok()) co_return std::move(durable).error();
  auto durable_slot = std::make_shared<ProviderSlot>(
      std::make_shared<const CloudProvider>(std::move(durable).value()));

  // Starts only after both providers are built and placed in their slots.
  auto watcher = start_pipe_info_fetch_job(client_identifier, config, transient_slot, durable_slot,
                                           std::move(pipe_info_rx), seams.providers, clock);
  if (!watcher.ok()) co_return std::move(watcher).error();

  co_return std::shared_ptr<FileUploader>(
      new FileUploader(std::move(client_identifier), std::move(config), std::move(transient_slot),
                       std::move(durable_slot), std::move(pipe_info_refresh_kicker),
                       std::move(watcher).value(), provider_name, *clock));
}

util::Result<platform::JoinHandle<util::Status>> FileUploader::start_pipe_info_fetch_job(
    util::ClientIdentifier client_identifier, util::Config config,
    std::shared_ptr<ProviderSlot> transient_provider,
    std::shared_ptr<ProviderSlot> durable_provider, cv_client::PipeInfoReceiver pipe_info_watcher,
    cloud_provider::ProviderSeams seams, platform::Clock* clock) {
  // Spawning needs the runtime handle, so its absence is returned as an error.
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  // A named record, not a braced temporary handed to the coroutine.
  PipeInfoWatcher watcher{
      .client_identifier = std::move(client_identifier),
      .config = std::move(config),
      .transient_provider = std::move(transient_provider),
      .durable_provider = std::move(durable_provider),
      .seams = std::move(seams),
      .clock = clock != nullptr ? clock : &runtime.value().clock(),
  };
  // The coroutine owns the record by value, holding the slots, config and seams for its whole run.
  return runtime.value().spawn(
      run_pipe_info_watcher(std::move(watcher), std::move(pipe_info_watcher)));
}

std::shared_ptr<const CloudProvider> FileUploader::current_provider_ForTest(
    bool use_durable_stage) const {
  // Loads through the slot's lock, as an upload would.
  return (use_durable_stage ? durable_provider_ : transient_provider_)->load();
}

// ---------------------------------------------------------------------------

platform::Task<util::Result<FileUploadResult>> FileUploader::upload_bytes(util::Stream body,
                                                                          bool use_durable_stage) {
  // `fetch_add` gives each call a distinct number from one counter shared by both stages: 0, 1, 2,
  // and so on.
  std::string file_name = std::to_string(file_counter_.fetch_add(1, std::memory_order_relaxed));
  // A copy of the pointer keeps the slot alive for the whole upload.
  std::shared_ptr<ProviderSlot> slot = use_durable_stage ? durable_provider_ : transient_provider_;
  const FileUploaderMetrics& metrics = use_durable_stage ? durable_metrics_ : transient_metrics_;
  const std::string_view stage_type = use_durable_stage ? kDurable : kTransient;

  auto pending =
      upload_file(std::move(file_name), std::move(body), std::move(slot), metrics, stage_type);
  util::Result<FileUploadResult> uploaded = co_await std::move(pending);
  // Counts one success or one error per call, however many auth refreshes it took.
  if (uploaded.ok()) {
    metrics.file_upload_count.increment(1);
  } else {
    metrics.file_upload_error_count.increment(1);
  }
  co_return uploaded;
}

platform::Task<util::Result<FileUploadResult>> FileUploader::upload_file(
    std::string file_name, util::Stream stream, std::shared_ptr<ProviderSlot> slot,
    const FileUploaderMetrics& metrics, std::string_view stage_type) {
  // With a limit of 3, there are three attempts and three refreshes; when `retries` reaches 3 the
  // loop returns an error before a fourth attempt. A limit of 0 fails before any attempt.
  const uint32_t limit = config_.auth_refresh_max_retry_count;
  const platform::TimePoint start = clock_.now();
  uint32_t retries = 0;
  for (;;) {
    if (retries >= limit) {
      co_return IngestError(IngestError::FileUploadError{fmt::format(
          "Failed to upload file to {} {} stage with unauthorized or token expiration error after "
          "token refresh with retries={} for client={}",
          provider_name_, stage_type, retries, client_identifier_)});
    }
    // Loaded again on each attempt, so a retry uses the provider that the refresh put in the slot.
    std::shared_ptr<const CloudProvider> provider = slot->load();
    // Every attempt reads the shared arrays from their start; nothing is copied.
    util::Stream attempt(stream.arrays(), stream.gcs_chunk_size());
    auto pending = provider->upload_file(file_name, std::move(attempt), metrics.file_upload_bytes,
                                         metrics.file_upload_latency_ms);
    // Any error ends the loop at once; only an empty outcome leads to a refresh and another
    // attempt.
    UploadOutcome outcome = co_await std::move(pending);
    if (!outcome.ok()) co_return std::move(outcome).error();
    if (outcome.value().has_value()) {
      FileUploadResult result = std::move(*outcome.value());
      // Measured from the first attempt, including every refresh wait.
      result.upload_duration = util::Duration::from_chrono(clock_.now() - start);
      result.retries = retries;
      co_return result;
    }

    ORRERY_LOG_INFO(
        "FileUploader: received token expired error for provider={} {} stage, retry_count={}. "
        "Refreshing credentials and retrying.",
        provider->display_name(), stage_type, retries);
    // Passes the refused provider so the wait can tell when the slot no longer holds it.
    auto waiting = trigger_new_client_stage_info(std::move(provider), *slot, stage_type);
    util::Status refreshed = co_await std::move(waiting);
    if (!refreshed.ok()) co_return std::move(refreshed).error();
    ++retries;
  }
}

util::Status FileUploader::send_kick(std::string_view stage_type) {
  // With no receiver left, a refresh can never arrive, so the upload fails Fatal instead of
  // waiting.
  if (pipe_info_refresh_kicker_.receiver_count() == 0) {
    return IngestError::fatal(
        fmt::format("PipeInfoWatcher: pipe_info_refresh_kicker channel has been closed for {}",
                    client_identifier_),
        util::make_error_object("channel closed", "SendError { .. }"));
  }
  cv_client::PipeRefreshKickerPayload kick{
      .source = client_identifier_.to_string(),
      .reason = fmt::format("File upload to {} stage failed with auth error", stage_type),
      .kick_time = clock_.now(),
  };
  pipe_info_refresh_kicker_.send(std::move(kick));
  return util::ok_status();
}

// Waits until the slot holds a provider other than `refused`, sending the kick again every
// `kKickRepeatInterval`. Fails Fatal once `kStageInfoTimeout` has passed since the first kick.
platform::Task<util::Status> FileUploader::trigger_new_client_stage_info(
    std::shared_ptr<const CloudProvider> refused, const ProviderSlot& slot,
    std::string_view stage_type) {
  // Identity, not the stage location: a refresh may bring new credentials for
  // the same location. `refused` is held, so its address cannot be reused.
  const auto replaced = [&] { return slot.load() != refused; };
  // Another upload's refresh may already have replaced the provider; in that case no kick is sent.
  if (replaced()) co_return util::ok_status();

  if (auto kicked = send_kick(stage_type); !kicked.ok()) co_return kicked;
  const platform::TimePoint kicked_at = clock_.now();
  const platform::Duration timeout = kStageInfoTimeout.to_chrono();
  const platform::Duration repeat = kKickRepeatInterval.to_chrono();
  platform::TimePoint next_kick = platform::deadline_after(kicked_at, repeat);
  for (;;) {
    const platform::TimePoint now = clock_.now();
    // Checked once per poll, so the failure comes at most about one `kPollInterval` after the
    // limit.
    if (now - kicked_at >= timeout) {
      co_return IngestError::fatal(fmt::format(
          "PipeInfoWatcher: failed to get the new client and stage info within {} for {}",
          kStageInfoTimeout.debug(), client_identifier_));
    }
    if (replaced()) co_return util::ok_status();
    // The manager forgets a kick it ignored (one made too soon after the
    // start of its wait), so a waiting upload asks again.
    if (now >= next_kick) {
      if (auto kicked = send_kick(stage_type); !kicked.ok()) co_return kicked;
      next_kick = platform::deadline_after(now, repeat);
    }
    // Sleeps between polls; the slot is not signalled, so polling is the only way this wait sees a
    // change.
    co_await clock_.sleep(kPollInterval.to_chrono());
  }
}

}  // namespace orrery::prod::storage
