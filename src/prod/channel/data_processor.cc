/*
 * Runs the data processor of one channel as a background task. Each cycle waits for a kick on the
 * control channel or for the buffer duration to pass, then drains the input queue up to a byte cap
 * picked from an estimated flush mode. It turns the drained appends into one registration: inline
 * rows, compressed when configured, or an encrypted file fragment whose upload is spawned as its
 * own task. That registration goes on the output queue, followed by a flush request carrying the
 * drain's flush waiters. `start` moves both receivers into the task once, and `shutdown` and the
 * destructor abort it.
 */
#include "prod/channel/data_processor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "platform/base/saturating.h"
#include "platform/logging/log.h"
#include "platform/runtime/cpu_bound.h"
#include "platform/runtime/sync.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "util/helper.h"
#include "util/runtime.h"

namespace orrery::prod::channel {

namespace {

constexpr const char* kLogTarget = "core::prod::channel::data_processor";

using platform::TimePoint;
using platform::WallTime;
using util::ByteArray;
using util::ByteArrays;
using util::IngestError;

using platform::saturating_add;

// Whole milliseconds of a monotonic span, as a metric sample.
double millis_since(const platform::Clock& clock, TimePoint start) {
  // `duration_cast` truncates, so a span of 2.9 ms is recorded as 2.
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
}

// Formats ids for log lines: {3, 4, 9} gives "[3, 4, 9]".
std::string list_form(std::span<const int64_t> ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

}  // namespace

std::string_view to_string(FlushMode mode) {
  // Every value other than `Inline` prints as "FileFragment".
  return mode == FlushMode::Inline ? "Inline" : "FileFragment";
}

// Everything the task shares with the processor object: the "copy of the
// processor" that the task owns. Immutable but for the output sender, which
// only the task uses, and the shared counters and metric handles, which are
// safe from any thread.
struct DataProcessor::Context {
  std::string channel_text;
  util::Config config;
  std::shared_ptr<const ModeSelector> mode_selector;
  std::shared_ptr<storage::FragmentUploader> file_uploader;
  std::shared_ptr<const security::Encryptor> encryptor;
  bool use_durable_stage = false;
  // The shared count of admitted bytes not yet dequeued: appending threads add to it and the task
  // subtracts what it dequeues, in steps of about a MiB.
  InflightBytes inflight_bytes;
  OutputDataSender output_data;
  util::ClientErrorSender channel_error_tx;
  platform::metrics::Gauge input_buffer_bytes;
  // A reference: the clock must outlive the context, and so the task that holds it.
  platform::Clock& clock;

