#pragma once

// Small encoders and decoders of the local service: Base64, percent-encoding,
// zstd decompression, HMAC-SHA256, MD5, CRC-32C, AES-CTR and random bytes.
// The functions are pure and safe from any thread; an object of the classes
// belongs to one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::local_service::codec {

std::string base64_encode(std::string_view bytes);
// Strict standard Base64 with padding; nullopt on any other text.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);  // without padding
std::optional<std::string> base64url_decode(std::string_view text);

// "%XX" sequences become bytes; with `plus_as_space` '+' becomes a space (form
// encoding). nullopt on a malformed '%' sequence.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);

bool is_valid_utf8(std::string_view text);

// Decodes one or more concatenated zstd frames fed piece by piece, handing
// the decoded bytes to a sink as they come, so that no whole payload is held.
// It decodes with its thread's context: feed and finish on the thread that
// made it, one decoder per thread at a time.
class ZstdDecoder {
 public:
  using Sink = std::function<void(std::string_view)>;
  // Output above `max_output` bytes is refused.
  explicit ZstdDecoder(uint64_t max_output);
  // False, with error(), on a malformed frame or too much output.
  bool feed(std::string_view compressed, const Sink& sink);
  // False, with error(), when nothing was fed or the input ended inside a frame.
  bool finish();
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why);
  uint64_t max_output_;
  uint64_t fed_ = 0;
  uint64_t produced_ = 0;
  size_t last_hint_ = 0;  // ZSTD_decompressStream's last answer: 0 once every frame is complete
  std::string error_;
};

struct Decompressed {
  std::optional<std::string> data;
  std::string error;  // when data is absent
};
// Decodes one or more concatenated zstd frames; refuses output above `max_output`.
Decompressed zstd_decompress(std::string_view compressed, uint64_t max_output);

std::string hmac_sha256(std::string_view key, std::string_view data);

// MD5 over bytes given piece by piece.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view data);
  std::string digest();  // the 16 bytes; call once, after the last update
 private:
  struct State;
  std::unique_ptr<State> state_;
};
std::string md5(std::string_view data);

// CRC-32C (Castagnoli) of `data` following bytes whose CRC-32C is `crc` (0 for
// none): crc32c(b, crc32c(a)) == crc32c(a + b). With SSE4.2 where the CPU has
// it.
uint32_t crc32c(std::string_view data, uint32_t crc = 0);

// AES-CTR with a 16-, 24- or 32-byte key and a 16-byte initial counter block,
// applied to a stream piece by piece.
class AesCtr {
 public:
  AesCtr(std::string_view key, std::string_view iv);
  ~AesCtr();
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;
  // False for another key or IV size.
  bool ok() const { return state_ != nullptr; }
  // The next `in.size()` bytes of the stream, decrypted (or encrypted: the
  // same) into `out`; false when the cipher fails.
  bool apply(std::string_view in, char* out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
std::string random_bytes(size_t count);
std::string hex(std::string_view bytes);

// Constant-time comparison of two texts of equal length.
bool equal_secrets(std::string_view a, std::string_view b);

}  // namespace orrery::local_service::codec
