/*
 * Turns a list of chunks into an encrypted upload. The payload is compressed into one zstd frame,
 * which is then encrypted in place with AES-256 in CTR mode under a fresh random IV. The result
 * holds the ciphertext as a one-array stream, together with the base64 IV, the diversifier, the
 * key id and the encryption version. `encrypt` copies the key, key id and diversifier from the
 * latest pipe information and hands them to `encrypt_with_key`. Key material is wiped on every way
 * out.
 */
#include "prod/security/encryptor.h"

#include <fmt/format.h>

#include <array>

#include "util/base64.h"

namespace orrery::prod::security {

namespace {

using util::ByteArray;
using util::IngestError;

namespace crypto = platform::crypto;

// Uses the message of a `Fatal` error and falls back to the crypto module's generic text for any
// other kind.
std::string module_text(const IngestError& error) {
  const auto* fatal = error.get_if<IngestError::Fatal>();
  return fatal != nullptr ? fatal->message : std::string(crypto::kModuleErrorText);
}

// Wipes the key material of one call on every way out of it.
struct KeyWipe {
  // These are references to the caller's own locals, so the destructor wipes the very buffers
  // `encrypt_with_key` filled.
  std::string& text;
  ByteArray& decoded;
  ~KeyWipe() {
    crypto::secure_wipe(text);
    crypto::secure_wipe(decoded);
  }
};

}  // namespace

// This constructor leaves `pipe_info_rx_` empty, so `encrypt` fails with "Encryptor has no pipe
// information" and only `encrypt_with_key` works. `crypto` is held by reference and must outlive
// the encryptor.
Encryptor::Encryptor(std::size_t gcs_chunk_size, crypto::CryptoModule& crypto)
    : gcs_chunk_size_(gcs_chunk_size), crypto_(crypto) {}

Encryptor::Encryptor(const util::Config& config,
                     platform::WatchReceiver<cv_client::CvPipeInfo> pipe_info_rx,
                     crypto::CryptoModule& crypto)
    : gcs_chunk_size_(static_cast<std::size_t>(config.gcs_streaming_chunk_size_bytes)),
      pipe_info_rx_(std::move(pipe_info_rx)),
      crypto_(crypto) {}

util::Result<EncryptionRes> Encryptor::encrypt(util::ByteArrays chunks,
                                               Compressor* compressor) const {
  if (!pipe_info_rx_) return IngestError::fatal("Encryptor has no pipe information");
  std::string pipe_key;
  std::string pipe_key_id;
  std::string diversifier;
  // The three strings are copied inside `inspect`, so the rest of the call works on its own
  // copies.
  pipe_info_rx_->inspect([&](const cv_client::CvPipeInfo& info) {
    pipe_key = info.encryption_info.pipe_key;
    pipe_key_id = info.encryption_info.pipe_key_id;
    diversifier = info.encryption_info.diversifier;
  });
  return encrypt_with_key(std::move(chunks), std::move(pipe_key), std::move(pipe_key_id),
                          std::move(diversifier), compressor);
}

util::Result<EncryptionRes> Encryptor::encrypt_with_key(util::ByteArrays chunks,
                                                        std::string pipe_key,
                                                        std::string pipe_key_id,
                                                        std::string diversifier,
                                                        Compressor* compressor) const {
  util::Stream payload(std::make_shared<const util::ByteArrays>(std::move(chunks)),
                       gcs_chunk_size_);

  ByteArray key;
  // The wipe is declared before decoding, so each early return below still wipes `pipe_key` and
  // the decoded key.
  KeyWipe wipe{pipe_key, key};

  auto decoded = util::base64_decode(pipe_key);
  if (!decoded.ok()) return std::move(decoded).error();
  key = std::move(decoded).value();
  if (key.size() < kEncryptionKeyLength) {
    return IngestError::fatal(fmt::format("Encryption key too short: expected {} bytes, got {}",
                                          kEncryptionKeyLength, key.size()));
  }

  // A new IV is drawn for every call and returned in base64 with the result.
  std::array<uint8_t, kIvLength> iv{};
  if (auto status = crypto_.random_bytes(iv); !status.ok()) {
    return IngestError::fatal(
        fmt::format("Failed to generate IV: {}", module_text(status.error())));
  }
  std::string iv_base64 = util::base64_encode(iv);

  auto cipher_key = crypto_.aes256_key(
      std::span<const uint8_t, crypto::kAes256KeyLength>(key.data(), crypto::kAes256KeyLength));
  if (!cipher_key.ok()) {
    return IngestError::fatal(
        fmt::format("Failed to create cipher key: {}", module_text(cipher_key.error())));
  }
  // The key schedule holds what is needed from here on.
  crypto::secure_wipe(key);
  crypto::secure_wipe(pipe_key);

  auto encrypting_key = (*cipher_key)->ctr_encryptor(iv);
  if (!encrypting_key.ok()) {
    return IngestError::fatal(
        fmt::format("Failed to create encrypting key: {}", module_text(encrypting_key.error())));
  }

  // A null `compressor` makes a fresh zstd context for this call. Otherwise the caller's context
  // is reused, so that context must not be in use by anyone else meanwhile.
  auto compressed =
      compressor != nullptr ? compressor->compress(payload) : compressor::compress(payload);
  if (!compressed.ok()) return std::move(compressed).error();

  ByteArray ciphertext = std::move(compressed).value();
  // CTR mode adds no padding, so the ciphertext is exactly as long as the compressed frame.
  if (auto status = (*encrypting_key)->apply_in_place(ciphertext); !status.ok()) {
    return IngestError::fatal(fmt::format("Encryption failed: {}", module_text(status.error())));
  }

  util::ByteArrays arrays;
  arrays.push_back(std::move(ciphertext));
  // The output stream uses the same `gcs_chunk_size_` as the input payload.
  EncryptionRes result{
      .iv_base64 = std::move(iv_base64),
      .diversifier = std::move(diversifier),
      .pipe_key_id = std::move(pipe_key_id),
      .encryption_version = std::string(kEncryptionVersion),
      .encrypted_stream = util::Stream(std::make_shared<const util::ByteArrays>(std::move(arrays)),
                                       gcs_chunk_size_),
  };
  return result;
}

}  // namespace orrery::prod::security
