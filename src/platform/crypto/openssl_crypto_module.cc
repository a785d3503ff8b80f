// The OpenSSL 3 implementation of the crypto module.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/crypto/crypto_module.h"
#include "platform/crypto/openssl_detail.h"
#include "platform/crypto/openssl_process.h"
#include "platform/crypto/tls_client_config.h"

namespace orrery::platform::crypto {

namespace {

// Errors of the cryptographic operations carry the module's fixed text; the
// OpenSSL error queue is dropped so that nothing about keys leaves it.
Error module_error() {
  ERR_clear_error();
  return Error(std::string(kModuleErrorText));
}

// FIPS-approved TLS algorithms: TLS 1.3 and TLS 1.2 AES-GCM suites (TLS 1.2
// with ECDHE only), NIST curves, and RSA (PKCS#1 v1.5 and PSS) and ECDSA
// signatures with SHA-2.
TlsAlgorithms approved_tls_algorithms() {
  return {
      .tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256",
      .tls12_ciphers =
          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
          "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
      .groups = "P-256:P-384:P-521",
      .signature_algorithms =
          "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:"
          "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
          "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
          "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512",
  };
}

std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool ends_with_sha2(std::string_view name) {
  return name.ends_with("_sha256") || name.ends_with("_sha384") || name.ends_with("_sha512");
}

bool signature_algorithm_approved(std::string_view name) {
  const bool approved_scheme =
      name.starts_with("ecdsa_secp256r1_") || name.starts_with("ecdsa_secp384r1_") ||
      name.starts_with("ecdsa_secp521r1_") || name.starts_with("rsa_pss_rsae_") ||
      name.starts_with("rsa_pss_pss_") || name.starts_with("rsa_pkcs1_");
  return approved_scheme && ends_with_sha2(name);
}

bool group_approved(const std::string& name) {
  const int nid = EC_curve_nist2nid(name.c_str());
  return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1;
}

// AES-GCM with an ephemeral ECDH key exchange (any exchange in TLS 1.3, where
// it is always ephemeral and negotiated by group) and a SHA-2 handshake hash.
bool cipher_suite_approved(const SSL_CIPHER* cipher) {
  const int enc = SSL_CIPHER_get_cipher_nid(cipher);
  const int kx = SSL_CIPHER_get_kx_nid(cipher);
  const int auth = SSL_CIPHER_get_auth_nid(cipher);
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
  const int md_nid = md != nullptr ? EVP_MD_get_type(md) : NID_undef;
  const bool aead = enc == NID_aes_128_gcm || enc == NID_aes_256_gcm;
  const bool exchange = kx == NID_kx_ecdhe || kx == NID_kx_any;
  const bool authentication =
      auth == NID_auth_rsa || auth == NID_auth_ecdsa || auth == NID_auth_any;
  const bool hash = md_nid == NID_sha256 || md_nid == NID_sha384;
  return aead && exchange && authentication && hash;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

class OpenSslTlsProvider final : public TlsProvider {
 public:
  OpenSslTlsProvider(TlsAlgorithms algorithms, bool backed_by_fips_module)
      : algorithms_(std::move(algorithms)), backed_by_fips_module_(backed_by_fips_module) {
    // The suites as OpenSSL resolves the configuration strings, so the view
    // shows what a connection would really offer.
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
        SSL_CTX_set_ciphersuites(ctx.get(), algorithms_.tls13_suites.c_str()) == 1 &&
        SSL_CTX_set_cipher_list(ctx.get(), algorithms_.tls12_ciphers.c_str()) == 1) {
      STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        const char* name = SSL_CIPHER_standard_name(cipher);
        suites_.push_back(
            {name != nullptr ? name : SSL_CIPHER_get_name(cipher), cipher_suite_approved(cipher)});
      }
    }
    ERR_clear_error();
  }

