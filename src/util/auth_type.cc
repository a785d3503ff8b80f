/*
 * Maps each AuthType to its display name and to the value of its authorization token-type header.
 */
#include "util/auth_type.h"

namespace orrery::util {

std::string_view to_string(AuthType type) {
  switch (type) {
    case AuthType::JWT: return "JWT";
    case AuthType::OAuth: return "OAuth";
    case AuthType::PAT: return "PAT";
    case AuthType::VUMO: return "VUMO";
  }
  // Reached only for a value outside the four enumerators, which is shown as JWT.
  return "JWT";
}

std::string_view authorization_token_type(AuthType type) {
  switch (type) {
    case AuthType::JWT: return "KEYPAIR_JWT";
    case AuthType::OAuth: return "OAUTH";
    case AuthType::PAT: return "PROGRAMMATIC_ACCESS_TOKEN";
    case AuthType::VUMO: return "OAUTH";
  }
  // The same fallback: an out-of-range value maps to the JWT token type.
  return "KEYPAIR_JWT";
}

}  // namespace orrery::util
