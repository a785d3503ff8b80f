/*
 * Builds service URLs as text. Each URL starts with base_url's "{scheme}://{host}:{port}".
 * Pipe-scoped calls add pipe_path, which is made from the client's database, schema and pipe
 * names, each passed through encode_component. Data calls then add "/channels/" with the encoded
 * channel name and an endpoint tail. Encoding is handed to the platform percent-encoding helpers,
 * while the scheme, host and port are inserted exactly as given.
 */
#include "util/urls.h"

#include <fmt/format.h>

#include "platform/text/percent_encode.h"

namespace orrery::util {

namespace {

// "/databases/{db}/schemas/{schema}/pipes/{pipe}", names encoded.
std::string pipe_path(const ClientIdentifier& client) {
  // Example: for names d, s and p that encode to themselves, the result is
  // "/databases/d/schemas/s/pipes/p". There is no trailing slash, so callers append either "/..."
  // or ":...".
  return fmt::format("/databases/{}/schemas/{}/pipes/{}", Urls::encode_component(client.db_name()),
                     Urls::encode_component(client.schema_name()),
                     Urls::encode_component(client.pipe_name()));
}

std::string data_channel_url(const Config& config, const ClientIdentifier& client,
                             std::string_view channel_name, std::string_view host,
                             std::string_view tail) {
  // `tail` is appended verbatim. Any token inside it must already be encoded, which is what the
  // insert builders do before calling here.
  return fmt::format("{}/v2/streaming/data{}/channels/{}{}", Urls::base_url(config, host),
                     pipe_path(client), Urls::encode_component(channel_name), tail);
}

}  // namespace

std::string Urls::encode_component(std::string_view text) {
  return platform::text::encode_path_component(text);
}

std::string Urls::percent_encode(std::string_view text, std::string_view also_plain) {
  return platform::text::percent_encode(text, also_plain);
}

bool Urls::is_bare_host_name(std::string_view host) {
  // An empty host is refused before the loop, which would otherwise accept it.
  if (host.empty()) return false;
  for (const char ch : host) {
    // The cast keeps bytes at 0x80 and above from becoming negative values for the byte test.
    if (!platform::text::is_unreserved_byte(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

std::string Urls::base_url(const Config& config, std::string_view host) {
  // The host is written unencoded. A host taken from outside, such as a lookup answer, should
  // first pass is_bare_host_name.
  return fmt::format("{}://{}:{}", config.scheme, host, config.port);
}

std::string Urls::get_insert_rows_url(const Config& config, const ClientIdentifier& client,
                                      std::string_view channel_name, std::string_view host,
                                      std::string_view start_offset_token,
                                      std::string_view end_offset_token,
                                      std::string_view continuation_token) {
  // Each token is encoded on its own. An empty token still produces its key with an empty value,
  // for example "startOffsetToken=&".
  return data_channel_url(
      config, client, channel_name, host,
      fmt::format("/rows?startOffsetToken={}&endOffsetToken={}&continuationToken={}",
                  encode_component(start_offset_token), encode_component(end_offset_token),
                  encode_component(continuation_token)));
}

std::string Urls::get_insert_rows_elastic_url(const Config& config, const ClientIdentifier& client,
                                              std::string_view channel_name,
                                              std::string_view host) {
  // The elastic variants use the same channel path with no query string at all.
  return data_channel_url(config, client, channel_name, host, "/rows");
}

std::string Urls::get_insert_file_fragments_url(const Config& config,
                                                const ClientIdentifier& client,
                                                std::string_view channel_name,
                                                std::string_view host,
                                                std::string_view continuation_token) {
  return data_channel_url(
      config, client, channel_name, host,
      fmt::format("/filebuffer?continuationToken={}", encode_component(continuation_token)));
}

std::string Urls::get_insert_file_fragments_elastic_url(const Config& config,
                                                        const ClientIdentifier& client,
                                                        std::string_view channel_name,
                                                        std::string_view host) {
  return data_channel_url(config, client, channel_name, host, "/filebuffer");
}

std::string Urls::get_pipe_info_url(const Config& config, const ClientIdentifier& client,
                                    std::string_view host) {
  // ":pipe-info" is joined straight onto the encoded pipe name, with no "/" in between. The bulk
  // status URL below does the same.
  return fmt::format("{}/v2/streaming{}:pipe-info", base_url(config, host), pipe_path(client));
}

std::string Urls::get_channel_url(const Config& config, const ClientIdentifier& client,
                                  std::string_view host, std::string_view channel_name) {
  return fmt::format("{}/v2/streaming{}/channels/{}", base_url(config, host), pipe_path(client),
                     encode_component(channel_name));
}

std::string Urls::get_channel_status_batch_url(const Config& config, const ClientIdentifier& client,
                                               std::string_view host) {
  return fmt::format("{}/v2/streaming{}:bulk-channel-status", base_url(config, host),
                     pipe_path(client));
}

std::string Urls::get_subdomain_name_url(const Config& config) {
  // These account-wide calls use config.host instead of a host passed in by the caller.
  return base_url(config, config.host) + "/v2/streaming/hostname";
}

std::string Urls::get_telemetry_url(const Config& config) {
  return base_url(config, config.host) + "/telemetry/send/sessionless";
}

std::string Urls::get_scoped_token_url(const Config& config) {
  return base_url(config, config.host) + "/oauth/token";
}

}  // namespace orrery::util
