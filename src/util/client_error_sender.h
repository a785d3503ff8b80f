#pragma once

// ClientErrorSender: the sending end of a client's (or a channel's) error
// queue. Background work reports failures through it; the queue's only
// consumer invalidates the client or channel with the first error it takes.
//
// Sends never wait. A refused send hands the error back with the reason, and
// the producer logs the refusal and drops the error, e.g.
//   if (auto refused = sender.send(std::move(err))) {
//     ORRERY_LOG_WARN("Failed to send client invalidation error: {}. Original error: {}",
//                     refused->display(), refused->item().display());
//   }
// Copies feed the same queue; the queue closes for its consumer when the
// last copy is released, after the errors already queued are delivered.
// Safe to use from any thread.

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/runtime/mpsc.h"
#include "util/ingest_error.h"

namespace orrery::util {

// Four errors may wait in an error queue.
inline constexpr std::size_t kClientErrorQueueCapacity = 4;

using ClientErrorReceiver = platform::QueueReceiver<IngestError>;
// A refused send: display() is "no available capacity" or "channel closed",
// debug() is "Full(..)" or "Closed(..)", item() is the error handed back.
using ClientErrorSendError = platform::TrySendError<IngestError>;

class ClientErrorSender {
 public:
  explicit ClientErrorSender(platform::QueueSender<IngestError> sender)
      : sender_(std::move(sender)) {}

  // A new queue of `kClientErrorQueueCapacity` errors.
  static std::pair<ClientErrorSender, ClientErrorReceiver> create_queue();

  // Queues `error` and wakes the consumer; nullopt on success. Fails at once
  // as full (four errors wait) or closed (the consumer is gone).
  std::optional<ClientErrorSendError> send(IngestError error) {
    return sender_.try_send(std::move(error));
  }

  // Whether the consumer is gone.
  bool is_closed() const { return sender_.is_closed(); }

 private:
  platform::QueueSender<IngestError> sender_;
};

}  // namespace orrery::util
