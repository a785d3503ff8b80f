#pragma once

// Names one client instance: the pipe it writes to, the client name given by
// the host, and a random identity of this instance. Immutable; copies are
// deep and keep the identity.

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace orrery::util {

class ClientIdentifier {
 public:
  // Takes database, schema, pipe and client name, in this order, and draws a
  // fresh random UUID v4 as the instance identity. Never fails.
  static ClientIdentifier create(std::string db_name, std::string schema_name,
                                 std::string pipe_name, std::string client_name);

  const std::string& db_name() const { return db_name_; }
  const std::string& schema_name() const { return schema_name_; }
  const std::string& pipe_name() const { return pipe_name_; }
  const std::string& client_name() const { return client_name_; }
  // Lower-case hyphenated UUID v4; the client's id in telemetry. Not part of
  // the text form.
  const std::string& client_uuid() const { return client_uuid_; }

  // "db.schema.pipe.client": the four names joined by "." with no quoting or
  // escaping, so names holding "." can make different identifiers read alike.
  std::string to_string() const;

  // All five fields, the identity included.
  bool operator==(const ClientIdentifier&) const = default;

 private:
  ClientIdentifier(std::string db_name, std::string schema_name, std::string pipe_name,
                   std::string client_name, std::string client_uuid);

  std::string db_name_;
  std::string schema_name_;
  std::string pipe_name_;
  std::string client_name_;
  std::string client_uuid_;
};

}  // namespace orrery::util

// Formats as the text form, so log lines can name a client with "client={}".
template <>
struct fmt::formatter<orrery::util::ClientIdentifier> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const orrery::util::ClientIdentifier& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
