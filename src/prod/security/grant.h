#pragma once

// The form of the scoped-token exchange: the token of the client's base
// manager (sent as the bearer token) is exchanged for a scoped token of the
// account's ingest host. The grant and subject token type follow the base
// manager's kind.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_request.h"
#include "util/auth_type.h"

namespace orrery::prod::security {

inline constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
inline constexpr std::string_view kTokenExchangeGrant =
    "urn:ietf:params:oauth:grant-type:token-exchange";
inline constexpr std::string_view kAccessTokenType =
    "urn:ietf:params:oauth:token-type:access_token";
inline constexpr std::string_view kProgrammaticAccessTokenType = "programmatic_access_token";

struct TokenExchangeRequestPayload {
  std::string grant_type;
  std::string scope;
  std::optional<std::string> subject_token_type;  // none for a key-pair JWT

  // The form for `scope` and the base manager's kind. Cannot fail.
  static TokenExchangeRequestPayload create(std::string scope, util::AuthType base_kind);

  // The fields in order, `subject_token_type` only when present; the
  // request encodes them as application/x-www-form-urlencoded.
  platform::http::FormPairs to_form() const;
};

// The scope of the exchange: the subdomain alone, or, for an OAuth or PAT
// base manager with a role, "{subdomain} session:role:{role}" with the role
// percent-encoded (every byte but ASCII letters, digits and "-._~" as "%XX").
std::string scoped_token_scope(std::string_view subdomain, util::AuthType base_kind,
                               std::string_view role);

}  // namespace orrery::prod::security
