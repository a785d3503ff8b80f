#pragma once

// Trusted root certificates and the TLS client configuration built on a
// `TlsProvider` (crypto_module.h). The HTTP transport applies a configuration
// to each OpenSSL context it creates through `apply_to_ssl_ctx`; nothing else
// about it needs to be known outside this folder.
//
// Both types are immutable once built and shared between clients and
// connections: any thread may use them at any time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/crypto/crypto_module.h"
#include "platform/http/tls_options.h"

namespace orrery::platform::crypto {

// A set of trusted root certificates.
class RootStore {
 public:
  struct Impl;
  explicit RootStore(std::unique_ptr<Impl> impl);
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  std::size_t size() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// What loading a trust store found.
struct RootStoreLoad {
  std::shared_ptr<const RootStore> roots;  // never null, possibly empty
  // Certificates found but not usable as trust anchors (a broken encoding,
  // or refused by the store).
  std::size_t unparsable = 0;
  // One text per source that could not be read (a file or a directory).
  std::vector<std::string> errors;
};

// The operating system's trusted roots. When `SSL_CERT_FILE` (a PEM bundle) or
// `SSL_CERT_DIR` (directories of PEM files, separated by ':') is set and not
// empty, certificates come from there instead. Reads the disk on every call;
// duplicates are kept once.
RootStoreLoad load_system_roots();

// Roots from the given PEM bundles and directories of PEM files.
RootStoreLoad load_roots(const std::vector<std::string>& files,
                         const std::vector<std::string>& directories);

// A TLS client configuration: the provider's cipher suites, groups and
// signature algorithms, a protocol range, the trusted roots, peer verification
// always on and no client certificate.
class TlsClientConfig final : public http::TlsContextConfigurer {
 public:
  struct Impl;
  explicit TlsClientConfig(std::unique_ptr<Impl> impl);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // Configures an OpenSSL `SSL_CTX*` (passed as void* so that callers need no
  // OpenSSL header): protocol range, cipher suites, groups, signature
  // algorithms, peer verification, and the roots, which replace the context's
  // certificate store. Host-name checking is per connection: the HTTP client
  // does it (curl's host verification), or `configure_connection`.
  Status apply_to_ssl_ctx(void* ssl_ctx) const;
  // The HTTP transport's hook: every connection of a client built with this
  // configuration gets the context above.
  Status configure(void* ssl_ctx) const override { return apply_to_ssl_ctx(ssl_ctx); }

  // For a connection made without curl on a context configured above: sets
  // the server name indication and the host name (or IP address) that the
  // server certificate must match. `ssl` is an OpenSSL `SSL*`.
  Status configure_connection(void* ssl, std::string_view host) const;

  std::size_t root_count() const;
  std::vector<TlsVersion> versions() const;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrery::platform::crypto
