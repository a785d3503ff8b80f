/*
 * Runs one runtime task that takes registration records from the processor's output queue one at a
 * time and registers each with the service. A rows record goes through an insert-rows call. A file
 * record first awaits its upload task, then an insert-file-fragments call. A flush request
 * releases its waiters once every earlier record has been answered. Between calls the task carries
 * the continuation token and the session header from each answer into the next call, acknowledges
 * each batch's future ids through the ack handler and records metrics. The first failure ends the
 * loop and is sent on the channel's error queue; `start` spawns the task once, and `shutdown` or
 * the destructor aborts it.
 */
#include "prod/channel/corvane_informer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <variant>
#include <vector>

#include "platform/logging/log.h"
#include "platform/runtime/sync.h"
#include "platform/text/debug_quote.h"
#include "prod/metrics/metric_factory.h"
#include "util/helper.h"
#include "util/runtime.h"

namespace orrery::prod::channel {

namespace {

constexpr const char* kLogTarget = "core::prod::channel::corvane_informer";
// Prefixes for the log lines of a failed acknowledgement, one for each call kind.
constexpr std::string_view kRowsContext = "CorvaneInformer.call_corvane_for_insert_rows";
constexpr std::string_view kFilesContext = "CorvaneInformer.call_corvane_for_insert_files";
// Prefix of a service error code that asks the client to send files instead of rows; it is matched
// with starts_with, so codes with a suffix count too.
constexpr std::string_view kSwitchToFileMode = "SWITCH_TO_FILE_MODE";
// HTTP status whose attempts are counted against num_failure_before_forcing_file_mode.
constexpr uint16_t kTooManyRequests = 429;

using platform::WallTime;
using util::IngestError;

// A floating-point number in its debug form: always with a fraction or an
// exponent ("4.0", "0.5", "inf").
std::string f64_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // fmt prints the shortest round-trip form, so 4.0 prints as "4" and gets ".0" appended, while
  // "0.5" and "1e+20" are kept as they are.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

template <class T>
std::string optional_debug(const std::optional<T>& value) {
  // Floating values go through f64_debug, so a compression ratio of 4 logs as "4.0"; other types
  // use fmt's plain form inside debug_optional's wrapping.
  return platform::text::debug_optional(value, [](const T& v) {
    if constexpr (std::is_floating_point_v<T>) {
      return f64_debug(v);
    } else {
      return fmt::format("{}", v);
    }
  });
}

// The service request id an error carries: only the kinds that come from a
// service call have one.
std::optional<std::string> request_id_of(const IngestError& error) {
  return std::visit(
      [](const auto& kind) -> std::optional<std::string> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, IngestError::CvApiInternalServerError> ||
                      std::is_same_v<K, IngestError::CvApiUserError> ||
                      std::is_same_v<K, IngestError::CvApiPipeFailedOverError> ||
                      std::is_same_v<K, IngestError::CvApiAuthError> ||
                      std::is_same_v<K, IngestError::CvApiUnexpectedBehaviorError> ||
                      std::is_same_v<K, IngestError::HttpRetryableClientError> ||
                      std::is_same_v<K, IngestError::HttpRetriesExhaustedError> ||
                      std::is_same_v<K, IngestError::HttpClientNonRetryableError>) {
          // Each kind listed above carries a request_id member; any other kind, such as
          // FileUploadError or InputChannelClosed, yields none.
          return kind.request_id;
        } else {
          return std::nullopt;
        }
      },
      error.variant());
}

// What the task carries from one answer to the next.
struct Carried {
  // Sent with the next standard call. It starts as the channel's initial token and is replaced by
  // each answer's next token; it is empty for elastic channels.
  std::string continuation_token;
  // The session header of the last answer, echoed on the next call; it is empty before the first
  // answer and after an answer that carried none.
  std::optional<std::string> session;
};

}  // namespace

