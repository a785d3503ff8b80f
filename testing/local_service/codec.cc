/*
 * Implements the helpers declared in codec.h, mostly as thin wrappers over OpenSSL, zstd and
 * SSE4.2 intrinsics: Base64 and Base64url encoding with a strict decoder that rejects
 * non-canonical text, percent-decoding, UTF-8 validation, streaming zstd decompression with an
 * output ceiling, HMAC-SHA256, MD5, CRC-32C and AES-CTR. ZstdDecoder keeps its byte counts and
 * first error in the object but borrows a per-thread zstd context and output buffer, resetting the
 * context on the first non-empty feed of a payload, so all feed calls come before finish. Md5 and
 * AesCtr hide their OpenSSL contexts behind a State struct, and each remembers a failed setup so
 * that later calls report it instead of using a broken context.
 */
#include "codec.h"

#include <nmmintrin.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orrery::local_service::codec {
namespace {

// The two alphabets differ only in their last two symbols; decode tells them apart by pointer
// identity, not by content.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Emits four symbols per three input bytes; a final one or two bytes yield two or three symbols
// plus, when `pad` is set, "==" or "=". Example: "Ma" is 0x4D 0x61, v = 0x4D6100, giving indices
// 19, 22, 4 and so "TWE=" padded or "TWE" unpadded.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Exact size for padded output and an upper bound for unpadded output.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // `rest` is 0, 1 or 2 here; 0 adds nothing, so empty input gives an empty string.
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v =
        (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Maps each byte to its 6-bit value in `alphabet`, or -1 for bytes outside it; '=' is never in
// either alphabet, so a stray '=' fails the lookup in decode.
std::array<int8_t, 256> reverse_table(const char* alphabet) {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

// Decodes groups of four symbols; `padded` demands '=' padding to a multiple
// of four, otherwise padding is refused and a short last group is allowed.
std::optional<std::string> decode(std::string_view text, const char* alphabet, bool padded) {
  // Both tables are built once, on first use, and shared by every caller.
  static const auto standard = reverse_table(kAlphabet);
  static const auto url = reverse_table(kUrlAlphabet);
  // Any alphabet other than kAlphabet selects the URL table.
  const auto& table = alphabet == kAlphabet ? standard : url;
  size_t symbols = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two trailing '=' are stripped; a '=' anywhere else stays in `symbols` and is refused
    // by the table lookup, as is "====" after two are stripped.
    if (symbols > 0 && text[symbols - 1] == '=') --symbols;
    if (symbols > 0 && text[symbols - 1] == '=') --symbols;
  }
  // One leftover symbol carries only 6 bits, too few for a byte; remainders of 2 or 3 symbols
  // carry one or two bytes.
  if (symbols % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    const int8_t v = table[static_cast<uint8_t>(text[i])];
    // Any symbol outside the alphabet, including whitespace, refuses the whole text.
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Returns 0 to 15 for a hex digit of either case, -1 for anything else.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Deleter that lets a unique_ptr own a zstd decompression context.
struct DctxFree {
  void operator()(ZSTD_DCtx* p) const { ZSTD_freeDCtx(p); }
};

}  // namespace

// Standard Base64 is padded both ways; the URL variant is unpadded both ways, and its decoder
// refuses '='.
std::string base64_encode(std::string_view bytes) { return encode(bytes, kAlphabet, true); }
std::optional<std::string> base64_decode(std::string_view text) {
  return decode(text, kAlphabet, true);
}
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }
std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlAlphabet, false);
}

// Decoded bytes are not checked as UTF-8; "%00" yields a NUL byte. Without `plus_as_space`, '+' is
// copied unchanged.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A '%' needs two more characters: "%4" or a final "%" is malformed, while "%41" gives 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Accepts only shortest-form sequences of one to four bytes for code points up to U+10FFFF,
// excluding the surrogates U+D800 to U+DFFF; continuation bytes must have the form 10xxxxxx. An
// empty text is valid.
bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its `extra` continuation bytes must all lie within the text; a sequence
    // cut off at the end is invalid.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<uint8_t>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Smallest code point for each sequence length, refusing overlong forms: C0 80 decodes to 0,
    // below 0x80, so it is invalid.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