  bool fips_approved() const override {
    if (!backed_by_fips_module_ || suites_.empty()) return false;
    const auto groups = this->groups();
    const auto sigalgs = signature_algorithms();
    return !groups.empty() && !sigalgs.empty() &&
           std::all_of(groups.begin(), groups.end(), group_approved) &&
           std::all_of(sigalgs.begin(), sigalgs.end(),
                       [](const std::string& s) { return signature_algorithm_approved(s); });
  }

  std::vector<TlsCipherSuite> cipher_suites() const override { return suites_; }
  std::vector<std::string> groups() const override { return split_list(algorithms_.groups); }
  std::vector<std::string> signature_algorithms() const override {
    return split_list(algorithms_.signature_algorithms);
  }

  Result<std::shared_ptr<const TlsClientConfig>> client_config(
      std::shared_ptr<const RootStore> roots, std::span<const TlsVersion> versions) const override {
    if (versions.empty()) return Error("no protocol version given");
    auto impl = std::make_unique<TlsClientConfig::Impl>();
    impl->algorithms = algorithms_;
    impl->min_version = TLS1_3_VERSION;
    impl->max_version = TLS1_2_VERSION;
    for (TlsVersion v : versions) {
      const int version = v == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
      impl->min_version = std::min(impl->min_version, version);
      impl->max_version = std::max(impl->max_version, version);
    }
    if (roots) {
      impl->store = roots->impl().store.get();
      impl->root_count = roots->size();
      impl->roots = std::move(roots);
    }
    // Proves that OpenSSL accepts every setting before anyone relies on it.
    SslCtxPtr probe(SSL_CTX_new(TLS_client_method()));
    if (!probe) return Error(take_openssl_error("cannot create a TLS context"));
    if (auto status = configure_ssl_ctx(probe.get(), *impl); !status.ok()) {
      return std::move(status).error();
    }
    return std::shared_ptr<const TlsClientConfig>(
        std::make_shared<const TlsClientConfig>(std::move(impl)));
  }

