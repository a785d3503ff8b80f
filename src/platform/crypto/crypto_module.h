#pragma once

// The one interface through which the library uses cryptography: module
// initialisation and its FIPS-mode indicator, random bytes, AES-256-CTR,
// digests, HMAC-SHA256, RSA-SHA256 signatures with private-key loading, and
// the TLS provider that every client connection runs on.
//
// The process uses one module (`process_module()`); components take a
// `CryptoModule&` so that tests can hand them another one. No OpenSSL type
// appears here.
//
// Failures of these operations carry the module's error text, which is
// "Unspecified": library error queues can hold details of key material and
// are never copied into our errors.
//
// Thread contract: every method of `CryptoModule` and of the objects it hands
// out may be called from any thread at once, except `CtrEncryptor` and
// `Hasher`, which are used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace orrery::platform::crypto {

inline constexpr std::string_view kModuleErrorText = "Unspecified";
inline constexpr std::size_t kAes256KeyLength = 32;
inline constexpr std::size_t kAesBlockLength = 16;

using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

// Overwrites `bytes` with zeros in a way the compiler cannot elide.
void secure_wipe(std::span<uint8_t> bytes);
void secure_wipe(std::string& text);

// AES-256-CTR (NIST SP 800-38A) keyed by a 16-byte initial counter block; the
// counter is incremented as one 128-bit big-endian number per block and wraps
// at 2^128. Keeps the keystream position between calls.
class CtrEncryptor {
 public:
  virtual ~CtrEncryptor() = default;
  // XORs the keystream into `data` in place.
  virtual Status apply_in_place(std::span<uint8_t> data) = 0;
};

// An AES-256 key schedule. The key bytes it was made from may be wiped as soon
// as it exists.
class Aes256Key {
 public:
  virtual ~Aes256Key() = default;
  virtual Result<std::unique_ptr<CtrEncryptor>> ctr_encryptor(
      std::span<const uint8_t, kAesBlockLength> iv) const = 0;
};

enum class DigestAlgorithm : uint8_t { Sha256, Md5 };

// Incremental digest.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void update(std::span<const uint8_t> data) = 0;
  // The digest of everything passed to `update`; the hasher is spent after.
  virtual std::vector<uint8_t> finish() = 0;
};

// A private key usable for RSA-SHA256 (PKCS#1 v1.5) signatures.
class PrivateKey {
 public:
  virtual ~PrivateKey() = default;
  virtual Result<std::vector<uint8_t>> sign_rsa_sha256(std::span<const uint8_t> data) const = 0;
  // DER SubjectPublicKeyInfo of the matching public key.
  virtual Result<std::vector<uint8_t>> public_key_der() const = 0;
};

enum class TlsVersion : uint8_t { Tls12, Tls13 };

struct TlsCipherSuite {
  // The standard (IANA) name, e.g. "TLS_AES_256_GCM_SHA384".
  std::string name;
  bool fips_approved = false;
};

class RootStore;
class TlsClientConfig;

// The TLS provider: the cryptography, cipher suites, key-exchange groups and
// signature algorithms that TLS connections are allowed to use. Immutable.
class TlsProvider {
 public:
  virtual ~TlsProvider() = default;
  // Whether the provider as a whole (its backing module, groups, signature
  // algorithms and protocol floor) is FIPS-approved. Cipher suites are judged
  // one by one in `cipher_suites`.
  virtual bool fips_approved() const = 0;
  // In the order of preference.
  virtual std::vector<TlsCipherSuite> cipher_suites() const = 0;
  virtual std::vector<std::string> groups() const = 0;
  virtual std::vector<std::string> signature_algorithms() const = 0;
  // A client configuration on this provider restricted to `versions`, trusting
  // `roots`. The error's message is the TLS library's text.
  virtual Result<std::shared_ptr<const TlsClientConfig>> client_config(
      std::shared_ptr<const RootStore> roots, std::span<const TlsVersion> versions) const = 0;
};

class CryptoModule {
 public:
  virtual ~CryptoModule() = default;

  // Brings the module up (runs its self-tests where it has them). Idempotent.
  virtual void initialize() = 0;
  // Whether this build requires FIPS mode (the module then runs on a
  // FIPS-validated provider only).
  virtual bool fips_required() const = 0;
  // The FIPS-mode indicator: the module runs on a FIPS-validated provider
  // whose self-tests passed, and approved algorithms are enforced.
  virtual bool fips_mode() const = 0;
  // Name of the module in messages.
  virtual std::string_view name() const = 0;

  virtual Status random_bytes(std::span<uint8_t> out) = 0;

  virtual Result<std::unique_ptr<Aes256Key>> aes256_key(
      std::span<const uint8_t, kAes256KeyLength> key) = 0;

  virtual Result<std::unique_ptr<Hasher>> hasher(DigestAlgorithm algorithm) = 0;
  virtual Result<Sha256Digest> hmac_sha256(std::span<const uint8_t> key,
                                           std::span<const uint8_t> data) = 0;

  // Unencrypted private key: PEM ("PRIVATE KEY" or "RSA PRIVATE KEY") or DER
  // (PKCS#8 or PKCS#1). Error texts never quote the input.
  virtual Result<std::shared_ptr<const PrivateKey>> load_private_key(
      std::span<const uint8_t> encoded) = 0;

  // A new instance of the module's TLS provider.
  virtual std::shared_ptr<const TlsProvider> tls_provider() = 0;
  // Installs `provider` as the process-wide default TLS provider, used by
  // every TLS configuration that does not name its own. Fails when a
  // default is already installed; the installed one never changes.
  virtual Status install_default_tls_provider(std::shared_ptr<const TlsProvider> provider) = 0;
  virtual std::shared_ptr<const TlsProvider> default_tls_provider() const = 0;

  // One-shot helpers over `hasher`.
  Result<Sha256Digest> sha256(std::span<const uint8_t> data);
  Result<Md5Digest> md5(std::span<const uint8_t> data);
};

// Whether this build requires FIPS mode (the ORRERY_REQUIRE_FIPS option).
bool build_requires_fips();

// The process's module: OpenSSL, requiring FIPS mode when the build does.
// Made and initialised on first use; never destroyed.
CryptoModule& process_module();

// An OpenSSL module. `require_fips` chooses between the `fips` provider (FIPS
// mode required) and the default provider restricted to FIPS-approved TLS
// algorithms. OpenSSL's providers are process-wide: a process holds modules of
// one kind only.
std::unique_ptr<CryptoModule> make_openssl_module(bool require_fips);

}  // namespace orrery::platform::crypto