// Every handle gets the same labels. The rows path and the files path have separate metrics, while
// output_buffer_delay_ms is shared by both.
CorvaneInformerMetrics CorvaneInformerMetrics::create(const metrics::Labels& labels) {
  namespace factory = metrics::metric_factory;
  CorvaneInformerMetrics m;
  m.output_payload_rows = factory::create_histogram("output_payload_rows", labels);
  m.output_payload_compressed_bytes =
      factory::create_histogram("output_payload_compressed_bytes", labels);
  m.output_payload_uncompressed_bytes =
      factory::create_histogram("output_payload_uncompressed_bytes", labels);
  m.payload_compression_ratio = factory::create_histogram("payload_compression_ratio", labels);
  m.insert_rows = metrics::ApiMetrics::create("insert_rows", labels);
  m.output_file_rows = factory::create_histogram("output_file_rows", labels);
  m.output_file_compressed_bytes =
      factory::create_histogram("output_file_compressed_bytes", labels);
  m.output_file_uncompressed_bytes =
      factory::create_histogram("output_file_uncompressed_bytes", labels);
  m.file_compression_ratio = factory::create_histogram("file_compression_ratio", labels);
  m.insert_files = metrics::ApiMetrics::create("insert_files", labels);
  m.output_buffer_delay_ms = factory::create_histogram("output_buffer_delay_ms", labels);
  m.client_processing_delay_rows_ms =
      factory::create_histogram("client_processing_delay_rows_ms", labels);
  m.client_processing_delay_files_ms =
      factory::create_histogram("client_processing_delay_files_ms", labels);
  return m;
}

// Everything the task shares with the informer object; immutable but for
// the error-queue senders, the shared services and the metric handles, each
// safe from any thread.
struct CorvaneInformer::Context {
  // Full identifier text, used only in logs; channel_name below is the bare name that service
  // calls take.
  std::string channel_text;
  std::string channel_name;
  // Of the config, only num_failure_before_forcing_file_mode is read here.
  util::Config config;
  std::string initial_continuation_token;
  std::shared_ptr<const cv_client::CvDataClient> data_client;
  // Sending never changes the queue handle itself; safe from any thread.
  mutable util::ClientErrorSender client_error_tx;
  // Takes the task's terminal error; the channel's error receiver is expected to invalidate the
  // channel from it.
  mutable util::ClientErrorSender channel_error_tx;
  CorvaneInformerMetrics metrics;
  std::shared_ptr<ModeSelector> mode_selector;
  util::SharedMessageAckHandler ack_handler;
  bool is_elastic = false;
  // Held by reference, so the clock must outlive the task even though the task shares the rest of
  // the context.
  platform::Clock& clock;
};

namespace {

using Context = CorvaneInformer::Context;

// Records the whole milliseconds since `since` (wall clock); nothing when
// the clock stands before it.
void record_elapsed_metrics(const Context& ctx, WallTime since,
                            const platform::metrics::Histogram& histogram,
                            std::string_view metric_text, std::string_view kind) {
  const WallTime now = ctx.clock.wall_now();
  if (now >= since) {
    // Truncated to whole milliseconds: 1.9 ms elapsed records 1.
    histogram.record(static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count()));
  } else {
    ORRERY_LOG_DEBUG("Unable to record {} for {} on {}, missing timestamp data", metric_text,
                     ctx.channel_text, kind);
  }
}

// Tells the host the outcome of one batch. Nothing when the batch tracked no
// future id. A failed delivery is reported on the client's error queue and
// returned.
util::Status notify_message_acks(const Context& ctx, std::string_view context,
                                 std::span<const int64_t> ranges, util::Status result,
                                 std::optional<std::string> request_id, uint16_t retry_count) {
  // A batch with no future ids has no waiter to tell, so success is returned without touching the
  // ack handler.
  if (ranges.empty()) return util::ok_status();
  util::Status delivered =
      ctx.ack_handler->mark_complete(ranges, std::move(result), std::move(request_id), retry_count);
  if (delivered.ok()) return delivered;
  const IngestError& error = delivered.error();
  ORRERY_LOG_ERROR("{}: mark_complete failed: {}", context, error.debug());
  // send hands back the refusal when the queue does not take the error. Both failures are logged,
  // but only the delivery error is returned.
  if (auto refused = ctx.client_error_tx.send(error)) {
    ORRERY_LOG_ERROR("{}: client_error_tx also failed: {}", context, refused->debug());
  }
  return delivered;
}

