#include "prod/security/grant.h"

#include <fmt/format.h>

namespace orrery::prod::security {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

TokenExchangeRequestPayload TokenExchangeRequestPayload::create(std::string scope,
                                                                util::AuthType base_kind) {
  switch (base_kind) {
    case util::AuthType::JWT:
      return {std::string(kJwtBearerGrant), std::move(scope), std::nullopt};
    case util::AuthType::PAT:
      return {std::string(kTokenExchangeGrant), std::move(scope),
              std::string(kProgrammaticAccessTokenType)};
    case util::AuthType::OAuth:
    case util::AuthType::VUMO:
      break;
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
  return fmt::format("{} session:role:{}", subdomain, percent_encode(role));
}

}  // namespace orrery::prod::security
