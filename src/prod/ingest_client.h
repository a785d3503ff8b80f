#pragma once

// The client: the shared handle a host keeps for one client of one pipe, and
// the client-level channel operations. Behind the handle sit the client's
// internals, `InnerClient` (its services, caches, background tasks and state
// flags), assembled by `new_client_internal` and released by a successful
// close.
//
//   auto made = co_await IngestClient::new_from_properties(id, properties, false);
//   auto& client = made.value().first;
//   auto opened = co_await client->open_channel("c1", std::nullopt, handler, false);
//   co_await client->wait_for_flush(std::chrono::seconds(30));
//   co_await client->close_client(true, std::nullopt);
//
// A client fails as a whole: the first fatal error a background component
// reports invalidates it (every later operation answers InvalidClientError
// with that cause) until the host closes it. Asynchronous members run on the
// runtime; host threads block on them through the runtime handle, never from
// a runtime worker.
//
// Thread contract: every member may be called from any thread at once. The
// handle's lock is held only to copy or take the internals reference.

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
#include "prod/metrics/api_metrics.h"
#include "util/backpressure_handler.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"
#include "util/message_ack_handler.h"

namespace orrery::prod {

// The extension of every stage object: "<path><file number>.ndjson".
inline constexpr std::string_view NDJSON = "ndjson";

// Every "_" before the first ".ingest" (a plain substring, so also the start
// of a longer label such as ".ingestion") becomes "-"; the rest, underscores
// included, is kept. A host without ".ingest" comes back unchanged.
std::string replace_underscores_in_subdomain(std::string_view host);

// What a successful open hands back: the shared channel (also in the
// client's channel cache) and the service's answer (an empty continuation
// token for an elastic channel).
struct OpenChannelOutcome {
  std::shared_ptr<channel::Channel> channel;
  cv_client::CvOpenChannelResult open_result;
};

class InnerClient;
class ChannelCache;
class ChannelStatusCache;

namespace cv_client {
class CvManagementClient;
class CvDataClient;
class PipeInfoManager;
}  // namespace cv_client
namespace security {
class AuthManager;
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

  platform::metrics::Counter open_channel_error_count;        // telemetry
  metrics::ApiMetrics open_channel;                           // telemetry
  platform::metrics::Counter drop_channel_error_count;
  metrics::ApiMetrics drop_channel;                           // telemetry
  platform::metrics::Counter get_channel_status_error_count;
  platform::metrics::Counter initiate_flush_count;
  platform::metrics::Counter initiate_flush_error_count;
  platform::metrics::Counter wait_for_flush_count;
  platform::metrics::Counter wait_for_flush_error_count;
  metrics::ApiMetrics get_channel_status_batch;               // telemetry
};

// What client creation changes for tests.
struct ClientOptionsForTest {
  // The one time source of every component of the client (timers, backoff
  // waits, the error receiver's period, the channels); the runtime's clock
  // when null. Must outlive the client and its tasks.
  platform::Clock* clock = nullptr;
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
    std::shared_ptr<security::AuthManager> scoped_auth_manager;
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
  // receiver task. Every step tolerates a second run (a close overlapping
  // an invalidation). Never fails.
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
  // closed, releases the background resources.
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

class IngestClient {
 public:
  using Created = std::pair<std::shared_ptr<IngestClient>, cv_client::BinaryInputFormat>;

  // Reads the configuration from the properties, then `new_client`. A
  // configuration error is returned uncounted.
  static platform::Task<util::Result<Created>> new_from_properties(
      util::ClientIdentifier client_identifier, std::map<std::string, std::string> properties,
      bool is_table_mode);
  // Assembles a client and counts the outcome in client_create_count /
  // client_create_error_count.
  static platform::Task<util::Result<Created>> new_client(util::ClientIdentifier client_identifier,
                                                          util::Config config, bool is_table_mode,
                                                          ClientOptionsForTest options = {});
  // The assembly itself: every component in its order; the first failing
  // step ends it with nothing left running.
  static platform::Task<util::Result<Created>> new_client_internal(
      util::ClientIdentifier client_identifier, util::Config config, bool is_table_mode,
      ClientOptionsForTest options = {});

  IngestClient(util::ClientIdentifier client_identifier, bool is_table_mode,
               std::shared_ptr<InnerClient> inner);
  IngestClient(const IngestClient&) = delete;
  IngestClient& operator=(const IngestClient&) = delete;

  // The internals, or ClosedClientError once a close took them.
  util::Result<std::shared_ptr<InnerClient>> get_inner() const;
  // Moves the internals out for good (a successful close).
  util::Result<std::shared_ptr<InnerClient>> take_inner();
  // The display text of this client's ClosedClientError; any state.
  std::string closed_error_message() const;
  const util::ClientIdentifier& client_identifier() const { return client_identifier_; }
  bool is_table_mode() const { return is_table_mode_; }

  // Opens a channel (an elastic one retried up to five times when a
  // concurrent open of the same name wins) and caches it.
  platform::Task<util::Result<OpenChannelOutcome>> open_channel(
      std::string channel_name, std::optional<std::string> offset_token,
      util::SharedMessageAckHandler ack_handler, bool is_elastic);
  // Kicks every open channel; on the calling thread, never waits.
  util::Status initiate_flush();
  // Until every open channel's earlier appends are answered, or the timeout.
  platform::Task<util::Status> wait_for_flush(std::optional<std::chrono::nanoseconds> timeout);
  // Drops a channel at the service: a cached one through its close road.
  platform::Task<util::Status> drop_channel(std::string channel_name);
  // Statuses of up to 1000 channels from the channel-status cache.
  platform::Task<util::Result<CoreChannelStatusBatch>> get_channel_status_batch(
      std::vector<std::string> channel_names);
  // Closes every channel, releases the background resources and takes the
  // internals out; a closed client answers success. A failed channel close
  // gives CloseAllChannelsFailedError and can be retried.
  platform::Task<util::Status> close_client(bool wait_for_flush,
                                            std::optional<std::chrono::nanoseconds> timeout);

 private:
  util::ClientIdentifier client_identifier_;
  bool is_table_mode_;
  mutable std::shared_mutex inner_mutex_;
  std::shared_ptr<InnerClient> inner_;  // guarded by inner_mutex_; null once closed
};

}  // namespace orrery::prod
