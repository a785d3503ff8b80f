#include "prod/security/grant.h"

#include <fmt/format.h>

#include "util/urls.h"

namespace orrery::prod::security {

TokenExchangeRequestPayload TokenExchangeRequestPayload::create(std::string scope,
                                                                util::AuthType base_kind) {
  switch (base_kind) {
    case util::AuthType::JWT: return {std::string(kJwtBearerGrant), std::move(scope), std::nullopt};
    case util::AuthType::PAT:
      return {std::string(kTokenExchangeGrant), std::move(scope),
              std::string(kProgrammaticAccessTokenType)};
    case util::AuthType::OAuth:
    case util::AuthType::VUMO: break;
  }
  return {std::string(kTokenExchangeGrant), std::move(scope), std::string(kAccessTokenType)};
}

platform::http::FormPairs TokenExchangeRequestPayload::to_form() const {
  platform::http::FormPairs form = {{"grant_type", grant_type}, {"scope", scope}};
  if (subject_token_type) form.emplace_back("subject_token_type", *subject_token_type);
  return form;
}

std::string scoped_token_scope(std::string_view subdomain, util::AuthType base_kind,
                               std::string_view role) {
  const bool takes_role = base_kind == util::AuthType::OAuth || base_kind == util::AuthType::PAT;
  if (!takes_role || role.empty()) return std::string(subdomain);
  return fmt::format("{} session:role:{}", subdomain, util::Urls::percent_encode(role, "~"));
}

}  // namespace orrery::prod::security
