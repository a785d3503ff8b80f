/*
 * Checks Encryptor results through a decrypter that shares nothing with the library: results are
 * opened with AES-256-ECB over a counter stepped here, then decoded with zstd. ScriptedModule
 * forwards to the process's crypto module but can pin the 16-byte IV or fail one step. Its key and
 * encryptor wrappers read those flags at the moment of each call. Tests cover key lengths and
 * malformed base64, the texts a result carries, and counters that carry past 64 and 128 bits. They
 * also cover which failure wins when several steps would fail, a caller's compressor, and keys
 * read from a pipe-information watch channel on every call.
 */
#include "prod/security/encryptor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <optional>
#include <random>

#include "util/base64.h"

namespace orrery::prod::security {
namespace {

namespace crypto = platform::crypto;
using util::ByteArray;
using util::ByteArrays;
using util::IngestError;
using util::Result;
using util::Status;

// The real module, with a fixed IV or a failing step when a test asks.
class ScriptedModule final : public crypto::CryptoModule {
 public:
  // When set, this is copied into every 16-byte random request; requests of other sizes still go
  // to the real generator.
  std::optional<std::array<uint8_t, 16>> fixed_iv;
  bool fail_random = false;
  bool fail_key = false;
  bool fail_encrypting_key = false;
  bool fail_encrypt = false;

  void initialize() override {}
  bool fips_required() const override { return real_.fips_required(); }
  bool fips_mode() const override { return real_.fips_mode(); }
  std::string_view name() const override { return real_.name(); }
  platform::Status random_bytes(std::span<uint8_t> out) override {
    if (fail_random) return unspecified();
    if (fixed_iv && out.size() == 16) {
      std::copy(fixed_iv->begin(), fixed_iv->end(), out.begin());
      return platform::ok_status();
    }
    return real_.random_bytes(out);
  }
  platform::Result<std::unique_ptr<crypto::Aes256Key>> aes256_key(
      std::span<const uint8_t, 32> key) override {
    if (fail_key) return unspecified();
    auto real = real_.aes256_key(key);
    if (!real.ok()) return std::move(real).error();
    // The real key is wrapped so encryptors made from it consult this module's flags; the wrappers
    // hold a reference, so the module must outlive every key and encryptor it hands out.
    return std::unique_ptr<crypto::Aes256Key>(std::make_unique<Key>(std::move(*real), *this));
  }
  platform::Result<std::unique_ptr<crypto::Hasher>> hasher(crypto::DigestAlgorithm a) override {
    return real_.hasher(a);
  }
  platform::Result<crypto::Sha256Digest> hmac_sha256(std::span<const uint8_t> k,
                                                     std::span<const uint8_t> d) override {
    return real_.hmac_sha256(k, d);
  }
  platform::Result<std::shared_ptr<const crypto::PrivateKey>> load_private_key(
      std::span<const uint8_t> e) override {
    return real_.load_private_key(e);
  }
  std::shared_ptr<const crypto::TlsProvider> tls_provider() override {
    return real_.tls_provider();
  }
  // Installing always fails here, and default_tls_provider reports none.
  platform::Status install_default_tls_provider(
      std::shared_ptr<const crypto::TlsProvider>) override {
    return unspecified();
  }
  std::shared_ptr<const crypto::TlsProvider> default_tls_provider() const override {
    return nullptr;
  }

 private:
  // One text for every scripted failure; the expected errors show it after each step's own prefix,
  // such as "Failed to generate IV: Unspecified".
  static platform::Error unspecified() { return platform::Error("Unspecified"); }

  class Ctr final : public crypto::CtrEncryptor {
   public:
    Ctr(std::unique_ptr<crypto::CtrEncryptor> real, const ScriptedModule& m)
        : real_(std::move(real)), m_(m) {}
    platform::Status apply_in_place(std::span<uint8_t> data) override {
      if (m_.fail_encrypt) return unspecified();
      return real_->apply_in_place(data);
    }

   private:
    std::unique_ptr<crypto::CtrEncryptor> real_;
    const ScriptedModule& m_;
  };
  class Key final : public crypto::Aes256Key {
   public:
    Key(std::unique_ptr<crypto::Aes256Key> real, const ScriptedModule& m)
        : real_(std::move(real)), m_(m) {}
    platform::Result<std::unique_ptr<crypto::CtrEncryptor>> ctr_encryptor(
        std::span<const uint8_t, 16> iv) const override {
      if (m_.fail_encrypting_key) return unspecified();
      auto real = real_->ctr_encryptor(iv);
      if (!real.ok()) return std::move(real).error();
      return std::unique_ptr<crypto::CtrEncryptor>(std::make_unique<Ctr>(std::move(*real), m_));
    }