ZstdDecoder::ZstdDecoder(uint64_t max_output) : max_output_(max_output) {}

// Stores the reason and returns false, so callers can write `return fail(...)`; a non-empty error_
// makes every later feed and finish return false.
bool ZstdDecoder::fail(std::string why) {
  error_ = std::move(why);
  return false;
}

// Decodes into the shared chunk buffer, repeating ZSTD_decompressStream until the input is
// consumed and nothing is left to flush, and hands each filled part of the chunk to `sink`.
bool ZstdDecoder::feed(std::string_view compressed, const Sink& sink) {
  // One context and output chunk per service thread, reset for each payload:
  // a fresh context maps its window anew for every request.
  thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  thread_local std::string chunk(ZSTD_DStreamOutSize(), '\0');
  // A decoder that has failed stays failed.
  if (!error_.empty()) return false;
  if (!ctx) return fail("cannot create a zstd context");
  // The context is reset only at the first non-empty feed, so frames spanning several feeds keep
  // their state; feeding empty pieces first does not consume the reset.
  if (fed_ == 0 && ZSTD_isError(ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only))) {
    return fail("cannot reset the zstd context");
  }
  // `fed_` counts compressed bytes so that finish can tell an empty payload from a complete one.
  fed_ += compressed.size();
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    // The return value is 0 once a frame is complete and fully flushed, otherwise a positive hint
    // of more input needed; it is kept for finish.
    last_hint_ = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(last_hint_)) return fail(ZSTD_getErrorName(last_hint_));
    produced_ += out.pos;
    // The check comes before the sink call, so the sink is given output only while the running
    // total stays within max_output_; the chunk that crosses the limit is dropped.
    if (produced_ > max_output_) return fail("decoded payload too large");
    if (out.pos > 0) sink(std::string_view(chunk.data(), out.pos));
    // With the input used up, a frame is either complete (0) or waits for
    // more input once the output buffer was not filled (nothing left to flush).
    if (in.pos == in.size && (last_hint_ == 0 || out.pos < out.size)) return true;
  }
}

// Only meaningful after the last feed: a nonzero last hint means the input stopped inside a frame.
bool ZstdDecoder::finish() {
  if (!error_.empty()) return false;
  if (fed_ == 0) return fail("empty zstd payload");
  if (last_hint_ != 0) return fail("truncated zstd frame");
  return true;
}

// Collects every decoded piece into one string; on failure `data` is empty and `error` holds the
// decoder's reason.
Decompressed zstd_decompress(std::string_view compressed, uint64_t max_output) {
  std::string out;
  ZstdDecoder decoder(max_output);
  if (!decoder.feed(compressed, [&out](std::string_view piece) { out.append(piece); }) ||
      !decoder.finish()) {
    return {std::nullopt, decoder.error()};
  }
  return {std::move(out), {}};
}

// Returns the raw digest of `size` bytes (32 for SHA-256), not hex or Base64.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// `ok` turns false on any OpenSSL failure and after digest, and stays false.
struct Md5::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool ok = false;
};

// MD5 is fetched by name with the property query "-fips"; a failed fetch, context allocation or
// init leaves ok false, so digest returns an empty string.
Md5::Md5() : state_(std::make_unique<State>()) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", "-fips");
  state_->ok =
      md != nullptr && state_->ctx && EVP_DigestInit_ex2(state_->ctx.get(), md, nullptr) == 1;
  EVP_MD_free(md);
}

Md5::~Md5() = default;

// Once ok is false, further updates are skipped.
void Md5::update(std::string_view data) {
  state_->ok = state_->ok && EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) == 1;
}

// Finalizing clears ok, so a second call, or updates and digest after it, give an empty string
// instead of using the finished context.
std::string Md5::digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) == 1;
  state_->ok = false;
  return ok ? std::string(reinterpret_cast<const char*>(digest), length) : std::string();
}

std::string md5(std::string_view data) {
  Md5 md5;
  md5.update(data);
  return md5.digest();
}

