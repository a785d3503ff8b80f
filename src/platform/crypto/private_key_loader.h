#pragma once

// Reading of user-supplied private keys: PEM documents, encrypted PKCS#8
// (EncryptedPrivateKeyInfo) and plain PKCS#8 (PrivateKeyInfo) holding an RSA
// key.
//
// Only password-based encryption that is still considered sound is decrypted:
// PBES2 with PBKDF2 (HMAC with SHA-1 or a SHA-2 digest) or scrypt as key
// derivation and AES-128-CBC, AES-192-CBC or AES-256-CBC as cipher. The scheme
// is checked before any key is derived, so PBES1 and other ciphers (3DES,
// RC2, ...) are refused without being run. scrypt parameters are honoured up
// to `kScryptMaxMemoryBytes`, well above the library's default ceiling, so
// that keys made with N = 2^15 or more load.
//
// A failure is an Error whose message describes the fault in the module's own
// words (what was expected, which algorithm, which line); it never quotes the
// key text, the passphrase or anything decrypted.
//
// All functions are pure and safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace orrery::platform::crypto {

// Memory that scrypt may use while deriving a key: enough for N = 2^20 with
// r = 8 (the largest cost in common use), so a hostile key file cannot ask
// for more.
inline constexpr uint64_t kScryptMaxMemoryBytes = (uint64_t{1} << 30) + (uint64_t{64} << 20);

// Bytes of key material; wiped when released. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::span<const uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::vector<uint8_t> bytes_;
};

// One PEM document (RFC 7468).
struct PemDocument {
  std::string label;
  SecretBytes der;
};

// Reads a text that holds exactly one PEM document: the line
// "-----BEGIN {label}-----", lines of standard Base64 and the line
// "-----END {label}-----" with the same label. Lines end in LF or CRLF;
// white space around the document and at line ends is allowed, nothing
// else. The Base64 body must be canonical once its line breaks are removed.
Result<PemDocument> parse_pem(std::string_view text);

// Decrypts a DER EncryptedPrivateKeyInfo with `passphrase` (its bytes, no
// terminator) and gives the DER PrivateKeyInfo inside. A wrong passphrase
// shows as a padding or structure failure of the decrypted bytes.
Result<SecretBytes> decrypt_pkcs8(std::span<const uint8_t> der, std::string_view passphrase);

// The RSA key of a DER PrivateKeyInfo, re-encoded as a DER RSAPrivateKey
// (PKCS#1). Keys of any other algorithm are refused.
Result<SecretBytes> rsa_private_key_from_pkcs8(std::span<const uint8_t> der);

}  // namespace orrery::platform::crypto