  // These handles are created by the constructor with the channel's labels and the telemetry flag.
  platform::metrics::Counter output_buffer_full_count;
  platform::metrics::Counter future_id_batch_with_many_gaps_count;
  platform::metrics::Histogram input_buffer_delay_ms;
  platform::metrics::Histogram processing_delay_rows_ms;
  platform::metrics::Histogram processing_delay_files_ms;
  platform::metrics::Histogram output_buffer_backpressure_delay_ms;
};

namespace {

using Context = DataProcessor::Context;

// Records the time spent building a batch on every way out.
struct DelayRecorder {
  const platform::Clock& clock;
  TimePoint start;
  const platform::metrics::Histogram& histogram;
  // Recording in the destructor times every way out of the batch builders, the early refusals and
  // failed steps included.
  ~DelayRecorder() { histogram.record(millis_since(clock, start)); }
};

// What the inline and the file path share: tokens, row total, the earliest
// append time and the joined payload, the rows moved and never copied.
struct JoinedBatch {
  std::string start_offset_token;
  std::string end_offset_token;
  uint64_t row_count = 0;
  WallTime earliest_append_time{};
  ByteArrays chunks;
};

// The batch must not be empty (`front` and `back`); both callers refuse an empty batch before
// calling this.
util::Result<JoinedBatch> join_batch(const Context& ctx, std::vector<DataEntryInMemory>& batch) {
  JoinedBatch joined;
  // Only the first entry's start token and the last entry's end token are kept; an absent token
  // becomes an empty string.
  joined.start_offset_token = batch.front().start_offset_token().value_or(std::string());
  joined.end_offset_token = batch.back().end_offset_token().value_or(std::string());
  // Starting from now keeps the earliest time no later than the join, even when an entry's append
  // time lies ahead of the wall clock.
  WallTime earliest = ctx.clock.wall_now();
  joined.chunks.reserve(batch.size());
  for (DataEntryInMemory& entry : batch) {
    joined.row_count = saturating_add(joined.row_count, entry.row_count());
    earliest = std::min(earliest, entry.append_time());
    // A failed take ends the join with that error; the entries before it have already had their
    // rows moved out.
    util::Result<ByteArray> rows = entry.take_data();
    if (!rows.ok()) return std::move(rows).error();
    ByteArray& bytes = rows.value();
    // Every entry is followed by one newline. With spare capacity it is appended in place,
    // otherwise a one-byte chunk follows. For example, "a" with capacity 1 and "bc" with capacity
    // 4 give the chunks "a", "\n", "bc\n".
    if (bytes.capacity() > bytes.size()) {
      // In place: the buffer does not move, nothing is copied.
      bytes.push_back('\n');
      joined.chunks.push_back(std::move(bytes));
    } else {
      joined.chunks.push_back(std::move(bytes));
      joined.chunks.push_back(ByteArray{'\n'});
    }
  }
  joined.earliest_append_time = earliest;
  return joined;
}

util::Result<RegistrationInfo> process_inline(const Context& ctx,
                                              std::vector<DataEntryInMemory> batch,
                                              std::span<const int64_t> future_ids,
                                              security::Compressor& compressor) {
  // Created first so that the empty-batch refusal below is timed as well.
  DelayRecorder delay{ctx.clock, ctx.clock.now(), ctx.processing_delay_rows_ms};
  if (batch.empty()) {
    return IngestError::fatal(
        fmt::format("DataProcessor.process_inline: batch is empty for {}", ctx.channel_text));
  }
  // Counts each entry's bytes plus its newline, which is the length of the joined payload: entries
  // of 10 and 5 bytes give 17.
  uint64_t uncompressed_size = 0;
  for (const DataEntryInMemory& entry : batch) {
    uncompressed_size = saturating_add(uncompressed_size, saturating_add(entry.byte_length(), 1));
  }
  util::Result<JoinedBatch> joined = join_batch(ctx, batch);
  if (!joined.ok()) return std::move(joined).error();

  InsertRowsRegistrationInfo rows;
  rows.start_offset_token = std::move(joined->start_offset_token);
  rows.end_offset_token = std::move(joined->end_offset_token);
  // The same flag that picks the path is stored in `compressed`, so the registration says which
  // form its payload has.
  const bool compress = ctx.config.enable_rowset_compression;
  if (compress) {
    // The joined chunks are read as one stream in pieces of the configured chunk size. The
    // compressed result becomes a single-chunk payload, and only this branch sets
    // `compressed_size`.
    util::Stream stream(std::make_shared<const ByteArrays>(std::move(joined->chunks)),
                        static_cast<std::size_t>(ctx.config.gcs_streaming_chunk_size_bytes));
    util::Result<ByteArray> compressed = compressor.compress(stream);
    if (!compressed.ok()) return std::move(compressed).error();
    rows.compressed_size = compressed->size();
    ByteArrays payload;
    payload.push_back(std::move(compressed).value());
    rows.payload.emplace(std::move(payload));
  } else {
    rows.payload.emplace(std::move(joined->chunks));
  }
  // The batch's future ids as flat ranges. Past `kManyGapsInline` ranges the batch is counted as
  // having many gaps, but it is still registered.
  rows.future_id_ranges = util::compress_to_flat_ranges(future_ids);
  if (rows.future_id_ranges.size() > DataProcessor::kManyGapsInline) {
    ctx.future_id_batch_with_many_gaps_count.increment(1);
  }
  rows.earliest_append_time = joined->earliest_append_time;
  rows.row_count = joined->row_count;
  rows.uncompressed_size = uncompressed_size;
  rows.compressed = compress;
  return RegistrationInfo(std::move(rows));
}

// Also refuses an empty batch and joins the rows like the inline path. It then encrypts the joined
// chunks (compressing them with `compressor`) and spawns the upload, returning at once with the
// upload task inside the registration.
util::Result<RegistrationInfo> process_file_fragment(const Context& ctx,
                                                     std::vector<DataEntryInMemory> batch,
                                                     uint64_t byte_total,
                                                     std::span<const int64_t> future_ids,
                                                     security::Compressor& compressor) {
  DelayRecorder delay{ctx.clock, ctx.clock.now(), ctx.processing_delay_files_ms};
  if (batch.empty()) {
    return IngestError::fatal(fmt::format(
        "DataProcessor.process_file_fragment: batch is empty for {}", ctx.channel_text));
  }
  util::Result<JoinedBatch> joined = join_batch(ctx, batch);
  if (!joined.ok()) return std::move(joined).error();

  util::Result<security::EncryptionRes> encrypted =
      ctx.encryptor->encrypt(std::move(joined->chunks), &compressor);
  if (!encrypted.ok()) return std::move(encrypted).error();
  security::EncryptionRes& res = encrypted.value();
  // The encrypted length serves as both file and fragment length, and the start offset is 0, so
  // the uploaded file holds just this one fragment.
  const uint64_t file_length = res.encrypted_stream.len();

  FileUploadRequest request;
  request.start_offset_token = std::move(joined->start_offset_token);
  request.end_offset_token = std::move(joined->end_offset_token);
  request.diversifier = std::move(res.diversifier);
  request.master_key_id = std::move(res.pipe_key_id);
  request.iv = std::move(res.iv_base64);
  request.encryption_version = std::move(res.encryption_version);
  request.earliest_append_time = joined->earliest_append_time;
  request.file_length = file_length;
  request.fragment_length = file_length;
  // The row count plus the byte total, with saturation: 100 rows in 4,000 bytes give 4,100.
  request.uncompressed_length = saturating_add(joined->row_count, byte_total);
  request.row_count = joined->row_count;
  request.start_byte_offset = 0;

  // A missing runtime fails the batch before any upload is spawned.
  util::Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  util::Stream body = std::move(res.encrypted_stream);
  body.reset();
  // The upload runs concurrently from here on, while the registration travels through the output
  // queue; the informer registers the fragment once this task has finished.
  FileUploadTask upload = runtime->spawn(process_file_fragment_async(
      std::move(request), std::move(body), ctx.file_uploader, ctx.use_durable_stage));

  // Counted against `kManyGapsFile`, the file path's own threshold, and never refused for many
  // gaps.
  std::vector<int64_t> ranges = util::compress_to_flat_ranges(future_ids);
  if (ranges.size() > DataProcessor::kManyGapsFile) {
    ctx.future_id_batch_with_many_gaps_count.increment(1);
  }
  return RegistrationInfo(InsertFilesRegistrationInfo(
      std::move(ranges), joined->earliest_append_time, std::move(upload)));
}

// Shared by the task and `process_batch`; every mode other than `Inline` takes the file path.
util::Result<RegistrationInfo> build_registration(const Context& ctx,
                                                  std::vector<DataEntryInMemory> batch,
                                                  uint64_t byte_total, FlushMode mode,
                                                  std::span<const int64_t> future_ids,
                                                  security::Compressor& compressor) {
  if (mode == FlushMode::Inline)
    return process_inline(ctx, std::move(batch), future_ids, compressor);
  return process_file_fragment(ctx, std::move(batch), byte_total, future_ids, compressor);
}

// A flush request carries no queued time and is left unchanged.
void set_queued_time(RegistrationInfo& registration, WallTime now) {
  if (auto* rows = std::get_if<InsertRowsRegistrationInfo>(&registration)) {
    rows->queued_time = now;
  } else if (auto* files = std::get_if<InsertFilesRegistrationInfo>(&registration)) {
    files->queued_time = now;
  }
}

IngestError output_closed(const Context& ctx) {
  return IngestError(IngestError::OutputChannelClosed{"DataProcessor", ctx.channel_text});
}

// Puts one registration on the output queue, waiting for room in periods of
// 60 seconds, each counted in `output_buffer_full_count`. Takes it out of
// `registration` only when it is queued: on failure the caller still holds
// it (and the flush waiters it carries).
platform::Task<util::Status> send(Context& ctx, RegistrationInfo& registration) {
  // The backpressure delay is measured from this first attempt, including every wait period.
  platform::Clock& clock = ctx.clock;
  const TimePoint start = clock.now();
  // Stamped before each attempt, so the queued time is that of the attempt that succeeds.
  set_queued_time(registration, clock.wall_now());
  // `try_send` hands the registration back inside the refusal; an empty result means it was
  // queued.
  auto refused = ctx.output_data.try_send(std::move(registration));
  if (!refused) {
    // Recorded even when the first attempt succeeds, as a delay of about zero.
    ctx.output_buffer_backpressure_delay_ms.record(millis_since(clock, start));
    co_return util::ok_status();
  }
  if (refused->is_closed()) {
    ORRERY_LOG_WARN(
        "DataProcessor.try_send: output_data has been closed by the receiver, exiting. "
        "channel={} Error={}",
        ctx.channel_text, refused->display());
    // Taken back out of the refusal so that the caller still holds the registration and the flush
    // waiters it carries.
    registration = std::move(*refused).into_item();
    co_return output_closed(ctx);
  }
  ctx.output_buffer_full_count.increment(1);
  ORRERY_LOG_DEBUG(
      "DataProcessor.try_send: backpressure: waiting to send data to corvane-informer. channel={}",
      ctx.channel_text);
  registration = std::move(*refused).into_item();
  refused.reset();
  while (true) {
    // Each wait lasts at most `kOutputWaitPeriod`. An elapsed wait is counted as another full
    // period and begun again, so the loop waits for as long as the queue stays full and open.
    const platform::RoomStatus room =
        co_await ctx.output_data.room_timeout(DataProcessor::kOutputWaitPeriod, clock);
    if (room == platform::RoomStatus::Elapsed) {
      ctx.output_buffer_full_count.increment(1);
      continue;
    }
    if (room == platform::RoomStatus::Room) {
      set_queued_time(registration, clock.wall_now());
      auto again = ctx.output_data.try_send(std::move(registration));
      if (!again) {
        ctx.output_buffer_backpressure_delay_ms.record(millis_since(clock, start));
        const double seconds = std::chrono::duration<double>(clock.now() - start).count();
        ORRERY_LOG_DEBUG(
            "DataProcessor.send: backpressure released after {} seconds, sent data to "
            "corvane_informer. channel={}",
            seconds, ctx.channel_text);
        co_return util::ok_status();
      }
      // Read before the item is moved out of the refusal, which is consumed by `into_item`.
      const bool full = again->is_full();
      registration = std::move(*again).into_item();
      // Another sender took the room first; wait again.
      if (full) continue;
    }
    // Reached when the wait reports neither elapsed nor room, or when a retry was refused for a
    // reason other than a full queue; the registration stays with the caller.
    ORRERY_LOG_WARN(
        "DataProcessor.send: output_data has been closed by the receiver, exiting. channel={} "
        "Error={}",
        ctx.channel_text, "channel closed");
    co_return output_closed(ctx);
  }
}

// The three ways a wait for a kick can end.
enum class Wake : uint8_t { Kick, Timeout, Closed };

// Waits for a kick newer than both instants; ends early when every kick
// sender is gone.
platform::Task<Wake> wait_kick(InputControlReceiver& control, TimePoint last_wake,
                               TimePoint last_dequeue) {
  // A kick not newer than both the last wake and the last dequeue is skipped as already served.
  // With a wake at 10 s and a dequeue at 12 s, a kick stamped 11 s is skipped.
  while (true) {
    // `changed` yields false once every kick sender is gone.
    if (!co_await control.changed()) co_return Wake::Closed;
    const TimePoint kick = control.borrow_and_update();
    if (kick > last_wake && kick > last_dequeue) co_return Wake::Kick;
  }
}

platform::Task<Wake> wait_for_control_channel_kick(const Context& ctx,
                                                   InputControlReceiver& control,
                                                   TimePoint last_wake, TimePoint last_dequeue) {
  platform::Clock& clock = ctx.clock;
  // The wait is bounded by the configured buffer duration. A timeout is not an error: the caller
  // drains the queue anyway, so appends without a kick still go out after at most that long.
  const TimePoint deadline = platform::deadline_after(
      clock.now(),
      platform::to_duration(ctx.config.max_append_request_buffer_duration_ms.to_chrono()));
  auto waited =
      co_await platform::timeout_at(clock, deadline, wait_kick(control, last_wake, last_dequeue));
  if (waited.elapsed()) co_return Wake::Timeout;
  if (waited.value() == Wake::Kick) {
    ORRERY_LOG_INFO("DataProcessor: input_control received a kick on the control channel for {}",
                    ctx.channel_text);
  }
  co_return waited.value();
}

// Ends only with an error. The flush waiters of the cycle that ended it,
// whatever the cause, are moved to `unanswered` rather than dropped: the
// task keeps them until its abort (see run_task).
platform::Task<IngestError> run(Context& ctx, InputDataReceiver& input,
                                InputControlReceiver& control, security::Compressor& compressor,
                                std::vector<FlushSender>& unanswered) {
  platform::Clock& clock = ctx.clock;
  // Kept for the CPU-bound permits taken around each batch build.
  const platform::RuntimeHandle runtime = platform::RuntimeHandle::current();
  // The mode thresholds come from the mode selector's configuration, not from the context's own
  // copy.
  const util::Config& thresholds = ctx.mode_selector->config();
  // Converted to bytes: a limit of 512 KB gives 524,288, and a payload limit of 4 MB gives
  // 4,194,304.
  const uint64_t rowset_limit = uint64_t{thresholds.max_buffered_kb_for_rowset_mode} * 1024;
  const uint64_t rowset_payload_limit = uint64_t{thresholds.max_rowset_payload_size_mb} << 20;
  // Nothing has been served before the first cycle, so every kick sent
  // since the channel was built wakes it, even one stamped before this task
  // first ran: the host may append and kick between the spawn and that run,
  // and on a coarse clock a kick may bear the very instant the task starts.
  TimePoint last_wake = TimePoint::min();
  TimePoint last_dequeue = TimePoint::min();
  // Set when a drain stopped at the cap, so the next cycle drains again at once instead of waiting
  // for a kick or timeout.
  bool skip_wait = false;
  // The entries of one pass over the queue, kept between cycles.
  constexpr std::size_t kDrainChunk = 32;
  std::vector<DataEntry> taken;
  taken.reserve(kDrainChunk);

  while (true) {
    if (!skip_wait) {
      const Wake wake =
          co_await wait_for_control_channel_kick(ctx, control, last_wake, last_dequeue);
      // A closed control channel ends the loop with `InputChannelClosed`. This cycle has no batch
      // and no flush waiters yet, so nothing is left unanswered.
      if (wake == Wake::Closed) {
        ORRERY_LOG_WARN(
            "DataProcessor.run: input_control has been closed and input_data for {} is empty. "
            "Force-closing input_data to stop accepting more data. error={}",
            ctx.channel_text, "channel closed");
        co_return IngestError(IngestError::InputChannelClosed{"DataProcessor", ctx.channel_text});
      }
      // Set after a timeout as well as after a kick, so a kick stamped before this instant counts
      // as served.
      last_wake = clock.now();
    }
    skip_wait = false;

    const uint64_t inflight_at_start = ctx.inflight_bytes->load(std::memory_order_acquire);
    // The estimate only picks the cap for this drain; the mode actually used is chosen again below
    // from the drained size. It is file mode when the selector forces it or the in-flight bytes
    // have reached the rowset limit.
    const FlushMode estimate = ctx.mode_selector->should_force_file_mode() ? FlushMode::FileFragment
                               : inflight_at_start < rowset_limit          ? FlushMode::Inline
                                                                  : FlushMode::FileFragment;
    // If the file target were 16 MB, the cap would be 16 << 20 = 16,777,216 bytes.
    const uint64_t cap = estimate == FlushMode::FileFragment
                             ? uint64_t{thresholds.target_buffer_file_size_mb} << 20
                             : uint64_t{thresholds.target_rowset_payload_size_mb} << 20;

    std::vector<DataEntryInMemory> batch;
    std::vector<int64_t> future_ids;
    std::vector<FlushSender> flush_waiters;
    uint64_t byte_total = 0;
    uint64_t row_total = 0;
    // Per drain, not per append (a drain of small appends takes thousands of
    // them): one subtraction from the shared in-flight counter per MiB
    // dequeued, which the appending threads keep adding to, and one clock
    // reading. The in-flight figure lags by less than a MiB (plus the
    // entry that crossed it), never below the truth, so admission refuses
    // no more than a MiB earlier than it would per append. The dequeue instant is the drain's
    // first, so a kick stamped during the drain counts as new: at worst one more cycle, never a
    // kick taken for stale.
    constexpr uint64_t kInflightReleaseBytes = uint64_t{1} << 20;
    uint64_t dequeued_bytes = 0;
    bool drain_started = false;
    WallTime drain_wall{};
    // `fetch_sub` returns the value before the subtraction, so subtracting once more gives the
    // count left in flight for the gauge. It does nothing when nothing is pending.
    auto release_dequeued = [&ctx, &dequeued_bytes] {
      if (dequeued_bytes == 0) return;
      const uint64_t inflight =
          ctx.inflight_bytes->fetch_sub(dequeued_bytes, std::memory_order_acq_rel) - dequeued_bytes;
      ctx.input_buffer_bytes.set(static_cast<double>(inflight));
      dequeued_bytes = 0;
    };
    // Entries come off the queue a few dozen at a time under one lock, and
    // never past the one that reaches the cap: what follows it stays queued
    // for the next batch.
    bool at_cap = false;
    while (!at_cap) {
      taken.clear();
      // `projected` runs ahead of `byte_total` over this pass, so the predicate sees the cap
      // before the entries are counted. Flush notifications add no bytes and never stop the pass.
      uint64_t projected = byte_total;
      const std::size_t count =
          input.try_recv_while(taken, kDrainChunk, [&projected, cap](const DataEntry& item) {
            if (const auto* entry = std::get_if<DataEntryInMemory>(&item)) {
              projected = saturating_add(projected, entry->byte_length());
              return projected < cap;
            }
            return true;
          });
      // No entry was taken: a closed, empty queue ends the loop, while a merely empty one ends
      // this drain.
      if (count == 0) {
        if (input.is_closed_and_empty()) {
          release_dequeued();
          // Taken by an earlier pass of this drain.
          unanswered = std::move(flush_waiters);
          ORRERY_LOG_WARN("DataProcessor.run: input_data disconnected for {} {}", ctx.channel_text,
                          "Disconnected");
          co_return IngestError(IngestError::InputChannelClosed{"DataProcessor", ctx.channel_text});
        }
        break;
      }
      for (DataEntry& item : taken) {
        // Waiters are collected and answered by the flush request sent after this drain's
        // registration, so they stand behind every entry queued before them.
        if (auto* flush = std::get_if<FlushNotification>(&item)) {
          flush_waiters.push_back(std::move(flush->sender));
          continue;
        }
        DataEntryInMemory& entry = std::get<DataEntryInMemory>(item);
        // Only the first data entry of the drain sets the dequeue instants; a drain of only flush
        // waiters leaves them unchanged.
        if (!drain_started) {
          drain_started = true;
          last_dequeue = clock.now();
          drain_wall = clock.wall_now();
        }
        const uint64_t length = entry.byte_length();
        dequeued_bytes += length;
        // The counter is released in MiB steps here and the remainder after the drain.
        if (dequeued_bytes >= kInflightReleaseBytes) release_dequeued();
        // Appended after the drain began: the delay is read again.
        if (drain_wall < entry.append_time()) drain_wall = clock.wall_now();
        // The delay is skipped only when the append time still lies ahead after the re-read. For
        // example, an append at .250 with a drain time of .100, re-read as .300, records 50 ms.
        if (drain_wall >= entry.append_time()) {
          ctx.input_buffer_delay_ms.record(
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      drain_wall - entry.append_time())
                                      .count()));
        } else {
          ORRERY_LOG_DEBUG(
              "Unable to record input_buffer_delay_histogram for {}, missing timestamp data",
              ctx.channel_text);
        }
        // Entries without a future id add no id; the batch's ids keep queue order.
        if (entry.future_id()) future_ids.push_back(*entry.future_id());
        row_total = saturating_add(row_total, entry.row_count());
        byte_total = saturating_add(byte_total, length);
        batch.push_back(std::move(entry));
        // The cap check follows the push, so the entry that reaches the cap belongs to this batch.
        if (byte_total >= cap) {
          ORRERY_LOG_INFO(
              "DataProcessor.run: Breaking the dequeue input_data loop for {} because we're at or "
              "over batch capacity at {} bytes. Limit={}",
              ctx.channel_text, byte_total, cap);
          skip_wait = true;
          at_cap = true;
          break;
        }
      }
    }
    taken.clear();
    // Released before the build, so that admission sees the room this drain made while the batch
    // is compressed.
    release_dequeued();

