#include "platform/crypto/crypto_module.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <random>
#include <string>

namespace orrery::platform::crypto {
namespace {

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string fatal_message(const Error& error) {
  EXPECT_EQ(error.code, ErrorCode::Failed);
  return error.message;
}

// AES-256-CTR computed independently: AES-256-ECB on a counter block that is
// incremented here as a 128-bit big-endian number.
std::vector<uint8_t> reference_ctr(const std::vector<uint8_t>& key, std::array<uint8_t, 16> counter,
                                   const std::vector<uint8_t>& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(data.size());
  for (std::size_t off = 0; off < data.size(); off += 16) {
    std::array<uint8_t, 16> stream{};
    int len = 0;
    EVP_EncryptUpdate(ctx, stream.data(), &len, counter.data(), 16);
    for (std::size_t i = 0; i < 16 && off + i < data.size(); ++i) {
      out[off + i] = data[off + i] ^ stream[i];
    }
    for (int i = 15; i >= 0 && ++counter[static_cast<std::size_t>(i)] == 0; --i) {
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> module_ctr(CryptoModule& module, const std::vector<uint8_t>& key,
                                const std::array<uint8_t, 16>& iv, std::vector<uint8_t> data,
                                std::size_t piece) {
  auto aes = module.aes256_key(std::span<const uint8_t, 32>(key.data(), 32));
  EXPECT_TRUE(aes.ok());
  auto ctr = (*aes)->ctr_encryptor(iv);
  EXPECT_TRUE(ctr.ok());
  std::span<uint8_t> rest(data);
  while (!rest.empty()) {
    const std::size_t n = std::min(piece, rest.size());
    EXPECT_TRUE((*ctr)->apply_in_place(rest.first(n)).ok());
    rest = rest.subspan(n);
  }
  return data;
}

class CryptoModuleTest : public ::testing::Test {
 protected:
  CryptoModule& module_ = process_module();
};

TEST_F(CryptoModuleTest, RandomBytesFillAndDiffer) {
  std::array<uint8_t, 32> a{};
  std::array<uint8_t, 32> b{};
  ASSERT_TRUE(module_.random_bytes(a).ok());
  ASSERT_TRUE(module_.random_bytes(b).ok());
  EXPECT_NE(a, b);
  EXPECT_NE(a, decltype(a){});
  std::vector<uint8_t> none;
  EXPECT_TRUE(module_.random_bytes(none).ok());
}

TEST_F(CryptoModuleTest, DigestsAndHmacMatchPublishedVectors) {
  EXPECT_EQ(to_hex(*module_.sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(*module_.sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(*module_.md5(bytes_of("abc"))), "900150983cd24fb0d6963f7d28e17f72");

  auto hasher = module_.hasher(DigestAlgorithm::Sha256);
  ASSERT_TRUE(hasher.ok());
  (*hasher)->update(bytes_of("a"));
  (*hasher)->update({});
  (*hasher)->update(bytes_of("bc"));
  EXPECT_EQ(to_hex((*hasher)->finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // RFC 4231, test case 2, and the empty key and message.
  EXPECT_EQ(
      to_hex(*module_.hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(to_hex(*module_.hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST_F(CryptoModuleTest, AesCtrMatchesTheNistVectorInAnySplit) {
  // NIST SP 800-38A, F.5.5 (CTR-AES256.Encrypt).
  const auto key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  std::array<uint8_t, 16> iv{};
  const auto iv_bytes = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::copy(iv_bytes.begin(), iv_bytes.end(), iv.begin());
  const auto plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";
  for (std::size_t piece : {std::size_t{64}, std::size_t{1}, std::size_t{15}, std::size_t{33}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(to_hex(module_ctr(module_, key, iv, plain, piece)), cipher);
  }
}

TEST_F(CryptoModuleTest, CounterRunsOverTheFull128Bits) {
  std::mt19937 rng(3);
  std::vector<uint8_t> key(32);
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> data(16 * 5 + 7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const std::vector<std::string> ivs = {
      "0102030405060708fffffffffffffffe",  // crosses the 64-bit boundary
      "01020304050607080000fffffffffffd",  // crosses a 32-bit boundary
      "fffffffffffffffffffffffffffffffe",  // wraps at 2^128
  };
  for (const auto& hex : ivs) {
    SCOPED_TRACE(hex);
    std::array<uint8_t, 16> iv{};
    const auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), iv.begin());
    EXPECT_EQ(module_ctr(module_, key, iv, data, data.size()), reference_ctr(key, iv, data));
    EXPECT_EQ(module_ctr(module_, key, iv, data, 7), reference_ctr(key, iv, data));
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::vector<uint8_t> encode_key(EVP_PKEY* key, const char* format, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, format, structure, nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  std::vector<uint8_t> out(data, data + len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> encode_encrypted_key(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo", nullptr);
  EXPECT_EQ(OSSL_ENCODER_CTX_set_cipher(ctx, "AES-256-CBC", nullptr), 1);
  EXPECT_EQ(OSSL_ENCODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char*>("pw"), 2),
            1);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  std::vector<uint8_t> out(data, data + len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

bool verify_rsa_sha256(EVP_PKEY* key, std::span<const uint8_t> data,
                       const std::vector<uint8_t>& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

TEST_F(CryptoModuleTest, RsaKeysLoadInEveryPlainEncodingAndSign) {
  PkeyPtr rsa(EVP_RSA_gen(2048));
  ASSERT_TRUE(rsa);
  unsigned char* spki = nullptr;
  const int spki_len = i2d_PUBKEY(rsa.get(), &spki);
  const std::vector<uint8_t> expected_spki(spki, spki + spki_len);
  OPENSSL_free(spki);

  const auto message = bytes_of("header.claims");
  struct Case {
    const char* name;
    std::vector<uint8_t> encoded;
  };
  const std::vector<Case> cases = {
      {"PEM PKCS#8", encode_key(rsa.get(), "PEM", "PrivateKeyInfo")},
      {"PEM PKCS#1", encode_key(rsa.get(), "PEM", "type-specific")},
      {"DER PKCS#8", encode_key(rsa.get(), "DER", "PrivateKeyInfo")},
      {"DER PKCS#1", encode_key(rsa.get(), "DER", "type-specific")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = module_.load_private_key(c.encoded);
    ASSERT_TRUE(key.ok()) << key.error().display();
    auto signature = (*key)->sign_rsa_sha256(message);
    ASSERT_TRUE(signature.ok());
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(verify_rsa_sha256(rsa.get(), message, *signature));
    EXPECT_EQ(*(*key)->public_key_der(), expected_spki);
  }
}

TEST_F(CryptoModuleTest, KeyLoadingErrorsNeverQuoteTheInput) {
  PkeyPtr ec(EVP_EC_gen("P-256"));
  PkeyPtr rsa(EVP_RSA_gen(2048));
  const std::string garbage =
      "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LXNlY3JldA==\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::vector<uint8_t> encoded;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"garbage", std::vector<uint8_t>(garbage.begin(), garbage.end()),
       "The private key could not be parsed"},
      {"empty", {}, "The private key could not be parsed"},
      {"EC key", encode_key(ec.get(), "PEM", "PrivateKeyInfo"),
       "The private key is not an RSA key"},
      // Needs a passphrase, which is never asked for on a terminal.
      {"encrypted", encode_encrypted_key(rsa.get()), "The private key could not be parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = module_.load_private_key(c.encoded);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(fatal_message(key.error()), c.message);
    EXPECT_EQ(key.error().source, nullptr);
  }
}

TEST(SecureWipeTest, ZeroesBytesAndText) {
  std::vector<uint8_t> bytes = {1, 2, 3};
  secure_wipe(bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0}));
  std::string text = "secret";
  const char* data = text.data();
  secure_wipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(std::string(data, 6), std::string(6, '\0'));
}

}  // namespace
}  // namespace orrery::platform::crypto

namespace orrery::platform::crypto {
namespace {

// Regression: a failed load of the fips provider turned OpenSSL's automatic
// default provider off and left no algorithm in the process.
[[noreturn]] void use_module_after_failed_fips_load() {
  auto module = make_openssl_module(/*require_fips=*/true);
  module->initialize();
  std::array<uint8_t, 16> bytes{};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  const bool ok = !module->fips_mode() && module->random_bytes(bytes).ok() &&
                  module->sha256(bytes).ok() && key != nullptr;
  EVP_PKEY_free(key);
  std::fprintf(stderr, ok ? "CHILD-OK\n" : "CHILD-FAILED\n");
  std::_Exit(ok ? 0 : 1);
}

TEST(CryptoModuleFipsTest, FailedFipsLoadLeavesAlgorithmsWorking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(use_module_after_failed_fips_load(), ::testing::ExitedWithCode(0), "CHILD-OK");
}

}  // namespace
}  // namespace orrery::platform::crypto
