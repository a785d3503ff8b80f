#pragma once

#include <cstdint>
#include <string_view>

namespace orrery::util {

// Kind of credentials a client authenticates with. The ordinal indexes the
// authorization token-type header values, so the order is fixed.
enum class AuthType : uint8_t { JWT = 0, OAuth = 1, PAT = 2, VUMO = 3 };

// "JWT", "OAuth", "PAT" or "VUMO".
std::string_view to_string(AuthType type);

// The value of the "X-Corvane-Authorization-Token-Type" header for a token of
// this kind: "KEYPAIR_JWT", "OAUTH", "PROGRAMMATIC_ACCESS_TOKEN", and "OAUTH"
// again for VUMO (its tokens are OAuth access tokens).
std::string_view authorization_token_type(AuthType type);

}  // namespace orrery::util
