#pragma once

// Names one channel of a pipe as opened by one client (by its name, not its
// instance identity). Immutable.

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "util/client_identifier.h"

namespace orrery::util {

class ChannelIdentifier {
 public:
  // Copies the client's four names and takes the channel name. Never fails.
  static ChannelIdentifier new_from_client_identifier(const ClientIdentifier& client,
                                                      std::string channel_name);

  const std::string& db_name() const { return db_name_; }
  const std::string& schema_name() const { return schema_name_; }
  const std::string& pipe_name() const { return pipe_name_; }
  const std::string& client_name() const { return client_name_; }
  const std::string& channel_name() const { return channel_name_; }

  // "db.schema.pipe.client.channel": the five names joined by "." with no
  // quoting or escaping.
  std::string to_string() const;

  bool operator==(const ChannelIdentifier&) const = default;

 private:
  ChannelIdentifier(std::string db_name, std::string schema_name, std::string pipe_name,
                    std::string client_name, std::string channel_name);

  std::string db_name_;
  std::string schema_name_;
  std::string pipe_name_;
  std::string client_name_;
  std::string channel_name_;
};

}  // namespace orrery::util

// Formats as the text form, so log lines can name a channel with "channel={}".
template <>
struct fmt::formatter<orrery::util::ChannelIdentifier> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const orrery::util::ChannelIdentifier& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
