#pragma once

// Small encoders and decoders of the local service: Base64, percent-encoding,
// zstd decompression, HMAC-SHA256, MD5, AES-CTR and random bytes. Pure functions, safe from
// any thread.

#include <cstdint>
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

struct Decompressed {
  std::optional<std::string> data;
  std::string error;  // when data is absent
};
// Decodes one or more concatenated zstd frames; refuses output above `max_output`.
Decompressed zstd_decompress(std::string_view compressed, uint64_t max_output);

std::string hmac_sha256(std::string_view key, std::string_view data);
std::string md5(std::string_view data);
// AES-CTR with a 16-, 24- or 32-byte key and a 16-byte initial counter block;
// nullopt for other sizes.
std::optional<std::string> aes_ctr_decrypt(std::string_view key, std::string_view iv,
                                           std::string_view data);
std::string random_bytes(size_t count);
std::string hex(std::string_view bytes);

// Constant-time comparison of two texts of equal length.
bool equal_secrets(std::string_view a, std::string_view b);

}  // namespace orrery::local_service::codec
