/*
 * Runs six threads that share one const Encryptor, each encrypting 20 payloads of 50 copies of its
 * own row with a fixed key, and counts the results that open back to the expected text. open_with
 * undoes the work with OpenSSL's AES-256-CTR and the zstd library, reading only the first array of
 * the result.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <atomic>
#include <thread>

#include "prod/security/encryptor.h"
#include "util/base64.h"

namespace orrery::prod::security {
namespace {

std::string open_with(const EncryptionRes& res, const util::ByteArray& key) {
  const util::ByteArray& data = res.encrypted_stream.arrays()->front();
  auto iv = util::base64_decode(*res.iv_base64);
  std::vector<uint8_t> plain(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv->data());
  EVP_DecryptUpdate(ctx, plain.data(), &len, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string out;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    if (ZSTD_isError(ZSTD_decompressStream(dctx, &ob, &in))) break;
    out.append(buf.data(), ob.pos);
  }
  ZSTD_freeDCtx(dctx);
  return out;
}

// Every channel of a client shares one encryptor; each pipeline has its own
// compression context.
TEST(EncryptorConcurrencyTest, SharedEncryptorServesManyChannelsAtOnce) {
  util::ByteArray key(32);
  // Fixed key bytes, so every thread decrypts with the same 32 bytes it encoded.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string key_text = util::base64_encode(key);
  const Encryptor encryptor(4096);
  std::atomic<int> good{0};
  std::vector<std::thread> channels;
  for (int c = 0; c < 6; ++c) {
    channels.emplace_back([&, c] {
      auto compressor = Compressor::create();
      for (int i = 0; i < 20; ++i) {
        const std::string row =
            "{\"channel\":" + std::to_string(c) + ",\"i\":" + std::to_string(i) + "}\n";
        util::ByteArrays payload(50, util::ByteArray(row.begin(), row.end()));
        // Even iterations pass the thread's own compressor and odd ones none, so both paths run
        // alongside the other threads.
        auto res = encryptor.encrypt_with_key(payload, key_text, "k", "d",
                                              (i % 2 == 0) ? &*compressor : nullptr);
        std::string expected;
        for (int r = 0; r < 50; ++r) expected += row;
        if (res.ok() && open_with(*res, key) == expected) ++good;
      }
    });
  }
  for (auto& t : channels) t.join();
  // All 120 results, 6 threads times 20, must round-trip.
  EXPECT_EQ(good.load(), 6 * 20);
}

}  // namespace
}  // namespace orrery::prod::security