// The acknowledgement of a failed call: its error, with the request id and
// retry count when the error came from a service call.
void notify_failure(const Context& ctx, std::string_view context, std::span<const int64_t> ranges,
                    const IngestError& error) {
  // The call's own error ends the informer; a failed delivery is only
  // reported (inside notify_message_acks).
  (void)notify_message_acks(ctx, context, ranges, util::Status(error), request_id_of(error),
                            error.retry_count());
}

void force_file_mode(const Context& ctx) {
  // A refusal by the mode selector is only logged; the rows call that triggered it still counts as
  // succeeded.
  util::Status forced = ctx.mode_selector->force_file_mode();
  if (!forced.ok()) {
    ORRERY_LOG_WARN("CorvaneInformer: Failed to force file mode for {} error={}", ctx.channel_text,
                    forced.error().display());
  }
}

// Opens the forced file-mode window when a rows call that succeeded in the
// end was pushed back: an attempt's service code asking for file mode
// (checked first), or enough attempts answered with 429.
void check_push_back(const Context& ctx, const std::vector<uint16_t>& status_codes,
                     const std::vector<std::string>& error_codes) {
  // Any attempt's code counts, even when a later attempt succeeded.
  const bool switch_asked =
      std::any_of(error_codes.begin(), error_codes.end(),
                  [](const std::string& code) { return code.starts_with(kSwitchToFileMode); });
  if (switch_asked) {
    ORRERY_LOG_INFO(
        "CorvaneInformer: InsertRows received \"SWITCH_TO_FILE_MODE\" error code for {}, forcing "
        "file mode",
        ctx.channel_text);
    force_file_mode(ctx);
    // Returning here keeps the 429 count from forcing file mode a second time.
    return;
  }
  const auto throttled =
      static_cast<uint64_t>(std::count(status_codes.begin(), status_codes.end(), kTooManyRequests));
  // With num_failure_before_forcing_file_mode = 3, codes {429, 429, 200} count 2 and do not force;
  // {429, 429, 429, 200} force. A setting of 0 forces file mode after every rows call.
  if (throttled >= ctx.config.num_failure_before_forcing_file_mode) {
    ORRERY_LOG_INFO(
        "CorvaneInformer: InsertRows received {} 429 status codes for {}, forcing file mode",
        throttled, ctx.channel_text);
    force_file_mode(ctx);
  }
}

