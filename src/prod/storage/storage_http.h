#pragma once

// What the Azure Blob Storage and Google Cloud Storage clients share: the
// transport they send on (with the test seam for the service address), their
// retry settings and backoff, the classification of failures as transient,
// and the encoding of names into URLs.
//
// Thread contract: `StorageTransport` and `RetrySettings` are immutable
// values once a provider holds them; the functions are pure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_client.h"
#include "platform/http/http_error.h"
#include "platform/runtime/clock.h"
#include "util/config.h"
#include "util/duration.h"
#include "util/ingest_result.h"

namespace orrery::prod::storage {

// How a storage client reaches its service. Production passes nothing and
// gets a new HTTP client on the process runtime with the FIPS TLS
// configuration, the service's own address and the runtime's clock.
struct StorageTransport {
  // Shared by every upload of the provider; none: built by the provider.
  std::shared_ptr<const platform::http::HttpClient> http_client;
  // "scheme://host:port[/prefix]" that stands in for the service address (a
  // local emulator in tests); none: the address the stage names.
  std::optional<std::string> service_address;
  // Time limits and backoff waits; none: the clock of the runtime the upload
  // runs on. Must outlive every upload.
  platform::Clock* clock = nullptr;
};

// A new HTTP client on the process runtime whose TLS connections use the FIPS
// configuration (approved suites, the system's roots or SSL_CERT_FILE).
util::Result<std::shared_ptr<const platform::http::HttpClient>> make_storage_http_client();

// `clock` when given, else the clock of the runtime running the calling task.
platform::Clock& clock_or_runtime(platform::Clock* clock);

// Exponential backoff of a storage client: attempts, first and longest delay
// and the time after which no new attempt starts.
struct RetrySettings {
  uint32_t max_attempts = 1;  // at least 1
  util::Duration initial_backoff;
  util::Duration max_backoff;
  util::Duration total_limit;

  // The wait before retry number `retry` (1-based): the first delay doubled
  // for every earlier retry, capped at the longest delay.
  util::Duration backoff(uint32_t retry) const;
};

// 408, 429, 500, 502, 503 and 504: answers a later attempt may turn.
bool is_transient_status(uint16_t status);
// No answer arrived (connect, send, cut body, time limit): worth another try.
bool is_transient_transport(const platform::http::HttpError& error);

// Text of a failed answer for an error message: "HTTP status 404 Not Found",
// with the service's error code appended (", error code X") when `code` is a
// short token. Never a header value other than that code, never the body.
std::string status_text(uint16_t status, std::optional<std::string_view> code);

// A slash-separated object name as URL path segments: each segment
// percent-encoded on its own (so "." and ".." stay names), the slashes kept,
// empty segments kept.
std::string encode_object_path(std::string_view name);

}  // namespace orrery::prod::storage