    // A drain that found only flush waiters sends no registration, just the flush request below.
    if (!batch.empty()) {
      // The final mode counts rows as well as bytes, and inline needs both limits to hold. Rows of
      // 300,000 bytes plus 2,000 rows give 302,000, which is inline under a 524,288 limit.
      const uint64_t size = saturating_add(row_total, byte_total);
      const FlushMode final_mode =
          ctx.mode_selector->should_force_file_mode()          ? FlushMode::FileFragment
          : size < rowset_limit && size < rowset_payload_limit ? FlushMode::Inline
                                                               : FlushMode::FileFragment;
      ORRERY_LOG_DEBUG(
          "DataProcessor: Starting to process dequeued data for {} batch_bytes={} "
          "approx_input_data_bytes_inflight={} flush_mode_estimated={} flush_mode_final={}",
          ctx.channel_text, byte_total, ctx.inflight_bytes->load(std::memory_order_acquire),
          to_string(estimate), to_string(final_mode));
      // A placeholder, always replaced by the build inside the block.
      util::Result<RegistrationInfo> registration = IngestError::fatal("unset");
      {
        // Compressing and encrypting the batch holds this worker without a
        // suspension: under a CPU-bound permit, which leaves a worker free
        // for the uploads and registrations meanwhile.
        platform::Semaphore::Permit cpu_permit =
            co_await platform::cpu_bound_permits(runtime).acquire();
        // The permit is released at the end of this block, before `send` may wait on a full output
        // queue.
        registration = build_registration(ctx, std::move(batch), byte_total, final_mode, future_ids,
                                          compressor);
      }
      if (!registration.ok()) {
        ORRERY_LOG_WARN("DataProcessor.run: Unexpected error for {} {}, futures {} were affected",
                        ctx.channel_text, registration.error().debug(), list_form(future_ids));
        // The waiters are kept for the task's abort, not dropped; see `run_task`.
        unanswered = std::move(flush_waiters);
        co_return std::move(registration).error();
      }
      RegistrationInfo ready = std::move(registration).value();
      util::Status sent = co_await send(ctx, ready);
      if (!sent.ok()) {
        ORRERY_LOG_WARN(
            "DataProcessor.run: send failed, cannot continue processing and halting the Processor "
            "for {} e={}, futures {} were affected",
            ctx.channel_text, sent.error().debug(), list_form(future_ids));
        unanswered = std::move(flush_waiters);
        co_return std::move(sent).error();
      }
    }
    // Sent after the batch's registration, so it reaches the informer behind every registration it
    // has to wait for.
    if (!flush_waiters.empty()) {
      RegistrationInfo flush(FlushRequest{std::move(flush_waiters)});
      util::Status sent = co_await send(ctx, flush);
      if (!sent.ok()) {
        ORRERY_LOG_WARN(
            "DataProcessor.run: send failed, cannot continue processing and halting the Processor "
            "for {} e={}",
            ctx.channel_text, sent.error().debug());
        // A failed `send` leaves the request in `flush`, so its senders are taken back rather than
        // dropped.
        if (auto* request = std::get_if<FlushRequest>(&flush)) {
          unanswered = std::move(request->senders);
        }
        co_return std::move(sent).error();
      }
    }
  }
}

// The task body: the loop, then its error reported on the channel's error
// queue, then suspension until the channel's invalidation aborts the task.
//
// The flush waiters of the failed cycle are held until that abort, like the
// ones still on the input queue. A waiter dropped earlier would let a
// pending wait for flush find the channel still valid and invalidate it
// with a cause of its own before the error receiver stored this error; the
// invalidation stores its cause before it aborts the task, so every waiter
// ends on a channel whose stored error is the real one.
platform::Task<util::Status> run_task(std::shared_ptr<Context> ctx, InputDataReceiver input,
                                      InputControlReceiver control) {
  // A placeholder, always overwritten by one of the branches below.
  IngestError error = IngestError::fatal("unset");
  std::vector<FlushSender> unanswered;
  // One compressor per task, reused for every batch; a failure to create it is reported like a
  // loop error.
  util::Result<security::Compressor> compressor = security::Compressor::create();
  if (compressor.ok()) {
    error = co_await run(*ctx, input, control, compressor.value(), unanswered);
  } else {
    error = std::move(compressor).error();
  }
  // A refusal of a closed error queue returns at once. A full one means an earlier error is
  // already queued, so the task waits as it does after a successful send.
  if (auto refused = ctx->channel_error_tx.send(error)) {
    if (refused->is_closed()) {
      ORRERY_LOG_WARN(
          "DataProcessor.start: channel_error_tx is closed for {}. Channel shutdown is already "
          "underway. task error={}",
          ctx->channel_text, error.debug());
      co_return error;
    }
    ORRERY_LOG_WARN(
        "DataProcessor.start: channel_error_tx is full for {}. An earlier channel error is already "
        "queued; waiting for it to invalidate the channel. task error={}",
        ctx->channel_text, error.debug());
  }
  // Nothing ever wakes this: the task waits here for its abort.
  platform::Notify never;
  // Holds `unanswered` and the receivers alive until the abort destroys this frame.
  co_await never.notified();
  co_return error;
}

}  // namespace