   private:
    std::unique_ptr<crypto::Aes256Key> real_;
    const ScriptedModule& m_;
  };

  crypto::CryptoModule& real_ = crypto::process_module();
};

// The same seed gives the same bytes, so keys and incompressible payloads repeat from run to run.
ByteArray random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  ByteArray out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

ByteArray bytes(const std::string& text) { return ByteArray(text.begin(), text.end()); }

std::string concat(const ByteArrays& arrays) {
  std::string out;
  for (const auto& a : arrays) out.append(a.begin(), a.end());
  return out;
}

std::string decompress(const ByteArray& frame) {
  // Equal sizes mean exactly one frame with nothing after it; unlike the compressor tests, the
  // header is not inspected.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size())
      << "not exactly one zstd frame";
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string out;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(rc)) {
      ADD_FAILURE() << ZSTD_getErrorName(rc);
      break;
    }
    out.append(buf.data(), ob.pos);
  }
  ZSTD_freeDCtx(dctx);
  return out;
}

// Decryption that shares nothing with the module: AES-256-ECB over a counter
// block incremented here as a 128-bit big-endian number.
ByteArray decrypt_ctr(const ByteArray& key32, const ByteArray& iv, const ByteArray& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key32.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::array<uint8_t, 16> counter{};
  std::copy(iv.begin(), iv.end(), counter.begin());
  ByteArray out(data.size());
  // Each 16-byte block of data is XORed with the encrypted counter, and a short final block uses
  // only its leading bytes.
  for (std::size_t off = 0; off < data.size(); off += 16) {
    std::array<uint8_t, 16> block{};
    int len = 0;
    EVP_EncryptUpdate(ctx, block.data(), &len, counter.data(), 16);
    for (std::size_t i = 0; i < 16 && off + i < data.size(); ++i)
      out[off + i] = data[off + i] ^ block[i];
    // Increments from the last byte and carries leftward while a byte wraps to 0; for example, a
    // counter ending in ff f0 reaches 00 00 after 16 steps and adds one to the byte before.
    for (int i = 15; i >= 0 && ++counter[static_cast<std::size_t>(i)] == 0; --i) {
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

const ByteArray& ciphertext_of(const EncryptionRes& res) {
  // A result must hold its ciphertext as a single array.
  EXPECT_EQ(res.encrypted_stream.arrays()->size(), 1u);
  return res.encrypted_stream.arrays()->front();
}

// Decrypts and decompresses a result with the first 32 bytes of `key`.
std::string open(const EncryptionRes& res, const ByteArray& key) {
  auto iv = util::base64_decode(*res.iv_base64);
  EXPECT_TRUE(iv.ok());
  EXPECT_EQ(iv->size(), 16u);
  // Only the first 32 bytes are used, which is how the 48-byte key case opens.
  const ByteArray key32(key.begin(), key.begin() + 32);
  return decompress(decrypt_ctr(key32, *iv, ciphertext_of(res)));
}

std::string message_of(const IngestError& error) {
  const auto* fatal = error.get_if<IngestError::Fatal>();
  // Non-Fatal errors map to a text that no expected message equals, so a wrong variant fails the
  // comparison.
  return fatal != nullptr ? fatal->message : "<not Fatal>";
}

// An arbitrary chunk size, checked only to come back unchanged in the result's stream.
constexpr std::size_t kChunkSize = 12345;

TEST(EncryptorTest, KeyLengthsAndMalformedKeys) {
  const ByteArray key32 = random_bytes(32, 1);
  const ByteArray key48 = random_bytes(48, 2);
  const std::string good32 = util::base64_encode(key32);
  struct Case {
    std::string name;
    std::string pipe_key;
    std::optional<ByteArray> key;  // none: fails
    std::string message;
  };
  // 32 bytes encode to 44 base64 characters ending in one '='; the 43-character case drops that
  // padding, and the others put a newline at offset 40, a blank at 0, or two URL-alphabet
  // characters at 0.
  const std::vector<Case> cases = {
      {"32 bytes", good32, key32, ""},
      {"48 bytes: the first 32 are used", util::base64_encode(key48), key48, ""},
      {"31 bytes", util::base64_encode(random_bytes(31, 3)), std::nullopt,
       "Encryption key too short: expected 32 bytes, got 31"},
      {"empty", "", std::nullopt, "Encryption key too short: expected 32 bytes, got 0"},
      {"missing final padding", good32.substr(0, 43), std::nullopt, "Invalid input length"},
      {"line break", good32.substr(0, 40) + "\n" + good32.substr(40, 3), std::nullopt,
       "Invalid symbol at offset 40"},
      {"blank", " " + good32.substr(1), std::nullopt, "Invalid symbol at offset 0"},
      {"url alphabet", "-_" + good32.substr(2), std::nullopt, "Invalid symbol at offset 0"},
  };
  const Encryptor encryptor(kChunkSize);
  const ByteArrays payload = {bytes("{\"a\":1}\n"), bytes("{\"b\":2}\n")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = encryptor.encrypt_with_key(payload, c.pipe_key, "key-7", "div-3");
    if (c.key) {
      ASSERT_TRUE(res.ok()) << res.error().display();
      EXPECT_EQ(open(*res, *c.key), concat(payload));
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(message_of(res.error()), c.message);
      // Key errors stand alone, with no wrapped source error.
      EXPECT_EQ(res.error().source(), nullptr);
      // Nothing of the key text reaches the error.
      if (c.pipe_key.size() >= 8) {
        // Six characters from inside the key text must not appear anywhere in the displayed error.
        EXPECT_EQ(res.error().display().find(c.pipe_key.substr(2, 6)), std::string::npos);
      }
    }
  }
}

TEST(EncryptorTest, ResultCarriesTheTextsAndOneFrameOfCiphertext) {
  const ByteArray key = random_bytes(32, 4);
  const Encryptor encryptor(kChunkSize);
  std::string row(200, 'x');
  ByteArrays payload;
  for (int i = 0; i < 50; ++i) payload.push_back(bytes(row + std::to_string(i) + "\n"));

  auto first = encryptor.encrypt_with_key(payload, util::base64_encode(key), "42", "div");
  auto second = encryptor.encrypt_with_key(payload, util::base64_encode(key), "42", "div");
  ASSERT_TRUE(first.ok() && second.ok());
  for (const EncryptionRes* res : {&*first, &*second}) {
    // 16 IV bytes encode to 24 base64 characters.
    EXPECT_EQ(res->iv_base64->size(), 24u);
    EXPECT_EQ(*res->pipe_key_id, "42");
    EXPECT_EQ(*res->diversifier, "div");
    EXPECT_EQ(*res->encryption_version, "AES-CTR-128.1");
    // The returned stream starts at its first array, position 0, ready to be read from the top.
    EXPECT_EQ(res->encrypted_stream.current_array_index(), 0u);
    EXPECT_EQ(res->encrypted_stream.current_position(), 0u);
    EXPECT_EQ(res->encrypted_stream.gcs_chunk_size(), kChunkSize);
    EXPECT_EQ(open(*res, key), concat(payload));
  }
  // Two calls with the same key and payload get fresh IVs, so the ciphertexts differ while their
  // lengths match: the compressed bytes are the same and CTR keeps the length.
  EXPECT_NE(*first->iv_base64, *second->iv_base64);
  EXPECT_NE(ciphertext_of(*first), ciphertext_of(*second));
  EXPECT_EQ(ciphertext_of(*first).size(), ciphertext_of(*second).size());
  // The 50 rows total 10140 bytes (10 of 202 and 40 of 203), and they must compress to under a
  // quarter of that.
  EXPECT_LT(ciphertext_of(*first).size(), concat(payload).size() / 4) << "not compressed";

  // An empty payload is still one (encrypted) zstd frame.
  auto empty = encryptor.encrypt_with_key({}, util::base64_encode(key), "42", "div");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(ciphertext_of(*empty).empty());
  EXPECT_EQ(empty->iv_base64->size(), 24u);
  EXPECT_EQ(open(*empty, key), "");
}

TEST(EncryptorTest, CounterCrossingThe64BitBoundaryDecrypts) {
  ScriptedModule module;
  const ByteArray key = random_bytes(32, 5);
  const ByteArrays payload = {random_bytes(3000, 6)};  // incompressible: ~190 blocks
  const Encryptor encryptor(kChunkSize, module);
  // The first IV's low 64 bits start at ff..f0, so the 17th block carries into the upper half; the
  // second is all ff but its last byte f8, so the whole 128-bit counter wraps to zero after 8
  // blocks.
  for (const std::array<uint8_t, 16> iv :
       {std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xf0},
        std::array<uint8_t, 16>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xf8}}) {
    module.fixed_iv = iv;
    auto res = encryptor.encrypt_with_key(payload, util::base64_encode(key), "k", "d");
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(*res->iv_base64, util::base64_encode(iv));
    // More than 20 blocks of ciphertext guarantee that both carry points were passed.
    EXPECT_GT(ciphertext_of(*res).size(), 16u * 20);
    EXPECT_EQ(open(*res, key), concat(payload));
  }
}

TEST(EncryptorTest, CryptoFailuresInStepOrder) {
  const std::string short_key = util::base64_encode(random_bytes(31, 7));
  const std::string key = util::base64_encode(random_bytes(32, 8));
  struct Case {
    std::string name;
    std::function<void(ScriptedModule&)> arrange;
    std::string pipe_key;
    std::string message;
  };
  // The order these cases pin down is key length, then IV generation, cipher key, encrypting key
  // and the encryption itself; in the last two cases several flags are set and only the earliest
  // step's error comes back.
  const std::vector<Case> cases = {
      {"random generator", [](ScriptedModule& m) { m.fail_random = true; }, key,
       "Failed to generate IV: Unspecified"},
      {"cipher key", [](ScriptedModule& m) { m.fail_key = true; }, key,
       "Failed to create cipher key: Unspecified"},
      {"encrypting key", [](ScriptedModule& m) { m.fail_encrypting_key = true; }, key,
       "Failed to create encrypting key: Unspecified"},
      {"encryption", [](ScriptedModule& m) { m.fail_encrypt = true; }, key,
       "Encryption failed: Unspecified"},
      {"key length before the generator",
       [](ScriptedModule& m) {
         m.fail_random = true;
         m.fail_key = true;
       },
       short_key, "Encryption key too short: expected 32 bytes, got 31"},
      {"generator before the cipher key",
       [](ScriptedModule& m) {
         m.fail_random = true;
         m.fail_key = true;
         m.fail_encrypt = true;
       },
       key, "Failed to generate IV: Unspecified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh module per case, so no flag leaks into the next case.
    ScriptedModule module;
    c.arrange(module);
    const Encryptor encryptor(kChunkSize, module);
    auto res = encryptor.encrypt_with_key({bytes("{}\n")}, c.pipe_key, "k", "d");
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(message_of(res.error()), c.message);
    EXPECT_EQ(res.error().source(), nullptr);
  }
}

TEST(EncryptorTest, CallerCompressorGivesTheSameResult) {
  auto compressor = Compressor::create();
  ASSERT_TRUE(compressor.ok());
  const ByteArray key = random_bytes(32, 9);
  const Encryptor encryptor(kChunkSize);
  for (uint32_t seed = 10; seed < 13; ++seed) {
    // A compressible run of 1000 plus seed 'y' characters, followed by seed times 50 random bytes.
    const ByteArrays payload = {bytes(std::string(1000 + seed, 'y')),
                                random_bytes(seed * 50, seed)};
    auto res =
        encryptor.encrypt_with_key(payload, util::base64_encode(key), "k", "d", &*compressor);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(open(*res, key), concat(payload));
  }
}

}  // namespace
}  // namespace orrery::prod::security