// Registers one rows batch. It records the delays, calls the elastic or standard insert, and on
// success checks push back, records payload metrics and acknowledges the batch. It returns the
// state to carry forward, or the first error.
platform::Task<util::Result<Carried>> call_corvane_for_insert_rows(
    const Context& ctx, InsertRowsRegistrationInfo& r, const std::string& continuation_token,
    const std::optional<std::string>& session) {
  record_elapsed_metrics(ctx, r.queued_time, ctx.metrics.output_buffer_delay_ms,
                         "output_buffer_delay_histogram", "insert rows");
  // The compressed size counts only when the batch was actually compressed. The ratio is
  // uncompressed over compressed, so 1000 over 250 gives 4.0.
  const std::optional<uint64_t> compressed_size = r.compressed ? r.compressed_size : std::nullopt;
  std::optional<double> compression_ratio;
  if (compressed_size) {
    compression_ratio =
        static_cast<double>(r.uncompressed_size) / static_cast<double>(*compressed_size);
  }
  record_elapsed_metrics(ctx, r.earliest_append_time, ctx.metrics.client_processing_delay_rows_ms,
                         "client_processing_duration_rows_ms", "insert rows");

  metrics::ApiMetrics api = ctx.metrics.insert_rows;
  std::optional<std::string> sent_session = session;
  cv_client::CvDataClient::RowsResult answer = IngestError::fatal("unset");
  // Elastic channels send no continuation token; the standard call sends the carried one.
  if (ctx.is_elastic) {
    answer = co_await ctx.data_client->insert_rows_elastic(ctx.channel_name, r,
                                                           std::move(sent_session), api);
  } else {
    answer = co_await ctx.data_client->insert_rows(ctx.channel_name, r, continuation_token,
                                                   std::move(sent_session), api);
  }

  // A failed call is acknowledged as failed for the batch's future ids and ends the informer with
  // the same error.
  if (!answer.ok()) {
    IngestError error = std::move(answer).error();
    ORRERY_LOG_WARN(
        "CorvaneInformer: InsertRows failed for {} row_count={}, uncompressed_bytes={}, "
        "compressed_bytes={}, compression_ratio={}, end_offset_token={}, "
        "continuation_token={}. Error: {}",
        ctx.channel_text, r.row_count, r.uncompressed_size, optional_debug(compressed_size),
        optional_debug(compression_ratio), r.end_offset_token, continuation_token, error.display());
    notify_failure(ctx, kRowsContext, r.future_id_ranges, error);
    co_return error;
  }

  cv_client::ExecuteResult<cv_client::CvInsertRowsResponse>& x = answer.value();
  std::optional<std::string> next_session = util::extract_session_header(x.response_headers);
  // Push back is examined only for calls that succeeded in the end.
  check_push_back(ctx, x.status_codes, x.error_codes);

  ctx.metrics.output_payload_rows.record(static_cast<double>(r.row_count));
  ctx.metrics.output_payload_uncompressed_bytes.record(static_cast<double>(r.uncompressed_size));
  if (compressed_size) {
    ctx.metrics.output_payload_compressed_bytes.record(static_cast<double>(*compressed_size));
    ctx.metrics.payload_compression_ratio.record(*compression_ratio);
  }

  // A failed acknowledgement ends the informer even though the service accepted the rows.
  util::Status acked = notify_message_acks(ctx, kRowsContext, r.future_id_ranges, util::ok_status(),
                                           x.request_id, x.retry_count);
  if (!acked.ok()) co_return std::move(acked).error();
  // Elastic channels carry an empty token and standard ones carry the answer's next token; the
  // session always comes from the answer's headers.
  co_return Carried{
      .continuation_token =
          ctx.is_elastic ? std::string() : std::move(x.result.next_continuation_token),
      .session = std::move(next_session),
  };
}

// The text of an upload task that did not complete.
std::string join_error_text(const platform::JoinResult<FileUploadOutcome>& joined) {
  // Any join that neither completed nor panicked is reported as cancelled.
  if (joined.is_panicked())
    return fmt::format("task panicked with message {}", joined.panic_message());
  return "task was cancelled";
}

