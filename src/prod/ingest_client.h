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

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"
#include "prod/contracts.h"
#include "prod/cv_client/binary_input_format.h"
#include "prod/cv_client/cv_channel_contracts.h"
#include "util/client_identifier.h"
#include "util/ingest_result.h"
#include "util/message_ack_handler.h"

namespace orrery::platform {
class Clock;
}  // namespace orrery::platform

namespace orrery::util {
struct Config;
}  // namespace orrery::util

namespace orrery::prod {

namespace channel {
class Channel;
}  // namespace channel

class InnerClient;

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

// What client creation changes for tests.
struct ClientOptionsForTest {
  // The one time source of every component of the client (timers, backoff
  // waits, the error receiver's period, the channels); the runtime's clock
  // when null. Must outlive the client and its tasks.
  platform::Clock* clock = nullptr;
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
