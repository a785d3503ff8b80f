#pragma once

// The one object per client through which every file fragment reaches the
// pipe's stage. It keeps one storage provider per stage ("transient": the
// rowset stage, and "durable") and keeps them current:
//   - a background task, the stage-information watcher, rebuilds both
//     providers from every pipe information the pipe-information manager
//     publishes and swaps them in;
//   - an upload whose credentials the stage refuses kicks the manager for an
//     early refresh, waits until the watcher has swapped in a new provider
//     for that stage, and tries again, at most `auth_refresh_max_retry_count`
//     attempts in all.
//
//   auto uploader = co_await FileUploader::create(client_id, config, *pipe_info_manager);
//   auto uploaded = co_await uploader.value()->upload_bytes(std::move(body), /*durable=*/false);
//
// Files are named by one counter per client, shared by both stages: "0",
// "1", ... Every upload adds one to its stage's `file_upload_count` or
// `file_upload_error_count`.
//
// Time: the kicks' times, the waits after a refusal and the watcher's waits
// run on one clock, which must be the pipe-information manager's (the
// manager compares kick times with its own waits): the runtime's clock unless
// a test gives one. It must outlive the uploader and its watcher.
//
// Thread contract: `upload_bytes` may run from any number of tasks at once;
// the watcher runs beside them. Each provider slot is guarded by a mutex held
// only to copy or swap the reference, never across a wait or a transfer: an
// upload keeps using the provider it copied out, and a provider is never
// changed in place. Holders keep the uploader by shared reference for as
// long as any upload of theirs runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/metrics/metrics.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "prod/cv_client/pipe_info_manager.h"
#include "prod/storage/cloud_provider.h"
#include "prod/storage/fragment_uploader.h"
#include "prod/storage/storage.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/duration.h"
#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::storage {

// The metrics of uploads to one stage, labelled with the client, the stage
// type and the telemetry flag. The providers record the two histograms.
struct FileUploaderMetrics {
  platform::metrics::Counter file_upload_count;
  platform::metrics::Counter file_upload_error_count;
  platform::metrics::Histogram file_upload_bytes;
  platform::metrics::Histogram file_upload_latency_ms;

  // `stage_type` is "transient" or "durable". Never fails.
  static FileUploaderMetrics create(const util::ClientIdentifier& client_identifier,
                                    std::string_view stage_type);
};

// The current provider of one stage.
//
// Thread contract: any thread. The mutex guards only the reference; it is
// held to copy or swap it (the replaced provider is released outside it).
class ProviderSlot {
 public:
  explicit ProviderSlot(std::shared_ptr<const cloud_provider::CloudProvider> provider)
      : provider_(std::move(provider)) {}
  ProviderSlot(const ProviderSlot&) = delete;
  ProviderSlot& operator=(const ProviderSlot&) = delete;

  std::shared_ptr<const cloud_provider::CloudProvider> load() const;
  void replace(std::shared_ptr<const cloud_provider::CloudProvider> provider);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const cloud_provider::CloudProvider> provider_;  // never null
};

// Test seams; production passes none.
struct FileUploaderSeams {
  // Handed to every provider creation (peers on loopback).
  cloud_provider::ProviderSeams providers;
  // The clock of the kicks and waits (see above); none: the runtime's.
  platform::Clock* clock = nullptr;
};

class FileUploader final : public FragmentUploader {
 public:
  // How long an upload waits for a new provider after its kick, how often it
  // looks, and how often it kicks again meanwhile (the manager ignores kicks
  // made within 5 s of the start of its wait and does not remember them).
  static constexpr util::Duration kStageInfoTimeout = util::Duration::from_secs(600);
  static constexpr util::Duration kPollInterval = util::Duration::from_millis(100);
  static constexpr util::Duration kKickRepeatInterval = util::Duration::from_secs(5);
  // Longest single wait of the watcher for new pipe information.
  static constexpr util::Duration kWatcherWaitSlice = util::Duration::from_secs(300);

  // Builds both providers from the manager's current pipe information (which
  // the watcher then counts as seen) and starts the watcher on the
  // process-wide runtime. Yields the first error: a provider that cannot be
  // built, or no runtime. Must run inside a task.
  static platform::Task<util::Result<std::shared_ptr<FileUploader>>> create(
      util::ClientIdentifier client_identifier, util::Config config,
      const cv_client::PipeInfoManager& pipe_info_manager, FileUploaderSeams seams = {});
  // The same on the two channel ends themselves: a receiving end of the pipe
  // information broadcast and a sending end of the kick channel.
  static platform::Task<util::Result<std::shared_ptr<FileUploader>>> create(
      util::ClientIdentifier client_identifier, util::Config config,
      cv_client::PipeInfoReceiver pipe_info_rx,
      cv_client::PipeRefreshKickerSender pipe_info_refresh_kicker, FileUploaderSeams seams = {});