platform::Task<util::Result<Carried>> call_corvane_for_insert_files(
    const Context& ctx, InsertFilesRegistrationInfo& r, const std::string& continuation_token,
    const std::optional<std::string>& session) {
  record_elapsed_metrics(ctx, r.queued_time, ctx.metrics.output_buffer_delay_ms,
                         "output_buffer_delay_histogram", "insert files");

  util::Result<cv_client::CvFileFragmentInfo> uploaded =
      IngestError::fatal("Data has already been taken");
  // take_upload_task yields the task only once; a record whose task is already gone keeps the
  // "already been taken" error.
  if (std::optional<FileUploadTask> task = r.take_upload_task()) {
    // Owned while awaited: when the informer is aborted, so is the upload.
    platform::AbortOnDrop<FileUploadOutcome> upload(std::move(*task));
    platform::JoinResult<FileUploadOutcome> joined = co_await upload.handle();
    // A panicked or cancelled upload becomes a FileUploadError carrying the join text.
    if (joined.is_completed()) {
      uploaded = std::move(joined).value();
    } else {
      uploaded = IngestError(IngestError::FileUploadError{
          "FileUploadFuture call panicked, error = " + join_error_text(joined)});
    }
  }
  // An upload failure is returned straight away, before the service is called.
  if (!uploaded.ok()) {
    IngestError error = std::move(uploaded).error();
    ORRERY_LOG_ERROR("CorvaneInformer: InsertFiles failed for {} error={}", ctx.channel_text,
                     error.display());
    co_return error;
  }

  const cv_client::CvFileFragmentInfo& f = uploaded.value();
  // A zero-length fragment records a ratio of 0 instead of dividing by zero; 4096 uncompressed
  // bytes over 1024 gives 4.0.
  const double compression_ratio = f.fragment_length_bytes == 0
                                       ? 0.0
                                       : static_cast<double>(f.fragment_length_uncompressed_bytes) /
                                             static_cast<double>(f.fragment_length_bytes);
  // Measured after the upload finished, so the processing delay includes the upload time.
  record_elapsed_metrics(ctx, r.earliest_append_time, ctx.metrics.client_processing_delay_files_ms,
                         "client_processing_duration_files_ms", "insert files");

  // Each call registers exactly the one fragment this record uploaded.
  std::vector<cv_client::CvFileFragmentInfo> fragments{f};
  metrics::ApiMetrics api = ctx.metrics.insert_files;
  std::optional<std::string> sent_session = session;
  cv_client::CvDataClient::FragmentsResult answer = IngestError::fatal("unset");
  if (ctx.is_elastic) {
    answer = co_await ctx.data_client->insert_file_fragments_elastic(
        ctx.channel_name, std::move(fragments), std::move(sent_session), api);
  } else {
    answer = co_await ctx.data_client->insert_file_fragments(
        ctx.channel_name, std::move(fragments), continuation_token, std::move(sent_session), api);
  }

  if (!answer.ok()) {
    IngestError error = std::move(answer).error();
    ORRERY_LOG_ERROR(
        "CorvaneInformer: InsertFiles failed for {} continuation_token={}, row_count={}, "
        "uncompressed_bytes={}, compressed_bytes={}, compression_ratio={}, end_offset_token={}, "
        "error={}",
        ctx.channel_text, continuation_token, f.fragment_row_count,
        f.fragment_length_uncompressed_bytes, f.fragment_length_bytes, compression_ratio,
        f.fragment_end_offset_token, error.display());
    notify_failure(ctx, kFilesContext, r.future_id_ranges, error);
    co_return error;
  }

  cv_client::ExecuteResult<cv_client::CvFileFragmentsResponse>& x = answer.value();
  std::optional<std::string> next_session = util::extract_session_header(x.response_headers);
  ctx.metrics.output_file_rows.record(static_cast<double>(f.fragment_row_count));
  ctx.metrics.output_file_compressed_bytes.record(static_cast<double>(f.fragment_length_bytes));
  ctx.metrics.output_file_uncompressed_bytes.record(
      static_cast<double>(f.fragment_length_uncompressed_bytes));
  ctx.metrics.file_compression_ratio.record(compression_ratio);

  // As on the rows path, a failed acknowledgement ends the informer after the service accepted the
  // fragment.
  util::Status acked = notify_message_acks(ctx, kFilesContext, r.future_id_ranges,
                                           util::ok_status(), x.request_id, x.retry_count);
  if (!acked.ok()) co_return std::move(acked).error();
  co_return Carried{
      .continuation_token =
          ctx.is_elastic ? std::string() : std::move(x.result.next_continuation_token),
      .session = std::move(next_session),
  };
}

// Completes the waiters; strictly in queue order, so every registration
// queued before them has been answered and acknowledged.
Carried release_flush_waiters(const Context& ctx, FlushRequest& request, Carried carried) {
  for (FlushSender& sender : request.senders) {
    // A send that hands back a value means that waiter is gone. This is only logged, and the
    // remaining waiters are still released.
    if (sender.send(std::monostate{})) {
      ORRERY_LOG_INFO("CorvaneInformer: FlushRequestChannel closed for {}", ctx.channel_text);
    }
  }
  // Flush requests make no service call, so the token and session pass through unchanged.
  return carried;
}

