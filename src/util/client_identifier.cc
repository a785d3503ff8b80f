/*
 * Builds client identifiers, drawing a fresh random instance identity for each one, and renders
 * their dotted text form.
 */
#include "util/client_identifier.h"

#include "util/helper.h"

namespace orrery::util {

ClientIdentifier::ClientIdentifier(std::string db_name, std::string schema_name,
                                   std::string pipe_name, std::string client_name,
                                   std::string client_uuid)
    : db_name_(std::move(db_name)),
      schema_name_(std::move(schema_name)),
      pipe_name_(std::move(pipe_name)),
      client_name_(std::move(client_name)),
      client_uuid_(std::move(client_uuid)) {}

ClientIdentifier ClientIdentifier::create(std::string db_name, std::string schema_name,
                                          std::string pipe_name, std::string client_name) {
  // Each call draws a new UUID, so two clients created with the same names compare unequal.
  return ClientIdentifier(std::move(db_name), std::move(schema_name), std::move(pipe_name),
                          std::move(client_name), new_uuid_v4());
}

std::string ClientIdentifier::to_string() const {
  std::string text;
  // Room for four names and three dots; the UUID is left out of the text, so two instances with
  // the same names print alike.
  text.reserve(db_name_.size() + schema_name_.size() + pipe_name_.size() + client_name_.size() + 3);
  text.append(db_name_).append(".");
  text.append(schema_name_).append(".");
  text.append(pipe_name_).append(".");
  text.append(client_name_);
  return text;
}

}  // namespace orrery::util
