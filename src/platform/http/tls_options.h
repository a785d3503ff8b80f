#pragma once

// TLS settings of one HttpClient. Every TLS connection verifies the peer's
// certificate chain and host name; nothing here or anywhere else switches that
// off. Protocol versions are TLS 1.2 and TLS 1.3 only.

#include <memory>
#include <string>

#include "platform/base/result.h"

namespace orrery::platform::http {

// Shapes the TLS context of every new connection of a client, after the
// transport's own settings (versions, verification, trusted roots); for
// example a crypto provider restricted to approved cipher suites and a root
// store of its own. Peer verification is forced back on after it runs, with
// OpenSSL's own chain check alone: a verify callback or certificate-verify
// callback the configurer installs is removed.
//
// Thread contract: immutable once shared; `configure` may run on any runtime
// thread, for several connections at once, and must not block.
class TlsContextConfigurer {
 public:
  virtual ~TlsContextConfigurer() = default;
  // `ssl_ctx` is an OpenSSL `SSL_CTX*`. A failure fails that connection
  // attempt as a connect error; the error's text must hold no secret.
  virtual Status configure(void* ssl_ctx) const = 0;
};

struct TlsOptions {
  // PEM bundle of the only trusted roots. Empty: the bundle named by
  // SSL_CERT_FILE and the directory named by SSL_CERT_DIR when either is set,
  // else the system trust store.
  std::string ca_file;
  // Optional; shared by all connections of the client.
  std::shared_ptr<const TlsContextConfigurer> configurer;
};

}  // namespace orrery::platform::http
