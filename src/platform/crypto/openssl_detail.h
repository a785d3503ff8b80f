#pragma once

// OpenSSL internals of the crypto module. Included only by the .cc files of
// this folder.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "platform/crypto/crypto_module.h"
#include "platform/crypto/tls_client_config.h"

namespace orrery::platform::crypto {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

struct RootStore::Impl {
  StorePtr store;
  std::size_t count = 0;
};

// What a TLS provider allows, as OpenSSL configuration strings.
struct TlsAlgorithms {
  std::string tls13_suites;
  std::string tls12_ciphers;
  std::string groups;
  std::string signature_algorithms;
};

struct TlsClientConfig::Impl {
  TlsAlgorithms algorithms;
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  // Shared with the root store (reference counted by OpenSSL) and with every
  // context configured from here; never modified after loading.
  X509_STORE* store = nullptr;
  std::size_t root_count = 0;
  // Keeps the store's owner alive.
  std::shared_ptr<const RootStore> roots;
};

// The text of the oldest queued OpenSSL error (or `fallback`), clearing the
// queue. Only for errors that cannot involve key material (TLS set-up).
std::string take_openssl_error(std::string_view fallback);

// Applies `config` to `ctx`. Shared by the validation in the provider and by
// `apply_to_ssl_ctx`.
Status configure_ssl_ctx(SSL_CTX* ctx, const TlsClientConfig::Impl& config);

}  // namespace orrery::platform::crypto
