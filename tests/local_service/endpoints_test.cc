// The local service's real endpoints, one request family at a time, over HTTP.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>
#include <boost/json.hpp>

#include <algorithm>
#include <ctime>
#include <functional>
#include <random>

#include "local_service/gcs_store.h"
#include "local_service/local_service.h"
#include "support/test_keys.h"
#include "test_http.h"

namespace orrery::local_service {
namespace {

namespace json = boost::json;
using test::Client;
using test::HttpRequest;
using test::HttpResponse;

// Drives the local service over HTTP, one request family per test: host lookup and token exchange,
// key-pair token checks, management calls, per-client stage paths, the rows continuation chain,
// elastic channels, file-fragment read-back, upload digests and telemetry. Each EndpointsTest
// starts a LocalService in SetUp and reaches it through a Client; its helpers build requests on
// the service's base URL, fetch a scoped token lazily and open channels. Tests change behaviour
// through update_settings and check results both in response bodies and in service snapshots such
// as channel(), settings() and requests(). FragmentStageTest reruns the fragment checks with the
// service lean or keeping rows, carrying the channel's continuation token from each accepted
// registration to the next. File-scope OpenSSL and zstd helpers prepare what a client would send:
// signed JWTs, compressed and encrypted fragments, and digests.
const std::string kJwtBearer = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer";
// Percent-encoded so it can be pasted straight into an x-www-form-urlencoded body; the service
// must decode it before comparing grant types.
const std::string kTokenExchange = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange";
// Used as subject_token_type in exchange forms; the PROGRAMMATIC_ACCESS_TOKEN case expects 400
// with it, so the accepted subject type depends on the header's token type.
const std::string kAccessToken = "urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token";

// Decodes standard or URL-safe Base64 (padding optional) with OpenSSL.
std::string decode_base64(std::string text) {
  // URL-safe digits are mapped back to the standard alphabet first, because EVP_DecodeBlock only
  // understands '+' and '/'.
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  // EVP_DecodeBlock needs a multiple of four characters, so stripped padding is put back; e.g.
  // "QQ" gets padding 2 and becomes "QQ==".
  const size_t padding = (4 - text.size() % 4) % 4;
  text.append(padding, '=');
  // Three output bytes per four input characters; for "QQ==" that is a 3-byte buffer.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // Any character outside the alphabet makes EVP_DecodeBlock return -1; the marker string then
  // fails whatever comparison the caller makes rather than aborting the test.
  if (n < 0) return "<invalid>";
  // EVP_DecodeBlock counts padding characters as zero bytes in its result, so they are subtracted:
  // "QQ==" decodes to n = 3, and 3 - 2 leaves the single real byte.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Encodes bytes as unpadded URL-safe Base64, the form compact JWS segments use.
std::string encode_base64url(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one because EVP_EncodeBlock also writes
  // a terminating NUL; 1 byte needs 4 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // n excludes the NUL, so the string ends at the last Base64 character; a 1-byte input gives n =
  // 4, such as "xx==", then the loop strips the two '=' to leave 2 characters.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A compact JWS of `header` and `claims`, RS256-signed with `key` by OpenSSL.
std::string sign_jwt(const test_support::TestRsaKey& key, const std::string& header,
                     const std::string& claims) {
  // The signature covers exactly the two encoded segments joined by a dot, the text a verifier
  // rebuilds from the token.
  const std::string signed_text = encode_base64url(header) + "." + encode_base64url(claims);
  const auto* der = reinterpret_cast<const unsigned char*>(key.pkcs8_der.data());
  // d2i_AutoPrivateKey advances the local `der` pointer, which is why a copy of the data pointer
  // is passed and not the key's own buffer.
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(key.pkcs8_der.size()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // 512 bytes holds an RSA signature for keys up to 4096 bits; EVP_DigestSign rewrites `length`
  // with the real size.
  std::string signature(512, '\0');
  size_t length = signature.size();
  // The conditions short-circuit, so a null key or context skips signing and the frees below still
  // run on whatever was allocated.
  const bool ok =
      pkey != nullptr && ctx != nullptr &&
      EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signed_text.data()),
                     signed_text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // A failure is recorded without stopping the test, so the case continues and its HTTP
  // expectation also reports.
  EXPECT_TRUE(ok);
  signature.resize(length);
  return signed_text + "." + encode_base64url(signature);
}

// Compresses at level 3 into a buffer sized by ZSTD_compressBound, then trims it to the frame's
// actual length.
std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// Parses the body as JSON and records a failure showing the raw body when it does not parse.
json::value body_json(const HttpResponse& response) {
  boost::system::error_code ec;
  auto value = json::parse(response.body, ec);
  EXPECT_FALSE(ec) << response.body;
  return value;
}

std::string error_code_of(const HttpResponse& response) {
  const auto value = body_json(response);
  const auto* code = value.is_object() ? value.as_object().if_contains("code") : nullptr;
  return code != nullptr && code->is_string() ? std::string(code->as_string()) : "<none>";
}

// Each test gets its own started service and client; token_ caches the scoped token so repeated
// management calls reuse one token until a test overwrites or resets it.
class EndpointsTest : public ::testing::Test {
 protected:
  EndpointsTest() = default;
  // Lets a subclass pass service options, used by FragmentStageTest to choose lean mode.
  explicit EndpointsTest(Options options) : service_(std::move(options)) {}

  void SetUp() override {
    std::string error;
    // ASSERT in SetUp stops the test before its body runs when the service fails to start,
    // printing the service's reason.
    ASSERT_TRUE(service_.start(&error)) << error;
  }

  // Builds a request against the running service's base URL; a body of nullopt is kept distinct
  // from an empty string.
  HttpRequest request(std::string method, const std::string& path, std::vector<std::string> headers,
                      std::optional<std::string> body = std::nullopt) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = service_.base_url() + path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }

  // Headers for base-token calls (host lookup, token exchange); the token type header names how
  // the bearer token should be read.
  static std::vector<std::string> base_headers(const std::string& type) {
    return {"Authorization: Bearer base-token", "X-Corvane-Authorization-Token-Type: " + type,
            "Content-Type: application/x-www-form-urlencoded"};
  }

  // The first call obtains a scoped token straight from the service, bypassing the exchange
  // endpoint; tests that assign token_ make later calls use their own token instead.
  std::vector<std::string> scoped(const std::string& content_type = "application/json") {
    if (token_.empty()) token_ = service_.issue_scoped_token();
    return {"Authorization: Bearer " + token_, "X-Corvane-Authorization-Token-Type: OAUTH",
            "Content-Type: " + content_type};
  }

  HttpResponse send(const HttpRequest& r) { return client_.send(r); }

  // Opens or reopens a channel with the given offset token, written raw into JSON, so callers pass
  // "null" or a quoted string such as "\"o0\"".
  HttpResponse open(const std::string& channel, const std::string& offset_json = "null") {
    return send(request(
        "PUT", "/v2/streaming/databases/db/schemas/sc/pipes/pp/channels/" + channel, scoped(),
        "{\"offset_token\":" + offset_json + ",\"fail_on_uncommitted_rows\":true}"));
  }

  // A rows call; `compressed` sends the payload with zstd and its declared length.
  HttpResponse rows(const std::string& channel, const std::string& query,
                    const std::string& payload, bool compressed,
                    std::optional<std::string> session = std::nullopt,
                    std::optional<uint64_t> declared = std::nullopt) {
    // Rows bodies are newline-delimited JSON, one row per line.
    auto headers = scoped("application/x-ndjson");
    if (compressed) {
      // With compression the declared uncompressed length defaults to the payload's true size;
      // passing `declared` lets a test lie about it.
      headers.push_back("Content-Encoding: zstd");
      headers.push_back("x-corvane-uncompressed-content-length: " +
                        std::to_string(declared.value_or(payload.size())));
    }
    // The session header is only sent when a test passes one, so a first call on a chain carries
    // none.
    if (session) headers.push_back("x-corvane-session: " + *session);
    return send(request(
        "POST",
        "/v2/streaming/data/databases/db/schemas/sc/pipes/pp/channels/" + channel + "/rows" + query,
        std::move(headers), compressed ? zstd(payload) : payload));
  }

  // Every chain-advancing answer carries the token the next call on that channel must present.
  static std::string next_token(const HttpResponse& response) {
    return std::string(body_json(response).at("next_continuation_token").as_string());
  }

  LocalService service_;
  Client client_;
  std::string token_;
};

TEST_F(EndpointsTest, HostLookupAndScopedTokenExchange) {
  // The lookup answers the configured host verbatim, so the test sets it before asking.
  service_.update_settings([](ServiceSettings& s) { s.account_host = "acct_x.ingest.local"; });
  const auto lookup =
      send(request("GET", "/v2/streaming/hostname", base_headers("PROGRAMMATIC_ACCESS_TOKEN")));
  EXPECT_EQ(lookup.status, 200);
  EXPECT_EQ(lookup.body, "acct_x.ingest.local");

  struct Case {
    std::string token_type;
    std::string form;
    long status;
    std::string role;
  };
  // Spelled with a hyphen, unlike the underscore in the configured host; in the cases below this
  // hyphenated scope is accepted and the underscore form is refused with 400.
  const std::string scope = "scope=acct-x.ingest.local";
  // Three exchanges succeed, one per token type, and the rest are refused: a grant type the token
  // type does not fit, a mismatched subject token type, the underscore scope, a repeated scope, an
  // unknown scope word (all 400), and an unknown token type (401).
  const Case cases[] = {
      {"KEYPAIR_JWT", "grant_type=" + kJwtBearer + "&" + scope, 200, ""},
      {"OAUTH",
       "grant_type=" + kTokenExchange + "&" + scope +
           "+session%3Arole%3AMY%2520ROLE&subject_token_type=" + kAccessToken,
       200, "MY ROLE"},
      {"PROGRAMMATIC_ACCESS_TOKEN",
       "grant_type=" + kTokenExchange + "&" + scope +
           "&subject_token_type=programmatic_access_token",
       200, ""},
      {"OAUTH", "grant_type=" + kJwtBearer + "&" + scope, 400, ""},
      {"PROGRAMMATIC_ACCESS_TOKEN",
       "grant_type=" + kTokenExchange + "&" + scope + "&subject_token_type=" + kAccessToken, 400,
       ""},
      {"KEYPAIR_JWT", "grant_type=" + kJwtBearer + "&scope=acct_x.ingest.local", 400, ""},
      {"KEYPAIR_JWT", "grant_type=" + kJwtBearer + "&" + scope + "&" + scope, 400, ""},
      {"KEYPAIR_JWT", "grant_type=" + kJwtBearer + "&" + scope + "+role", 400, ""},
      {"UNKNOWN", "grant_type=" + kJwtBearer + "&" + scope, 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_type + " " + c.form);
    const auto answer = send(request("POST", "/oauth/token", base_headers(c.token_type), c.form));
    ASSERT_EQ(answer.status, c.status) << answer.body;
    // Refused cases end here; only an issued token is parsed and then used.
    if (c.status != 200) continue;
    // A JWT whose claims carry the scope, the role and an expiry an hour ahead.
    const size_t dot = answer.body.find('.');
    // The claims are the segment between the first and second dots; a JWT's middle segment is
    // URL-safe Base64 without padding, which decode_base64 accepts.
    const auto claims = json::parse(
        decode_base64(answer.body.substr(dot + 1, answer.body.find('.', dot + 1) - dot - 1)));
    const int64_t now_s = std::time(nullptr);
    // The expiry must lie within 5 seconds of now plus an hour, leaving room for the time taken by
    // the call.
    EXPECT_NEAR(static_cast<double>(claims.at("exp").as_int64()), static_cast<double>(now_s + 3600),
                5);
    if (!c.role.empty()) {
      EXPECT_EQ(claims.at("role").as_string(), c.role);
    }
    // The issued token opens the management calls.
    token_ = answer.body;
    EXPECT_EQ(open("c1").status, 200);
  }

  // With only "other" accepted, the fixed "base-token" in base_headers is refused even on the host
  // lookup.
  service_.update_settings([](ServiceSettings& s) { s.accepted_base_tokens = {"other"}; });
  EXPECT_EQ(send(request("GET", "/v2/streaming/hostname", base_headers("OAUTH"))).status, 401);
}

// Key-pair users are registered through the admin API, as the host-language
// tests do; from then on a key-pair base token must be signed by the key
// registered for its user and name that key's fingerprint.
TEST_F(EndpointsTest, KeyPairTokensAreCheckedAgainstTheKeyRegisteredThroughTheAdminApi) {
  const auto& key = test_support::shared_rsa_key();
  const auto other = test_support::make_rsa_key();
  // Sends a partial state patch to the admin endpoint; each call replaces the registered key map
  // it names.
  const auto put_state = [&](const json::object& patch) {
    return send(request("PUT", "/__admin/state", {"Content-Type: application/json"},
                        json::serialize(patch)));
  };
  const auto registered = put_state({{"keypair_public_keys", {{"ACCT.USER", key.public_pem}}}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  // The answer echoes the resulting state, and settings() shows the same key, so the admin API and
  // the service's settings agree.
  EXPECT_EQ(body_json(registered).at("keypair_public_keys"),
            (json::object{{"ACCT.USER", key.public_pem}}));
  EXPECT_EQ(service_.settings().keypair_public_keys.at("ACCT.USER"), key.public_pem);
  // A text that is not a public key is refused and changes nothing.
  EXPECT_EQ(put_state({{"keypair_public_keys", {{"ACCT.USER", "not a key"}}}}).status, 400);
  // A non-string value is refused the same way as text that is not a key.
  EXPECT_EQ(put_state({{"keypair_public_keys", {{"ACCT.USER", 5}}}}).status, 400);
  // Reading the state back after the two refusals shows the first registration is still the only
  // key.
  EXPECT_EQ(body_json(send(request("GET", "/__admin/state", {}))).at("keypair_public_keys"),
            (json::object{{"ACCT.USER", key.public_pem}}));

  // The key-pair token's times are in milliseconds; the "times in seconds" case below shows the
  // same times in seconds are refused.
  const int64_t now_ms = static_cast<int64_t>(std::time(nullptr)) * 1000;
  const std::string header = R"({"typ":"JWT","alg":"RS256"})";
  // The issuer names the user plus the SHA-256 fingerprint of the public key in DER form,
  // Base64-encoded by the test helper.
  const std::string iss = "ACCT.USER.SHA256:" + test_support::sha256_base64(key.public_der);
  const auto claims = [&](const std::string& issuer, const std::string& subject, int64_t iat,
                          int64_t exp) {
    return json::serialize(
        json::object{{"iss", issuer}, {"sub", subject}, {"iat", iat}, {"exp", exp}});
  };
  // Expiry 3540000 ms after issue, i.e. 59 minutes, kept under an hour.
  const std::string good =
      sign_jwt(key, header, claims(iss, "ACCT.USER", now_ms, now_ms + 3540000));
  // Here the scope names the loopback address, not the account host used in the first test.
  const std::string form = "grant_type=" + kJwtBearer + "&scope=127.0.0.1";
  const auto exchange = [&](const std::string& token, const std::string& type) {
    return send(
        request("POST", "/oauth/token",
                {"Authorization: Bearer " + token, "X-Corvane-Authorization-Token-Type: " + type,
                 "Content-Type: application/x-www-form-urlencoded"},
                form));
  };
  struct Case {
    std::string name;
    std::string token;
    std::string type;
    long status;
  };
  const std::string other_iss = "ACCT.USER.SHA256:" + test_support::sha256_base64(other.public_der);
  // Only the first case meets every check; each later one breaks a single rule: signer,
  // fingerprint, user, header typ, time units, expiry (issued 2 h ago, expired 61 min ago),
  // signature bytes, token type, or a token type whose grant type does not match the form (400,
  // not 401).
  const Case cases[] = {
      {"signed by the registered key", good, "KEYPAIR_JWT", 200},
      {"signed by another key",
       sign_jwt(other, header, claims(iss, "ACCT.USER", now_ms, now_ms + 3540000)), "KEYPAIR_JWT",
       401},
      {"naming another key's fingerprint",
       sign_jwt(key, header, claims(other_iss, "ACCT.USER", now_ms, now_ms + 3540000)),
       "KEYPAIR_JWT", 401},
      {"a user without a key",
       sign_jwt(key, header,
                claims("ACCT.OTHER.SHA256:" + test_support::sha256_base64(key.public_der),
                       "ACCT.OTHER", now_ms, now_ms + 3540000)),
       "KEYPAIR_JWT", 401},
      {"without typ",
       sign_jwt(key, R"({"alg":"RS256"})", claims(iss, "ACCT.USER", now_ms, now_ms + 3540000)),
       "KEYPAIR_JWT", 401},
      {"times in seconds",
       sign_jwt(key, header, claims(iss, "ACCT.USER", now_ms / 1000, now_ms / 1000 + 3540)),
       "KEYPAIR_JWT", 401},
      {"expired",
       sign_jwt(key, header, claims(iss, "ACCT.USER", now_ms - 7200000, now_ms - 3660000)),
       "KEYPAIR_JWT", 401},
      {"a signature cut short", good.substr(0, good.size() - 4), "KEYPAIR_JWT", 401},
      {"no token type", good, "", 401},
      {"a token type the form does not fit", good, "OAUTH", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = exchange(c.token, c.type);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A 401 may name either the token or its type, since the empty token type is refused with the
    // same status as a bad token.
    if (c.status == 401) {
      EXPECT_TRUE(error_code_of(answer) == "ERR_INVALID_TOKEN" ||
                  error_code_of(answer) == "ERR_INVALID_TOKEN_TYPE")
          << answer.body;
    }
  }

  // An empty map turns the check off again.
  ASSERT_EQ(put_state({{"keypair_public_keys", json::object{}}}).status, 200);
  // cases[1] is signed by the other key; with no key registered it is accepted, so the signer
  // check only applies while a key is registered for the user.
  EXPECT_EQ(exchange(cases[1].token, "KEYPAIR_JWT").status, 200);
}

TEST_F(EndpointsTest, ManagementCallsCheckTheScopedToken) {
  // Pipe info is asked for with a request that also generates a new token, giving the encryption
  // info and both stage locations.
  const std::string path = "/v2/streaming/databases/db/schemas/sc/pipes/pp:pipe-info";
  const std::string body = R"({"generate_new_token":true,"encryption_version":"AES-CTR-128.1"})";
  const auto info = send(request("POST", path, scoped(), body));
  ASSERT_EQ(info.status, 200) << info.body;
  const auto value = body_json(info);
  // The pipe key is handed out in Base64 and must decode to 32 bytes.
  EXPECT_EQ(
      decode_base64(std::string(value.at("encryption_info").at("pipe_key").as_string())).size(),
      32u);
  // The rowset location's expiry is in milliseconds and lies in the future.
  EXPECT_GT(value.at("rowset_stage_location").at("expiry_time_ms").as_int64(),
            static_cast<int64_t>(std::time(nullptr)) * 1000);
  EXPECT_EQ(value.at("durable_stage_location").at("location_type").as_string(), "S3");
  // By default only the binary input format is overridden, and to BASE64.
  EXPECT_EQ(value.at("parameter_overrides"), (json::object{{"binary_input_format", "BASE64"}}));

  // Each pipe setting changed here shows up in the next answer: the overrides gain the buffer
  // duration, the key id changes and the rowset location is the configured JSON verbatim.
  service_.update_settings([](ServiceSettings& s) {
    s.pipe.binary_input_format = "HEX";
    s.pipe.max_append_request_buffer_duration_ms = 500;
    s.pipe.pipe_key_id = "k7";
    s.pipe.rowset_stage_location_json = R"({"expiry_time_ms":5,"location_type":"GCS"})";
  });
  const auto changed = body_json(send(request("POST", path, scoped(), body)));
  EXPECT_EQ(changed.at("parameter_overrides"),
            (json::object{{"max_append_request_buffer_duration_ms", 500},
                          {"binary_input_format", "HEX"}}));
  EXPECT_EQ(changed.at("encryption_info").at("pipe_key_id").as_string(), "k7");
  EXPECT_EQ(changed.at("rowset_stage_location"),
            json::parse(R"({"expiry_time_ms":5,"location_type":"GCS"})"));

  // Refusals, each answered 401 with a service error code.
  const std::string good = token_;
  // Changing the last character of the token invalidates its signature while keeping its shape.
  std::string tampered = good;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::vector<std::string> headers;
    std::string code;
  };
  // No token at all, a valid token under the wrong type, and a tampered token each give their own
  // error code.
  const Case cases[] = {
      {{"Content-Type: application/json"}, "ERR_MISSING_TOKEN"},
      {{"Authorization: Bearer " + good, "X-Corvane-Authorization-Token-Type: KEYPAIR_JWT",
        "Content-Type: application/json"},
       "ERR_INVALID_TOKEN_TYPE"},
      {{"Authorization: Bearer " + tampered, "X-Corvane-Authorization-Token-Type: OAUTH",
        "Content-Type: application/json"},
       "ERR_INVALID_TOKEN"},
  };
  for (const auto& c : cases) {
    const auto refused = send(request("POST", path, c.headers, body));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(error_code_of(refused), c.code);
  }
  // An unknown encryption version is refused with 400 even with a valid token.
  EXPECT_EQ(send(request("POST", path, scoped(),
                         R"({"generate_new_token":true,"encryption_version":"X"})"))
                .status,
            400);

  // Revocation invalidates the cached token_, which scoped() keeps sending.
  service_.revoke_scoped_tokens();
  EXPECT_EQ(error_code_of(send(request("POST", path, scoped(), body))), "ERR_INVALID_TOKEN");
  // With a lifetime of 0 seconds a newly issued token is already expired, so the service reports
  // expiry rather than invalidity.
  service_.update_settings([](ServiceSettings& s) { s.scoped_token_ttl_seconds = 0; });
  token_ = service_.issue_scoped_token();
  EXPECT_EQ(error_code_of(send(request("POST", path, scoped(), body))), "ERR_TOKEN_EXPIRED");
}

// Clients name their stage files alike (0, 1, ... each), so every scoped
// token is given stage paths of its own, one step below the configured ones,
// the same step on both stages; the rest of each location is as configured.
TEST_F(EndpointsTest, PipeInfoGivesEachClientStagePathsOfItsOwn) {
  // The rowset location has no trailing slash and the durable one does; both shapes are kept after
  // the client's step is inserted.
  service_.update_settings([](ServiceSettings& s) {
    s.pipe.rowset_stage_location_json =
        R"({"location_type":"GCS","location":"bkt/rowset","region":"r","creds":{}})";
    s.pipe.durable_stage_location_json =
        R"({"location_type":"S3","location":"bkt/durable/","region":"r","bucket_name":"bkt",)"
        R"("path_prefix":"durable/","creds":{}})";
  });
  const auto stages_for = [&](const std::string& token) {
    const auto info =
        send(request("POST", "/v2/streaming/databases/db/schemas/sc/pipes/pp:pipe-info",
                     {"Authorization: Bearer " + token, "X-Corvane-Authorization-Token-Type: OAUTH",
                      "Content-Type: application/json"},
                     R"({"generate_new_token":true,"encryption_version":"AES-CTR-128.1"})"));
    EXPECT_EQ(info.status, 200) << info.body;
    auto value = body_json(info);
    // Expiry times differ from call to call, so they are dropped before whole locations are
    // compared.
    for (auto* stage : {&value.at("rowset_stage_location").as_object(),
                        &value.at("durable_stage_location").as_object()}) {
      stage->erase("expiry_time_ms");
    }
    return value;
  };
  // The client's step below the configured rowset location.
  const auto step_of = [](const json::value& info) {
    const std::string location(info.at("rowset_stage_location").at("location").as_string());
    EXPECT_TRUE(location.starts_with("bkt/rowset/")) << location;
    // std::min keeps substr in range when the location is shorter than the prefix, so a wrong
    // answer fails the expectation above rather than throwing.
    return location.substr(std::min(location.size(), std::string("bkt/rowset/").size()));
  };

  const std::string first_token = service_.issue_scoped_token();
  const auto first = stages_for(first_token);
  const std::string step = step_of(first);
  EXPECT_FALSE(step.empty());
  // The step is a single path segment with no slash of its own.
  EXPECT_EQ(step.find('/'), std::string::npos) << step;
  EXPECT_EQ(first.at("rowset_stage_location"),
            json::parse(R"({"location_type":"GCS","location":"bkt/rowset/)" + step +
                        R"(","region":"r","creds":{}})"));
  // The durable stage gets the same step in both its location and its path_prefix, each keeping
  // the trailing slash.
  EXPECT_EQ(first.at("durable_stage_location"),
            json::parse(R"({"location_type":"S3","location":"bkt/durable/)" + step +
                        R"(/","region":"r","bucket_name":"bkt","path_prefix":"durable/)" + step +
                        R"(/","creds":{}})"));
  // Paths depend on the token: asking again with it returns identical locations.
  EXPECT_EQ(stages_for(first_token), first);  // the same token, the same paths

  // A newly issued token gets a step of its own.
  const std::string other = step_of(stages_for(service_.issue_scoped_token()));
  EXPECT_NE(other, step);

  // A location without a path is not one the service can place a client in.
  service_.update_settings([](ServiceSettings& s) {
    s.pipe.rowset_stage_location_json = R"({"location_type":"GCS","location":"bkt","creds":{}})";
  });
  // With no '/' in "bkt" the rowset location is returned unchanged, with no step inserted.
  EXPECT_EQ(stages_for(first_token).at("rowset_stage_location"),
            json::parse(R"({"location_type":"GCS","location":"bkt","creds":{}})"));
}

TEST_F(EndpointsTest, RowsFollowTheContinuationChainAndAreKept) {
  // Opening with offset token "o0" makes it the channel's last committed token straight away.
  const auto opened = open("c1", "\"o0\"");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(body_json(opened).at("channel_status").at("last_committed_offset_token").as_string(),
            "o0");
  const std::string t0 = next_token(opened);
  // Builds the rows query: start and end offset tokens for the rows, the chain's token, a request
  // id and a retry count.
  const auto q = [](const std::string& start, const std::string& end, const std::string& token) {
    return "?startOffsetToken=" + start + "&endOffsetToken=" + end + "&continuationToken=" + token +
           "&requestId=r&retryCount=0";
  };

  // The first call on the chain carries no session; its answer hands out one together with the
  // next token.
  const auto first = rows("c1", q("1", "2", t0), "{\"a\":1}\n{\"a\":2}\n", true);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string t1 = next_token(first);
  const auto s1 = first.header("x-corvane-session");
  ASSERT_TRUE(s1);
  EXPECT_NE(t1, t0);

  // A replayed call, a foreign session and a payload whose declared length
  // is wrong are refused and change nothing.
  EXPECT_EQ(error_code_of(rows("c1", q("1", "2", t0), "{\"a\":1}\n", true, s1)),
            "ERR_STALE_CONTINUATION_TOKEN");
  EXPECT_EQ(error_code_of(rows("c1", q("3", "4", t1), "{\"a\":3}\n", true, "bogus")),
            "ERR_INVALID_SESSION");
  EXPECT_EQ(error_code_of(rows("c1", q("3", "4", t1), "{\"a\":3}\n", true, s1, 7)),
            "ERR_INVALID_PAYLOAD");
  // "%zz" is not a valid percent escape, so the query string itself is refused before any rows are
  // read.
  EXPECT_EQ(error_code_of(rows("c1", q("3", "4", t1) + "%zz", "{\"a\":3}\n", false)),
            "ERR_INVALID_URL");

  // An uncompressed body is accepted too; the "not json" line is still kept as a row but counted
  // as an error.
  const auto second = rows("c1", q("3", "4", t1), "{\"a\":3}\nnot json\n", false, s1);
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string t2 = next_token(second);
  // Each accepted call hands out a fresh session.
  EXPECT_NE(second.header("x-corvane-session"), s1);

  const auto snapshot = service_.channel({"db", "sc", "pp", "c1"});
  ASSERT_TRUE(snapshot);
  // Kept rows are the lines without their line feeds, in order across both calls, including the
  // unparsable one.
  EXPECT_EQ(snapshot->rows,
            (std::vector<std::string>{"{\"a\":1}", "{\"a\":2}", "{\"a\":3}", "not json"}));
  ASSERT_EQ(snapshot->batches.size(), 2u);
  EXPECT_EQ(snapshot->batches[0].start_offset_token, "1");
  EXPECT_EQ(snapshot->batches[1].end_offset_token, "4");
  EXPECT_EQ(snapshot->status.last_committed_offset_token, "4");
  // Parsed counts all four lines, inserted only the three valid ones: 4 = 3 + 1 error.
  EXPECT_EQ(snapshot->status.rows_parsed, 4);
  EXPECT_EQ(snapshot->status.rows_inserted, 3);
  EXPECT_EQ(snapshot->status.rows_error_count, 1);

  // File-fragment registration continues the same chain.
  const auto settings = service_.settings();
  // Registers a fragment by description only; its file path is never uploaded in this test.
  json::object fragment{{"file_path", "f/1"},
                        {"content_type", "application/x-ndjson"},
                        {"file_etag", "e"},
                        {"file_length_bytes", 40},
                        {"fragment_length_bytes", 40},
                        {"fragment_length_uncompressed_bytes", 90},
                        {"fragment_start_offset_token", "5"},
                        {"fragment_end_offset_token", "9"},
                        {"fragment_row_count", 5},
                        {"fragment_start_byte_offset", 0},
                        {"diversifier", settings.pipe.diversifier},
                        {"master_key_id", settings.pipe.pipe_key_id},
                        {"iv_base64", "AAAAAAAAAAAAAAAAAAAAAA=="},
                        {"encryption_version", "AES-CTR-128.1"},
                        {"min_append_timestamp_ms", 1700000000000}};
  const std::string files =
      "/v2/streaming/data/databases/db/schemas/sc/pipes/pp/channels/c1/filebuffer";
  json::object bad_iv = fragment;
  // "AAAA" decodes to 3 bytes, not the 16 an IV needs, so the fragment record is refused.
  bad_iv["iv_base64"] = "AAAA";
  EXPECT_EQ(error_code_of(send(request("POST", files + "?continuationToken=" + t2, scoped(),
                                       json::serialize(json::array{bad_iv})))),
            "ERR_INVALID_FILE_FRAGMENT");
  // The same token t2 still works after the refusal, since a refused registration does not advance
  // the chain.
  const auto registered = send(request("POST", files + "?continuationToken=" + t2, scoped(),
                                       json::serialize(json::array{fragment})));
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string t3 = next_token(registered);

  // Asking for an unknown channel is not an error; it is left out of the answer.
  const auto status =
      send(request("POST", "/v2/streaming/databases/db/schemas/sc/pipes/pp:bulk-channel-status",
                   scoped(), R"({"channel_names":["c1","unknown"]})"));
  ASSERT_EQ(status.status, 200);
  const auto status_body = body_json(status);
  const auto& statuses = status_body.at("channel_statuses").as_object();
  ASSERT_EQ(statuses.size(), 1u);
  // 3 rows inserted earlier plus the fragment's 5 gives 8, and the fragment's end token "9" is now
  // committed.
  EXPECT_EQ(statuses.at("c1").at("rows_inserted").as_int64(), 8);
  EXPECT_EQ(statuses.at("c1").at("last_committed_offset_token").as_string(), "9");
  EXPECT_EQ(statuses.at("c1").at("channel_status_code").as_string(), "SUCCESS");

  // Reopening starts a new chain; the old one is refused.
  const std::string t4 = next_token(open("c1"));
  // Reopening the channel makes t3 stale even though it was never used.
  EXPECT_EQ(error_code_of(rows("c1", q("10", "10", t3), "{}\n", false)),
            "ERR_STALE_CONTINUATION_TOKEN");
  EXPECT_EQ(rows("c1", q("10", "10", t4), "{}\n", false).status, 200);
  // 4 earlier rows plus "{}" make 5; the fragment's rows are not among the kept rows.
  EXPECT_EQ(service_.channel({"db", "sc", "pp", "c1"})->rows.size(), 5u);

  const std::string channel_path = "/v2/streaming/databases/db/schemas/sc/pipes/pp/channels/c1";
  const auto dropped = send(request("DELETE", channel_path, scoped()));
  ASSERT_EQ(dropped.status, 200);
  // Dropping answers with the last committed offset token, "10" from the row call just made.
  EXPECT_EQ(body_json(dropped).at("last_committed_offset_token").as_string(), "10");
  EXPECT_EQ(error_code_of(send(request("DELETE", channel_path, scoped()))),
            "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED");
  // After the drop the channel is gone, so even the newest token t4 meets 404.
  EXPECT_EQ(rows("c1", q("11", "11", t4), "{}\n", false).status, 404);
}

TEST_F(EndpointsTest, ElasticChannelsTakeRowsWithoutTokens) {
  // A channel created directly on the service, not through open(), takes rows with no query at
  // all.
  service_.create_channel({"db", "sc", "pp", "shared"}, "o1");
  const auto first = rows("shared", "", "{\"x\":1}\n", true);
  ASSERT_EQ(first.status, 200) << first.body;
  // Without a chain no session is handed out.
  EXPECT_FALSE(first.header("x-corvane-session"));
  EXPECT_EQ(rows("shared", "", "{\"x\":2}\n", false).status, 200);
  EXPECT_EQ(service_.channel({"db", "sc", "pp", "shared"})->rows,
            (std::vector<std::string>{"{\"x\":1}", "{\"x\":2}"}));
  EXPECT_EQ(error_code_of(rows("elsewhere", "", "{}\n", false)),
            "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED");
  // A continuation token alone is refused; it must come with start and end offset tokens.
  EXPECT_EQ(rows("shared", "?continuationToken=x", "{}\n", false).status, 400);  // offsets missing
}

// Test-side AES-CTR (OpenSSL), MD5 in hex: how a client prepares a fragment.
std::string aes_ctr(const std::string& key, const std::string& iv, const std::string& data) {
  // CTR is a stream mode, so the output is exactly as long as the input and one EVP_EncryptUpdate
  // produces all of it without a final step.
  std::string out(data.size(), '\0');
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key must be 32 bytes and the IV 16 for AES-256-CTR; the callers pass a 32-byte key and the
  // 16-character IV.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Hex-encodes an MD5 digest, high nibble first; the tests use it as a file's entity tag.
std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr), 1);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// A fragment on a Google Cloud Storage stage is read back from the store:
// its length, entity tag, encryption with the pipe key and the record's IV,
// compression and row count must all hold before it is accepted, and its
// rows are kept. Each refusal says what was wrong and changes nothing.
TEST_F(EndpointsTest, FileFragmentsAreReadBackFromTheirStage) {
  // The raw key matches the Base64 pipe key set below, so fragments encrypted here decrypt under
  // the pipe key.
  const std::string key(32, 'Z');
  const std::string iv = "0123456789abcdef";
  service_.update_settings([&](ServiceSettings& s) {
    s.pipe.pipe_key_base64 = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=";  // 32 x 'Z'
    s.pipe.rowset_stage_location_json =
        R"({"location_type":"GCS","location":"bkt/rowset","region":"r","creds":{}})";
  });
  // Uploads to the store must carry this bearer token.
  service_.gcs().accept_access_token("stage-token");
  const std::string rows_text = "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n";
  // Rows are compressed first and then encrypted, the order a client uses.
  const std::string file = aes_ctr(key, iv, zstd(rows_text));
  const auto put = [&](const std::string& name, const std::string& bytes) {
    // A media upload to bucket "bkt" names the object "rowset/<name>" (%2F is '/'), which the
    // fragment reaches as file path "bkt/rowset/<name>".
    const auto uploaded = send(request(
        "POST", "/upload/storage/v1/b/bkt/o?uploadType=media&name=rowset%2F" + name,
        {"Authorization: Bearer stage-token", "Content-Type: application/octet-stream"}, bytes));
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  };
  put("good", file);
  put("wrong-key", aes_ctr(std::string(32, 'Y'), iv, zstd(rows_text)));
  // One valid row without its final line feed.
  put("no-final-lf", aes_ctr(key, iv, zstd("{\"a\":1}")));

  const auto settings = service_.settings();
  // Builds a record that matches the uploaded file: length, MD5 tag, row count, the pipe's
  // diversifier and key id, and the IV the file was encrypted with.
  const auto fragment = [&](const std::string& name, const std::string& bytes) {
    return json::object{{"file_path", "bkt/rowset/" + name},
                        {"content_type", "application/x-ndjson"},
                        {"file_etag", md5_hex(bytes)},
                        {"file_length_bytes", bytes.size()},
                        {"fragment_length_bytes", bytes.size()},
                        {"fragment_length_uncompressed_bytes", rows_text.size()},
                        {"fragment_start_offset_token", "1"},
                        {"fragment_end_offset_token", "3"},
                        {"fragment_row_count", 3},
                        {"fragment_start_byte_offset", 0},
                        {"diversifier", settings.pipe.diversifier},
                        {"master_key_id", settings.pipe.pipe_key_id},
                        {"iv_base64", "MDEyMzQ1Njc4OWFiY2RlZg=="},
                        {"encryption_version", "AES-CTR-128.1"},
                        {"min_append_timestamp_ms", 1700000000000}};
  };
  // Every registration in this test uses this one token; no accepted call happens until the end,
  // so it stays valid.
  std::string token = next_token(open("f1"));
  const std::string files =
      "/v2/streaming/data/databases/db/schemas/sc/pipes/pp/channels/f1/filebuffer";
  const auto register_fragment = [&](const json::object& f) {
    return send(request("POST", files + "?continuationToken=" + token, scoped(),
                        json::serialize(json::array{f})));
  };

  struct Case {
    std::string name;
    std::function<json::object()> make;
    std::string message;
  };
  // Refusals in the order the checks read the file: its presence, its length, its entity tag,
  // decryption (wrong key or IV both give bytes that are not zstd), then the row count and the
  // last line feed.
  const std::vector<Case> refused = {
      {"missing file", [&] { return fragment("absent", file); }, "is not in its stage"},
      {"length",
       [&] {
         auto f = fragment("good", file);
         f["file_length_bytes"] = file.size() + 1;
         f["fragment_length_bytes"] = file.size() + 1;
         return f;
       },
       "file_length_bytes differs"},
      {"etag",
       [&] {
         auto f = fragment("good", file);
         f["file_etag"] = md5_hex("other");
         return f;
       },
       "file_etag"},
      {"other key",
       [&] { return fragment("wrong-key", aes_ctr(std::string(32, 'Y'), iv, zstd(rows_text))); },
       "is not zstd"},
      {"other IV",
       [&] {
         auto f = fragment("good", file);
         f["iv_base64"] = "AAAAAAAAAAAAAAAAAAAAAA==";
         return f;
       },
       "is not zstd"},
      {"row count",
       [&] {
         auto f = fragment("good", file);
         f["fragment_row_count"] = 4;
         return f;
       },
       "fragment_row_count is 4 but the fragment holds 3 rows"},
      {"unterminated row",
       [&] { return fragment("no-final-lf", aes_ctr(key, iv, zstd("{\"a\":1}"))); },
       "does not end with a line feed"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const auto answer = register_fragment(c.make());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(error_code_of(answer), "ERR_INVALID_FILE_FRAGMENT");
    const auto body = body_json(answer);
    EXPECT_NE(std::string(body.at("message").as_string()).find(c.message), std::string::npos)
        << answer.body;
  }
  // None of the refused registrations left a batch behind.
  EXPECT_TRUE(service_.channel({"db", "sc", "pp", "f1"})->batches.empty());

  const auto accepted = register_fragment(fragment("good", file));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const auto snapshot = service_.channel({"db", "sc", "pp", "f1"});
  EXPECT_EQ(snapshot->rows, (std::vector<std::string>{"{\"a\":1}", "{\"a\":2}", "{\"a\":3}"}));
  ASSERT_EQ(snapshot->batches.size(), 1u);
  EXPECT_EQ(snapshot->batches[0].row_count, 3u);
  EXPECT_EQ(snapshot->status.last_committed_offset_token, "3");
}

// Fragments as a client prepares them (zstd, then AES-256-CTR under the pipe
// key and an IV of its own) on a Google Cloud Storage rowset stage of the
// service's own store, registered on channel "f1"; the service lean or not.
class FragmentStageTest : public EndpointsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // GetParam() chooses lean mode, in which accepted rows are counted but not kept.
  FragmentStageTest() : EndpointsTest(Options{.lean = GetParam()}) {}

  void SetUp() override {
    EndpointsTest::SetUp();
    service_.update_settings([](ServiceSettings& s) {
      s.pipe.pipe_key_base64 = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=";  // 32 x 'Z'
      s.pipe.rowset_stage_location_json =
          R"({"location_type":"GCS","location":"bkt/rowset","region":"r","creds":{}})";
    });
    service_.gcs().accept_access_token("stage-token");
    // SetUp opens the channel once and keeps its first token; register_fragment moves it on.
    chain_ = next_token(open("f1"));
  }

  static std::string encrypt(const std::string& rows_text, const std::string& key = kKey) {
    return aes_ctr(key, kIv, zstd(rows_text));
  }

  void put(const std::string& name, const std::string& bytes) {
    const auto uploaded = send(request(
        "POST", "/upload/storage/v1/b/bkt/o?uploadType=media&name=rowset%2F" + name,
        {"Authorization: Bearer stage-token", "Content-Type: application/octet-stream"}, bytes));
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  }

  // The record is built from the bytes a test passes, so an upload and its record agree unless a
  // test changes a field; the uncompressed length is left at 0.
  json::object record(const std::string& name, const std::string& bytes, uint64_t row_count) {
    const auto settings = service_.settings();
    return json::object{{"file_path", "bkt/rowset/" + name},
                        {"content_type", "application/x-ndjson"},
                        {"file_etag", md5_hex(bytes)},
                        {"file_length_bytes", bytes.size()},
                        {"fragment_length_bytes", bytes.size()},
                        {"fragment_length_uncompressed_bytes", 0},
                        {"fragment_start_offset_token", "1"},
                        {"fragment_end_offset_token", "3"},
                        {"fragment_row_count", row_count},
                        {"fragment_start_byte_offset", 0},
                        {"diversifier", settings.pipe.diversifier},
                        {"master_key_id", settings.pipe.pipe_key_id},
                        {"iv_base64", "MDEyMzQ1Njc4OWFiY2RlZg=="},  // kIv
                        {"encryption_version", "AES-CTR-128.1"},
                        {"min_append_timestamp_ms", 1700000000000}};
  }

  // Registers one fragment on the channel's chain, which moves on when it is accepted.
  HttpResponse register_fragment(const json::object& fragment) {
    const auto answer =
        send(request("POST",
                     "/v2/streaming/data/databases/db/schemas/sc/pipes/pp/channels/f1/filebuffer"
                     "?continuationToken=" +
                         chain_,
                     scoped(), json::serialize(json::array{fragment})));
    // Only an accepted fragment advances the chain, so a refused one leaves chain_ usable for the
    // next call.
    if (answer.status == 200) chain_ = next_token(answer);
    return answer;
  }

  void expect_refused(const HttpResponse& answer, const std::string& message) {
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(error_code_of(answer), "ERR_INVALID_FILE_FRAGMENT");
    const auto body = body_json(answer);
    // Missing or non-string messages fail the expectation instead of throwing in as_string().
    const auto* text = body.is_object() ? body.as_object().if_contains("message") : nullptr;
    EXPECT_TRUE(text != nullptr && text->is_string() &&
                std::string(text->as_string()).find(message) != std::string::npos)
        << answer.body;
  }

  std::optional<ChannelSnapshot> channel() const {
    return service_.channel({"db", "sc", "pp", "f1"});
  }

  // kKey and kIv match the pipe key set in SetUp and the iv_base64 written by record().
  static inline const std::string kKey = std::string(32, 'Z');
  static inline const std::string kIv = "0123456789abcdef";
  std::string chain_;
};

// Runs each test twice, named by mode: false keeps rows, true is lean.
INSTANTIATE_TEST_SUITE_P(Modes, FragmentStageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Lean" : "KeepingRows"; });

// Each check of the read-back refuses a fragment that fails it, with a
// message saying which, and accepts nothing; the good fragment goes in
// after them, its rows kept unless the service is lean.
TEST_P(FragmentStageTest, EachReadBackCheckRefusesACorruptFragment) {
  const std::string rows_text = "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n";
  const std::string good = encrypt(rows_text);
  const std::string compressed = zstd(rows_text);
  // Cutting three bytes from the end of the zstd frame before encrypting leaves a frame that
  // starts correctly but is incomplete.
  const std::string truncated = aes_ctr(kKey, kIv, compressed.substr(0, compressed.size() - 3));
  // Encrypted but never compressed, so decryption succeeds and yields plain text.
  const std::string not_zstd = aes_ctr(kKey, kIv, rows_text);
  const std::string unterminated = encrypt("{\"a\":1}");
  const std::string other_key = encrypt(rows_text, std::string(32, 'Y'));
  put("good", good);
  put("truncated", truncated);
  put("not-zstd", not_zstd);
  put("unterminated", unterminated);
  put("other-key", other_key);

  const struct {
    std::string name;
    json::object fragment;
    std::string message;
  } refused[] = {
      {"missing file", record("absent", good, 3), "the file bkt/rowset/absent is not in its stage"},
      {"length",
       [&] {
         auto f = record("good", good, 3);
         f["file_length_bytes"] = good.size() + 1;
         return f;
       }(),
       "file_length_bytes differs from the stored file's length"},
      {"entity tag",
       [&] {
         auto f = record("good", good, 3);
         f["file_etag"] = md5_hex("other");
         return f;
       }(),
       "file_etag is not the stored file's entity tag"},
      {"other key", record("other-key", other_key, 3), "the decrypted fragment is not zstd"},
      {"other IV",
       [&] {
         auto f = record("good", good, 3);
         f["iv_base64"] = "AAAAAAAAAAAAAAAAAAAAAA==";
         return f;
       }(),
       "the decrypted fragment is not zstd"},
      {"not compressed", record("not-zstd", not_zstd, 3), "the decrypted fragment is not zstd"},
      {"truncated frame", record("truncated", truncated, 3),
       "the decrypted fragment is not zstd: truncated zstd frame"},
      {"unterminated row", record("unterminated", unterminated, 1),
       "the fragment's last row does not end with a line feed"},
      {"row count", record("good", good, 4),
       "fragment_row_count is 4 but the fragment holds 3 rows"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_refused(register_fragment(c.fragment), c.message);
  }
  EXPECT_TRUE(channel()->batches.empty());
  // Refused fragments add neither a batch nor inserted rows.
  EXPECT_EQ(channel()->status.rows_inserted, 0);

  const auto accepted = register_fragment(record("good", good, 3));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const auto snapshot = channel();
  ASSERT_EQ(snapshot->batches.size(), 1u);
  EXPECT_EQ(snapshot->batches[0].row_count, 3u);
  EXPECT_EQ(snapshot->status.rows_inserted, 3);
  EXPECT_EQ(snapshot->status.last_committed_offset_token, "3");
  // A lean service keeps no rows, so the expected list is empty in that mode.
  const std::vector<std::string> kept_rows =
      GetParam() ? std::vector<std::string>{}
                 : std::vector<std::string>{"{\"a\":1}", "{\"a\":2}", "{\"a\":3}"};
  EXPECT_EQ(snapshot->rows, kept_rows);
}

// A fragment far larger than the slices it is decrypted and decompressed in
// is counted and kept row by row across their boundaries. A lean service
// forgets a file once a fragment spanning it is in, so the same file cannot
// be registered twice there; otherwise it stays.
TEST_P(FragmentStageTest, LargeFragmentsAreReadInSlices) {
  // A fixed seed makes the rows, and so the file, the same on every run.
  std::mt19937 random(7);
  std::vector<std::string> rows;
  std::string rows_text;
  // Rows are added until the text reaches 3 MiB, each holding its index and up to 699 hex digits.
  while (rows_text.size() < (3u << 20)) {
    std::string row = "{\"i\":" + std::to_string(rows.size()) + ",\"s\":\"";
    for (size_t n = random() % 700; n > 0; --n) row += "0123456789abcdef"[random() % 16];
    row += "\"}";
    rows_text += row + "\n";
    rows.push_back(std::move(row));
  }
  const std::string file = encrypt(rows_text);
  // The encrypted file must exceed 1 MiB so the service's read crosses slice boundaries.
  ASSERT_GT(file.size(), 1u << 20);
  put("large", file);

  // A count one too high is refused with the exact count found, proving every row was counted
  // across the slices.
  expect_refused(register_fragment(record("large", file, rows.size() + 1)),
                 "fragment_row_count is " + std::to_string(rows.size() + 1) +
                     " but the fragment holds " + std::to_string(rows.size()) + " rows");
  const auto accepted = register_fragment(record("large", file, rows.size()));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(channel()->status.rows_inserted, static_cast<int64_t>(rows.size()));
  // In lean mode the accepted fragment removes the stored object, so registering it again finds no
  // file.
  if (GetParam()) {
    EXPECT_TRUE(channel()->rows.empty());
    EXPECT_FALSE(service_.gcs().object("bkt", "rowset/large"));
    expect_refused(register_fragment(record("large", file, rows.size())),
                   "the file bkt/rowset/large is not in its stage");
  } else {
    const auto kept = channel()->rows;
    ASSERT_EQ(kept.size(), rows.size());
    // std::mismatch finds the first kept row differing from the one generated, so a failure names
    // that row.
    const auto differ = std::mismatch(kept.begin(), kept.end(), rows.begin()).first;
    EXPECT_TRUE(differ == kept.end()) << "row " << differ - kept.begin() << " is " << *differ;
    // When rows are kept the object stays in the store, byte for byte, and can be registered a
    // second time.
    EXPECT_TRUE(service_.gcs().object("bkt", "rowset/large") == file);
    EXPECT_EQ(register_fragment(record("large", file, rows.size())).status, 200);
  }
}

// CRC-32C, bit by bit, as a reference.
uint32_t reference_crc32c(const std::string& data) {
  // Standard CRC-32C: start at all ones, shift right with the reflected polynomial 0x82F63B78 for
  // each bit, invert at the end.
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : data) {
    crc ^= static_cast<uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0x82F63B78u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// The answer to an upload describes the bytes stored, with their MD5 and
// CRC-32C (Base64, the CRC big-endian), whether the body came with a length
// or in chunks.
TEST_F(EndpointsTest, UploadAnswersCarryTheDigestsOfTheStoredBytes) {
  service_.gcs().accept_access_token("stage-token");
  std::mt19937 random(11);
  // One MiB plus three bytes of seeded random data, long enough that a chunked body arrives in
  // several pieces.
  std::string large((1u << 20) + 3, '\0');
  for (char& c : large) c = static_cast<char>(random());
  // Cloud Storage reports CRC-32C as its four bytes most significant first, then Base64.
  const auto big_endian = [](uint32_t crc) {
    const char bytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                           static_cast<char>(crc >> 8), static_cast<char>(crc)};
    return std::string(bytes, 4);
  };
  // Checks the reference itself before using it to judge the service.
  ASSERT_EQ(reference_crc32c("123456789"), 0xE3069283u);  // the standard check value
  const auto hex = [](const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
      out += "0123456789abcdef"[static_cast<uint8_t>(c) >> 4];
      out += "0123456789abcdef"[static_cast<uint8_t>(c) & 15];
    }
    return out;
  };
  // The check string, an empty body and the large buffer, each sent once with a length and once
  // chunked.
  const std::pair<std::string, std::string> cases[] = {
      {"check value", "123456789"}, {"empty", ""}, {"1 MiB and 3 bytes", large}};
  for (const auto& [name, bytes] : cases) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(name + (chunked ? ", chunked" : ""));
      // The object name is "0" or "1" from the chunked flag, so the two uploads of a case are
      // stored apart, and the next case overwrites them.
      auto upload = request(
          "POST", "/upload/storage/v1/b/bkt/o?uploadType=media&name=" + std::to_string(chunked),
          {"Authorization: Bearer stage-token", "Content-Type: application/octet-stream"}, bytes);
      upload.chunked = chunked;
      const auto answer = send(upload);
      ASSERT_EQ(answer.status, 200) << answer.body;
      const auto described = body_json(answer);
      EXPECT_EQ(described.at("size").as_string(), std::to_string(bytes.size()));
      // md5Hash is the raw digest in Base64; hex-encoding it lets it be compared with md5_hex.
      EXPECT_EQ(hex(decode_base64(std::string(described.at("md5Hash").as_string()))),
                md5_hex(bytes));
      EXPECT_EQ(decode_base64(std::string(described.at("crc32c").as_string())),
                big_endian(reference_crc32c(bytes)));
      // The store holds exactly the bytes sent, whichever way the body was framed.
      EXPECT_TRUE(service_.gcs().object("bkt", std::to_string(chunked)) == bytes);
    }
  }
}

TEST_F(EndpointsTest, TelemetryTakesTheLogsPayload) {
  auto headers = base_headers("KEYPAIR_JWT");
  // Telemetry takes JSON, so the form Content-Type from base_headers is replaced.
  headers.back() = "Content-Type: application/json";
  const auto sent =
      send(request("POST", "/telemetry/send/sessionless", headers,
                   R"({"logs":[{"timestamp":"1","message":{"type":"xqv2_sdk_metrics"}}]})"));
  ASSERT_EQ(sent.status, 200);
  EXPECT_TRUE(body_json(sent).at("success").as_bool());
  EXPECT_EQ(send(request("POST", "/telemetry/send/sessionless", headers, "not json")).status, 400);
  // Both calls are recorded, the refused one too; only the first body is checked for its single
  // log entry.
  const auto recorded = service_.requests(Endpoint::Telemetry);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(json::parse(recorded[0].body).at("logs").as_array().size(), 1u);
}

}  // namespace
}  // namespace orrery::local_service
