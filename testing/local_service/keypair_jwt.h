#pragma once

// Verification of the key-pair JWTs that clients send as base tokens: an
// RS256 JSON Web Token whose "sub" names a user with a registered public key,
// whose "iss" names that key by its SHA-256 fingerprint, signed by it and
// not expired. Internal to the local service.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::local_service {

// None when `token` is accepted, else why it is refused. `public_keys` maps
// "ACCOUNT.USER" to a PEM SubjectPublicKeyInfo; times are milliseconds since
// the Unix epoch, as the tokens carry them.
// Whether `pem` holds a public key (PEM SubjectPublicKeyInfo) that tokens can
// be checked against.
bool is_public_key_pem(const std::string& pem);

std::optional<std::string> verify_keypair_jwt(std::string_view token,
                                              const std::map<std::string, std::string>& public_keys,
                                              int64_t now_ms);

}  // namespace orrery::local_service
