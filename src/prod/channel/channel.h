#pragma once

// One named stream of rows into the client's pipe. `Channel` is the shared
// handle held by the client's channel cache and the host bindings; behind it
// sit the channel's internals, `InnerChannel`: the data receiver, the data
// processor and informer tasks, the error receiver task, the client services
// the channel uses, its metrics and its state flags.
//
//   auto channel = Channel::create(id, token, mgmt, data, uploader, encryptor, config,
//                                  cache, status_cache, backpressure, client_error_tx,
//                                  telemetry, ack_handler, /*is_elastic=*/false);
//   channel.value()->append_bytes(rows, 10, "1", "10", 7);
//   channel.value()->wait_for_channel_flush(std::chrono::seconds(30));
//
// A channel fails as a whole: the first terminal error (from its pipeline,
// the host or the client) is kept as its permanent answer, its tasks are
// stopped and the host is told that every pending future failed. From the
// moment a close begins every call answers the closed error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/runtime/task.h"
#include "prod/contracts.h"
#include "util/channel_identifier.h"
#include "util/ingest_result.h"
#include "util/message_ack_handler.h"
#include "util/stream.h"

namespace orrery::platform {
class Clock;
}  // namespace orrery::platform

namespace orrery::util {
struct Config;
class BackpressureHandler;
class ClientErrorSender;
}  // namespace orrery::util

namespace orrery::prod::cv_client {
class CvManagementClient;
class CvDataClient;
}  // namespace orrery::prod::cv_client

namespace orrery::prod::metrics {
class TelemetryService;
}  // namespace orrery::prod::metrics

namespace orrery::prod::security {
class Encryptor;
}  // namespace orrery::prod::security

namespace orrery::prod::storage {
class FragmentUploader;
}  // namespace orrery::prod::storage

namespace orrery::prod::channel {

class ChannelRemover;
class ChannelStatusSource;
class CorvaneInformer;
class InnerChannel;

// What `Channel::create` changes for tests.
struct ChannelOptionsForTest {
  // Timers, kicks and instants of the channel's components; the runtime's
  // clock when null. Must outlive the channel's tasks.
  platform::Clock* clock = nullptr;
  // Runs on the informer after it is built and before the channel starts it.
  std::function<void(CorvaneInformer&)> before_informer_start;
};

// The shared handle of one channel.
//
// Thread contract: any thread. The handle's lock is held only to copy, take
// or test the internals reference, never across an operation, so a close
// that takes the internals does not wait for running operations.
class Channel {
 public:
  // Builds the internals, starts the processor, the informer and the error
  // receiver tasks, and returns the handle. A failure returns its error with
  // nothing left running. `config` is the channel's (with the service's
  // per-channel override applied); `telemetry_service` is null when
  // reporting is off.
  static util::Result<std::shared_ptr<Channel>> create(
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
      const ChannelOptionsForTest& options = {});

  Channel(util::ChannelIdentifier channel_identifier, bool is_elastic,
          std::shared_ptr<InnerChannel> inner);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The internals, or the closed error once a close took them.
  util::Result<std::shared_ptr<InnerChannel>> get_inner() const;
  // Moves the internals out for good (a successful close); the closed error
  // when they are gone already.
  util::Result<std::shared_ptr<InnerChannel>> take_inner();
  // ClosedElasticChannelError for an elastic channel, else
  // ClosedChannelError, naming the channel's text form.
  util::IngestError closed_error() const;
  std::string closed_error_message() const { return closed_error().display(); }
  // True when the internals are gone, else whether the channel was
  // invalidated.
  bool is_invalid() const;

  // Admits one append on the calling thread without waiting. Checks, in
  // this order: the handle is open (uncounted), the channel is open and
  // valid, num_rows is positive, the buffer is at least 3 * num_rows - 1
  // bytes long, memory allows it, a given future id is at least 1; then
  // the data receiver's limits. `rows` and the tokens are consumed whatever
  // the outcome.
  util::Status append_bytes(util::ByteArray rows, int64_t num_rows,
                            std::optional<std::string> start_offset_token,
                            std::optional<std::string> end_offset_token,
                            std::optional<int64_t> future_id);

  // Kicks the processor for an immediate batch. Never waits.
  util::Status initiate_flush();
  // Blocks the calling host thread (never a runtime worker) until the
  // service answered everything appended before, the timeout passed or the
  // channel was invalidated.
  util::Status wait_for_channel_flush(std::optional<std::chrono::nanoseconds> timeout);
  // The same as a task, for callers on the runtime.
  platform::Task<util::Status> wait_for_channel_flush_async(
      std::optional<std::chrono::nanoseconds> timeout);

  // Invalidates the channel with `error`; a closed handle answers its
  // closed error and invalidates nothing.
  util::Status invalidate_channel(util::IngestError error);

  // Closes the channel: marks it closed, waits for its flush when asked (and
  // the channel is valid), drops it at the service when asked, stops its
  // tasks, fails the pending futures when not waiting for flush, and removes
  // it from the client's channel cache; only then are the internals taken
  // out of the handle. A failed close leaves the channel cached and closed
  // and can be repeated. A handle whose internals are gone answers its
  // closed error. Counted in channel_close_count / channel_close_error_count.
  platform::Task<util::Status> close_channel(bool wait_for_flush,
                                             std::optional<std::chrono::nanoseconds> timeout,
                                             bool drop);
  // The channel's status from the client's channel-status cache (waiting for
  // its next refresh when the name is new); the closed or invalidation error
  // first; ChannelNotFound with the bare name when the service does not know
  // the channel.
  platform::Task<util::Result<CoreChannelStatus>> get_channel_status() const;

  const util::ChannelIdentifier& channel_identifier() const { return channel_identifier_; }
  bool is_elastic() const { return is_elastic_; }

 private:
  util::ChannelIdentifier channel_identifier_;
  bool is_elastic_;
  mutable std::shared_mutex inner_mutex_;
  std::shared_ptr<InnerChannel> inner_;  // guarded by inner_mutex_; null once closed
};

}  // namespace orrery::prod::channel
