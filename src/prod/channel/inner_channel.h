#pragma once

// The internals of one channel, behind its shared handle (prod/channel/channel.h):
// the data receiver, the data processor and informer tasks, the error
// receiver task, the client services the channel uses, its metrics and its
// state flags. Only the channel's own code, the client and tests need them;
// the host bindings work through the handle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/metrics/metrics.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "prod/channel/channel.h"
#include "prod/channel/client_caches.h"
#include "prod/channel/corvane_informer.h"
#include "prod/channel/data_processor.h"
#include "prod/channel/data_receiver.h"
#include "prod/channel/mode_selector.h"
#include "prod/contracts.h"
#include "prod/metrics/api_metrics.h"
#include "prod/security/encryptor.h"
#include "prod/storage/fragment_uploader.h"
#include "util/backpressure_handler.h"
#include "util/channel_identifier.h"
#include "util/client_error_sender.h"
#include "util/config.h"
#include "util/ingest_result.h"
#include "util/message_ack_handler.h"
#include "util/stream.h"

// The services it only points to are declared in the handle's header.

namespace orrery::prod::channel {

// The channel's metrics, on its labels; the ones reported to telemetry as
// well carry the telemetry flag. Handles are safe to use from any thread.
struct ChannelMetrics {
  // Registers every metric, in field order.
  static ChannelMetrics create(const util::ChannelIdentifier& channel_identifier);

  platform::metrics::Counter channel_invalidate_count;  // telemetry
  platform::metrics::Counter channel_invalidate_error_count;
  platform::metrics::Counter append_bytes_count;        // telemetry
  platform::metrics::Counter append_bytes_error_count;  // telemetry
  platform::metrics::Counter get_channel_status_error_count;
  platform::metrics::Counter channel_close_count;  // telemetry
  platform::metrics::Counter channel_close_error_count;
  metrics::ApiMetrics drop_channel;                       // telemetry
  platform::metrics::Histogram input_payload_bytes;       // telemetry
  platform::metrics::Histogram input_payload_rows;        // telemetry
  platform::metrics::Counter memory_limit_reached_count;  // telemetry
  platform::metrics::Gauge input_buffer_bytes;            // telemetry
  platform::metrics::Counter initiate_flush_count;
  platform::metrics::Counter initiate_flush_error_count;
  platform::metrics::Counter wait_for_flush_count;
  platform::metrics::Counter wait_for_flush_error_count;
};

// The channel's internals. Shared by the handle, by operations in progress
// and by the channel's error receiver task.
//
// Thread contract: every member may be called from any thread at once. The
// flags are atomics; the invalidation error is a set-once cell (one winner,
// read without a lock); the error receiver handle sits behind its own mutex.
// Invalidation never waits: it aborts tasks and calls the host once.
class InnerChannel : public std::enable_shared_from_this<InnerChannel> {
 public:
  // Everything the internals own or share, in release order.
  struct Parts {
    util::ChannelIdentifier channel_identifier;
    std::shared_ptr<storage::FragmentUploader> file_uploader;
    std::shared_ptr<const cv_client::CvManagementClient> mgmt_client;
    std::shared_ptr<ModeSelector> mode_selector;
    std::unique_ptr<DataReceiver> data_receiver;
    std::unique_ptr<DataProcessor> data_processor;
    std::unique_ptr<CorvaneInformer> informer;
    std::shared_ptr<ChannelRemover> channel_cache;
    std::shared_ptr<ChannelStatusSource> channel_status_cache;
    std::shared_ptr<const util::BackpressureHandler> backpressure_handler;
    std::shared_ptr<metrics::TelemetryService> telemetry_service;  // null when reporting is off
    ChannelMetrics metrics;
    util::SharedMessageAckHandler ack_handler;
    bool is_elastic = false;
    platform::Clock* clock = nullptr;
  };

  explicit InnerChannel(Parts parts);
  // Releases the parts in the order of `Parts`; the processor's and the
  // informer's tasks are aborted as they go.
  ~InnerChannel();
  InnerChannel(const InnerChannel&) = delete;
  InnerChannel& operator=(const InnerChannel&) = delete;

  // Closed: ClosedChannelError (ClosedElasticChannelError when elastic);
  // else valid: success; else the stored InvalidChannelError (or Fatal "No
  // error message found for invalidate channel=..." when none is stored).
  util::Status check_channel_valid() const;
  // The stored invalidation error, or the Fatal fallback above.
  util::IngestError get_channel_invalid_error() const;
  // Fatal, InputChannelClosed and OutputChannelClosed mean the pipeline is
  // broken: the channel is invalidated with the error and the stored
  // invalidation error is returned. Any other error comes back unchanged.
  util::IngestError normalize_channel_terminal_error(util::IngestError error);
  // Keeps `error` (as InvalidChannelError) unless an earlier invalidation
  // won. Only the winner reports to telemetry, clears `is_valid`, stops the
  // tasks and fails the host's pending futures; a later call logs both
  // errors and succeeds. Fails only with the host callback's error.
  util::Status invalidate_channel(util::IngestError error);
  // Aborts the processor, the informer and the error receiver task; harmless
  // when repeated.
  void shutdown_tasks();
  // `shutdown_tasks`, returning once the three tasks have ended (see
  // platform::wait_for_end): their frames hold the channel's clock, queues
  // and clients.
  platform::Task<void> shutdown_tasks_and_wait();

