/*
 * Builds channel identifiers from a client's names and renders the dotted text form used in logs.
 */
#include "util/channel_identifier.h"

namespace orrery::util {

ChannelIdentifier::ChannelIdentifier(std::string db_name, std::string schema_name,
                                     std::string pipe_name, std::string client_name,
                                     std::string channel_name)
    : db_name_(std::move(db_name)),
      schema_name_(std::move(schema_name)),
      pipe_name_(std::move(pipe_name)),
      client_name_(std::move(client_name)),
      channel_name_(std::move(channel_name)) {}

ChannelIdentifier ChannelIdentifier::new_from_client_identifier(const ClientIdentifier& client,
                                                                std::string channel_name) {
  // Only the four names are copied, not the client's UUID, so channels opened by two client
  // instances with the same names compare equal.
  return ChannelIdentifier(client.db_name(), client.schema_name(), client.pipe_name(),
                           client.client_name(), std::move(channel_name));
}

std::string ChannelIdentifier::to_string() const {
  std::string text;
  // Reserves room for the five names and the four dots, so the appends do not reallocate.
  text.reserve(db_name_.size() + schema_name_.size() + pipe_name_.size() + client_name_.size() +
               channel_name_.size() + 4);
  text.append(db_name_).append(".");
  text.append(schema_name_).append(".");
  text.append(pipe_name_).append(".");
  text.append(client_name_).append(".");
  text.append(channel_name_);
  return text;
}

}  // namespace orrery::util