  // Spawns the stage-information watcher on the process-wide runtime (the
  // runtime's error when there is none; nothing is started then). It waits
  // for each newly published pipe information, rebuilds both providers
  // (outside the slots' locks) and swaps them in. A rebuild that fails is
  // logged at error level and leaves that stage's current provider in place;
  // the watcher goes on. It ends when the broadcast closes, or when aborted.
  static util::Result<platform::JoinHandle<util::Status>> start_pipe_info_fetch_job(
      util::ClientIdentifier client_identifier, util::Config config,
      std::shared_ptr<ProviderSlot> transient_provider,
      std::shared_ptr<ProviderSlot> durable_provider, cv_client::PipeInfoReceiver pipe_info_watcher,
      cloud_provider::ProviderSeams seams, platform::Clock* clock);

  // Aborts the watcher first.
  ~FileUploader() override;

  // Aborts the watcher and returns once it has ended (see
  // platform::wait_for_end): its frames hold the clock's timers. Uploads go
  // on with the providers they have. The uploader must outlive the call.
  platform::Task<void> stop_watcher() const;
  FileUploader(const FileUploader&) = delete;
  FileUploader& operator=(const FileUploader&) = delete;

  // Names the file by the client's counter and uploads the stream (read from
  // its first array on every attempt) to the chosen stage. Success: the
  // provider's path and entity tag, with `upload_duration` (from the start,
  // across every attempt and wait) and `retries` (credential refusals before
  // the success). Errors: a provider's error, unchanged; FileUploadError
  // after `auth_refresh_max_retry_count` refusals; Fatal when the kick
  // cannot be sent or no new provider came within 600 s.
  platform::Task<util::Result<FileUploadResult>> upload_bytes(util::Stream body,
                                                              bool use_durable_stage) override;

  // "AWS S3", "Azure Blob Storage" or "Google Cloud Storage": the rowset-stage
  // provider's kind at construction.
  std::string_view provider_name() const override { return provider_name_; }
  std::string client_text() const override { return client_identifier_.to_string(); }
  const util::ClientIdentifier& client_identifier() const { return client_identifier_; }

  // The stage's current provider.
  std::shared_ptr<const cloud_provider::CloudProvider> current_provider_ForTest(
      bool use_durable_stage) const;
  bool is_watcher_finished_ForTest() const { return pipe_info_watcher_handle_.is_finished(); }

 private:
  FileUploader(util::ClientIdentifier client_identifier, util::Config config,
               std::shared_ptr<ProviderSlot> transient_provider,
               std::shared_ptr<ProviderSlot> durable_provider,
               cv_client::PipeRefreshKickerSender pipe_info_refresh_kicker,
               platform::JoinHandle<util::Status> watcher, std::string_view provider_name,
               platform::Clock& clock);

  // The attempts of one upload: refused credentials lead to a new provider
  // and another attempt.
  platform::Task<util::Result<FileUploadResult>> upload_file(std::string file_name,
                                                             util::Stream stream,
                                                             std::shared_ptr<ProviderSlot> slot,
                                                             const FileUploaderMetrics& metrics,
                                                             std::string_view stage_type);
  // Succeeds once `slot` holds another provider object than `refused` (a
  // refresh may keep the stage location and change only the credentials):
  // at once when the watcher replaced it during the upload, else after a
  // kick, kicking again every 5 s while waiting, at most 600 s.
  platform::Task<util::Status> trigger_new_client_stage_info(
      std::shared_ptr<const cloud_provider::CloudProvider> refused, const ProviderSlot& slot,
      std::string_view stage_type);
  // Publishes a kick naming the stage; Fatal when the manager's task no
  // longer receives.
  util::Status send_kick(std::string_view stage_type);

  const util::ClientIdentifier client_identifier_;
  const util::Config config_;
  const std::shared_ptr<ProviderSlot> transient_provider_;
  const std::shared_ptr<ProviderSlot> durable_provider_;
  // WatchSender::send only reads the shared channel pointer: safe from
  // several upload tasks at once.
  cv_client::PipeRefreshKickerSender pipe_info_refresh_kicker_;
  platform::AbortOnDrop<util::Status> pipe_info_watcher_handle_;
  const std::string_view provider_name_;  // a static text
  std::atomic<uint64_t> file_counter_{0};
  const FileUploaderMetrics transient_metrics_;
  const FileUploaderMetrics durable_metrics_;
  platform::Clock& clock_;
};

}  // namespace orrery::prod::storage
