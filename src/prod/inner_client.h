#pragma once

// The internals of one client, behind its shared handle (prod/ingest_client.h):
// every service, cache and task owner of the client, and the metrics of the
// client-level channel operations. Only the client's own code and tests need
// them; the host bindings work through the handle.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "prod/channel/channel.h"
#include "prod/contracts.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/ingest_client.h"
#include "prod/metrics/api_metrics.h"
#include "util/backpressure_handler.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"
#include "util/message_ack_handler.h"

namespace orrery::prod {

class ChannelCache;
class ChannelStatusCache;

namespace cv_client {
class AuthManager;
class CvManagementClient;
class CvDataClient;
class PipeInfoManager;
}  // namespace cv_client
namespace security {
class Encryptor;
}  // namespace security
namespace storage {
class FileUploader;
}  // namespace storage
namespace metrics {
class TelemetryService;
}  // namespace metrics

// The metrics of the client-level channel operations, on the client's
// labels; the ones marked telemetry also reach the client's telemetry.
// Handles are safe to use from any thread.
struct ClientMetrics {
  // Registers every metric, in field order.
  static ClientMetrics create(const util::ClientIdentifier& client_identifier);

  platform::metrics::Counter open_channel_error_count;  // telemetry
  metrics::ApiMetrics open_channel;                     // telemetry
  platform::metrics::Counter drop_channel_error_count;
  metrics::ApiMetrics drop_channel;  // telemetry
  platform::metrics::Counter get_channel_status_error_count;
  platform::metrics::Counter initiate_flush_count;
  platform::metrics::Counter initiate_flush_error_count;
  platform::metrics::Counter wait_for_flush_count;
  platform::metrics::Counter wait_for_flush_error_count;
  metrics::ApiMetrics get_channel_status_batch;  // telemetry
};

// The client's internals: every service, cache and task owner of one client.
// Shared by the handle, by operations in progress and by the client's error
// receiver task (which keeps the client alive until it is closed or
// invalidated, whatever the host does with its handle).
//
// Thread contract: every member may be called from any thread at once. The
// parts are fixed at construction; the flags are atomics; the invalidation
// error is a set-once cell (one winner, read without a lock; written before
// `is_valid` is cleared, so a reader that sees the flag cleared finds it);
// the error receiver's handle is a set-once cell behind its own mutex.
class InnerClient : public std::enable_shared_from_this<InnerClient> {
 public:
  // What the internals own or share, in release order.
  struct Parts {
    util::ClientIdentifier client_identifier;
    util::Config config;
    std::shared_ptr<ChannelCache> channel_cache;
    std::shared_ptr<ChannelStatusCache> channel_status_cache;
    std::shared_ptr<const cv_client::CvManagementClient> mgmt_client;
    std::shared_ptr<cv_client::AuthManager> scoped_auth_manager;
    // The configured kind's source, which the scoped manager wraps.
    std::shared_ptr<cv_client::AuthManager> base_auth_manager;
    std::shared_ptr<const cv_client::CvDataClient> data_client;
    std::shared_ptr<storage::FileUploader> file_uploader;
    std::shared_ptr<const security::Encryptor> encryptor;
    std::unique_ptr<cv_client::PipeInfoManager> pipe_info_manager;
    std::optional<platform::WatchReceiver<cv_client::CvPipeInfo>> pipe_info_receiver;
    std::shared_ptr<const util::BackpressureHandler> backpressure_handler;
    std::optional<util::ClientErrorSender> client_error_tx;
    std::shared_ptr<metrics::TelemetryService> telemetry_service;  // null when reporting is off
    ClientMetrics client_metrics;
    // Not released with the parts: the clock outlives the client.
    platform::Clock* clock = nullptr;
  };

  // The error receiver logs that the client is still valid this often.
  static constexpr std::chrono::seconds kErrorReceiverPeriod{300};

  explicit InnerClient(Parts parts);
  // Releases the parts in the order of `Parts`, with the invalidation error
  // and the error receiver's handle after the backpressure handler; owners
  // of tasks abort them as they go.
  ~InnerClient();
  InnerClient(const InnerClient&) = delete;
  InnerClient& operator=(const InnerClient&) = delete;

  // Closed: ClosedClientError; else valid: success; else the stored
  // InvalidClientError (or Fatal "No error message found for invalidate
  // client=..." when none is stored). Takes no lock.
  util::Status check_client_valid() const;

