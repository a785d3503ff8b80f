/*
 * Admits appends into one channel's input queue on the caller's side. `append_bytes` checks the
 * request size and the buffered byte total, counts the bytes into the shared inflight counter
 * before queuing the entry, and gives them back if the queue refuses it. It kicks the processor
 * through the watch only when the buffered total first crosses the flush target. Flush waiters are
 * queued behind earlier data and then always kick. `ConcurrentAppendDetector` counts overlapping
 * appends on non-elastic channels and rate-limits a warning about them.
 */
#include "prod/channel/data_receiver.h"

#include <limits>
#include <utility>

#include "platform/base/saturating.h"
#include "platform/logging/log.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"

namespace orrery::prod::channel {

namespace {

constexpr const char* kLogTarget = "core::prod::channel::data_receiver";

using platform::saturating_add;

// Clamped to zero when time does not move forward, e.g. from 5 s to 3 s gives 0 rather than a
// wrapped unsigned value.
uint64_t millis_between(platform::TimePoint from, platform::TimePoint to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

metrics::Labels telemetry_labels(const util::ChannelIdentifier& channel) {
  return metrics::Labels::new_with_channel(channel).with_telemetry();
}

}  // namespace

ConcurrentAppendDetector::ConcurrentAppendDetector(std::string channel_text, bool is_elastic,
                                                   platform::Clock& clock)
    : channel_text_(std::move(channel_text)),
      is_elastic_(is_elastic),
      clock_(clock),
      created_(clock.now()) {}

// Elastic channels get a null guard and are never counted.
ConcurrentAppendDetector::Guard ConcurrentAppendDetector::enter() {
  if (is_elastic_) return Guard(nullptr);
  // A non-zero previous value means another append is still inside its guard.
  const uint64_t previous = active_appends_.fetch_add(1, std::memory_order_acq_rel);
  if (previous != 0) {
    const uint64_t elapsed = millis_between(created_, clock_.now());
    uint64_t next = next_warning_ms_.load(std::memory_order_acquire);
    // Only the caller whose compare-exchange wins logs, and it pushes the threshold kWarnPeriod
    // further; a warning at elapsed 1200 ms sets the next threshold to 1200 ms plus kWarnPeriod in
    // ms.
    if (elapsed >= next &&
        next_warning_ms_.compare_exchange_strong(
            next, saturating_add<uint64_t>(elapsed, static_cast<uint64_t>(kWarnPeriod.count())),
            std::memory_order_acq_rel)) {
      ORRERY_LOG_WARN(
          "DataReceiver: concurrent appends detected, this can lead to data loss. "
          "channel_identifier={}.",
          channel_text_);
    }
  }
  return Guard(&active_appends_);
}

// Megabyte settings become bytes by shifting 20 bits, e.g. 16 MB becomes 16777216 bytes.
DataReceiver::DataReceiver(const util::ChannelIdentifier& channel_identifier, util::Config config,
                           InputDataSender input_data, InflightBytes inflight_bytes,
                           InputControlSender input_control,
                           util::ClientErrorSender channel_error_tx,
                           platform::metrics::Gauge input_buffer_bytes, bool is_elastic,
                           platform::Clock& clock)
    : channel_text_(channel_identifier.to_string()),
      config_(std::move(config)),
      size_limit_bytes_(uint64_t{config_.max_append_request_size_mb} << 20),
      buffer_limit_bytes_(config_.max_append_bytes_to_buffer),
      flush_target_bytes_(uint64_t{config_.target_buffer_file_size_mb} << 20),
      input_data_(std::move(input_data)),
      inflight_bytes_(std::move(inflight_bytes)),
      input_control_(std::move(input_control)),
      channel_error_tx_(std::move(channel_error_tx)),
      input_buffer_bytes_(std::move(input_buffer_bytes)),
      input_buffer_byte_limit_reached_count_(metrics::metric_factory::create_counter(
          "input_buffer_byte_limit_reached_count", telemetry_labels(channel_identifier))),
      input_buffer_full_count_(metrics::metric_factory::create_counter(
          "input_buffer_full_count", telemetry_labels(channel_identifier))),
      clock_(clock),
      detector_(channel_text_, is_elastic, clock) {}

util::IngestError DataReceiver::closed_error() const {
  return util::IngestError(util::IngestError::OutputChannelClosed{
      .component = "DataReceiver", .channel_identifier = channel_text_});
}

util::Status DataReceiver::append_bytes(util::ByteArray rows, uint64_t num_rows,
                                        std::optional<std::string> start_offset_token,
                                        std::optional<std::string> end_offset_token,
                                        std::chrono::system_clock::time_point append_time,
                                        std::optional<int64_t> future_id) {
  // Held for the whole call, so appends overlap whenever their calls overlap in time.
  const ConcurrentAppendDetector::Guard running = detector_.enter();
  const uint64_t length = rows.size();
  // The gauge shows the buffered bytes as they were before this request.
  input_buffer_bytes_.set(static_cast<double>(inflight_bytes()));

  // The comparison is `>=`, so a request of exactly the limit (16777216 bytes at 16 MB) is
  // refused.
  if (length >= size_limit_bytes_) {
    return util::IngestError(util::IngestError::InvalidRequest{
        .error_code = "request_size_too_large",
        .message = fmt::format(
            "A single append request cannot be larger than {} MB. This request is {} bytes.",
            config_.max_append_request_size_mb, length)});
  }
  // Saturating addition keeps a huge total from wrapping below the limit; reaching the limit
  // exactly is refused too.
  if (saturating_add<uint64_t>(inflight_bytes(), length) >= buffer_limit_bytes_) {
    input_buffer_byte_limit_reached_count_.increment(1);
    return util::IngestError(
        util::IngestError::ReceiverSaturated{.channel_identifier = channel_text_});
  }

  // Counted before the put, so the processor never takes off more than was
  // counted in; given back when the put is refused.
  const uint64_t old = inflight_bytes_->fetch_add(length, std::memory_order_acq_rel);
  auto refused = input_data_.try_send(
      DataEntry(std::in_place_type<DataEntryInMemory>, future_id, std::move(rows),
                std::move(start_offset_token), std::move(end_offset_token), append_time, num_rows));
  if (refused) {
    inflight_bytes_->fetch_sub(length, std::memory_order_acq_rel);
    // A full queue is reported as saturation; any other refusal is reported as a closed channel.
    if (refused->is_full()) {
      input_buffer_full_count_.increment(1);
      return util::IngestError(
          util::IngestError::ReceiverSaturated{.channel_identifier = channel_text_});
    }
    return closed_error();
  }

  // Kicks only on the append that crosses the target: with an 8 MiB target, old 7 MiB plus 2 MiB
  // kicks, but a later append starting from 9 MiB does not.
  if (old < flush_target_bytes_ && saturating_add<uint64_t>(old, length) >= flush_target_bytes_) {
    return initiate_flush();
  }
  return util::ok_status();
}

util::Status DataReceiver::initiate_flush() {
  // With no kick receiver left the processor is gone; otherwise the watched value is replaced by
  // the current instant.
  if (input_control_.receiver_count() == 0) return closed_error();
  input_control_.send(clock_.now());
  return util::ok_status();
}

util::Status DataReceiver::send_wait_for_flush_notification(FlushSender sender) {
  // The notification carries no bytes, so the inflight counter is untouched; it sits behind
  // earlier entries and the kick makes the processor drain them.
  auto refused = input_data_.try_send(DataEntry(FlushNotification{std::move(sender)}));
  if (refused) {
    if (refused->is_full()) {
      input_buffer_full_count_.increment(1);
      return util::IngestError(
          util::IngestError::ReceiverSaturated{.channel_identifier = channel_text_});
    }
    return closed_error();
  }
  return initiate_flush();
}

}  // namespace orrery::prod::channel
