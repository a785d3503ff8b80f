#pragma once

// The admission side of a channel's input queue: checks an append against
// the request-size and buffered-bytes limits, puts it on the bounded input
// queue without waiting, keeps the count of bytes admitted and not yet taken
// by the data processor, and kicks the processor when that count crosses the
// file-size target from below. Also queues flush waiters behind the appends
// already admitted, and warns when one channel is appended to from several
// threads at once.
//
// Thread contract: every member may be called from any thread at once (host
// threads append; flush and close roads queue waiters). Nothing here waits:
// the queue put, the kick and the counter updates never block. The in-flight
// counter is shared with the data processor task, which lowers it on dequeue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/metrics/metrics.h"
#include "platform/runtime/clock.h"
#include "prod/channel/data_entry.h"
#include "prod/channel/data_processor.h"
#include "util/channel_identifier.h"
#include "util/client_error_sender.h"
#include "util/config.h"
#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::channel {

// Tells when appends of one channel overlap, and warns about it at most once
// per `kWarnPeriod` (the first overlap at once). Elastic channels are
// appended to concurrently by design and never warn.
// Thread contract: any thread; atomics only.
class ConcurrentAppendDetector {
 public:
  static constexpr std::chrono::milliseconds kWarnPeriod{5000};

  // `clock` must outlive the detector.
  ConcurrentAppendDetector(std::string channel_text, bool is_elastic, platform::Clock& clock);

  // Marks one append as running until the guard goes.
  class Guard {
   public:
    explicit Guard(std::atomic<uint64_t>* active) noexcept : active_(active) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (active_ != nullptr) active_->fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    std::atomic<uint64_t>* active_;
  };

  // Counts the calling append in; when another one is running, logs the
  // warning unless one was logged less than `kWarnPeriod` ago (or a
  // concurrent caller won the right to log it).
  [[nodiscard]] Guard enter();

 private:
  std::string channel_text_;
  bool is_elastic_;
  platform::Clock& clock_;
  platform::TimePoint created_;
  std::atomic<uint64_t> active_appends_{0};
  // Milliseconds since `created_` before which no further warning is logged.
  std::atomic<uint64_t> next_warning_ms_{0};
};

class DataReceiver {
 public:
  // Makes `input_buffer_byte_limit_reached_count` and
  // `input_buffer_full_count` on the channel's labels (telemetry on).
  // `input_buffer_bytes` is the channel's gauge, shared with its metrics and
  // the processor. `clock` (the runtime's in production) stamps kicks and
  // times the concurrent-append warning; it must outlive the receiver.
  DataReceiver(const util::ChannelIdentifier& channel_identifier, util::Config config,
               InputDataSender input_data, InflightBytes inflight_bytes,
               InputControlSender input_control, util::ClientErrorSender channel_error_tx,
               platform::metrics::Gauge input_buffer_bytes, bool is_elastic,
               platform::Clock& clock);
  DataReceiver(const DataReceiver&) = delete;
  DataReceiver& operator=(const DataReceiver&) = delete;

  // Admits one append (rows moved in, never copied), in this order:
  // InvalidRequest "request_size_too_large" when `rows` is at least
  // `max_append_request_size_mb` MiB; ReceiverSaturated when the bytes in
  // flight plus this append reach `max_append_bytes_to_buffer`, or when the
  // input queue is full; OutputChannelClosed "DataReceiver" when the
  // processor's end of the queue is gone. The bytes are counted in flight
  // before the put and given back when the put is refused. An append that
  // lifts the count across `target_buffer_file_size_mb` MiB kicks the
  // processor; a failed kick is the result (the append stays queued).
  util::Status append_bytes(util::ByteArray rows, uint64_t num_rows,
                            std::optional<std::string> start_offset_token,
                            std::optional<std::string> end_offset_token,
                            std::chrono::system_clock::time_point append_time,
                            std::optional<int64_t> future_id);

  // Wakes the processor for an immediate batch. OutputChannelClosed
  // "DataReceiver" when the processor's end of the kick channel is gone.
  util::Status initiate_flush();

  // Queues a flush waiter behind everything admitted so far and kicks the
  // processor. ReceiverSaturated when the queue is full, OutputChannelClosed
  // "DataReceiver" when it is closed (the waiter is then dropped, so its
  // receiver sees it closed).
  util::Status send_wait_for_flush_notification(FlushSender sender);

  const std::string& channel_text() const { return channel_text_; }
  uint64_t inflight_bytes() const { return inflight_bytes_->load(std::memory_order_acquire); }

 private:
  util::IngestError closed_error() const;

  std::string channel_text_;
  util::Config config_;
  // The three limits of `config_` that every append reads, in bytes, worked
  // out once and kept side by side.
  uint64_t size_limit_bytes_;
  uint64_t buffer_limit_bytes_;
  uint64_t flush_target_bytes_;
  InputDataSender input_data_;
  InflightBytes inflight_bytes_;
  InputControlSender input_control_;
  // Held so the channel's error queue stays open while the receiver lives;
  // nothing is sent on it.
  util::ClientErrorSender channel_error_tx_;
  platform::metrics::Gauge input_buffer_bytes_;
  platform::metrics::Counter input_buffer_byte_limit_reached_count_;
  platform::metrics::Counter input_buffer_full_count_;
  platform::Clock& clock_;
  ConcurrentAppendDetector detector_;
};

}  // namespace orrery::prod::channel
