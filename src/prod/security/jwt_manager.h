#pragma once

// The token source of a client that authenticates with a key pair: it loads
// the user's RSA private key once, at creation, and signs a new RS256 JSON
// Web Token for every token asked of it. It holds no token and runs nothing
// in the background. Immutable after creation; every operation is safe from
// any thread at once.
//
// Claims, in this order: "iss" (ACCOUNT.USER.SHA256:<fingerprint>), "sub"
// (ACCOUNT.USER), "scp" (only with a role), "iat" and "exp", both wall-clock
// milliseconds since the Unix epoch, "exp" 59 minutes after "iat".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto/crypto_module.h"
#include "prod/security/auth_manager.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/ingest_result.h"

namespace orrery::prod::security {

// Lifetime of every signed token, in milliseconds.
inline constexpr uint64_t kJwtLifetimeMillis = 3'540'000;

// The PEM markers of the two accepted key forms.
inline constexpr std::string_view kPrivateKeyBegin = "-----BEGIN PRIVATE KEY-----";
inline constexpr std::string_view kPrivateKeyEnd = "-----END PRIVATE KEY-----";
inline constexpr std::string_view kEncryptedPrivateKeyBegin =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----";
inline constexpr std::string_view kEncryptedPrivateKeyEnd = "-----END ENCRYPTED PRIVATE KEY-----";

// A body without a line feed cut into lines of 64 characters (the last may
// be shorter) joined by single line feeds; a body with one is unchanged.
std::string format_base64(std::string_view body);

// Normalises a configured key text into one PEM document with the given
// markers: the text is trimmed of Unicode white space; when it starts with
// `begin` and ends with `end`, the trimmed text between them is the body,
// otherwise the whole text is; the body goes through `format_base64`.
// Fails with `AuthTokenError` "Invalid PEM format: unable to extract base64
// data." when the markers cannot be located.
util::Result<std::string> ensure_pem_format(std::string_view key_text, std::string_view begin,
                                            std::string_view end,
                                            const util::ClientIdentifier& client);

class JWTManager final : public AuthManager {
 public:
  // Reads `private_key` (or, when it is empty, the file `private_key_file`),
  // decrypting it with `private_key_passphrase` when one is set, and derives
  // the claims from `account`, `user` and `role`. Errors carry the client's
  // text form and never the key, its file's content or the passphrase.
  static util::Result<std::shared_ptr<JWTManager>> new_from_config(
      util::ClientIdentifier client_identifier, const util::Config& config);
  // The same with another crypto module (tests).
  static util::Result<std::shared_ptr<JWTManager>> new_from_config(
      util::ClientIdentifier client_identifier, const util::Config& config,
      platform::crypto::CryptoModule& module);

  // A newly signed token on every call.
  util::Result<std::string> get_cached_token() override;
  util::AuthType get_auth_type() const override;
  // A newly signed token at once; the payload is not read.
  platform::Task<util::Result<std::string>> refresh_token(
      AuthRefreshTriggerPayload payload) override;

  JWTManager(util::ClientIdentifier client_identifier, std::string sub, std::string iss,
             std::string scp, std::shared_ptr<const platform::crypto::PrivateKey> encoding_key);

 private:
  const util::ClientIdentifier client_identifier_;
  const std::string sub_;
  const std::string iss_;
  const std::string scp_;  // empty without a role
  const std::shared_ptr<const platform::crypto::PrivateKey> encoding_key_;
};

}  // namespace orrery::prod::security