namespace orrery::prod::security {
namespace {

cv_client::CvPipeInfo pipe_info_with_key(const util::ByteArray& key, const std::string& key_id) {
  cv_client::CvPipeInfo info;
  info.encryption_info.pipe_key = util::base64_encode(key);
  info.encryption_info.pipe_key_id = key_id;
  info.encryption_info.diversifier = "div-" + key_id;
  return info;
}

TEST(EncryptorTest, KeyComesFromTheCurrentPipeInformationOnEveryCall) {
  const util::ByteArray first = random_bytes(32, 1);
  const util::ByteArray second = random_bytes(32, 2);
  // The channel starts out holding the first key under id "7".
  auto [tx, rx] = platform::watch_channel(pipe_info_with_key(first, "7"));
  util::Config config = util::Config::defaults();
  config.gcs_streaming_chunk_size_bytes = 777;
  // The chunk size and the pipe information both come from here; 777 is read back from the
  // result's stream.
  Encryptor encryptor(config, rx);

  auto one = encryptor.encrypt({bytes("{\"a\":1}\n")});
  ASSERT_TRUE(one.ok()) << one.error().display();
  EXPECT_EQ(open(*one, first), "{\"a\":1}\n");
  EXPECT_EQ(one->pipe_key_id, "7");
  EXPECT_EQ(one->diversifier, "div-7");
  EXPECT_EQ(one->encrypted_stream.gcs_chunk_size(), 777u);

  // A rotated key takes effect with the next call; reading never marks the
  // value seen for other readers of the same receiver.
  tx.send(pipe_info_with_key(second, "8"));
  auto two = encryptor.encrypt({bytes("{\"b\":2}\n")});
  ASSERT_TRUE(two.ok()) << two.error().display();
  EXPECT_EQ(open(*two, second), "{\"b\":2}\n");
  EXPECT_EQ(two->pipe_key_id, "8");
  // has_changed is still true after encrypt read the new value.
  EXPECT_TRUE(rx.has_changed());

  // A 31-byte key sent on the channel fails the very next call with the length error.
  tx.send(pipe_info_with_key(random_bytes(31, 3), "9"));
  auto short_key = encryptor.encrypt({bytes("x")});
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(message_of(short_key.error()), "Encryption key too short: expected 32 bytes, got 31");
}

}  // namespace
}  // namespace orrery::prod::security