 private:
  TlsAlgorithms algorithms_;
  bool backed_by_fips_module_;
  std::vector<TlsCipherSuite> suites_;
};

// The process-wide default TLS provider of every module: OpenSSL's providers
// are process-wide too. Never destroyed: runtime threads may still ask for it
// while the process's exit handlers run.
std::mutex g_default_provider_mutex;
std::shared_ptr<const TlsProvider>& g_default_provider =  // guarded by the mutex
    *new std::shared_ptr<const TlsProvider>();

class OpenSslCtr final : public CtrEncryptor {
 public:
  explicit OpenSslCtr(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslCtr() override { EVP_CIPHER_CTX_free(ctx_); }

  Status apply_in_place(std::span<uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, INT_MAX / 2));
      int out_len = 0;
      if (EVP_EncryptUpdate(ctx_, data.data() + done, &out_len, data.data() + done, chunk) != 1 ||
          out_len != chunk) {
        return module_error();
      }
      done += static_cast<std::size_t>(chunk);
    }
    return ok_status();
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

class OpenSslAesKey final : public Aes256Key {
 public:
  explicit OpenSslAesKey(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslAesKey() override { EVP_CIPHER_CTX_free(ctx_); }  // wipes the schedule

  Result<std::unique_ptr<CtrEncryptor>> ctr_encryptor(
      std::span<const uint8_t, kAesBlockLength> iv) const override {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return module_error();
    if (EVP_CIPHER_CTX_copy(ctx, ctx_) != 1 ||
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return module_error();
    }
    return std::unique_ptr<CtrEncryptor>(std::make_unique<OpenSslCtr>(ctx));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

class OpenSslHasher final : public Hasher {
 public:
  explicit OpenSslHasher(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslHasher() override { EVP_MD_CTX_free(ctx_); }

  void update(std::span<const uint8_t> data) override {
    if (!data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
  }
  std::vector<uint8_t> finish() override {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) len = 0;
    out.resize(len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class OpenSslPrivateKey final : public PrivateKey {
 public:
  explicit OpenSslPrivateKey(EVP_PKEY* key) : key_(key) {}
  ~OpenSslPrivateKey() override { EVP_PKEY_free(key_); }

  Result<std::vector<uint8_t>> sign_rsa_sha256(std::span<const uint8_t> data) const override {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return module_error();
    std::vector<uint8_t> signature;
    std::size_t len = 0;
    bool ok = EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key_, nullptr) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1;
    if (ok) {
      signature.resize(len);
      ok = EVP_DigestSign(ctx, signature.data(), &len, data.data(), data.size()) == 1;
      signature.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) return module_error();
    return signature;
  }

  Result<std::vector<uint8_t>> public_key_der() const override {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key_, &der);
    if (len <= 0) return module_error();
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
  }

 private:
  EVP_PKEY* key_;
};

// Providers stay loaded for the life of the process: unloading one that other
// modules or fetched algorithms rely on would pull algorithms from under them.
std::mutex g_providers_mutex;
// Never destroyed, so the references stay reachable until the very end.
auto* const g_loaded_providers = new std::vector<OSSL_PROVIDER*>();  // guarded by the mutex

void keep_loaded(OSSL_PROVIDER* provider) {
  if (provider == nullptr) return;
  std::lock_guard lock(g_providers_mutex);
  g_loaded_providers->push_back(provider);
}

int refuse_passphrase(char*, size_t, size_t*, const OSSL_PARAM[], void*) { return 0; }

class OpenSslModule final : public CryptoModule {
 public:
  explicit OpenSslModule(bool require_fips) : require_fips_(require_fips) {}

  ~OpenSslModule() override {
    EVP_CIPHER_free(aes_ctr_);
    EVP_MD_free(sha256_);
    EVP_MD_free(md5_);
  }

  void initialize() override {
    std::call_once(init_once_, [this] { do_initialize(); });
  }

  bool fips_required() const override { return require_fips_; }

  bool fips_mode() const override {
    const_cast<OpenSslModule*>(this)->initialize();
    return OSSL_PROVIDER_available(nullptr, "fips") == 1 &&
           EVP_default_properties_is_fips_enabled(nullptr) == 1;
  }

  std::string_view name() const override { return "OpenSSL"; }

  Status random_bytes(std::span<uint8_t> out) override {
    initialize();
    std::size_t done = 0;
    while (done < out.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX / 2));
      if (RAND_bytes(out.data() + done, chunk) != 1) return module_error();
      done += static_cast<std::size_t>(chunk);
    }
    return ok_status();
  }

  Result<std::unique_ptr<Aes256Key>> aes256_key(
      std::span<const uint8_t, kAes256KeyLength> key) override {
    initialize();
    if (aes_ctr_ == nullptr) return module_error();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return module_error();
    if (EVP_EncryptInit_ex2(ctx, aes_ctr_, key.data(), nullptr, nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return module_error();
    }
    return std::unique_ptr<Aes256Key>(std::make_unique<OpenSslAesKey>(ctx));
  }

  Result<std::unique_ptr<Hasher>> hasher(DigestAlgorithm algorithm) override {
    initialize();
    const EVP_MD* md = algorithm == DigestAlgorithm::Sha256 ? sha256_ : md5_;
    if (md == nullptr) return module_error();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      return module_error();
    }
    return std::unique_ptr<Hasher>(std::make_unique<OpenSslHasher>(ctx));
  }

  Result<Sha256Digest> hmac_sha256(std::span<const uint8_t> key,
                                   std::span<const uint8_t> data) override {
    initialize();
    Sha256Digest out{};
    std::size_t len = 0;
    // HMAC accepts an empty key; OpenSSL wants a non-null pointer for it.
    static const uint8_t kEmpty = 0;
    const uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_ptr, key.size(), data.data(),
                  data.size(), out.data(), out.size(), &len) == nullptr ||
        len != out.size()) {
      return module_error();
    }
    return out;
  }

  Result<std::shared_ptr<const PrivateKey>> load_private_key(
      std::span<const uint8_t> encoded) override {
    initialize();
    EVP_PKEY* pkey = nullptr;
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, nullptr, nullptr, nullptr,
                                                           EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (dctx == nullptr) return module_error();
    // An encrypted key needs its passphrase given explicitly; never let
    // OpenSSL prompt on a terminal.
    OSSL_DECODER_CTX_set_passphrase_cb(dctx, refuse_passphrase, nullptr);
    const unsigned char* data = encoded.data();
    std::size_t len = encoded.size();
    const bool decoded = OSSL_DECODER_from_data(dctx, &data, &len) == 1 && pkey != nullptr;
    OSSL_DECODER_CTX_free(dctx);
    ERR_clear_error();
    if (!decoded) {
      EVP_PKEY_free(pkey);
      return Error("The private key could not be parsed");
    }
    if (EVP_PKEY_is_a(pkey, "RSA") != 1) {
      EVP_PKEY_free(pkey);
      return Error("The private key is not an RSA key");
    }
    return std::shared_ptr<const PrivateKey>(std::make_shared<OpenSslPrivateKey>(pkey));
  }

  std::shared_ptr<const TlsProvider> tls_provider() override {
    initialize();
    // Without a FIPS requirement the default provider stands in for a
    // validated one; the algorithm restriction is the same either way.
    const bool backed = require_fips_ ? fips_mode() : true;
    return std::make_shared<OpenSslTlsProvider>(approved_tls_algorithms(), backed);
  }

  Status install_default_tls_provider(std::shared_ptr<const TlsProvider> provider) override {
    std::lock_guard lock(g_default_provider_mutex);
    if (g_default_provider) {
      return Error(
          "Failed to install the crypto provider as the process-wide default: another default "
          "provider may already be installed");
    }
    g_default_provider = std::move(provider);
    return ok_status();
  }

  std::shared_ptr<const TlsProvider> default_tls_provider() const override {
    std::lock_guard lock(g_default_provider_mutex);
    return g_default_provider;
  }

 private:
  void do_initialize() {
    prepare_openssl_for_process_exit();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (require_fips_) {
      // Loading the fips provider runs its self-tests; a provider that fails
      // them does not load. Only then is FIPS mode switched on for every
      // fetch; base serves key encoders and decoders under FIPS mode, and
      // default the non-approved digest used for integrity checks (MD5).
      OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
      if (fips != nullptr) {
        keep_loaded(fips);
        keep_loaded(OSSL_PROVIDER_load(nullptr, "base"));
        keep_loaded(OSSL_PROVIDER_load(nullptr, "default"));
        EVP_default_properties_enable_fips(nullptr, 1);
      } else {
        // A failed explicit load turns OpenSSL's automatic fallback off,
        // which would leave no algorithm at all. The indicator stays off, so
        // start-up still refuses; everything else keeps working.
        keep_loaded(OSSL_PROVIDER_load(nullptr, "default"));
      }
    }
    aes_ctr_ = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // MD5 serves integrity checks only, never security; it is not approved,
    // so it is taken from outside the FIPS boundary when there is one.
    md5_ = EVP_MD_fetch(nullptr, "MD5", "-fips");
    ERR_clear_error();
  }

  const bool require_fips_;
  std::once_flag init_once_;
  // Set once under `init_once_`, read-only afterwards.
  EVP_CIPHER* aes_ctr_ = nullptr;
  EVP_MD* sha256_ = nullptr;
  EVP_MD* md5_ = nullptr;
};

}  // namespace

std::unique_ptr<CryptoModule> make_openssl_module(bool require_fips) {
  return std::make_unique<OpenSslModule>(require_fips);
}

}  // namespace orrery::platform::crypto
