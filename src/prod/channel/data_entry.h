#pragma once

// The item of a channel's input queue: one admitted append, or one flush
// waiter that is completed once the service has answered every entry queued
// before it. Dropping a waiter unanswered drops its sender, so the waiting
// side sees its one-shot channel closed.
//
// Thread contract: a plain value owned by one party at a time.

#include <variant>

#include "platform/runtime/oneshot.h"
#include "prod/channel/data_entry_in_memory.h"

namespace orrery::prod::channel {

// Completes one flush waiter; carries no value.
using FlushSender = platform::OneshotSender<std::monostate>;
using FlushReceiver = platform::OneshotReceiver<std::monostate>;

struct FlushNotification {
  FlushSender sender;
};

using DataEntry = std::variant<DataEntryInMemory, FlushNotification>;

}  // namespace orrery::prod::channel
