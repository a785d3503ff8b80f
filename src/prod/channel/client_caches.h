#pragma once

// What a channel needs of its client's two caches, which live above the
// channel: the channel cache, out of which a successful close takes the
// channel, and the channel-status cache, through which the channel reads its
// status. The client's caches implement these; a channel holds them shared
// with the client.
//
// Thread contract: every member may be called from any thread or task at
// once (the implementations lock their own state).

#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"
#include "prod/contracts.h"
#include "util/ingest_result.h"

namespace orrery::prod::channel {

class Channel;

class ChannelRemover {
 public:
  virtual ~ChannelRemover() = default;
  // Removes the entry only when it is `channel` itself (a close racing a
  // reopen of the name never removes the newer channel) and returns it;
  // null when the name is absent or holds another channel.
  virtual util::Result<std::shared_ptr<Channel>> remove(std::string_view channel_name,
                                                        const Channel* channel) = 0;
};

class ChannelStatusSource {
 public:
  virtual ~ChannelStatusSource() = default;
  // One channel's status; `ChannelNotFound` (with the bare name) when the
  // service does not report it.
  virtual platform::Task<util::Result<CoreChannelStatus>> get_cached_value(
      std::string channel_name) const = 0;
};

}  // namespace orrery::prod::channel
