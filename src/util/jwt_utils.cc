/*
 * Decodes the header and claims of a compact JSON Web Token without touching its signature.
 * decode_jwt_claims splits the token at its dots, decode_part base64url-decodes one part into
 * text, and read_object walks one JSON object while refusing repeated keys. The header is read
 * first and must name a listed algorithm before the claims part is decoded. Every failure is
 * turned by decode_error into an AuthTokenError.
 */
#include "util/jwt_utils.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

#include "platform/json/json_record.h"
#include "util/base64.h"

namespace orrery::util::jwt_utils {

namespace {

namespace json = platform::json;

// The signature algorithms a JWS header may name.
constexpr std::array<std::string_view, 12> kKnownAlgorithms = {"HS256", "HS384", "HS512", "RS256",
                                                               "RS384", "RS512", "PS256", "PS384",
                                                               "PS512", "ES256", "ES384", "EdDSA"};

// Builds the message as kind(detail), e.g. "Failed to decode JWT token: Base64(header part: ...)",
// tagged with the client's text form.
IngestError decode_error(const ClientIdentifier& client, std::string_view kind,
                         std::string_view detail) {
  return IngestError::AuthTokenError{
      client.to_string(), fmt::format("Failed to decode JWT token: {}({})", kind, detail)};
}

// Reads the members of one JSON object; `on_member` reads the value of each
// key and returns false on failure. A key met twice is refused; the error
// says where, never which key (the key is text read from the token).
template <class F>
bool read_object(json::Reader& reader, F&& on_member) {
  json::Kind kind;
  if (!reader.peek_kind(kind)) return false;
  if (kind != json::Kind::Object) return reader.fail_unexpected("a JSON object");
  if (!reader.begin_object()) return false;
  // Holds a copy of every key already read, so a second occurrence fails before its value is read.
  std::set<std::string> seen;
  while (true) {
    bool has_key = false;
    std::string_view key;
    if (!reader.next_key(has_key, key)) return false;
    // The object ends successfully when next_key reports no further key.
    if (!has_key) return true;
    std::string name(key);
    if (!seen.insert(name).second) return reader.fail("duplicate field");
    if (!on_member(reader, name)) return false;
  }
}

// Returns nullopt on success with the decoded bytes in `out`; otherwise returns the decoder's
// display text prefixed by `what`, e.g. "claims part: ...".
std::optional<std::string> decode_part(std::string_view part, std::string& out,
                                       std::string_view what) {
  auto bytes = base64url_decode(part);
  if (!bytes.ok()) return fmt::format("{} part: {}", what, bytes.error().display());
  out.assign(bytes.value().begin(), bytes.value().end());
  return std::nullopt;
}

}  // namespace

Result<JwtClaims> decode_jwt_claims(std::string_view token, const ClientIdentifier& client) {
  // Trace: "a.b.c" gives first=1 and second=3 with no later dot, so it is accepted. "a.b" leaves
  // second at npos and "a.b.c.d" has a third dot, so both are refused.
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return decode_error(client, "InvalidToken", "expected three dot-separated parts");
  }
  // The third part, the signature, is never extracted; empty parts go on to the base64 decoder.
  const std::array<std::string_view, 2> parts = {token.substr(0, first),
                                                 token.substr(first + 1, second - first - 1)};

  std::string header_text;
  if (auto failure = decode_part(parts[0], header_text, "header")) {
    return decode_error(client, "Base64", *failure);
  }
  std::optional<std::string> algorithm;
  auto header_failure = json::read_document(header_text, [&](json::Reader& reader) {
    return read_object(reader, [&](json::Reader& r, const std::string& name) {
      if (name == "alg") {
        algorithm.emplace();
        return json::read_string(r, *algorithm);
      }
      return r.skip_value();
    });
  });
  if (header_failure) return decode_error(client, "Json", "header: " + header_failure->text());
  if (!algorithm) return decode_error(client, "Json", "header: missing field `alg`");
  bool known = false;
  // The match is exact and case-sensitive, so a name such as "none" or "hs256" is refused.
  for (std::string_view name : kKnownAlgorithms) known = known || name == *algorithm;
  if (!known)
    return decode_error(client, "InvalidAlgorithmName", "the header names no known algorithm");

  std::string claims_text;
  if (auto failure = decode_part(parts[1], claims_text, "claims")) {
    return decode_error(client, "Base64", *failure);
  }
  JwtClaims claims;
  auto claims_failure = json::read_document(claims_text, [&](json::Reader& reader) {
    return read_object(reader, [&](json::Reader& r, const std::string& name) {
      // The four registered claims fill their typed fields; read_object's duplicate check keeps
      // each one from being set twice.
      if (name == "exp") return json::read_optional<json::read_u64>(r, claims.exp);
      if (name == "iat") return json::read_optional<json::read_u64>(r, claims.iat);
      if (name == "iss") return json::read_optional<json::read_string>(r, claims.iss);
      if (name == "sub") return json::read_optional<json::read_string>(r, claims.sub);
      // Any other member is kept whole under its name in extra_claims.
      json::Value value;
      if (!r.read_value(value)) return false;
      claims.extra_claims.emplace(name, std::move(value));
      return true;
    });
  });
  if (claims_failure) return decode_error(client, "Json", "claims: " + claims_failure->text());
  return claims;
}

}  // namespace orrery::util::jwt_utils
