// The local service's OAuth token endpoint and its Vumo service-token check,
// over HTTP.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/json.hpp>

#include "local_service/local_service.h"
#include "test_http.h"

namespace orrery::local_service {
namespace {

namespace json = boost::json;
using test::Client;
using test::HttpRequest;
using test::HttpResponse;

// Builds a Basic Authorization header line from "user:password" with OpenSSL's base64 encoder. The
// buffer holds 4 characters per started 3-byte group plus the NUL that EVP_EncodeBlock writes; for
// the 37-byte id_secret that is 4 * 13 + 1 = 53 bytes.
std::string basic(std::string_view user_and_password) {
  std::string out(4 * ((user_and_password.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(user_and_password.data()),
                                static_cast<int>(user_and_password.size()));
  // EVP_EncodeBlock returns the encoded length without the NUL (52 for id_secret), so the resize
  // drops the terminator.
  out.resize(static_cast<size_t>(n));
  return "Authorization: Basic " + out;
}

// Each test gets a freshly started LocalService and one Client whose connection is reused across
// that test's requests.
class OAuthEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // An ASSERT in SetUp keeps the test body from running against a service that did not start,
    // and prints the service's reason.
    ASSERT_TRUE(service_.start(&error)) << error;
  }

  // POSTs an urlencoded form to the token endpoint; the caller's header lines (a Basic line, for
  // instance) go first, then the content type.
  HttpResponse token_request(std::vector<std::string> headers, std::string form) {
    // Built in place: moving a temporary string in here trips a false
    // -Warray-bounds of GCC 12 at -O2 (it checks the short-string copy of a
    // string it knows to be long).
    headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
    HttpRequest r;
    r.method = "POST";
    r.url = service_.base_url() + "/oauth/token-request";
    r.headers = std::move(headers);
    r.body = std::move(form);
    return client_.send(r);
  }

  // GETs the hostname endpoint with the token as an OAUTH bearer; extra header lines go after the
  // two fixed ones, which is how the service-token tests add their header.
  HttpResponse host_lookup(const std::string& token, std::vector<std::string> more = {}) {
    HttpRequest r;
    r.url = service_.base_url() + "/v2/streaming/hostname";
    r.headers = {"Authorization: Bearer " + token, "X-Corvane-Authorization-Token-Type: OAUTH"};
    for (auto& h : more) r.headers.push_back(std::move(h));
    return client_.send(r);
  }

  LocalService service_;
  Client client_;
};

// From the table: client_credentials passes only with credentials in the form, refresh_token only
// with Basic, and sending both methods, an unknown grant or a repeated form field is refused with
// the matching OAuth error code.
TEST_F(OAuthEndpointTest, GrantsAndClientAuthentication) {
  const std::string id_secret = "local-oauth-client:local-oauth-secret";
  const std::string form_credentials =
      "&client_id=local-oauth-client&client_secret=local-oauth-secret";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string form;
    long status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"client credentials in the form",
       {},
       "grant_type=client_credentials" + form_credentials,
       200,
       ""},
      {"refresh token with Basic",
       {basic(id_secret)},
       "grant_type=refresh_token&refresh_token=local-refresh-token&scope=session%3Arole%3AR",
       200,
       ""},
      {"client credentials with Basic",
       {basic(id_secret)},
       "grant_type=client_credentials",
       400,
       "invalid_request"},
      {"refresh token with form credentials",
       {},
       "grant_type=refresh_token&refresh_token=local-refresh-token" + form_credentials,
       401,
       "invalid_client"},
      {"both methods",
       {basic(id_secret)},
       "grant_type=refresh_token&refresh_token=local-refresh-token" + form_credentials,
       400,
       "invalid_request"},
      {"wrong secret",
       {basic("local-oauth-client:nope")},
       "grant_type=refresh_token&refresh_token=local-refresh-token",
       401,
       "invalid_client"},
      {"wrong refresh token",
       {basic(id_secret)},
       "grant_type=refresh_token&refresh_token=old",
       400,
       "invalid_grant"},
      {"unknown grant",
       {},
       "grant_type=password" + form_credentials,
       400,
       "unsupported_grant_type"},
      {"repeated field",
       {},
       "grant_type=client_credentials&grant_type=client_credentials",
       400,
       "invalid_request"},
  };
  // SCOPED_TRACE tags each failure with its case name, since all cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = token_request(c.headers, c.form);
    // ASSERT, not EXPECT: with a wrong status the body may not have the checked shape, so the case
    // stops here and prints the body.
    ASSERT_EQ(answer.status, c.status) << answer.body;
    const auto body = json::parse(answer.body).as_object();
    // Refusals are checked only for their error code; successful answers for their token fields.
    if (c.status != 200) {
      EXPECT_EQ(body.at("error").as_string(), c.error);
      continue;
    }
    EXPECT_EQ(body.at("token_type").as_string(), "Bearer");
    EXPECT_EQ(body.at("expires_in").as_int64(), 3600);
    // The fixture changes no settings, so without rotation a successful answer carries no new
    // refresh token.
    EXPECT_FALSE(body.contains("refresh_token"));
  }
}

