#pragma once

// Reading the claims of a JSON Web Token without checking its signature:
// used to learn when a token that the service issued expires.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_reader.h"
#include "util/client_identifier.h"
#include "util/ingest_result.h"

namespace orrery::util::jwt_utils {

struct JwtClaims {
  // The numbers as written, no unit assumed.
  std::optional<uint64_t> exp;
  std::optional<uint64_t> iat;
  std::optional<std::string> iss;
  std::optional<std::string> sub;
  // Every other member of the claims object.
  std::map<std::string, platform::json::Value> extra_claims;
};

// Splits `token` into its three compact-form parts, reads the header
// (base64url without padding, a JSON object naming a known "alg") and the
// claims (base64url, a JSON object). The signature part is neither decoded
// nor verified and no time claim is checked. "exp" and "iat" must be
// non-negative integers that fit 64 bits; a member given twice is refused.
// Failure: `AuthTokenError` with `client`'s text form and "Failed to decode
// JWT token: " followed by the kind of fault and its details (which never
// quote the token).
Result<JwtClaims> decode_jwt_claims(std::string_view token, const ClientIdentifier& client);

}  // namespace orrery::util::jwt_utils
