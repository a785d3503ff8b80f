#include "platform/crypto/private_key_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_keys.h"

namespace orrery::platform::crypto {
namespace {

using test_support::KeyEncryption;
using test_support::shared_rsa_key;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string text_of(const SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.bytes().data()), bytes.size());
}

std::string message_of(const Error& error) {
  return error.code == ErrorCode::Failed ? error.message : error.display();
}

TEST(ParsePem, ReadsOneDocumentWithItsLabelAndRefusesAnythingElse) {
  const auto& key = shared_rsa_key();
  std::string crlf;
  for (char c : key.pkcs8_pem) {
    if (c == '\n') crlf += "  \r";
    crlf += c;
  }
  for (const std::string& text : {key.pkcs8_pem, "\n\t" + crlf + "\r\n"}) {
    auto document = parse_pem(text);
    ASSERT_TRUE(document.ok()) << message_of(document.error());
    EXPECT_EQ(document.value().label, "PRIVATE KEY");
    EXPECT_EQ(text_of(document.value().der), key.pkcs8_der);
  }

  const std::string body = key.pkcs8_pem.substr(28, key.pkcs8_pem.size() - 28 - 26);
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> refused = {
      {"no begin line", body, "does not start with a PEM begin line"},
      {"no end line", "-----BEGIN PRIVATE KEY-----\n" + body, "does not end with the end line"},
      {"other end label",
       "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END RSA PRIVATE KEY-----",
       "does not end with the end line"},
      {"nested document",
       "-----BEGIN PRIVATE KEY-----\n-----BEGIN RSA PRIVATE KEY-----\n" + body +
           "\n-----END RSA PRIVATE KEY-----\n-----END PRIVATE KEY-----",
       "line 2 of the PEM document is not Base64"},
      {"padding inside the body",
       "-----BEGIN PRIVATE KEY-----\nAA==\nAAAA\n-----END PRIVATE KEY-----",
       "not canonical Base64"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto document = parse_pem(c.text);
    ASSERT_FALSE(document.ok());
    EXPECT_NE(message_of(document.error()).find(c.message), std::string::npos)
        << message_of(document.error());
  }
}

// OpenSSL's own PKCS8_decrypt reads a scrypt key up to its 32 MB ceiling and
// no further; ours reads both (and agrees with OpenSSL where both read).
TEST(DecryptPkcs8, ReadsScryptKeysBeyondOpenSslsDefaultMemoryCeiling) {
  const auto& key = shared_rsa_key();
  const std::string small =
      test_support::encrypt_pkcs8_pem(key.pkcs8_der, "pw", KeyEncryption::ScryptAes256, 1 << 14);
  EXPECT_EQ(test_support::openssl_decrypt_pkcs8_pem(small, "pw"), key.pkcs8_der);

  const std::string large =
      test_support::encrypt_pkcs8_pem(key.pkcs8_der, "pw", KeyEncryption::ScryptAes256, 1 << 15);
  EXPECT_EQ(test_support::openssl_decrypt_pkcs8_pem(large, "pw"), "");

  for (const std::string* pem : {&small, &large}) {
    auto document = parse_pem(*pem);
    ASSERT_TRUE(document.ok());
    EXPECT_EQ(document.value().label, "ENCRYPTED PRIVATE KEY");
    auto plain = decrypt_pkcs8(document.value().der.bytes(), "pw");
    ASSERT_TRUE(plain.ok()) << message_of(plain.error());
    EXPECT_EQ(text_of(plain.value()), key.pkcs8_der);
  }
}

TEST(DecryptPkcs8, RefusesSchemesOutsideTheAllowListBeforeDerivingAnyKey) {
  const auto& key = shared_rsa_key();
  struct Case {
    KeyEncryption scheme;
    std::string message;
  };
  const std::vector<Case> cases = {
      {KeyEncryption::Pbes1TripleDes,
       "unsupported key encryption scheme: pbeWithSHA1And3-KeyTripleDES-CBC (only PBES2 is "
       "accepted)"},
      {KeyEncryption::Pbes2TripleDes,
       "unsupported PBES2 cipher: des-ede3-cbc (AES-128-CBC, AES-192-CBC or AES-256-CBC are "
       "accepted)"},
  };
  for (const Case& c : cases) {
    // OpenSSL itself would decrypt these.
    const std::string pem = test_support::encrypt_pkcs8_pem(key.pkcs8_der, "pw", c.scheme);
    ASSERT_EQ(test_support::openssl_decrypt_pkcs8_pem(pem, "pw"), key.pkcs8_der);
    auto plain = decrypt_pkcs8(parse_pem(pem).value().der.bytes(), "pw");
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(message_of(plain.error()), c.message);
  }
}

TEST(RsaPrivateKeyFromPkcs8, GivesTheKeyAsPkcs1AndRefusesOtherAlgorithms) {
  const auto& key = shared_rsa_key();
  auto pkcs1 = rsa_private_key_from_pkcs8(bytes_of(key.pkcs8_der));
  ASSERT_TRUE(pkcs1.ok());
  EXPECT_EQ(test_support::pem_wrap("RSA PRIVATE KEY", text_of(pkcs1.value())), key.pkcs1_pem);

  const std::string ec = test_support::ec_pkcs8_pem();
  auto refused = rsa_private_key_from_pkcs8(parse_pem(ec).value().der.bytes());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(message_of(refused.error()),
            "unsupported key algorithm: id-ecPublicKey (only RSA keys are accepted)");

  auto garbage = rsa_private_key_from_pkcs8(bytes_of("not DER"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(message_of(garbage.error()), "the document is not a PKCS#8 PrivateKeyInfo");
}

}  // namespace
}  // namespace orrery::platform::crypto
