/*
 * Builds a channel out of a receiver, a processor and an informer linked by bounded queues, and
 * runs the channel's public calls over shared internals. Channel is the host's handle: it hands
 * out shared references to the internals under a reader-writer lock and gives them up only after a
 * close that succeeds. InnerChannel holds the parts, a closed flag, a validity flag and the first
 * invalidation error. Invalidation, from a call or from the error receiver task, stores one error,
 * stops the tasks and fails pending acknowledgements; close waits for admitted appends, then
 * flushes, drops, stops the tasks and leaves the client's cache.
 */
#include "prod/channel/channel.h"
#include "prod/channel/inner_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/logging/log.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/watch.h"
#include "prod/cv_client/cv_mgmt_client.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "prod/metrics/telemetry_service.h"
#include "util/debug_format.h"
#include "util/runtime.h"

namespace orrery::prod::channel {

namespace {

constexpr const char* kLogTarget = "core::prod::channel";

using util::IngestError;
using util::Status;

// How long one wait of the error receiver, or one slice of a wait for flush,
// lasts before it is logged and begun again.
constexpr std::chrono::seconds kErrorReceiverPeriod{300};
constexpr std::chrono::seconds kFlushWaitSlice{300};

// Error for a queue size of zero; the value is reported as "0" because zero is the only value for
// which this is called.
IngestError queue_capacity_error(std::string key) {
  return IngestError(IngestError::ConfigError{
      .key = std::move(key), .value = "0", .message = "The value must be at least 1."});
}

// Wraps the receiver's recv in a Task of its own so that it can be handed to platform::timeout
// below; the empty optional it may yield is read there as the sender gone.
platform::Task<std::optional<std::monostate>> receive_flush(FlushReceiver& receiver) {
  co_return co_await receiver.recv();
}

// Elapsed time as fractional seconds, for the still-waiting log line.
double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Rounds of yielding before a close waiting for appends in admission starts
// to pause between its looks (an admitting host thread was descheduled).
constexpr int kAdmissionYields = 64;
// With these values a close yields 64 times, then looks again every millisecond until no append is
// in admission.
constexpr std::chrono::milliseconds kAdmissionPause{1};

}  // namespace

// ---------------------------------------------------------------------------
// ChannelMetrics

ChannelMetrics ChannelMetrics::create(const util::ChannelIdentifier& channel_identifier) {
  namespace mf = metrics::metric_factory;
  // The invalidate-error, status-error, close-error and flush counters use the plain labels; every
  // other metric uses the labels from with_telemetry.
  const metrics::Labels plain = metrics::Labels::new_with_channel(channel_identifier);
  const metrics::Labels telemetry = plain.with_telemetry();
  return ChannelMetrics{
      .channel_invalidate_count = mf::create_counter("channel_invalidate_count", telemetry),
      .channel_invalidate_error_count = mf::create_counter("channel_invalidate_error_count", plain),
      .append_bytes_count = mf::create_counter("append_bytes_count", telemetry),
      .append_bytes_error_count = mf::create_counter("append_bytes_error_count", telemetry),
      .get_channel_status_error_count = mf::create_counter("get_channel_status_error_count", plain),
      .channel_close_count = mf::create_counter("channel_close_count", telemetry),
      .channel_close_error_count = mf::create_counter("channel_close_error_count", plain),
      .drop_channel = metrics::ApiMetrics::create("drop_channel", telemetry),
      .input_payload_bytes = mf::create_histogram("input_payload_bytes", telemetry),
      .input_payload_rows = mf::create_histogram("input_payload_rows", telemetry),
      .memory_limit_reached_count = mf::create_counter("memory_limit_reached_count", telemetry),
      .input_buffer_bytes = mf::create_gauge("input_buffer_bytes", telemetry),
      .initiate_flush_count = mf::create_counter("initiate_flush_count", plain),
      .initiate_flush_error_count = mf::create_counter("initiate_flush_error_count", plain),
      .wait_for_flush_count = mf::create_counter("wait_for_flush_count", plain),
      .wait_for_flush_error_count = mf::create_counter("wait_for_flush_error_count", plain),
  };
}

// ---------------------------------------------------------------------------
// InnerChannel

InnerChannel::InnerChannel(Parts parts)
    : parts_(std::move(parts)), channel_text_(parts_.channel_identifier.to_string()) {}

// Releases the parts one at a time in the order written below instead of leaving it to member
// destruction order, then frees the invalidation error, which the instance owns through an atomic
// raw pointer.
InnerChannel::~InnerChannel() {
  // In the order of `Parts`: the receiver (closing the input queue for the
  // processor), then the processor and the informer, each aborting its task
  // before releasing what the task uses.
  parts_.file_uploader.reset();
  parts_.mgmt_client.reset();
  parts_.mode_selector.reset();
  parts_.data_receiver.reset();
  parts_.data_processor.reset();
  parts_.informer.reset();
  parts_.channel_cache.reset();
  parts_.channel_status_cache.reset();
  parts_.backpressure_handler.reset();
  parts_.telemetry_service.reset();
  // Exchanging with null takes ownership of whatever error was stored, so the delete runs at most
  // once; deleting null does nothing.
  delete invalidation_error_.exchange(nullptr, std::memory_order_acq_rel);
}

// Elastic channels report their own closed-error kind; the text is the identifier string cached at
// construction.
IngestError InnerChannel::closed_error() const {
  if (parts_.is_elastic) {
    return IngestError(IngestError::ClosedElasticChannelError{.channel_identifier = channel_text_});
  }
  return IngestError(IngestError::ClosedChannelError{.channel_identifier = channel_text_});
}

// True only for the call that flips the flag; close_channel_internal ignores the result and runs
// every step each time.
bool InnerChannel::mark_closed() { return !is_closed_.exchange(true, std::memory_order_seq_cst); }

// Closed is checked before validity, so a channel that is both closed and invalid answers the
// closed error; an invalid one answers its stored invalidation error.
Status InnerChannel::check_channel_valid() const {
  // seq_cst pairs with the admission count: an append either sees the close
  // or the close sees the append in admission.
  if (is_closed_.load(std::memory_order_seq_cst)) return closed_error();
  if (is_valid()) return util::ok_status();
  return get_channel_invalid_error();
}

// Returns a copy of the first stored invalidation error; the fatal fallback covers a call that
// finds nothing stored.
IngestError InnerChannel::get_channel_invalid_error() const {
  if (const IngestError* stored = stored_error()) return *stored;
  return IngestError::fatal(
      fmt::format("No error message found for invalidate channel={}", channel_text_));
}

// Only Fatal and the two closed-queue errors end the channel: they invalidate it and the caller
// gets the stored error, which is the earlier one when the channel was already invalid. Any other
// error, such as a rejected request, passes through and leaves the channel valid.
IngestError InnerChannel::normalize_channel_terminal_error(IngestError error) {
  if (error.is<IngestError::Fatal>() || error.is<IngestError::InputChannelClosed>() ||
      error.is<IngestError::OutputChannelClosed>()) {
    (void)invalidate_channel(std::move(error));
    return get_channel_invalid_error();
  }
  return error;
}

// Stores the error wrapped as InvalidChannelError, the first caller winning through a
// compare-exchange from null; later callers only log and return ok. The winner reports telemetry,
// clears the validity flag, stops the tasks and fails every pending acknowledgement with the
// stored error, in that order.
Status InnerChannel::invalidate_channel(IngestError error) {
  auto invalid = std::make_unique<IngestError>(IngestError::InvalidChannelError{
      .channel_identifier = channel_text_, .source_error = util::share_error(std::move(error))});
  const IngestError* expected = nullptr;
  // On failure `expected` receives the pointer already stored, which the warning prints; `invalid`
  // is then freed on return.
  if (!invalidation_error_.compare_exchange_strong(
          expected, invalid.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    ORRERY_LOG_WARN(
        "Channel is already marked as invalid for channel={}. Pre-existing error=Some({}) "
        "Ignoring new invalidation error={}",
        channel_text_, expected->debug(), invalid->display());
    parts_.metrics.channel_invalidate_count.increment(1);
    return util::ok_status();
  }
  // Ownership passes to invalidation_error_ and the destructor deletes it, so `stored` stays valid
  // for the life of the instance.
  const IngestError& stored = *invalid.release();

  if (parts_.telemetry_service) {
    parts_.telemetry_service->report_error_event(stored, parts_.channel_identifier.channel_name());
  }
  is_valid_.exchange(false, std::memory_order_acq_rel);
  shutdown_tasks();
  // A failure here is returned and counted as an invalidation error, yet the channel stays invalid
  // with its error stored.
  Status told = parts_.ack_handler ? parts_.ack_handler->invalidate_all_pending_futures(stored)
                                   : util::ok_status();
  if (!told.ok()) {
    ORRERY_LOG_ERROR("Failed to invalidate pending futures for channel={}: {}", channel_text_,
                     told.error().display());
    parts_.metrics.channel_invalidate_error_count.increment(1);
    return told;
  }
  parts_.metrics.channel_invalidate_count.increment(1);
  return util::ok_status();
}

// Failures of the processor or informer shutdown are only logged, so the error receiver is still
// stopped; the mutex guards the handle against set_error_receiver_handle and
// shutdown_tasks_and_wait.
void InnerChannel::shutdown_tasks() {
  if (Status s = parts_.data_processor->shutdown(); !s.ok()) {
    ORRERY_LOG_WARN("Channel.shutdown_tasks: data_processor shutdown failed for channel={}: {}",
                    channel_text_, s.error().display());
  }
  if (Status s = parts_.informer->shutdown(); !s.ok()) {
    ORRERY_LOG_WARN("Channel.shutdown_tasks: corvane_informer shutdown failed for channel={}: {}",
                    channel_text_, s.error().display());
  }
  std::lock_guard lock(error_receiver_mutex_);
  if (!error_receiver_handle_) {
    ORRERY_LOG_WARN("Error receiver task has already been shutdown when invalidating channel {}",
                    channel_text_);
  } else if (error_receiver_handle_->is_finished()) {
    ORRERY_LOG_INFO("Channel.shutdown: error_handler task already finished. channel={}",
                    channel_text_);
  } else {
    error_receiver_handle_->abort();
  }
}

// `self` keeps the instance alive across the awaits below even if every handle lets go meanwhile;
// the tasks are awaited one after another: processor, informer, then error receiver.
platform::Task<void> InnerChannel::shutdown_tasks_and_wait() {
  std::shared_ptr<InnerChannel> self = shared_from_this();
  self->shutdown_tasks();
  std::vector<std::pair<const char*, platform::TaskEnd>> ends;
  ends.emplace_back("processor", self->parts_.data_processor->task_end());
  ends.emplace_back("informer", self->parts_.informer->task_end());
  {
    // Only the error receiver's end is taken under the lock; the awaits run after it is released,
    // so no lock is held across a suspension.
    std::lock_guard lock(self->error_receiver_mutex_);
    if (self->error_receiver_handle_) {
      ends.emplace_back("error receiver", self->error_receiver_handle_->end());
    }
  }
  for (auto& [task, end] : ends) {
    std::string what =
        fmt::format("Channel.shutdown: {} task of channel {}", task, self->channel_text_);
    co_await platform::wait_for_end(std::move(end), std::move(what));
  }
}

// Keeps only the first handle; a later one is not stored.
void InnerChannel::set_error_receiver_handle(platform::JoinHandle<void> handle) {
  std::lock_guard lock(error_receiver_mutex_);
  if (!error_receiver_handle_) error_receiver_handle_.emplace(std::move(handle));
}

// Runs until the first error arrives or the queue closes, invalidating the channel with it, then
// ends; a period that passes with nothing received only logs and waits again. Holding `self` keeps
// the internals alive while the task runs.
platform::Task<void> InnerChannel::start_error_receiver_task(std::shared_ptr<InnerChannel> self,
                                                             util::ClientErrorReceiver errors) {
  for (;;) {
    platform::TimedRecv<IngestError> next =
        co_await errors.recv_timeout(kErrorReceiverPeriod, self->clock());
    if (next.item) {
      (void)self->invalidate_channel(std::move(*next.item));
      co_return;
    }
    // A closed error queue means no component can report errors any more, which is itself treated
    // as terminal.
    if (next.closed) {
      IngestError closed(IngestError::OutputChannelClosed{
          .component = "ChannelErrorReceiver", .channel_identifier = self->channel_text()});
      (void)self->invalidate_channel(std::move(closed));
      co_return;
    }
    ORRERY_LOG_DEBUG("ChannelErrorReceiver.run: channel is valid for {}", self->channel_text());
  }
}

// `skip_closed_check` lets close wait for a flush after it has set the closed flag, which
// check_channel_valid would refuse; validity is still checked. The wait runs in slices of at most
// 300 seconds, rechecking validity before each: with a 700-second timeout the slices are 300, 300
// and 100, after which the timeout error is returned.
platform::Task<Status> InnerChannel::wait_for_channel_flush_internal(
    std::optional<std::chrono::nanoseconds> timeout, bool skip_closed_check) {
  std::shared_ptr<InnerChannel> self = shared_from_this();
  if (!skip_closed_check) {
    Status valid = self->check_channel_valid();
    if (!valid.ok()) co_return valid;
  } else if (!self->is_valid()) {
    co_return self->get_channel_invalid_error();
  }

  // The waiter goes through the receiver's queue behind appends already sent to it; its receiving
  // end stays here and is answered when the flush completes, or dropped if the pipeline stops.
  auto waiter = platform::oneshot<std::monostate>();
  FlushReceiver receiver = std::move(waiter.second);
  Status queued = self->data_receiver().send_wait_for_flush_notification(std::move(waiter.first));
  if (!queued.ok()) co_return self->normalize_channel_terminal_error(std::move(queued).error());

  platform::Clock& clock = self->clock();
  const platform::TimePoint start = clock.now();
  for (;;) {
    if (!self->is_valid()) co_return self->get_channel_invalid_error();
    std::chrono::nanoseconds slice = kFlushWaitSlice;
    if (timeout) {
      const std::chrono::nanoseconds elapsed = clock.now() - start;
      if (elapsed >= *timeout) {
        // Seconds are truncated: a 1.5-second timeout reports 1.
        co_return IngestError(IngestError::ChannelWaitForFlushTimeout{
            .channel_identifier = self->channel_text(),
            .timeout_in_seconds = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(*timeout).count())});
      }
      // The last slice is cut to what remains of the timeout, so the wait never overruns it by a
      // whole slice.
      slice = std::min(slice, *timeout - elapsed);
    }
    platform::TimeoutResult<std::optional<std::monostate>> answer =
        co_await platform::timeout(clock, slice, receive_flush(receiver));
    if (answer.elapsed()) {
      ORRERY_LOG_INFO(
          "Still waiting for flush for channel {}. {}s elapsed. Next check in up to {}s.",
          self->channel_text(), seconds_of(clock.now() - start), kFlushWaitSlice.count());
      continue;
    }
    if (answer.value().has_value()) {
      ORRERY_LOG_INFO("Flush completed successfully for channel {}", self->channel_text());
      co_return util::ok_status();
    }
    // The waiter went away unanswered: the pipeline is gone.
    Status valid = self->check_channel_valid();
    if (!valid.ok()) co_return valid;
    // A close or invalidation found just above takes precedence; otherwise the dropped waiter
    // itself invalidates the channel as InputChannelClosed.
    IngestError dropped(IngestError::InputChannelClosed{
        .component = "WaitForFlush", .channel_identifier = self->channel_text()});
    co_return self->normalize_channel_terminal_error(std::move(dropped));
  }
}

// Counts the outcome and reports a failed close to telemetry; `handle` passes through so that only
// the cache entry for that handle is removed.
platform::Task<Status> InnerChannel::close_channel(bool wait_for_flush,
                                                   std::optional<std::chrono::nanoseconds> timeout,
                                                   bool drop, const Channel* handle) {
  std::shared_ptr<InnerChannel> self = shared_from_this();
  Status result = co_await self->close_channel_internal(wait_for_flush, timeout, drop, handle);
  if (result.ok()) {
    self->metrics().channel_close_count.increment(1);
    co_return result;
  }
  self->metrics().channel_close_error_count.increment(1);
  if (self->telemetry_service()) {
    self->telemetry_service()->report_error_event(result.error(),
                                                  self->channel_identifier().channel_name());
  }
  co_return result;
}

platform::Task<Status> InnerChannel::close_channel_internal(
    bool wait_for_flush, std::optional<std::chrono::nanoseconds> timeout, bool drop,
    const Channel* handle) {
  std::shared_ptr<InnerChannel> self = shared_from_this();
  // 1. Every later call answers the closed error; a repeated close runs the
  // whole road again.
  (void)self->mark_closed();
  ORRERY_LOG_INFO("Channel {} is closed, drop={}, wait_for_flush={}", self->channel_text(), drop,
                  wait_for_flush);

  // Appends that passed the validity check before the flag was set reach the
  // queue (or fail) before the flush waiter goes in behind them or the tasks
  // stop. Admission never waits, so this is short.
  for (int round = 0; self->appends_in_admission() > 0; ++round) {
    if (round < kAdmissionYields) {
      co_await platform::yield_now();
    } else {
      co_await platform::sleep(kAdmissionPause);
    }
  }

  // 2. The flush, unless the channel is invalid already.
  if (wait_for_flush && self->is_valid()) {
    // true skips the closed check, since the flag set in step 1 would refuse this wait; a timeout
    // or invalidation here ends the close before the drop and before the tasks are stopped.
    Status flushed = co_await self->wait_for_channel_flush_internal(timeout, true);
    if (!flushed.ok()) co_return flushed;
    ORRERY_LOG_INFO("Channel {} is flushed successfully.", self->channel_text());
  }

  // 3. The service drop.
  if (drop) {
    util::Result<cv_client::CvDropChannelResult> dropped =
        co_await self->mgmt_client()->drop_channel(self->channel_identifier().channel_name(),
                                                   self->metrics().drop_channel);
    // A failed drop returns with the tasks still running and the internals still held by the
    // handle; the closed flag stays set.
    if (!dropped.ok()) {
      ORRERY_LOG_WARN("Failed to drop channel {}, err={}", self->channel_text(),
                      dropped.error().display());
      co_return std::move(dropped).error();
    }
    ORRERY_LOG_INFO("Channel {} successfully dropped with latest committed offset token {}",
                    self->channel_text(),
                    util::debug_optional_text(dropped.value().last_committed_offset_token));
  }

  // 4. The tasks.
  co_await self->shutdown_tasks_and_wait();

  // 5. Without a flush, whatever is still pending will never be answered:
  // the host learns that it failed.
  if (!wait_for_flush && self->ack_handler()) {
    // Pending acknowledgements fail with the closed error, not with an invalidation error.
    Status told = self->ack_handler()->invalidate_all_pending_futures(self->closed_error());
    if (!told.ok()) co_return told;
  }

  // 6. Out of the client's channel cache, only if the cached channel is this
  // one (a reopened channel of the same name stays).
  if (!self->channel_cache()) {
    co_return IngestError(IngestError::ChannelNotFound{.channel_identifier = self->channel_text()});
  }
  // remove is given the handle, so an entry held by a different Channel of the same name is left
  // in place and comes back empty, which is answered as ChannelNotFound.
  util::Result<std::shared_ptr<Channel>> removed =
      self->channel_cache()->remove(self->channel_identifier().channel_name(), handle);
  if (!removed.ok()) co_return std::move(removed).error();
  if (!removed.value()) {
    co_return IngestError(IngestError::ChannelNotFound{.channel_identifier = self->channel_text()});
  }
  // The removed reference is released at once; only its removal from the cache matters here.
  removed.value().reset();
  ORRERY_LOG_INFO("Channel {} successfully closed and removed from map", self->channel_text());
  co_return util::ok_status();
}

platform::Task<util::Result<CoreChannelStatus>> InnerChannel::get_channel_status() {
  std::shared_ptr<InnerChannel> self = shared_from_this();
  util::Result<CoreChannelStatus> status = co_await self->get_channel_status_internal();
  if (!status.ok()) self->metrics().get_channel_status_error_count.increment(1);
  co_return status;
}

// A closed or invalid channel answers its error without touching the cache; a missing status cache
// is reported as fatal.
platform::Task<util::Result<CoreChannelStatus>> InnerChannel::get_channel_status_internal() {
  std::shared_ptr<InnerChannel> self = shared_from_this();
  if (Status valid = self->check_channel_valid(); !valid.ok()) co_return std::move(valid).error();
  if (!self->channel_status_cache()) {
    co_return IngestError::fatal(
        fmt::format("No channel-status cache for channel={}", self->channel_text()));
  }
  co_return co_await self->channel_status_cache()->get_cached_value(
      self->channel_identifier().channel_name());
}

// ---------------------------------------------------------------------------
// Channel

util::Result<std::shared_ptr<Channel>> Channel::create(
    util::ChannelIdentifier channel_identifier, std::string continuation_token,
    std::shared_ptr<const cv_client::CvManagementClient> mgmt_client,
    std::shared_ptr<const cv_client::CvDataClient> data_client,
    std::shared_ptr<storage::FragmentUploader> file_uploader,
    std::shared_ptr<const security::Encryptor> encryptor, util::Config config,
    std::shared_ptr<ChannelRemover> channel_cache,
    std::shared_ptr<ChannelStatusSource> channel_status_cache,
    std::shared_ptr<const util::BackpressureHandler> backpressure_handler,
    util::ClientErrorSender client_error_tx,
    std::shared_ptr<metrics::TelemetryService> telemetry_service,
    util::SharedMessageAckHandler ack_handler, bool is_elastic,
    const ChannelOptionsForTest& options) {
  // A queue without room could never take an item.
  if (config.max_append_requests_to_buffer == 0) {
    return queue_capacity_error("max_append_requests_to_buffer");
  }
  if (config.max_outstanding_corvane_requests == 0) {
    return queue_capacity_error("max_outstanding_corvane_requests");
  }
  // A clock from the test options takes precedence; otherwise the runtime's clock is used, and
  // creation fails when no runtime handle is available.
  platform::Clock* clock = options.clock;
  if (clock == nullptr) {
    util::Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
    if (!runtime.ok()) return std::move(runtime).error();
    clock = &runtime.value().clock();
  }

  // 1. Metrics.
  ChannelMetrics channel_metrics = ChannelMetrics::create(channel_identifier);
  // 2. The mode selector, shared by the processor and the informer.
  auto mode_selector = std::make_shared<ModeSelector>(channel_identifier, config, *clock);
  // 3. The queues and the in-flight counter.
  auto input = platform::bounded_queue<DataEntry>(config.max_append_requests_to_buffer);
  // The control watch starts at the current time; its sending side goes to the receiver and its
  // receiving side to the processor.
  auto control = platform::watch_channel(clock->now());
  // This error queue is the channel's own: its sender is shared by the receiver, the processor and
  // the informer, and its receiving end feeds the error receiver task. The client's
  // `client_error_tx` goes to the informer alone.
  auto channel_errors = util::ClientErrorSender::create_queue();
  util::ClientErrorSender& channel_error_tx = channel_errors.first;
  // The in-flight counter is shared by the receiver and the processor.
  auto inflight = std::make_shared<std::atomic<uint64_t>>(0);
  // Carries RegistrationInfo from the processor to the informer, bounded by
  // max_outstanding_corvane_requests.
  auto output = platform::bounded_queue<RegistrationInfo>(config.max_outstanding_corvane_requests);

  // 4. to 6. The receiver, the processor and the informer.
  auto data_receiver = std::make_unique<DataReceiver>(
      channel_identifier, config, std::move(input.first), inflight, std::move(control.first),
      channel_error_tx, channel_metrics.input_buffer_bytes, is_elastic, *clock);
  auto data_processor = std::make_unique<DataProcessor>(
      channel_identifier, config, mode_selector, file_uploader, std::move(encryptor), is_elastic,
      std::move(input.second), std::move(control.second), inflight, std::move(output.first),
      channel_error_tx, channel_metrics.input_buffer_bytes, *clock);
  auto informer = std::make_unique<CorvaneInformer>(
      channel_identifier, config, std::move(continuation_token), std::move(output.second),
      std::move(data_client), std::move(client_error_tx), channel_error_tx, mode_selector,
      ack_handler, is_elastic, *clock);

  // 7. Start the processor, then the informer. On failure the locals go,
  // aborting a task already started.
  if (Status started = data_processor->start(); !started.ok()) return std::move(started).error();
  // The test hook runs after the processor has started and before the informer does.
  if (options.before_informer_start) options.before_informer_start(*informer);
  if (Status started = informer->start(); !started.ok()) return std::move(started).error();

  // 8. The internals.
  auto inner = std::make_shared<InnerChannel>(InnerChannel::Parts{
      .channel_identifier = channel_identifier,
      .file_uploader = std::move(file_uploader),
      .mgmt_client = std::move(mgmt_client),
      .mode_selector = std::move(mode_selector),
      .data_receiver = std::move(data_receiver),
      .data_processor = std::move(data_processor),
      .informer = std::move(informer),
      .channel_cache = std::move(channel_cache),
      .channel_status_cache = std::move(channel_status_cache),
      .backpressure_handler = std::move(backpressure_handler),
      .telemetry_service = std::move(telemetry_service),
      .metrics = std::move(channel_metrics),
      .ack_handler = std::move(ack_handler),
      .is_elastic = is_elastic,
      .clock = clock,
  });

  // 9. and 10. The error receiver task, holding the internals.
  util::Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
  // The handle is fetched again because the first lookup is skipped when a test clock is given;
  // the task is spawned only once the internals exist, since it holds them.
  if (!runtime.ok()) return std::move(runtime).error();
  // The task's copy of `inner` keeps the internals alive until the task ends, independent of the
  // Channel handle.
  inner->set_error_receiver_handle(runtime.value().spawn(
      InnerChannel::start_error_receiver_task(inner, std::move(channel_errors.second))));

  // 11. The handle.
  return std::make_shared<Channel>(std::move(channel_identifier), is_elastic, std::move(inner));
}

Channel::Channel(util::ChannelIdentifier channel_identifier, bool is_elastic,
                 std::shared_ptr<InnerChannel> inner)
    : channel_identifier_(std::move(channel_identifier)),
      is_elastic_(is_elastic),
      inner_(std::move(inner)) {}

// Same error kinds as InnerChannel::closed_error, built from the handle's own identifier, since
// the internals may already be gone.
IngestError Channel::closed_error() const {
  if (is_elastic_) {
    return IngestError(IngestError::ClosedElasticChannelError{.channel_identifier =
                                                                  channel_identifier_.to_string()});
  }
  return IngestError(
      IngestError::ClosedChannelError{.channel_identifier = channel_identifier_.to_string()});
}

// A handle whose internals were taken after a successful close answers the closed error; otherwise
// callers share the internals and keep them alive for as long as they hold the reference.
util::Result<std::shared_ptr<InnerChannel>> Channel::get_inner() const {
  std::shared_lock lock(inner_mutex_);
  if (!inner_) return closed_error();
  return inner_;
}

// Under the exclusive lock: once this returns, every get_inner sees null, and a second take
// answers the closed error.
util::Result<std::shared_ptr<InnerChannel>> Channel::take_inner() {
  std::unique_lock lock(inner_mutex_);
  if (!inner_) return closed_error();
  return std::exchange(inner_, nullptr);
}

// Internals already taken count as invalid too.
bool Channel::is_invalid() const {
  std::shared_lock lock(inner_mutex_);
  return !inner_ || !inner_->is_valid();
}

// Every refusal is counted in append_bytes_error_count. The checks run in order: validity, row
// count, length against rows, memory backpressure, future id; only then are the payload histograms
// recorded and the rows handed to the receiver.
Status Channel::append_bytes(util::ByteArray rows, int64_t num_rows,
                             std::optional<std::string> start_offset_token,
                             std::optional<std::string> end_offset_token,
                             std::optional<int64_t> future_id) {
  util::Result<std::shared_ptr<InnerChannel>> got = get_inner();
  if (!got.ok()) return std::move(got).error();
  InnerChannel& inner = *got.value();
  const ChannelMetrics& m = inner.metrics();
  // Counted before the validity check, so a close that begins after the
  // check waits for this append to reach the queue (or fail).
  const InnerChannel::AdmissionGuard admission = inner.enter_admission();
  auto refuse = [&m](IngestError error) -> Status {
    m.append_bytes_error_count.increment(1);
    return error;
  };

  if (Status valid = inner.check_channel_valid(); !valid.ok()) {
    return refuse(std::move(valid).error());
  }
  if (num_rows < 0) {
    return refuse(IngestError(IngestError::InvalidRequest{
        .error_code = "negative_num_rows",
        .message = fmt::format("Negative num_rows received, num_rows={} for {}", num_rows,
                               inner.channel_text())}));
  }
  if (num_rows == 0) {
    return refuse(IngestError(
        IngestError::InvalidRequest{.error_code = "zero_num_rows",
                                    .message = fmt::format("request contains {} rows", num_rows)}));
  }
  const uint64_t length = rows.size();
  uint64_t shortest = 0;
  // At least one byte per row and a separator between rows; a row count so
  // large that this overflows can never be met.
  const bool overflow =
      __builtin_mul_overflow(static_cast<uint64_t>(num_rows), uint64_t{3}, &shortest);
  // The length must be at least 3 × num_rows − 1: two rows need 5 bytes, so 4 bytes are refused.
  // Here num_rows is at least 1, so shortest is at least 3 and the subtraction cannot wrap.
  if (overflow || length < shortest - 1) {
    return refuse(IngestError(IngestError::InvalidRequest{
        .error_code = "invalid_request_length",
        .message =
            fmt::format("request contains {} rows, but only has length of {}", num_rows, length)}));
  }
  // Backpressure is checked before the future id, so a large payload with a bad future id is
  // refused for memory first and counted in both counters.
  if (Status memory =
          inner.backpressure_handler().check_backpressure(inner.channel_identifier(), length);
      !memory.ok()) {
    m.memory_limit_reached_count.increment(1);
    return refuse(std::move(memory).error());
  }
  // A future id is optional; when present it must be 1 or more.
  if (future_id && *future_id < 1) {
    return refuse(IngestError(IngestError::InvalidRequest{
        .error_code = "invalid_future_id",
        .message = fmt::format("future_id must be positive when tracking an append, got {}",
                               *future_id)}));
  }
  m.input_payload_rows.record(static_cast<double>(num_rows));
  m.input_payload_bytes.record(static_cast<double>(length));

  // Read precisely, just before admission: a batch's earliest append time
  // (the rows call's header, a fragment's minimum) and the buffering delay
  // must not start before the append did, and the kernel's tick-coarse wall
  // clock lags by up to a tick.
  Status admitted = inner.data_receiver().append_bytes(
      std::move(rows), static_cast<uint64_t>(num_rows), std::move(start_offset_token),
      std::move(end_offset_token), inner.clock().wall_now(), future_id);
  // A terminal refusal from the receiver invalidates the channel and is replaced by the stored
  // error; the admission guard is held until return, so a waiting close sees this append settle
  // either way.
  if (!admitted.ok()) {
    return refuse(inner.normalize_channel_terminal_error(std::move(admitted).error()));
  }
  m.append_bytes_count.increment(1);
  return util::ok_status();
}

// Errors are counted and reported to telemetry without a channel name, unlike a failed close,
// which carries it.
Status Channel::initiate_flush() {
  util::Result<std::shared_ptr<InnerChannel>> got = get_inner();
  if (!got.ok()) return std::move(got).error();
  InnerChannel& inner = *got.value();
  Status result = inner.check_channel_valid();
  if (result.ok()) {
    result = inner.data_receiver().initiate_flush();
    if (!result.ok()) result = inner.normalize_channel_terminal_error(std::move(result).error());
  }
  if (!result.ok()) {
    if (inner.telemetry_service()) {
      inner.telemetry_service()->report_error_event(result.error(), std::nullopt);
    }
    inner.metrics().initiate_flush_error_count.increment(1);
    return result;
  }
  inner.metrics().initiate_flush_count.increment(1);
  return result;
}

// `inner` is held across the await, so a close that takes the internals meanwhile does not free
// them under this wait.
platform::Task<Status> Channel::wait_for_channel_flush_async(
    std::optional<std::chrono::nanoseconds> timeout) {
  util::Result<std::shared_ptr<InnerChannel>> got = get_inner();
  if (!got.ok()) co_return std::move(got).error();
  std::shared_ptr<InnerChannel> inner = std::move(got).value();
  Status result = co_await inner->wait_for_channel_flush_internal(timeout, false);
  if (!result.ok()) {
    if (inner->telemetry_service()) {
      inner->telemetry_service()->report_error_event(result.error(), std::nullopt);
    }
    inner->metrics().wait_for_flush_error_count.increment(1);
    co_return result;
  }
  inner->metrics().wait_for_flush_count.increment(1);
  co_return result;
}

// Blocks the calling thread on the runtime until the async wait ends; fails at once when no
// runtime handle is available.
Status Channel::wait_for_channel_flush(std::optional<std::chrono::nanoseconds> timeout) {
  util::Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  return runtime.value().block_on(wait_for_channel_flush_async(timeout));
}

// Passes `this` so the cache removes only this handle's entry. A failed close leaves the internals
// in place: their closed flag makes later calls answer the closed error, and close may be called
// again.
platform::Task<Status> Channel::close_channel(bool wait_for_flush,
                                              std::optional<std::chrono::nanoseconds> timeout,
                                              bool drop) {
  util::Result<std::shared_ptr<InnerChannel>> got = get_inner();
  if (!got.ok()) co_return std::move(got).error();
  std::shared_ptr<InnerChannel> inner = std::move(got).value();
  Status closed = co_await inner->close_channel(wait_for_flush, timeout, drop, this);
  if (!closed.ok()) co_return closed;
  // Only a close that went all the way takes the internals; they are freed
  // when their last holder lets go.
  inner.reset();
  // The local reference is dropped first, so once taken the internals are freed by whichever
  // holder goes last, such as a task still running; of two closes that both succeed, the second
  // take answers the closed error.
  util::Result<std::shared_ptr<InnerChannel>> taken = take_inner();
  if (!taken.ok()) co_return std::move(taken).error();
  co_return util::ok_status();
}

// Holding the shared internals across the await keeps them alive if the handle is closed
// meanwhile.
platform::Task<util::Result<CoreChannelStatus>> Channel::get_channel_status() const {
  util::Result<std::shared_ptr<InnerChannel>> got = get_inner();
  if (!got.ok()) co_return std::move(got).error();
  std::shared_ptr<InnerChannel> inner = std::move(got).value();
  co_return co_await inner->get_channel_status();
}

// Forwards to the internals; a handle already closed answers the closed error and invalidates
// nothing.
Status Channel::invalidate_channel(IngestError error) {
  util::Result<std::shared_ptr<InnerChannel>> got = get_inner();
  if (!got.ok()) return std::move(got).error();
  return got.value()->invalidate_channel(std::move(error));
}

}  // namespace orrery::prod::channel