// Uploads the encrypted body to the chosen stage and turns the request and the upload result into
// the fragment info for the file-fragment call. An upload failure becomes the task's outcome
// unchanged.
platform::Task<FileUploadOutcome> process_file_fragment_async(
    FileUploadRequest request, util::Stream body,
    std::shared_ptr<storage::FragmentUploader> uploader, bool use_durable_stage) {
  // Used only for the log line.
  const std::string_view stage = use_durable_stage ? "durable" : "transient";
  util::Result<storage::FileUploadResult> uploaded =
      co_await uploader->upload_bytes(std::move(body), use_durable_stage);
  if (!uploaded.ok()) co_return std::move(uploaded).error();
  storage::FileUploadResult& result = uploaded.value();
  ORRERY_LOG_INFO(
      "FileUploader: uploaded file. provider={}, stage_type={}, client={}, file_path={}, "
      "compressed_size_bytes={}, uncompressed_size_bytes={}, upload_duration={}, retries={}",
      uploader->provider_name(), stage, uploader->client_text(), result.file_path,
      request.fragment_length, request.uncompressed_length, result.upload_duration.debug(),
      result.retries);

  cv_client::CvFileFragmentInfo info;
  info.file_path = std::move(result.file_path);
  info.content_type = std::move(request.content_type);
  info.file_etag = std::move(result.etag);
  info.file_length_bytes = request.file_length;
  info.fragment_length_bytes = request.fragment_length;
  info.fragment_length_uncompressed_bytes = request.uncompressed_length;
  info.fragment_start_offset_token = std::move(request.start_offset_token);
  info.fragment_end_offset_token = std::move(request.end_offset_token);
  info.fragment_row_count = request.row_count;
  info.fragment_start_byte_offset = request.start_byte_offset;
  info.diversifier = std::move(request.diversifier);
  info.master_key_id = std::move(request.master_key_id);
  info.iv_base64 = std::move(request.iv);
  info.encryption_version = std::move(request.encryption_version);
  // Times before the epoch are clamped to 0; later ones become whole milliseconds since the epoch.
  const auto since_epoch = request.earliest_append_time.time_since_epoch();
  info.min_append_timestamp_ms =
      since_epoch.count() < 0
          ? 0
          : static_cast<unsigned __int128>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  co_return info;
}

