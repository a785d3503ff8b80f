#pragma once

// The informer of one channel: a background task that takes the registration
// records off the channel's output queue one at a time, in the order the data
// processor queued them, and registers each batch with the service's data
// API: an inline batch with the rows call, a file batch with the
// file-fragment call once its upload task has finished. It carries the
// channel's continuation token and session value from answer to answer,
// releases flush waiters once every earlier registration was answered,
// forces file mode when the service pushes back on inline calls, records the
// delivery metrics and acknowledges each batch's future ids to the host.
//
//   CorvaneInformer informer(channel_id, config, continuation_token, std::move(output_rx),
//                            data_client, client_error_tx, channel_error_tx, mode_selector,
//                            ack_handler, is_elastic, runtime.clock());
//   informer.start();      // spawns the task
//   informer.shutdown();   // aborts it
//
// One data call is in flight per channel at any time. The first failed
// registration ends the loop; the task then puts a copy of the error on the
// channel's error queue and waits, doing nothing, until the channel's
// invalidation aborts it.
//
// Thread contract: `start`, `shutdown` and the destructor may be called from
// any thread; the receiver and the task handle behind them are guarded by a
// mutex. Everything the task uses is owned by the task (shared parts by
// shared reference); the continuation token and session value live only in
// the task. The destructor aborts the task before anything else is released.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/metrics/metrics.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "prod/channel/data_processor.h"
#include "prod/channel/mode_selector.h"
#include "prod/cv_client/cv_data_client.h"
#include "prod/metrics/api_metrics.h"
#include "prod/metrics/labels.h"
#include "util/channel_identifier.h"
#include "util/client_error_sender.h"
#include "util/config.h"
#include "util/ingest_result.h"
#include "util/message_ack_handler.h"

namespace orrery::prod::channel {

// The delivery metrics of one channel, with the channel's labels and the
// telemetry flag set. The handles are safe to use from any thread.
struct CorvaneInformerMetrics {
  // Registers every metric, in field order.
  static CorvaneInformerMetrics create(const metrics::Labels& labels);

  platform::metrics::Histogram output_payload_rows;
  platform::metrics::Histogram output_payload_compressed_bytes;
  platform::metrics::Histogram output_payload_uncompressed_bytes;
  platform::metrics::Histogram payload_compression_ratio;
  metrics::ApiMetrics insert_rows;
  platform::metrics::Histogram output_file_rows;
  platform::metrics::Histogram output_file_compressed_bytes;
  platform::metrics::Histogram output_file_uncompressed_bytes;
  platform::metrics::Histogram file_compression_ratio;
  metrics::ApiMetrics insert_files;
  platform::metrics::Histogram output_buffer_delay_ms;
  platform::metrics::Histogram client_processing_delay_rows_ms;
  platform::metrics::Histogram client_processing_delay_files_ms;
};

class CorvaneInformer {
 public:
  // Copies the configuration, formats the channel text and creates the
  // metrics; starts nothing. `channel_error_tx` feeds the channel's error
  // queue, `client_error_tx` the client's (a failed acknowledgement goes
  // there). Timers and wall-clock times come from `clock` (the runtime's
  // clock in production), which must outlive the task.
  CorvaneInformer(const util::ChannelIdentifier& channel_identifier, util::Config config,
                  std::string continuation_token, OutputDataReceiver output_data,
                  std::shared_ptr<const cv_client::CvDataClient> data_client,
                  util::ClientErrorSender client_error_tx, util::ClientErrorSender channel_error_tx,
                  std::shared_ptr<ModeSelector> mode_selector,
                  util::SharedMessageAckHandler ack_handler, bool is_elastic,
                  platform::Clock& clock);
  // Aborts the task first.
  ~CorvaneInformer();
  CorvaneInformer(const CorvaneInformer&) = delete;
  CorvaneInformer& operator=(const CorvaneInformer&) = delete;

  // How long one wait for the next registration lasts before the wait is
  // logged and begun again.
  static constexpr std::chrono::seconds kReceiveLogPeriod{300};

  // Spawns the task on the process-wide runtime. Refusals, checked in this
  // order: `NonFatal` "CorvaneInformer.start called multiple times, ..." when
  // a task was started or the receiver is gone; the runtime's error when
  // there is none (the receiver is then dropped, closing the output queue).
  util::Status start();

  // Aborts the task (logging whether it had already finished). Without a
  // task: `Fatal` with the logged line. Never waits.
  util::Status shutdown();
  // The task's end (of no task before `start`), to wait for after `shutdown`.
  platform::TaskEnd task_end();

  const std::string& channel_text() const;
  const CorvaneInformerMetrics& metrics() const;

  struct Context;

 private:
  std::shared_ptr<Context> context_;
  std::mutex handle_mutex_;
  // Both guarded by handle_mutex_.
  std::optional<OutputDataReceiver> receiver_;
  std::optional<platform::JoinHandle<util::Status>> task_handle_;
};

}  // namespace orrery::prod::channel
