#include "prod/security/jwt_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/logging/log.h"
#include "support/runtime_for_test.h"
#include "support/test_keys.h"
#include "util/base64.h"
#include "util/jwt_utils.h"

namespace orrery::prod::security {
namespace {

using platform::logging::CaptureForTest;
using test_support::KeyEncryption;
using test_support::shared_rsa_key;
using util::IngestError;

util::ClientIdentifier client() {
  return util::ClientIdentifier::create("db", "sch", "pipe", "cl");
}

util::Config key_config(std::string key, std::string passphrase = {}) {
  util::Config config;
  config.private_key = std::move(key);
  config.private_key_passphrase = std::move(passphrase);
  config.account = "myaccount";
  config.user = "jsmith";
  return config;
}

std::string base64_of(std::string_view bytes) { return util::base64_encode(bytes); }

std::string decode_part(std::string_view part) {
  auto bytes = util::base64url_decode(part);
  EXPECT_TRUE(bytes.ok());
  if (!bytes.ok()) return {};
  return std::string(bytes.value().begin(), bytes.value().end());
}

std::vector<std::string> split_token(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

const std::string& auth_message(const IngestError& error) {
  static const std::string kNone = "<not an AuthTokenError>";
  const auto* auth = error.get_if<IngestError::AuthTokenError>();
  return auth != nullptr ? auth->message : kNone;
}

// Every accepted form of the key, and every refused one with the message
// its refusal must start with.
TEST(JWTManager, LoadsTheAcceptedKeyFormsAndRefusesTheOthersWithTheirMessages) {
  const auto& key = shared_rsa_key();
  const std::string body = base64_of(key.pkcs8_der);
  const std::string passphrase = "correct horse";
  struct Case {
    std::string name;
    std::string key_text;
    std::string passphrase;
    std::string expected_prefix;  // empty: loads
    std::string expected_detail = {};
  };
  const std::vector<Case> cases = {
      {"bare Base64 on one line", body, "", ""},
      {"one-line PEM", "-----BEGIN PRIVATE KEY-----" + body + "-----END PRIVATE KEY-----", "", ""},
      {"PEM with its own line breaks and white space around it",
       "\n \t\u00a0" + key.pkcs8_pem + "\r\n\u3000", "", ""},
      {"PBKDF2-SHA256 with AES-256-CBC",
       test_support::encrypt_pkcs8_pem(key.pkcs8_der, passphrase,
                                       KeyEncryption::Pbkdf2Sha256Aes256),
       passphrase, ""},
      {"PBKDF2-SHA1 with AES-192-CBC",
       test_support::encrypt_pkcs8_pem(key.pkcs8_der, passphrase, KeyEncryption::Pbkdf2Sha1Aes192),
       passphrase, ""},
      {"scrypt N=2^15 with AES-256-CBC",
       test_support::encrypt_pkcs8_pem(key.pkcs8_der, passphrase, KeyEncryption::ScryptAes256,
                                       uint64_t{1} << 15),
       passphrase, ""},
      {"wrong passphrase",
       test_support::encrypt_pkcs8_pem(key.pkcs8_der, passphrase,
                                       KeyEncryption::Pbkdf2Sha256Aes256),
       "wrong horse", "Failed to decrypt private key: ", "wrong passphrase"},
      {"plain key given a passphrase", key.pkcs8_pem, passphrase,
       "Failed to decrypt private key: "},
      {"PBES1 with 3DES",
       test_support::encrypt_pkcs8_pem(key.pkcs8_der, passphrase, KeyEncryption::Pbes1TripleDes),
       passphrase, "Failed to decrypt private key: ", "unsupported key encryption scheme"},
      {"PBES2 with 3DES",
       test_support::encrypt_pkcs8_pem(key.pkcs8_der, passphrase, KeyEncryption::Pbes2TripleDes),
       passphrase, "Failed to decrypt private key: ", "unsupported PBES2 cipher"},
      {"encrypted key without a passphrase",
       test_support::encrypt_pkcs8_pem(key.pkcs8_der, passphrase,
                                       KeyEncryption::Pbkdf2Sha256Aes256),
       "", "Failed to parse private key: "},
      {"EC key", test_support::ec_pkcs8_pem(), "",
       "Failed to parse private key: ", "only RSA keys are accepted"},
      {"PKCS#1 PEM", key.pkcs1_pem, "", "Failed to parse private key: "},
      {"empty text", " \n", "", "Failed to parse private key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = JWTManager::new_from_config(client(), key_config(c.key_text, c.passphrase));
    if (c.expected_prefix.empty()) {
      ASSERT_TRUE(manager.ok()) << manager.error().display();
      auto token = manager.value()->get_cached_token();
      ASSERT_TRUE(token.ok());
      EXPECT_EQ(split_token(token.value()).size(), 3u);
      continue;
    }
    ASSERT_FALSE(manager.ok());
    const IngestError& error = manager.error();
    ASSERT_TRUE(error.is<IngestError::AuthTokenError>()) << error.debug();
    EXPECT_EQ(error.get_if<IngestError::AuthTokenError>()->client_identifier, "db.sch.pipe.cl");
    EXPECT_TRUE(auth_message(error).starts_with(c.expected_prefix)) << auth_message(error);
    EXPECT_NE(auth_message(error).find(c.expected_detail), std::string::npos)
        << auth_message(error);
    EXPECT_GT(auth_message(error).size(), c.expected_prefix.size());
  }
}

TEST(JWTManager, SignsClaimsInOrderWithMillisecondTimesAndTheKeysFingerprint) {
  const auto& key = shared_rsa_key();
  auto config = key_config(key.pkcs8_pem);
  config.account = "myaccount.us-east-1";
  CaptureForTest capture(platform::logging::Level::Info);
  auto manager = JWTManager::new_from_config(client(), config);
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  EXPECT_TRUE(capture.contains(
      "Account name contains region suffix, stripped for JWT: 'myaccount.us-east-1' -> "
      "'MYACCOUNT'"));
  EXPECT_TRUE(
      capture.contains("Creating JWTManager with account: myaccount.us-east-1, user: "
                       "jsmith, role: MISSING"));
  EXPECT_TRUE(capture.contains("JWTManager created with account: MYACCOUNT, user: JSMITH"));
  EXPECT_EQ(manager.value()->get_auth_type(), util::AuthType::JWT);

  auto token = manager.value()->get_cached_token();
  ASSERT_TRUE(token.ok());
  const auto parts = split_token(token.value());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(decode_part(parts[0]), R"({"typ":"JWT","alg":"RS256"})");

  const std::string fingerprint = test_support::sha256_base64(key.public_der);
  ASSERT_EQ(fingerprint.size(), 44u);
  const std::string claims = decode_part(parts[1]);
  const std::string prefix =
      R"({"iss":"MYACCOUNT.JSMITH.SHA256:)" + fingerprint + R"(","sub":"MYACCOUNT.JSMITH","iat":)";
  ASSERT_TRUE(claims.starts_with(prefix)) << claims;
  const std::size_t exp_at = claims.find(R"(,"exp":)");
  ASSERT_NE(exp_at, std::string::npos);
  const std::string iat_text = claims.substr(prefix.size(), exp_at - prefix.size());
  EXPECT_EQ(iat_text.size(), 13u) << "iat is in milliseconds";
  const uint64_t iat = std::stoull(iat_text);
  const uint64_t exp = std::stoull(claims.substr(exp_at + 7));
  EXPECT_EQ(exp - iat, 3'540'000u);
  EXPECT_TRUE(claims.ends_with("}"));

  const std::string signature = decode_part(parts[2]);
  EXPECT_TRUE(
      test_support::openssl_cli_verifies(key.public_pem, parts[0] + "." + parts[1], signature));
  // A byte changed in the signed text no longer verifies.
  EXPECT_FALSE(test_support::openssl_cli_verifies(key.public_pem, parts[0] + "." + parts[1] + " ",
                                                  signature));

  auto claims_read = util::jwt_utils::decode_jwt_claims(token.value(), client());
  ASSERT_TRUE(claims_read.ok());
  EXPECT_EQ(claims_read.value().iss, "MYACCOUNT.JSMITH.SHA256:" + fingerprint);
  EXPECT_EQ(claims_read.value().sub, "MYACCOUNT.JSMITH");
  EXPECT_EQ(claims_read.value().iat, iat);
  EXPECT_EQ(claims_read.value().exp, exp);
  EXPECT_TRUE(claims_read.value().extra_claims.empty());
}

TEST(JWTManager, ARoleAddsTheScopeClaimAndNamesAreUpperCasedWithFullUnicodeRules) {
  auto config = key_config(shared_rsa_key().pkcs8_pem);
  config.account = "straße";
  config.user = "ǆemal";
  config.role = "analyst";
  CaptureForTest capture(platform::logging::Level::Info);
  auto manager = JWTManager::new_from_config(client(), config);
  ASSERT_TRUE(manager.ok());
  EXPECT_FALSE(capture.contains("region suffix"));
  auto token = manager.value()->get_cached_token();
  ASSERT_TRUE(token.ok());
  const std::string claims = decode_part(split_token(token.value())[1]);
  EXPECT_NE(claims.find(R"(","sub":"STRASSE.ǄEMAL","scp":"session:role:analyst","iat":)"),
            std::string::npos)
      << claims;

  // A refresh signs anew and ignores what it is told.
  auto runtime = test::ensure_global_runtime_for_test();
  auto refreshed = runtime.block_on(manager.value()->refresh_token({"api", "401", "old"}));
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(split_token(refreshed.value()).size(), 3u);
  EXPECT_TRUE(manager.value()->shutdown().ok());
}

TEST(JWTManager, ReadsTheKeyFileOnlyWhenNoKeyTextIsGiven) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("orrery-jwt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "key.p8";
  {
    std::ofstream out(path);
    out << shared_rsa_key().pkcs8_pem << "\n";
  }
  auto config = key_config("");
  config.private_key_file = path.string();
  CaptureForTest capture(platform::logging::Level::Info);
  EXPECT_TRUE(JWTManager::new_from_config(client(), config).ok());
  EXPECT_TRUE(capture.contains("Reading private key from file: " + path.string()));

  config.private_key_file = (dir / "missing.p8").string();
  auto missing = JWTManager::new_from_config(client(), config);
  ASSERT_FALSE(missing.ok());
  const auto* fatal = missing.error().get_if<IngestError::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->message,
            "Failed to read private key from file: No such file or directory (os error 2)");
  EXPECT_NE(fatal->source, nullptr);

  {
    std::ofstream out(path, std::ios::binary);
    out << "\xff\xfe";
  }
  config.private_key_file = path.string();
  auto not_text = JWTManager::new_from_config(client(), config);
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().get_if<IngestError::Fatal>()->message,
            "Failed to read private key from file: stream did not contain valid UTF-8");
  std::filesystem::remove_all(dir);
}

TEST(JWTManager, EnsurePemFormatWrapsBodiesInLinesOf64) {
  const std::string body(130, 'A');
  EXPECT_EQ(format_base64(body),
            std::string(64, 'A') + "\n" + std::string(64, 'A') + "\n" + std::string(2, 'A'));
  EXPECT_EQ(format_base64("ab\ncd"), "ab\ncd");
  EXPECT_EQ(format_base64(std::string(64, 'A')), std::string(64, 'A'));

  auto wrapped = ensure_pem_format("  " + std::string(70, 'B') + "\n", kPrivateKeyBegin,
                                   kPrivateKeyEnd, client());
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped.value(), "-----BEGIN PRIVATE KEY-----\n" + std::string(64, 'B') + "\n" +
                                 std::string(6, 'B') + "\n-----END PRIVATE KEY-----");
  auto rewrapped = ensure_pem_format("-----BEGIN PRIVATE KEY----- CCCC -----END PRIVATE KEY-----",
                                     kPrivateKeyBegin, kPrivateKeyEnd, client());
  ASSERT_TRUE(rewrapped.ok());
  EXPECT_EQ(rewrapped.value(), "-----BEGIN PRIVATE KEY-----\nCCCC\n-----END PRIVATE KEY-----");
}

}  // namespace
}  // namespace orrery::prod::security
