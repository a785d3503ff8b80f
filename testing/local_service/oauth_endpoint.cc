// The OAuth identity provider's token endpoint (RFC 6749) and the Vumo
// service-token check. Every ServiceState function here runs with
// ServiceState::mutex_ held (called from ServiceState::handle).

#include <map>

#include "codec.h"
#include "internal.h"

namespace orrery::local_service {
namespace {

using Request = ServiceState::Request;

// check_vumo_service_token looks this header up through Request::header, which compares names
// case-insensitively, so any capitalisation the client sends is found.
constexpr std::string_view kVumoServiceTokenHeader = "x-corvane-vumo-token";

// An RFC 6749 error answer.
Outcome oauth_error(uint16_t status, std::string_view error, std::string_view description) {
  // Every error answer carries Cache-Control: no-store. A 401 also adds a Basic challenge, which
  // tells a client that failed authentication which scheme to retry with.
  Outcome o = json_outcome(
      status, boost::json::object{{"error", error}, {"error_description", description}});
  o.headers.push_back({"Cache-Control", "no-store"});
  if (status == 401) o.headers.push_back({"WWW-Authenticate", "Basic realm=\"oauth\""});
  return o;
}

// The lengths are compared first and codec::equal_secrets runs only on equal lengths; for example
// "abc" against "abcd" is refused at the size test.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && codec::equal_secrets(a, b);
}

// The form fields; nullopt on malformed encoding or a repeated field.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view body) {
  std::map<std::string, std::string> form;
  // Pairs are split on '&'. Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped
  // rather than refused. A pair without '=' gives an empty value, so "scope" yields {"scope", ""}.
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = codec::percent_decode(pair.substr(0, eq), true);
    auto value = codec::percent_decode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    // emplace reports false when the name is already present, so "a=1&a=2" makes the whole form
    // invalid instead of keeping either value.
    if (!form.emplace(std::move(*name), std::move(*value)).second) return std::nullopt;
  }
  return form;
}

