#pragma once

// The data processor of one channel: a background task that drains the
// channel's input queue into batches, chooses for each batch whether it goes
// inline (a rows payload, zstd unless switched off) or as an encrypted file
// fragment uploaded to the pipe's stage, builds the registration record and
// hands it to the channel's informer through the bounded output queue, in
// append order. Flush waiters ride along: they are queued after the
// registration of the batch they were drained with.
//
//   DataProcessor processor(channel_id, config, selector, uploader, encryptor, is_elastic,
//                           std::move(input_rx), std::move(control_rx), inflight,
//                           output_tx, channel_error_tx, input_buffer_bytes, runtime.clock());
//   processor.start();      // spawns the task
//   processor.shutdown();   // aborts it
//
// The task ends its loop only with an error; it puts a copy on the channel's
// error queue and then waits, doing nothing, until the channel's invalidation
// aborts it. The flush waiters it holds (those of the failed cycle and those
// still queued) are dropped only then, once the channel stores that error.
//
// Thread contract: `start`, `shutdown` and the destructor may be called from
// any thread; the task handle behind them is guarded by a mutex. Everything
// the task uses is owned by the task (shared parts by shared reference), so
// it never borrows from the processor object. The destructor aborts the task
// before anything else is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "prod/channel/data_entry.h"
#include "prod/channel/mode_selector.h"
#include "prod/channel/registration_info.h"
#include "prod/security/compressor.h"
#include "prod/security/encryptor.h"
#include "prod/storage/fragment_uploader.h"
#include "util/channel_identifier.h"
#include "util/client_error_sender.h"
#include "util/config.h"
#include "util/ingest_result.h"

namespace orrery::prod::channel {

// How one batch is delivered.
enum class FlushMode : uint8_t { Inline = 0, FileFragment = 1 };

// "Inline" or "FileFragment".
std::string_view to_string(FlushMode mode);

using InputDataSender = platform::QueueSender<DataEntry>;
using InputDataReceiver = platform::QueueReceiver<DataEntry>;
// The kick: the instant at which somebody asked the processor to wake.
using InputControlSender = platform::WatchSender<platform::TimePoint>;
using InputControlReceiver = platform::WatchReceiver<platform::TimePoint>;
using OutputDataSender = platform::QueueSender<RegistrationInfo>;
using OutputDataReceiver = platform::QueueReceiver<RegistrationInfo>;
// Admitted bytes not yet dequeued: raised by the data receiver, lowered here.
using InflightBytes = std::shared_ptr<std::atomic<uint64_t>>;

// The description of one file fragment handed to its upload task.
struct FileUploadRequest {
  std::string content_type = "application/x-ndjson";
  std::string start_offset_token;
  std::string end_offset_token;
  std::optional<std::string> diversifier;
  std::optional<std::string> master_key_id;
  std::optional<std::string> iv;
  std::optional<std::string> encryption_version;
  std::chrono::system_clock::time_point earliest_append_time{};
  // Length of the encrypted fragment.
  uint64_t file_length = 0;
  uint64_t fragment_length = 0;
  // The batch's rows plus its bytes (the newlines are the rows).
  uint64_t uncompressed_length = 0;
  uint64_t row_count = 0;
  uint64_t start_byte_offset = 0;
};

// The body of one upload task: uploads `body` (the encrypted fragment, from
// its start) through `uploader` to the durable stage when
// `use_durable_stage`, else to the rowset stage, logs the upload and yields
// the fragment's registration record. The upload's error is the output as
// is; nothing is logged then.
platform::Task<FileUploadOutcome> process_file_fragment_async(
    FileUploadRequest request, util::Stream body,
    std::shared_ptr<storage::FragmentUploader> uploader, bool use_durable_stage);

class DataProcessor {
 public:
  // How long one wait for room on the output queue lasts before it is
  // counted again in `output_buffer_full_count`.
  static constexpr std::chrono::seconds kOutputWaitPeriod{60};
  // Longer future-id range lists count as batches with many gaps.
  static constexpr std::size_t kManyGapsInline = 9;
  static constexpr std::size_t kManyGapsFile = 4;

  // Creates the six metrics with the channel's labels (telemetry on); starts
  // nothing. Timers, instants and wall-clock times come from `clock` (the
  // runtime's clock in production), which must outlive the task.
  DataProcessor(const util::ChannelIdentifier& channel_identifier, util::Config config,
                std::shared_ptr<const ModeSelector> mode_selector,
                std::shared_ptr<storage::FragmentUploader> file_uploader,
                std::shared_ptr<const security::Encryptor> encryptor, bool use_durable_stage,
                InputDataReceiver input_data, InputControlReceiver input_control,
                InflightBytes inflight_bytes, OutputDataSender output_data,
                util::ClientErrorSender channel_error_tx,
                platform::metrics::Gauge input_buffer_bytes, platform::Clock& clock);
  // Aborts the task first.
  ~DataProcessor();
  DataProcessor(const DataProcessor&) = delete;
  DataProcessor& operator=(const DataProcessor&) = delete;

  // Spawns the task on the process-wide runtime. Refusals, checked in this
  // order: `NonFatal` "DataProcessor.start called multiple times, ..." when a
  // task was started, when the input queue or the kick receiver is gone (a
  // receiver taken by the refused call is dropped); the runtime's error when
  // there is none (both receivers are then lost).
  util::Status start();

  // Aborts the task (logging whether it had already finished). Without a
  // task: `Fatal` with the logged line. Never waits.
  util::Status shutdown();
  // The task's end (of no task before `start`), to wait for after `shutdown`.
  platform::TaskEnd task_end();

  // Builds one batch's registration record: `InsertRows` for `Inline`,
  // `InsertFiles` (with its spawned upload task) for `FileFragment`.
  // `byte_total` is the sum of the entries' byte lengths; `compressor` is the
  // caller's reusable compression context. Called by the task; any caller
  // may build a batch directly.
  util::Result<RegistrationInfo> process_batch(std::vector<DataEntryInMemory> batch,
                                               uint64_t byte_total, FlushMode mode,
                                               std::span<const int64_t> future_ids,
                                               security::Compressor& compressor) const;

  const std::string& channel_text() const;

  struct Context;

 private:
  std::shared_ptr<Context> context_;
  std::mutex handle_mutex_;
  // All three guarded by handle_mutex_.
  std::optional<InputDataReceiver> input_data_;
  std::optional<InputControlReceiver> input_control_;
  std::optional<platform::JoinHandle<util::Status>> task_handle_;
};

}  // namespace orrery::prod::channel
