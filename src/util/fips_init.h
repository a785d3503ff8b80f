#pragma once

// The once-per-process FIPS set-up and the TLS client configuration of every
// client's HTTP client.
//
// The set-up confirms that the crypto module runs in FIPS mode (or, in a build
// that does not require it, says so once at warn level), that its TLS provider
// as a whole and each of its cipher suites are FIPS-approved, and installs that
// provider as the process-wide default. Its outcome is kept for the life of
// the process: a failure is permanent.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/crypto_module.h"
#include "platform/crypto/tls_client_config.h"
#include "util/ingest_result.h"

namespace orrery::util::fips_init {

// The failure text of step 1 is fixed (hosts match on it), whichever library
// backs the crypto module: this prefix, then the module's own text for a
// module not in FIPS mode.
inline constexpr std::string_view kFipsSelfTestFailed = "AWS-LC FIPS self-test failed: ";
inline constexpr std::string_view kFipsModeNotEnabled = "FIPS mode not enabled!";

// The set-up's steps on `module`, the first failure ending them; the error is
// `Fatal` with no source. Not guarded: start-up goes through
// `fips_initialized`.
Status run_fips_setup(platform::crypto::CryptoModule& module);

// The process-wide outcome (FIPS_INITIALIZED): nothing after a success, or the
// display text of the `Fatal` error that ended the set-up. The first call runs
// the set-up on the process's crypto module; racing first calls wait for it;
// later calls return the kept outcome without running anything.
const std::optional<std::string>& fips_initialized();
// Same, with the module the set-up runs on when it has not run yet.
const std::optional<std::string>& fips_initialized(platform::crypto::CryptoModule& module);

// A TLS client configuration for one client: a new instance of the process
// module's TLS provider, TLS 1.3 and 1.2 only, trusting the operating system's
// roots (or those of SSL_CERT_FILE / SSL_CERT_DIR), read from disk on every
// call. Errors are `Fatal` with no source.
Result<std::shared_ptr<const platform::crypto::TlsClientConfig>> create_fips_tls_config();
Result<std::shared_ptr<const platform::crypto::TlsClientConfig>> create_fips_tls_config(
    platform::crypto::CryptoModule& module);

}  // namespace orrery::util::fips_init