DataProcessor::DataProcessor(const util::ChannelIdentifier& channel_identifier, util::Config config,
                             std::shared_ptr<const ModeSelector> mode_selector,
                             std::shared_ptr<storage::FragmentUploader> file_uploader,
                             std::shared_ptr<const security::Encryptor> encryptor,
                             bool use_durable_stage, InputDataReceiver input_data,
                             InputControlReceiver input_control, InflightBytes inflight_bytes,
                             OutputDataSender output_data, util::ClientErrorSender channel_error_tx,
                             platform::metrics::Gauge input_buffer_bytes, platform::Clock& clock)
    : input_data_(std::move(input_data)), input_control_(std::move(input_control)) {
  // Every metric created below shares these labels.
  const metrics::Labels labels =
      metrics::Labels::new_with_channel(channel_identifier).with_telemetry();
  namespace factory = metrics::metric_factory;
  context_ = std::shared_ptr<Context>(new Context{
      .channel_text = channel_identifier.to_string(),
      .config = std::move(config),
      .mode_selector = std::move(mode_selector),
      .file_uploader = std::move(file_uploader),
      .encryptor = std::move(encryptor),
      .use_durable_stage = use_durable_stage,
      .inflight_bytes = std::move(inflight_bytes),
      .output_data = std::move(output_data),
      .channel_error_tx = std::move(channel_error_tx),
      .input_buffer_bytes = std::move(input_buffer_bytes),
      .clock = clock,
      .output_buffer_full_count = factory::create_counter("output_buffer_full_count", labels),
      .future_id_batch_with_many_gaps_count =
          factory::create_counter("future_id_batch_with_many_gaps_count", labels),
      .input_buffer_delay_ms = factory::create_histogram("input_buffer_delay_ms", labels),
      .processing_delay_rows_ms = factory::create_histogram("processing_delay_rows_ms", labels),
      .processing_delay_files_ms = factory::create_histogram("processing_delay_files_ms", labels),
      .output_buffer_backpressure_delay_ms =
          factory::create_histogram("output_buffer_backpressure_delay_ms", labels),
  });
}