// With rotation each refresh answer hands out a new refresh token and the
// old one stops working; issued access tokens can be required of OAUTH base
// calls.
TEST_F(OAuthEndpointTest, RotationAndIssuedAccessTokens) {
  // Settings change in place on the running service; clearing access_token_expires_in is what
  // makes the answer leave out expires_in below.
  service_.update_settings([](ServiceSettings& s) {
    s.oauth.rotate_refresh_token = true;
    s.oauth.require_issued_access_token = true;
    s.oauth.access_token_expires_in = std::nullopt;
  });
  const std::string auth = basic("local-oauth-client:local-oauth-secret");
  auto first = token_request({auth}, "grant_type=refresh_token&refresh_token=local-refresh-token");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto body = json::parse(first.body).as_object();
  EXPECT_FALSE(body.contains("expires_in"));
  // The rotated token is both returned and written into the service's settings in place of the
  // configured one.
  const std::string rotated(body.at("refresh_token").as_string());
  EXPECT_EQ(service_.settings().oauth.refresh_token, rotated);
  // The replaced refresh token is now refused.
  EXPECT_EQ(
      token_request({auth}, "grant_type=refresh_token&refresh_token=local-refresh-token").status,
      400);
  EXPECT_EQ(token_request({auth}, "grant_type=refresh_token&refresh_token=" + rotated).status, 200);

  // With require_issued_access_token set, only a token handed out by the token endpoint passes the
  // lookup; an invented one gets 401.
  EXPECT_EQ(host_lookup(std::string(body.at("access_token").as_string())).status, 200);
  EXPECT_EQ(host_lookup("made-up").status, 401);
  service_.reset();  // forgets the issued tokens
  // The requirement is set again after reset, so the earlier token, no longer among the issued
  // ones, is judged under it and refused.
  service_.update_settings([](ServiceSettings& s) { s.oauth.require_issued_access_token = true; });
  EXPECT_EQ(host_lookup(std::string(body.at("access_token").as_string())).status, 401);
}

TEST_F(OAuthEndpointTest, VumoServiceTokenAndAdminSettings) {
  // With default settings the bearer "vumo-token" alone passes the lookup.
  EXPECT_EQ(host_lookup("vumo-token").status, 200);
  HttpRequest put;
  put.method = "PUT";
  // The admin state endpoint takes a partial JSON document: only the named fields change, and the
  // answer is the resulting state.
  put.url = service_.base_url() + "/__admin/state";
  put.headers = {"Content-Type: application/json"};
  put.body =
      R"({"vumo_service_token":"svc","oauth":{"client_secret":"s2","rotate_refresh_token":true}})";
  const auto state = client_.send(put);
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(service_.settings().oauth.client_secret, "s2");
  EXPECT_TRUE(service_.settings().oauth.rotate_refresh_token);
  EXPECT_EQ(json::parse(state.body).at("vumo_service_token").as_string(), "svc");

  // Once a service token is configured, the bearer alone no longer passes; the
  // x-corvane-vumo-token header must carry exactly that value.
  EXPECT_EQ(host_lookup("vumo-token").status, 401);
  EXPECT_EQ(host_lookup("vumo-token", {"x-corvane-vumo-token: other"}).status, 401);
  EXPECT_EQ(host_lookup("vumo-token", {"x-corvane-vumo-token: svc"}).status, 200);

  // An unknown key inside a nested object is refused, not ignored.
  put.body = R"({"oauth":{"no_such_key":1}})";
  EXPECT_EQ(client_.send(put).status, 400);
}

}  // namespace
}  // namespace orrery::local_service