namespace {

// The CRC-32C polynomial in bit-reversed form, for the least-significant-bit-first table below.
constexpr uint32_t kCastagnoli = 0x82F63B78u;  // reflected

// Byte-at-a-time table lookup; `crc` comes in and goes out without the initial and final
// inversion, which crc32c applies.
uint32_t crc32c_portable(std::string_view data, uint32_t crc) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? kCastagnoli ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // The low byte of the running CRC combined with the next data byte selects the table entry; the
  // rest of the CRC shifts right by 8.
  for (const char ch : data) crc = table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Hardware path: eight bytes per instruction, then the remaining 0 to 7 bytes one at a time. It
// must compute the same values as crc32c_portable, since crc32c picks either per CPU.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(std::string_view data, uint32_t crc) {
  const char* p = data.data();
  size_t left = data.size();
  uint64_t wide = crc;
  // memcpy loads the eight bytes without any alignment requirement.
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t word = 0;
    std::memcpy(&word, p, 8);
    wide = _mm_crc32_u64(wide, word);
  }
  crc = static_cast<uint32_t>(wide);
  // The 64-bit step keeps its result in the low 32 bits of `wide`, so the narrowing above loses
  // nothing.
  for (; left > 0; ++p, --left) crc = _mm_crc32_u8(crc, static_cast<uint8_t>(*p));
  return crc;
}

}  // namespace

// The inversions before and after make results chain: passing an earlier result undoes its final
// inversion. An empty `data` with crc 0 gives ~~0 = 0.
uint32_t crc32c(std::string_view data, uint32_t crc) {
  // CPU support is checked once, on the first call.
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  crc = ~crc;
  crc = hardware ? crc32c_sse42(data, crc) : crc32c_portable(data, crc);
  return ~crc;
}

// Owns the OpenSSL cipher context; AesCtr holds a State only when it was fully initialised.
struct AesCtr::State {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free};
};

// The key length picks AES-128, -192 or -256 in CTR mode. On a wrong key or IV size, or a failed
// init, state_ stays null and ok() is false.
AesCtr::AesCtr(std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ctr()
                             : key.size() == 24 ? EVP_aes_192_ctr()
                             : key.size() == 32 ? EVP_aes_256_ctr()
                                                : nullptr;
  // In CTR mode decryption and encryption are the same keystream XOR, so the decrypt init serves
  // both.
  if (cipher == nullptr || iv.size() != 16) return;
  auto state = std::make_unique<State>();
  if (!state->ctx || EVP_DecryptInit_ex(state->ctx.get(), cipher, nullptr,
                                        reinterpret_cast<const unsigned char*>(key.data()),
                                        reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return;
  }
  state_ = std::move(state);
}

AesCtr::~AesCtr() = default;

// Calls continue one keystream: the context keeps the counter, so applying two halves in turn
// equals applying the whole. `out` must hold in.size() bytes, and empty input returns true.
bool AesCtr::apply(std::string_view in, char* out) {
  if (!state_) return false;
  // EVP takes int lengths: large inputs go in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  // Example: 3 GiB of input is processed as slices of 1 GiB, 1 GiB and 1 GiB, each within int
  // range.
  for (size_t done = 0; done < in.size();) {
    const size_t n = std::min(kSlice, in.size() - done);
    int written = 0;
    if (EVP_DecryptUpdate(state_->ctx.get(), reinterpret_cast<unsigned char*>(out + done), &written,
                          reinterpret_cast<const unsigned char*>(in.data() + done),
                          static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return false;
    }
    done += n;
  }
  return true;
}

// `count` is passed to OpenSSL as an int. On failure the process aborts instead of returning weak
// or empty bytes.
std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    // The test peer cannot work without randomness; this never happens on a
    // healthy system.
    std::fputs("local service: RAND_bytes failed\n", stderr);
    std::abort();
  }
  return out;
}

// Lower-case hex, two digits per byte: "\x0f\xa0" becomes "0fa0".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

// A size mismatch returns false at once, so only the contents of equal-length texts are compared
// in constant time.
bool equal_secrets(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orrery::local_service::codec
