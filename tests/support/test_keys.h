#pragma once

// Private keys made at test time (never committed) in the forms a user may
// configure: PKCS#8 DER, PEM, PKCS#1 PEM and encrypted PKCS#8 under several
// password-based schemes. Built on OpenSSL directly, independently of the
// library's key reading.

#include <cstdint>
#include <string>
#include <string_view>

namespace orrery::test_support {

struct TestRsaKey {
  std::string pkcs8_der;   // PrivateKeyInfo, DER bytes
  std::string pkcs8_pem;   // "PRIVATE KEY", 64-character lines
  std::string pkcs1_pem;   // "RSA PRIVATE KEY"
  std::string public_der;  // SubjectPublicKeyInfo, DER bytes
  std::string public_pem;  // "PUBLIC KEY"
};

// A 2048-bit RSA key, made once per process.
const TestRsaKey& shared_rsa_key();
// A fresh 2048-bit RSA key.
TestRsaKey make_rsa_key();

// A P-256 EC key as PKCS#8 PEM ("PRIVATE KEY").
std::string ec_pkcs8_pem();

// `der` in PEM with `label`, 64-character lines, no final line feed.
std::string pem_wrap(std::string_view label, std::string_view der);

enum class KeyEncryption : uint8_t {
  Pbkdf2Sha256Aes256,  // PBES2, PBKDF2 with HMAC-SHA-256, AES-256-CBC
  Pbkdf2Sha1Aes192,    // PBES2, PBKDF2 with HMAC-SHA-1, AES-192-CBC
  ScryptAes256,        // PBES2, scrypt (N given, r = 8, p = 1), AES-256-CBC
  Pbes2TripleDes,      // PBES2, PBKDF2, DES-EDE3-CBC
  Pbes1TripleDes,      // PKCS#12 PBE with SHA-1 and 3DES
};

// `pkcs8_der` encrypted with `passphrase` as an "ENCRYPTED PRIVATE KEY" PEM.
// scrypt keys are derived outside OpenSSL's default memory ceiling, so any
// `scrypt_n` works.
std::string encrypt_pkcs8_pem(std::string_view pkcs8_der, std::string_view passphrase,
                              KeyEncryption scheme, uint64_t scrypt_n = uint64_t{1} << 15);

// Decrypts with OpenSSL's own PKCS8_decrypt (which honours only its default
// scrypt memory ceiling); the PrivateKeyInfo DER, or empty on failure.
std::string openssl_decrypt_pkcs8_pem(std::string_view pem, std::string_view passphrase);

// SHA-256 of `bytes`, standard Base64.
std::string sha256_base64(std::string_view bytes);

// Whether `signature` is a valid RSA-SHA256 signature of `data` under the
// PEM public key, checked by the openssl command-line program.
bool openssl_cli_verifies(std::string_view public_pem, std::string_view data,
                          std::string_view signature);

}  // namespace orrery::test_support