// The user and password of a Basic Authorization header (RFC 7617); nullopt
// when the header is absent, of another scheme or malformed.
std::optional<std::pair<std::string, std::string>> basic_credentials(const Request& request) {
  const auto value = request.header("Authorization");
  // The first six characters, including the space, are compared case-insensitively. So "basic
  // eHk=" passes, but a bare "Basic" (five characters) or "Bearer x" gives nullopt.
  if (!value || value->size() < 6 || !iequals(std::string_view(*value).substr(0, 6), "Basic ")) {
    return std::nullopt;
  }
  const auto decoded = codec::base64_decode(std::string_view(*value).substr(6));
  if (!decoded) return std::nullopt;
  // Only the first ':' splits, so the password may itself contain colons: "id:pa:ss" yields ("id",
  // "pa:ss").
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace

// Checks the media type and parses the form, refuses mixed client authentication, then dispatches
// on grant_type. On success it mints an access token, adds it to oauth_access_tokens_ (cleared
// only by reset_locked) and answers with JSON.
Outcome ServiceState::oauth_token(const Request& request) {
  const OAuthSettings& oauth = settings_.oauth;
  const auto content_type = request.header("Content-Type");
  std::string_view media = content_type ? std::string_view(*content_type) : std::string_view();
  // Parameters after ';', such as "; charset=utf-8", are cut off before the comparison. A missing
  // Content-Type leaves an empty media type, which is refused.
  media = media.substr(0, media.find(';'));
  if (!iequals(media, "application/x-www-form-urlencoded")) {
    return oauth_error(400, "invalid_request",
                       "the body must be application/x-www-form-urlencoded");
  }
  auto form = parse_form(request.in.body);
  if (!form) return oauth_error(400, "invalid_request", "malformed or repeated form field");
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const auto it = form->find(name);
    return it == form->end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto grant = field("grant_type");
  const auto basic = basic_credentials(request);
  // Presence alone counts, so an empty "client_id=" still makes form credentials.
  const bool form_credentials = field("client_id") || field("client_secret");
  // Any Authorization header counts here, even one that basic_credentials could not parse.
  if (request.header("Authorization") && form_credentials) {
    return oauth_error(400, "invalid_request", "more than one client authentication method");
  }

  std::optional<std::string> new_refresh_token;
  if (grant == "refresh_token") {
    if (!basic) {
      return oauth_error(401, "invalid_client",
                         "the refresh-token grant takes HTTP Basic client authentication");
    }
    if (!same_secret(basic->first, oauth.client_id) ||
        !same_secret(basic->second, oauth.client_secret)) {
      return oauth_error(401, "invalid_client", "unknown client or wrong secret");
    }
    const auto presented = field("refresh_token");
    // An empty configured refresh token disables this grant outright, so an empty presented token
    // can never match it.
    if (!presented || oauth.refresh_token.empty() ||
        !same_secret(*presented, oauth.refresh_token)) {
      return oauth_error(400, "invalid_grant", "the refresh token is not valid");
    }
    // Overwriting settings_ invalidates the old refresh token at once. The new one (16 hex
    // characters from 8 random bytes) is returned only in this answer.
    if (oauth.rotate_refresh_token) {
      new_refresh_token = "local-refresh-" + codec::hex(codec::random_bytes(8));
      settings_.oauth.refresh_token = *new_refresh_token;
    }
  } else if (grant == "client_credentials") {
    // This grant refuses every Authorization header, a valid Basic one included.
    if (request.header("Authorization")) {
      return oauth_error(400, "invalid_request",
                         "the client-credentials grant takes the credentials in the form");
    }
    const auto id = field("client_id");
    const auto secret = field("client_secret");
    if (!id || !secret || !same_secret(*id, oauth.client_id) ||
        !same_secret(*secret, oauth.client_secret)) {
      return oauth_error(401, "invalid_client", "unknown client or wrong secret");
    }
  } else {
    return oauth_error(400, "unsupported_grant_type", "unsupported grant_type");
  }

  // Twelve random bytes give 24 hex characters after "local-access-".
  std::string access_token = "local-access-" + codec::hex(codec::random_bytes(12));
  oauth_access_tokens_.insert(access_token);
  boost::json::object answer{{"access_token", access_token}, {"token_type", "Bearer"}};
  // expires_in appears only when configured. The requested scope is echoed back unchanged, and is
  // omitted when not requested.
  if (oauth.access_token_expires_in) answer["expires_in"] = *oauth.access_token_expires_in;
  if (new_refresh_token) answer["refresh_token"] = *new_refresh_token;
  if (const auto scope = field("scope")) answer["scope"] = *scope;
  Outcome o = json_outcome(200, answer);
  o.headers.push_back({"Cache-Control", "no-store"});
  return o;
}

std::optional<Outcome> ServiceState::check_vumo_service_token(const Request& request) const {
  // nullopt means the request may proceed; an Outcome is the answer to send instead. With no token
  // configured, every request passes.
  if (!settings_.vumo_service_token) return std::nullopt;
  const auto sent = request.header(kVumoServiceTokenHeader);
  if (!sent || !same_secret(*sent, *settings_.vumo_service_token)) {
    return error_outcome(401, "ERR_INVALID_VUMO_TOKEN",
                         "the x-corvane-vumo-token header is missing or wrong");
  }
  return std::nullopt;
}

// All six settings are written, with null for an unset expiry, in the shape
// apply_oauth_settings_json accepts back.
boost::json::object oauth_settings_json(const OAuthSettings& s) {
  return boost::json::object{
      {"client_id", s.client_id},
      {"client_secret", s.client_secret},
      {"refresh_token", s.refresh_token},
      {"rotate_refresh_token", s.rotate_refresh_token},
      {"access_token_expires_in", s.access_token_expires_in
                                      ? boost::json::value(*s.access_token_expires_in)
                                      : boost::json::value(nullptr)},
      {"require_issued_access_token", s.require_issued_access_token},
  };
}

// Applies a partial patch: keys that are absent keep their values. Edits go to a copy, which is
// committed only after every key is valid, so a patch with one bad or unknown key changes nothing.
// Returns the error text, or nullopt on success.
std::optional<std::string> apply_oauth_settings_json(const boost::json::value& patch,
                                                     OAuthSettings& settings) {
  if (!patch.is_object()) return "wrong kind of value for oauth";
  OAuthSettings next = settings;
  for (const auto& [key, value] : patch.as_object()) {
    const auto wrong = [&] { return "wrong kind of value for oauth." + std::string(key); };
    if (key == "client_id" || key == "client_secret" || key == "refresh_token") {
      if (!value.is_string()) return wrong();
      (key == "client_id"       ? next.client_id
       : key == "client_secret" ? next.client_secret
                                : next.refresh_token) = std::string(value.as_string());
    } else if (key == "rotate_refresh_token" || key == "require_issued_access_token") {
      if (!value.is_bool()) return wrong();
      (key == "rotate_refresh_token" ? next.rotate_refresh_token
                                     : next.require_issued_access_token) = value.as_bool();
    } else if (key == "access_token_expires_in") {
      // Only integers held as int64 pass. Null clears the expiry, which drops expires_in from
      // token answers.
      if (!value.is_int64() && !value.is_null()) return wrong();
      next.access_token_expires_in =
          value.is_null() ? std::nullopt : std::optional<int64_t>(value.as_int64());
    } else {
      return "unknown setting oauth." + std::string(key);
    }
  }
  settings = std::move(next);
  return std::nullopt;
}

}  // namespace orrery::local_service