platform::Task<util::Result<Carried>> call_corvane(const Context& ctx, RegistrationInfo& record,
                                                   const Carried& carried) {
  if (auto* rows = std::get_if<InsertRowsRegistrationInfo>(&record)) {
    co_return co_await call_corvane_for_insert_rows(ctx, *rows, carried.continuation_token,
                                                    carried.session);
  }
  if (auto* files = std::get_if<InsertFilesRegistrationInfo>(&record)) {
    co_return co_await call_corvane_for_insert_files(ctx, *files, carried.continuation_token,
                                                     carried.session);
  }
  // Any record that is neither rows nor files is taken to be a flush request.
  co_return release_flush_waiters(ctx, std::get<FlushRequest>(record), carried);
}

// Registers the records one at a time until one fails or the processor is
// gone; returns only with that error.
platform::Task<IngestError> run(const Context& ctx, OutputDataReceiver& output_data) {
  // The first call uses the channel's initial token and sends no session.
  Carried carried{.continuation_token = ctx.initial_continuation_token, .session = std::nullopt};
  while (true) {
    // A wake after kReceiveLogPeriod without data only logs and waits again, so an idle channel
    // logs at that period.
    platform::TimedRecv<RegistrationInfo> received =
        co_await output_data.recv_timeout(CorvaneInformer::kReceiveLogPeriod, ctx.clock);
    // A closed queue means the processor is gone, which ends the informer with InputChannelClosed.
    if (received.closed) {
      co_return IngestError(IngestError::InputChannelClosed{"CorvaneInformer", ctx.channel_text});
    }
    if (!received.item) {
      ORRERY_LOG_INFO("CorvaneInformer.run: waiting to receive data from data_processor for {}",
                      ctx.channel_text);
      continue;
    }
    RegistrationInfo record = std::move(*received.item);
    received.item.reset();
    util::Result<Carried> answered = co_await call_corvane(ctx, record, carried);
    // The first failure stops the loop, and the records still queued are never read.
    if (!answered.ok()) co_return std::move(answered).error();
    // The carried state is replaced only by a successful answer.
    carried = std::move(answered).value();
  }
}

// The task body: the loop, then its error reported on the channel's error
// queue, then suspension until the channel's invalidation aborts the task.
platform::Task<util::Status> run_task(std::shared_ptr<const Context> ctx,
                                      OutputDataReceiver output_data) {
  // The shared context lives as long as the task, independent of the informer object.
  IngestError error = co_await run(*ctx, output_data);
  if (auto refused = ctx->channel_error_tx.send(error)) {
    // A closed queue means the channel is already shutting down, so the task ends at once instead
    // of waiting for an abort.
    if (refused->is_closed()) {
      ORRERY_LOG_WARN(
          "CorvaneInformer.start: channel_error_tx is closed for {}. Channel shutdown is already "
          "underway. task error={}",
          ctx->channel_text, error.debug());
      co_return error;
    }
    // A full queue already holds an earlier error; the task waits below until that error's
    // invalidation aborts it.
    ORRERY_LOG_WARN(
        "CorvaneInformer.start: channel_error_tx is full for {}. An earlier channel error is "
        "already queued; waiting for it to invalidate the channel. task error={}",
        ctx->channel_text, error.debug());
  }
  // Nothing ever wakes this: the task waits here for its abort.
  platform::Notify never;
  co_await never.notified();
  co_return error;
}

}  // namespace