// The handle is taken out under the lock and aborted after it is released.
DataProcessor::~DataProcessor() {
  std::optional<platform::JoinHandle<util::Status>> task;
  {
    std::lock_guard lock(handle_mutex_);
    task = std::exchange(task_handle_, std::nullopt);
  }
  if (task) task->abort();
}

const std::string& DataProcessor::channel_text() const { return context_->channel_text; }

// The checks come in this order: an existing task, then the data receiver, then the control
// receiver. The data receiver is moved out before the control receiver is checked, and both are
// destroyed when the runtime handle cannot be had.
util::Status DataProcessor::start() {
  std::lock_guard lock(handle_mutex_);
  const std::string& channel = context_->channel_text;
  if (task_handle_) {
    return IngestError(IngestError::NonFatal{fmt::format(
        "DataProcessor.start called multiple times, self.task_handle is already populated. "
        "channel={}",
        channel)});
  }
  if (!input_data_) {
    return IngestError(IngestError::NonFatal{fmt::format(
        "DataProcessor.start called multiple times, self.input_data is already none. channel={}",
        channel)});
  }
  InputDataReceiver input = std::move(*input_data_);
  input_data_.reset();
  if (!input_control_) {
    return IngestError(IngestError::NonFatal{fmt::format(
        "DataProcessor.start called multiple times, self.input_control is already none. "
        "channel={}",
        channel)});
  }
  InputControlReceiver control = std::move(*input_control_);
  input_control_.reset();
  util::Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  task_handle_.emplace(runtime->spawn(run_task(context_, std::move(input), std::move(control))));
  return util::ok_status();
}

