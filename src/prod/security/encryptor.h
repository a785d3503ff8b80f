#pragma once

// Payload encryption of file fragments: the payload is compressed into one
// zstd frame and encrypted in place with AES-256-CTR under the pipe's key and
// a fresh random 16-byte IV. The stored object is the bare ciphertext; the
// key id, the diversifier, the IV and the scheme label travel in the
// fragment's registration.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/crypto_module.h"
#include "platform/runtime/watch.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/security/compressor.h"
#include "util/config.h"
#include "util/ingest_result.h"
#include "util/stream.h"

namespace orrery::prod::security {

// The scheme label of every fragment (it reads 128 although the key is 256
// bits long: the service knows the scheme by this text).
inline constexpr std::string_view kEncryptionVersion = "AES-CTR-128.1";
inline constexpr std::size_t kEncryptionKeyLength = 32;
inline constexpr std::size_t kIvLength = 16;

struct EncryptionRes {
  std::optional<std::string> iv_base64;           // 24 characters, standard Base64
  std::optional<std::string> diversifier;         // the pipe's, unchanged
  std::optional<std::string> pipe_key_id;         // the pipe's, unchanged
  std::optional<std::string> encryption_version;  // kEncryptionVersion
  // One array, the ciphertext, read from its start.
  util::Stream encrypted_stream;
};

// Immutable after creation; shared by every channel of a client, which may
// call it at once.
class Encryptor {
 public:
  // `gcs_chunk_size` is the configuration's gcs_streaming_chunk_size_bytes,
  // given to every result stream.
  explicit Encryptor(std::size_t gcs_chunk_size,
                     platform::crypto::CryptoModule& crypto = platform::crypto::process_module());
  // The client's encryptor: the key is taken from the pipe information that
  // `pipe_info_rx` currently holds, on every call, so a rotated key takes
  // effect with the next fragment.
  Encryptor(const util::Config& config, platform::WatchReceiver<cv_client::CvPipeInfo> pipe_info_rx,
            platform::crypto::CryptoModule& crypto = platform::crypto::process_module());

  // Encrypts `chunks` under the current pipe key (see encrypt_with_key). The
  // key, its id and the diversifier are copied under the channel's lock,
  // which is released at once; reading does not mark the value seen. Fails
  // with `Fatal` when the encryptor was built without pipe information.
  util::Result<EncryptionRes> encrypt(util::ByteArrays chunks,
                                      Compressor* compressor = nullptr) const;

  // Encrypts `chunks` (their concatenation is the payload) under the pipe key
  // given as Base64 text, with its id and diversifier as copied from the
  // current pipe information. Only the first 32 bytes of a longer key are
  // used. The key text and the decoded key are wiped before returning.
  // `compressor`, when given, is the caller's reusable compression context;
  // otherwise the call makes its own.
  //
  // Errors (`Fatal`, no source, in the order the steps run): the Base64
  // decoder's description of a malformed key; "Encryption key too short:
  // expected 32 bytes, got N"; "Failed to generate IV: ", "Failed to create
  // cipher key: ", "Failed to create encrypting key: " with the crypto
  // module's text; the compressor's error unchanged; "Encryption failed: "
  // with the crypto module's text. No error names the key.
  util::Result<EncryptionRes> encrypt_with_key(util::ByteArrays chunks, std::string pipe_key,
                                               std::string pipe_key_id, std::string diversifier,
                                               Compressor* compressor = nullptr) const;

 private:
  std::size_t gcs_chunk_size_;
  std::optional<platform::WatchReceiver<cv_client::CvPipeInfo>> pipe_info_rx_;
  platform::crypto::CryptoModule& crypto_;
};

}  // namespace orrery::prod::security