  // Keeps `error` (as InvalidClientError) unless an earlier invalidation
  // won, then reports it to telemetry, clears `is_valid`, invalidates every
  // cached channel with it and runs `clean_resources` with the cause. A
  // later call logs both errors and changes nothing. Always succeeds.
  platform::Task<util::Status> invalidate_client(util::IngestError error);
  // Releases the background resources: telemetry flush and shutdown, the
  // scoped-token refresh, the pipe-information refresh, the channel-status
  // cache (which keeps `reason` for lookups still waiting), and the error
  // receiver task. Each step returns once the task it stopped has ended
  // (see platform::wait_for_end), except the receiver's own when it runs
  // the clean-up itself. Every step tolerates a second run (a close
  // overlapping an invalidation). Never fails.
  platform::Task<void> clean_resources(util::IngestError reason);

  // Spawns the client's error receiver task, which holds `self` and the
  // queue's receiving end: it invalidates the client with the first error
  // (InputChannelClosed "ClientErrorReceiver" when the queue closes) and
  // ends; meanwhile it logs at debug level every 300 s that the client is
  // valid. The runtime's error when there is none (both arguments released).
  static util::Result<platform::JoinHandle<void>> start_error_receiver_task(
      std::shared_ptr<InnerClient> self, util::ClientErrorReceiver errors);
  // Stores the receiver's handle; once.
  void set_error_receiver_handle(platform::JoinHandle<void> handle);

  // One attempt of an open (see IngestClient::open_channel).
  platform::Task<util::Result<OpenChannelOutcome>> open_channel_internal(
      std::string channel_name, std::optional<std::string> offset_token,
      util::SharedMessageAckHandler ack_handler, bool is_elastic);
  platform::Task<util::Status> wait_for_flush_internal(
      std::optional<std::chrono::nanoseconds> timeout);
  platform::Task<util::Status> drop_channel(std::string channel_name);
  platform::Task<util::Status> drop_channel_internal(std::string channel_name);
  platform::Task<util::Result<CoreChannelStatusBatch>> get_channel_status_batch(
      std::vector<std::string> channel_names);
  platform::Task<util::Result<CoreChannelStatusBatch>> get_channel_status_batch_internal(
      std::vector<std::string> channel_names);
  // Marks the client closed, closes every cached channel and, when all
  // closed, releases the background resources and ends what the release of
  // the internals would otherwise abort (the channel cache's reporter, the
  // stage-information watcher, the base token source's refresh), so that a
  // successful close leaves no task of the client running.
  platform::Task<util::Status> close_client(bool wait_for_flush,
                                            std::optional<std::chrono::nanoseconds> timeout);

  bool is_valid() const { return is_valid_.load(std::memory_order_acquire); }
  bool is_closed() const { return is_closed_.load(std::memory_order_acquire); }
  const util::ClientIdentifier& client_identifier() const { return parts_.client_identifier; }
  const std::string& client_text() const { return client_text_; }
  const util::Config& config() const { return parts_.config; }
  const ClientMetrics& client_metrics() const { return parts_.client_metrics; }
  const std::shared_ptr<ChannelCache>& channel_cache() const { return parts_.channel_cache; }
  const std::shared_ptr<ChannelStatusCache>& channel_status_cache() const {
    return parts_.channel_status_cache;
  }
  const std::shared_ptr<metrics::TelemetryService>& telemetry_service() const {
    return parts_.telemetry_service;
  }
  platform::Clock& clock() const { return *parts_.clock; }
  // The error queue's sending end (what background components report on).
  util::ClientErrorSender client_error_tx() const { return *parts_.client_error_tx; }
  // Whether the error receiver task has ended (false before it is stored).
  bool is_error_receiver_finished_ForTest() const;

 private:
  // The body of `invalidate_client`; `inside_receiver` when the receiver
  // task itself runs it (its own abort is then left out: the task ends by
  // itself right after).
  platform::Task<util::Status> invalidate_client_impl(util::IngestError error,
                                                      bool inside_receiver);
  platform::Task<void> clean_resources_impl(util::IngestError reason, bool inside_receiver);
  static platform::Task<void> run_error_receiver(std::shared_ptr<InnerClient> self,
                                                 util::ClientErrorReceiver errors);
  const util::IngestError* stored_error() const {
    return invalidation_error_.load(std::memory_order_acquire);
  }

  Parts parts_;
  std::string client_text_;
  // Set once by the winning invalidation; owned, freed by the destructor.
  std::atomic<const util::IngestError*> invalidation_error_{nullptr};
  mutable std::mutex error_handler_mutex_;
  std::optional<platform::JoinHandle<void>> error_handler_;  // guarded by error_handler_mutex_
  std::atomic<bool> is_valid_{true};
  std::atomic<bool> is_closed_{false};
};

}  // namespace orrery::prod
