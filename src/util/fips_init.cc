/*
 * Runs the FIPS checks once per process and builds TLS client configurations. run_fips_setup
 * checks FIPS mode, then the TLS provider, then each cipher suite, and then installs the provider
 * as the process-wide default, returning at the first failing step. fips_initialized wraps that
 * set-up in std::call_once and keeps only the failure text, in a namespace-level optional that
 * every later call returns by reference. create_fips_tls_config does not consult that outcome: on
 * every call it loads the system roots and asks the module's provider for a TLS 1.3/1.2 client
 * configuration.
 */
#include "util/fips_init.h"

#include <array>
#include <mutex>

#include "platform/logging/log.h"

namespace orrery::util::fips_init {

namespace {

constexpr const char* kLogTarget = "core::util::fips_init";

namespace crypto = platform::crypto;

std::once_flag g_once;
std::optional<std::string> g_outcome;  // written once under g_once, read-only after

}  // namespace

Status run_fips_setup(crypto::CryptoModule& module) {
  // 1. FIPS mode.
  module.initialize();
  // A build that requires FIPS fails when the module is not in FIPS mode. The message is the two
  // header constants joined with nothing between them, so hosts that match on the fixed text keep
  // working.
  if (module.fips_required()) {
    if (!module.fips_mode()) {
      return IngestError::fatal(fmt::format("{}{}", kFipsSelfTestFailed, kFipsModeNotEnabled));
    }
  } else {
    // Start-up runs this before the logger exists: the line waits for it.
    ORRERY_LOG_OR_HOLD(
        platform::logging::Level::Warn,
        "This build does not require FIPS mode: TLS runs on the default crypto provider, "
        "restricted to FIPS-approved cipher suites, groups and signature algorithms");
  }

  // 2. The TLS provider as a whole.
  std::shared_ptr<const crypto::TlsProvider> provider = module.tls_provider();
  // A null provider fails the same way as an unapproved one, so every later dereference of
  // provider sees a non-null pointer.
  if (!provider || !provider->fips_approved()) {
    return IngestError::fatal(
        "The TLS crypto provider is not FIPS-compliant: the crypto module must be built in its "
        "FIPS configuration");
  }

  // 3. Each cipher suite, in order.
  const std::vector<crypto::TlsCipherSuite> suites = provider->cipher_suites();
  // Only the first unapproved suite is reported, with its zero-based position. An empty suite list
  // passes this step.
  for (std::size_t i = 0; i < suites.size(); ++i) {
    if (!suites[i].fips_approved) {
      return IngestError::fatal(fmt::format(
          "Global crypto provider contains non-FIPS cipher suite {} at position {}. All cipher "
          "suites must be FIPS-validated.",
          suites[i].name, i));
    }
  }

  // 4. The process-wide default.
  if (!module.install_default_tls_provider(provider).ok()) {
    return IngestError::fatal(
        "The TLS crypto provider cannot be installed as the process-wide default crypto "
        "provider: another provider may already be installed");
  }

  // 5. Success.
  return ok_status();
}

const std::optional<std::string>& fips_initialized(crypto::CryptoModule& module) {
  // module is captured by reference and used only during this first run. If run_fips_setup throws,
  // call_once leaves the flag unset and the next call runs the set-up again.
  std::call_once(g_once, [&module] {
    Status status = run_fips_setup(module);
    // A success leaves g_outcome empty, so an empty optional means the set-up succeeded.
    if (!status.ok()) g_outcome = status.error().display();
  });
  // The returned reference stays valid for the life of the process because g_outcome is a
  // namespace-level object.
  return g_outcome;
}

const std::optional<std::string>& fips_initialized() {
  return fips_initialized(crypto::process_module());
}

Result<std::shared_ptr<const crypto::TlsClientConfig>> create_fips_tls_config(
    crypto::CryptoModule& module) {
  std::shared_ptr<const crypto::TlsProvider> provider = module.tls_provider();

  // Errors for single certificates are only logged. The configuration fails only when no root at
  // all was loaded.
  crypto::RootStoreLoad load = crypto::load_system_roots();
  for (const std::string& error : load.errors) {
    ORRERY_LOG_WARN("Failed to load a certificate from the system trust store: {}", error);
  }
  if (load.roots->size() == 0) {
    return IngestError::fatal(
        "No certificates found in the system trust store. Ensure the host has a populated OS "
        "trust store (for example the `ca-certificates` package on minimal Linux images), or set "
        "SSL_CERT_FILE / SSL_CERT_DIR.");
  }
  // Unparsable certificates are only counted and warned about; they do not fail the call.
  if (load.unparsable > 0) {
    ORRERY_LOG_WARN("Ignored {} unparsable certificate(s) from the system trust store",
                    load.unparsable);
  }

  constexpr std::array<crypto::TlsVersion, 2> kVersions = {crypto::TlsVersion::Tls13,
                                                           crypto::TlsVersion::Tls12};
  auto config = provider->client_config(std::move(load.roots), kVersions);
  if (!config.ok()) {
    // A Fatal failure contributes its bare message and any other kind its display text. This keeps
    // "Unexpected failure: ..." from being nested inside the new message.
    const IngestError failure = config.error();
    const auto* fatal = failure.get_if<IngestError::Fatal>();
    return IngestError::fatal(fmt::format("Failed to configure TLS protocol versions: {}",
                                          fatal != nullptr ? fatal->message : failure.display()));
  }
  return config;
}

Result<std::shared_ptr<const crypto::TlsClientConfig>> create_fips_tls_config() {
  return create_fips_tls_config(crypto::process_module());
}

}  // namespace orrery::util::fips_init
