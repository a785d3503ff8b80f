#pragma once

// The URLs of every service call: "{scheme}://{host}:{port}" (the port always
// written in decimal) followed by the endpoint's path and query.
//
// Names and tokens come from outside (the host application, the service) and
// must never change the shape of a URL: each is percent-encoded as one path
// segment or one query value. Letters, digits, "-", "_" and "." stand as they
// are, so ordinary names and tokens appear unchanged; every other byte
// (including "/", "?", "%", ":" and blanks) becomes "%" and two upper-case hex
// digits. A name that is exactly "." or ".." has its dots encoded too, so
// that it stays a name and is never resolved as a step in the path. The
// scheme, the configured host and the port are the client's own
// settings and are written as configured.
//
// Pure text builders; safe from any thread.

#include <string>
#include <string_view>

#include "util/client_identifier.h"
#include "util/config.h"

namespace orrery::util {

struct Urls {
  // One path segment or query value, encoded as described above.
  static std::string encode_component(std::string_view text);

  // Every byte other than an ASCII letter, a digit, "-", "_", "." or a byte
  // of `also_plain` becomes "%" and two uppercase hex digits.
  static std::string percent_encode(std::string_view text, std::string_view also_plain = {});

  // Whether `host` is a bare host name: not empty, and only letters, digits,
  // "-", "." and "_". The host answered by the account host lookup must be
  // one, since it is written into URLs unencoded.
  static bool is_bare_host_name(std::string_view host);

  // "{scheme}://{host}:{port}", the start of every URL.
  static std::string base_url(const Config& config, std::string_view host);

  // Data calls, on the account's ingest host.
  static std::string get_insert_rows_url(const Config& config, const ClientIdentifier& client,
                                         std::string_view channel_name, std::string_view host,
                                         std::string_view start_offset_token,
                                         std::string_view end_offset_token,
                                         std::string_view continuation_token);
  static std::string get_insert_rows_elastic_url(const Config& config,
                                                 const ClientIdentifier& client,
                                                 std::string_view channel_name,
                                                 std::string_view host);
  static std::string get_insert_file_fragments_url(const Config& config,
                                                   const ClientIdentifier& client,
                                                   std::string_view channel_name,
                                                   std::string_view host,
                                                   std::string_view continuation_token);
  static std::string get_insert_file_fragments_elastic_url(const Config& config,
                                                           const ClientIdentifier& client,
                                                           std::string_view channel_name,
                                                           std::string_view host);

  // Management calls on the account's ingest host.
  static std::string get_pipe_info_url(const Config& config, const ClientIdentifier& client,
                                       std::string_view host);
  // Open and drop share it.
  static std::string get_channel_url(const Config& config, const ClientIdentifier& client,
                                     std::string_view host, std::string_view channel_name);
  static std::string get_channel_status_batch_url(const Config& config,
                                                  const ClientIdentifier& client,
                                                  std::string_view host);

  // Calls on the configured `host`.
  static std::string get_subdomain_name_url(const Config& config);
  static std::string get_telemetry_url(const Config& config);
  static std::string get_scoped_token_url(const Config& config);
};

}  // namespace orrery::util