// The receiver is kept until start moves it into the task.
CorvaneInformer::CorvaneInformer(const util::ChannelIdentifier& channel_identifier,
                                 util::Config config, std::string continuation_token,
                                 OutputDataReceiver output_data,
                                 std::shared_ptr<const cv_client::CvDataClient> data_client,
                                 util::ClientErrorSender client_error_tx,
                                 util::ClientErrorSender channel_error_tx,
                                 std::shared_ptr<ModeSelector> mode_selector,
                                 util::SharedMessageAckHandler ack_handler, bool is_elastic,
                                 platform::Clock& clock)
    : receiver_(std::move(output_data)) {
  const metrics::Labels labels =
      metrics::Labels::new_with_channel(channel_identifier).with_telemetry();
  // The clock is stored by reference, and everything else is moved into the shared context.
  context_ = std::shared_ptr<Context>(new Context{
      .channel_text = channel_identifier.to_string(),
      .channel_name = std::string(channel_identifier.channel_name()),
      .config = std::move(config),
      .initial_continuation_token = std::move(continuation_token),
      .data_client = std::move(data_client),
      .client_error_tx = std::move(client_error_tx),
      .channel_error_tx = std::move(channel_error_tx),
      .metrics = CorvaneInformerMetrics::create(labels),
      .mode_selector = std::move(mode_selector),
      .ack_handler = std::move(ack_handler),
      .is_elastic = is_elastic,
      .clock = clock,
  });
}

// The handle is taken under the lock and aborted outside it; an informer that was never started
// aborts nothing.
CorvaneInformer::~CorvaneInformer() {
  std::optional<platform::JoinHandle<util::Status>> task;
  {
    std::lock_guard lock(handle_mutex_);
    task = std::exchange(task_handle_, std::nullopt);
  }
  if (task) task->abort();
}

const std::string& CorvaneInformer::channel_text() const { return context_->channel_text; }

const CorvaneInformerMetrics& CorvaneInformer::metrics() const { return context_->metrics; }

// A second call is refused with NonFatal: first on an existing handle, then on a receiver already
// taken.
util::Status CorvaneInformer::start() {
  std::lock_guard lock(handle_mutex_);
  const std::string& channel = context_->channel_text;
  if (task_handle_) {
    return IngestError(IngestError::NonFatal{fmt::format(
        "CorvaneInformer.start called multiple times, task_handle is already populated. "
        "channel={}",
        channel)});
  }
  if (!receiver_) {
    return IngestError(IngestError::NonFatal{fmt::format(
        "CorvaneInformer.start called multiple times, self.receiver is already none. channel={}",
        channel)});
  }
  // The receiver is consumed before the runtime lookup. If that lookup fails, no task exists, and
  // a later start answers the "receiver is already none" error.
  OutputDataReceiver output_data = std::move(*receiver_);
  receiver_.reset();
  util::Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  // The task gets its own reference to the context.
  task_handle_.emplace(runtime->spawn(run_task(context_, std::move(output_data))));
  return util::ok_status();
}

platform::TaskEnd CorvaneInformer::task_end() {
  std::lock_guard lock(handle_mutex_);
  // Before start this returns a default TaskEnd.
  return task_handle_ ? task_handle_->end() : platform::TaskEnd();
}

util::Status CorvaneInformer::shutdown() {
  std::lock_guard lock(handle_mutex_);
  const std::string& channel = context_->channel_text;
  // Shutting down an informer that was never started answers a fatal error.
  if (!task_handle_) {
    std::string message = fmt::format(
        "CorvaneInformer.shutdown: task has not been started, task_handle is none. channel={}",
        channel);
    ORRERY_LOG_INFO("{}", message);
    return IngestError::fatal(std::move(message));
  }
  ORRERY_LOG_INFO("CorvaneInformer.shutdown: cancelling the informer task. channel={}", channel);
  // A finished task is not aborted. The handle stays in place either way, so task_end still
  // answers after shutdown.
  if (task_handle_->is_finished()) {
    ORRERY_LOG_INFO("CorvaneInformer.shutdown: the informer task had already finished. channel={}",
                    channel);
  } else {
    ORRERY_LOG_INFO("CorvaneInformer.shutdown: shutting down the informer task. channel={}",
                    channel);
    task_handle_->abort();
  }
  return util::ok_status();
}

}  // namespace orrery::prod::channel