platform::TaskEnd DataProcessor::task_end() {
  std::lock_guard lock(handle_mutex_);
  // Without a task a default `TaskEnd` is returned.
  return task_handle_ ? task_handle_->end() : platform::TaskEnd();
}

// Never waits for the task. An already finished task is left as it is, and the handle stays, so a
// later call finds it again.
util::Status DataProcessor::shutdown() {
  std::lock_guard lock(handle_mutex_);
  const std::string& channel = context_->channel_text;
  if (!task_handle_) {
    std::string message = fmt::format(
        "DataProcessor.shutdown: task has not been started, task_handle is none. channel={}",
        channel);
    ORRERY_LOG_INFO("{}", message);
    return IngestError::fatal(std::move(message));
  }
  ORRERY_LOG_INFO("DataProcessor.shutdown: cancelling the processor task. channel={}", channel);
  if (task_handle_->is_finished()) {
    ORRERY_LOG_INFO("DataProcessor.shutdown: the processor task had already finished. channel={}",
                    channel);
  } else {
    ORRERY_LOG_INFO("DataProcessor.shutdown: shutting down the processor task. channel={}",
                    channel);
    task_handle_->abort();
  }
  return util::ok_status();
}

// The same build as the task's, on the caller's compressor, with the same delay and gap metrics
// recorded.
util::Result<RegistrationInfo> DataProcessor::process_batch(
    std::vector<DataEntryInMemory> batch, uint64_t byte_total, FlushMode mode,
    std::span<const int64_t> future_ids, security::Compressor& compressor) const {
  return build_registration(*context_, std::move(batch), byte_total, mode, future_ids, compressor);
}

}  // namespace orrery::prod::channel
