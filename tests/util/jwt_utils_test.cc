/*
 * Tests decode_jwt_claims by building tokens from raw JSON text: a header and a claims part are
 * each base64url-encoded and joined with a signature part, then decoded for a fixed client. The
 * success test checks that exp, iat, iss and sub land in their own fields, that every other claim
 * is kept as a JSON value, and that a signature that is not base64 is still accepted. The failure
 * tests check that each fault comes back as an AuthTokenError. That error must carry the dotted
 * client identifier and a message naming the kind of fault, without quoting text taken from the
 * token.
 */
#include "util/jwt_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/base64.h"

namespace orrery::util::jwt_utils {
namespace {

// Every test decodes for this client, and the failure table expects its four parts joined with
// dots, db.sch.pipe.cl, in the error.
ClientIdentifier client() { return ClientIdentifier::create("db", "sch", "pipe", "cl"); }

// Only the header and claims go through base64url_encode; the signature is appended exactly as
// given, so a test can put any text in the third part.
std::string token_of(std::string_view header, std::string_view claims,
                     std::string_view signature = "c2ln") {
  return base64url_encode(header) + "." + base64url_encode(claims) + "." + std::string(signature);
}

TEST(DecodeJwtClaims, ReadsKnownClaimsAndKeepsTheOthers) {
  auto claims = decode_jwt_claims(
      token_of(R"({"alg":"HS256","typ":"JWT"})",
               R"({"exp":1700000000,"iss":"svc","scope":["a",1],"nested":{"k":null}})",
               "not-even-base64!"),
      client());
  ASSERT_TRUE(claims.ok()) << claims.error().display();
  EXPECT_EQ(claims.value().exp, 1700000000u);
  EXPECT_EQ(claims.value().iat, std::nullopt);
  EXPECT_EQ(claims.value().iss, "svc");
  EXPECT_EQ(claims.value().sub, std::nullopt);
  // Only scope and nested remain, because exp and iss went into their own fields; extra_claims
  // holds just the claims that have no dedicated field.
  ASSERT_EQ(claims.value().extra_claims.size(), 2u);
  const auto& scope = claims.value().extra_claims.at("scope");
  EXPECT_EQ(scope.kind, platform::json::Kind::Array);
  // The array mixes a string and a number and keeps both, so extra values are not restricted to
  // one JSON type.
  EXPECT_EQ(scope.items.size(), 2u);
  EXPECT_EQ(claims.value().extra_claims.at("nested").kind, platform::json::Kind::Object);

  // The largest 64-bit value still reads.
  auto max = decode_jwt_claims(token_of(R"({"alg":"RS256"})", R"({"exp":18446744073709551615})"),
                               client());
  ASSERT_TRUE(max.ok());
  // 2^64-1 is the largest exp that reads; the failure table shows that one more is refused as a
  // Json fault.
  EXPECT_EQ(max.value().exp, UINT64_MAX);
}

TEST(DecodeJwtClaims, RefusesMalformedTokensWithTheKindOfFault) {
  const std::string header = R"({"alg":"HS256"})";
  struct Case {
    std::string name;
    std::string token;
    std::string kind;
  };
  // Each row names the kind expected in the message. Json is for claims or header text that fails
  // to parse or breaks a type rule, Base64 for a claims part with padding, InvalidToken for a dot
  // count other than three parts, and InvalidAlgorithmName for an alg value that is not
  // recognised.
  const std::vector<Case> cases = {
      {"two parts", base64url_encode(header) + "." + base64url_encode("{}"), "InvalidToken"},
      {"four parts", token_of(header, "{}") + ".x", "InvalidToken"},
      {"exp with a fraction", token_of(header, R"({"exp":1.5})"), "Json"},
      {"negative exp", token_of(header, R"({"exp":-1})"), "Json"},
      {"exp beyond 64 bits", token_of(header, R"({"exp":18446744073709551616})"), "Json"},
      {"iat as text", token_of(header, R"({"iat":"5"})"), "Json"},
      {"repeated exp", token_of(header, R"({"exp":1,"exp":2})"), "Json"},
      {"repeated extra claim", token_of(header, R"({"a":1,"a":2})"), "Json"},
      {"claims not an object", token_of(header, R"([1])"), "Json"},
      {"claims not JSON", token_of(header, "secret-claims"), "Json"},
      {"padded claims", base64url_encode(header) + "." + base64url_encode("{}") + "=.sig",
       "Base64"},
      {"header without alg", token_of(R"({"typ":"JWT"})", "{}"), "Json"},
      {"unknown algorithm", token_of(R"({"alg":"none"})", "{}"), "InvalidAlgorithmName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = decode_jwt_claims(c.token, client());
    ASSERT_FALSE(claims.ok());
    const auto* error = claims.error().get_if<IngestError::AuthTokenError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->client_identifier, "db.sch.pipe.cl");
    EXPECT_TRUE(error->message.starts_with("Failed to decode JWT token: " + c.kind + "("))
        << error->message;
    // In the claims-not-JSON row the claims text is not JSON; this check makes sure the parser
    // error does not echo it back. Other rows pass it trivially.
    EXPECT_EQ(error->message.find("secret-claims"), std::string::npos);
  }
}

TEST(DecodeJwtClaims, ARepeatedMemberIsRefusedWithoutQuotingItsName) {
  // The name is text read from the token: the error says what and where only.
  const std::string name = "zqxMemberNameFromTheToken";
  // The same quoted member with value 1 is written twice, in the claims object for one case and
  // after alg in the header for the other, so duplicate detection is exercised in both parts.
  const std::string member = "\"" + name + "\":1";
  struct Case {
    std::string part;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"claims", token_of(R"({"alg":"HS256"})", "{" + member + "," + member + "}")},
      {"header", token_of("{\"alg\":\"HS256\"," + member + "," + member + "}", "{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    auto claims = decode_jwt_claims(c.token, client());
    ASSERT_FALSE(claims.ok());
    const auto* error = claims.error().get_if<IngestError::AuthTokenError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message.find(name), std::string::npos) << error->message;
    // display() and debug() are checked too, because the name must stay out of every rendering of
    // the error, not only the message field.
    EXPECT_EQ(claims.error().display().find(name), std::string::npos);
    EXPECT_EQ(claims.error().debug().find(name), std::string::npos);
    // What went wrong, and where.
    EXPECT_NE(error->message.find("Json(" + c.part + ": duplicate field at line 1 column "),
              std::string::npos)
        << error->message;
  }
}

}  // namespace
}  // namespace orrery::util::jwt_utils
