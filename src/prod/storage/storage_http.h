#pragma once

// How the Azure Blob Storage and Google Cloud Storage providers set up their
// clients: the transport they send on (with the test seam for the service
// address), the clock of their waits, and the retry settings of the
// configuration.
//
// Thread contract: `StorageTransport` is an immutable value once a provider
// holds it; the functions are pure apart from reading the process runtime.

#include <memory>
#include <optional>
#include <string>

#include "platform/http/http_client.h"
#include "platform/objstore/upload_retry.h"
#include "platform/runtime/clock.h"
#include "util/config.h"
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

// The exponential backoff of the configuration (first and longest delay, the
// time after which no retry starts), without jitter, for `max_attempts`
// attempts in all.
platform::objstore::UploadRetryPolicy upload_retry_policy(platform::objstore::Store store,
                                                          uint32_t max_attempts,
                                                          const util::Config& config);

}  // namespace orrery::prod::storage