  // Waits until the service answered everything appended before the call:
  // queues a flush waiter, then waits in slices of at most 300 s, giving the
  // stored invalidation error as soon as a slice finds the channel invalid,
  // and ChannelWaitForFlushTimeout once `timeout` passed. With
  // `skip_closed_check` (the close road) only validity is checked first.
  platform::Task<util::Status> wait_for_channel_flush_internal(
      std::optional<std::chrono::nanoseconds> timeout, bool skip_closed_check);

  // The close road of Channel::close_channel, counted: channel_close_count
  // on success; on failure channel_close_error_count and, with telemetry on,
  // an error event naming the channel. `handle` is the handle being closed:
  // only that very channel is removed from the client's channel cache.
  platform::Task<util::Status> close_channel(bool wait_for_flush,
                                             std::optional<std::chrono::nanoseconds> timeout,
                                             bool drop, const Channel* handle);
  // The road itself, each failure ending it: mark closed; wait until the
  // appends already in admission are queued; when asked and still valid,
  // wait for flush; when asked, drop at the service; stop the tasks; when
  // not waiting for flush, fail the host's pending futures with the closed
  // error; remove `handle` from the channel cache (ChannelNotFound when it
  // is not cached, as after an overlapping close).
  platform::Task<util::Status> close_channel_internal(
      bool wait_for_flush, std::optional<std::chrono::nanoseconds> timeout, bool drop,
      const Channel* handle);

  // The channel's status from the client's channel-status cache; failures
  // are counted in get_channel_status_error_count.
  platform::Task<util::Result<CoreChannelStatus>> get_channel_status();
  // Validity first, then the cache's answer for the bare channel name.
  platform::Task<util::Result<CoreChannelStatus>> get_channel_status_internal();

  // Sets `is_closed`; false when it was set already.
  bool mark_closed();
  bool is_closed() const { return is_closed_.load(std::memory_order_acquire); }
  bool is_valid() const { return is_valid_.load(std::memory_order_acquire); }
  bool is_elastic() const { return parts_.is_elastic; }
  // Appends that passed the validity check and are not yet on the input
  // queue (or refused). A close that has set `is_closed` waits for this to
  // reach 0 before it queues its flush waiter or stops the tasks, so no
  // append reports success and is then dropped.
  uint64_t appends_in_admission() const {
    return appends_in_admission_.load(std::memory_order_seq_cst);
  }

  const util::ChannelIdentifier& channel_identifier() const { return parts_.channel_identifier; }
  const std::string& channel_text() const { return channel_text_; }
  const ChannelMetrics& metrics() const { return parts_.metrics; }
  DataReceiver& data_receiver() const { return *parts_.data_receiver; }
  const util::BackpressureHandler& backpressure_handler() const {
    return *parts_.backpressure_handler;
  }
  const std::shared_ptr<metrics::TelemetryService>& telemetry_service() const {
    return parts_.telemetry_service;
  }
  const std::shared_ptr<storage::FragmentUploader>& file_uploader() const {
    return parts_.file_uploader;
  }
  const std::shared_ptr<const cv_client::CvManagementClient>& mgmt_client() const {
    return parts_.mgmt_client;
  }
  const std::shared_ptr<ChannelRemover>& channel_cache() const { return parts_.channel_cache; }
  const std::shared_ptr<ChannelStatusSource>& channel_status_cache() const {
    return parts_.channel_status_cache;
  }
  const util::SharedMessageAckHandler& ack_handler() const { return parts_.ack_handler; }
  platform::Clock& clock() const { return *parts_.clock; }

  // Stores the error receiver task's handle; once.
  void set_error_receiver_handle(platform::JoinHandle<void> handle);

  // The body of the channel's error receiver task: invalidates the channel
  // with the first error on its error queue (or OutputChannelClosed
  // "ChannelErrorReceiver" when the queue closes), then ends.
  static platform::Task<void> start_error_receiver_task(std::shared_ptr<InnerChannel> self,
                                                        util::ClientErrorReceiver errors);

  // Counts one append in admission while alive (see appends_in_admission).
  class AdmissionGuard {
   public:
    explicit AdmissionGuard(std::atomic<uint64_t>* count) noexcept : count_(count) {}
    AdmissionGuard(const AdmissionGuard&) = delete;
    AdmissionGuard& operator=(const AdmissionGuard&) = delete;
    ~AdmissionGuard() { count_->fetch_sub(1, std::memory_order_acq_rel); }

   private:
    std::atomic<uint64_t>* count_;
  };
  [[nodiscard]] AdmissionGuard enter_admission() {
    appends_in_admission_.fetch_add(1, std::memory_order_seq_cst);
    return AdmissionGuard(&appends_in_admission_);
  }

 private:
  util::IngestError closed_error() const;
  // The stored invalidation error, or null.
  const util::IngestError* stored_error() const {
    return invalidation_error_.load(std::memory_order_acquire);
  }

  Parts parts_;
  std::string channel_text_;
  // Set once by the winning invalidation; owned, freed by the destructor.
  std::atomic<const util::IngestError*> invalidation_error_{nullptr};
  std::mutex error_receiver_mutex_;
  std::optional<platform::JoinHandle<void>> error_receiver_handle_;  // guarded
  std::atomic<bool> is_valid_{true};
  std::atomic<bool> is_closed_{false};
  std::atomic<uint64_t> appends_in_admission_{0};
};

}  // namespace orrery::prod::channel
