/*
 * Encodes bytes as base64, with the standard alphabet and padding or the URL alphabet without it,
 * and decodes both back. Decoding uses 256-entry lookup tables built at compile time from the
 * alphabets. Both public decoders check the length, and base64_decode also strips trailing
 * padding; both then defer to decode_unpadded, which returns the first error found, with the
 * offset of the offending symbol.
 */
#include "platform/text/base64.h"

#include <array>

#include <fmt/format.h>

namespace orrery::platform::text {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable table{};
  // Every byte outside the alphabet, '=' included, stays kInvalid; that is how decoding spots bad
  // symbols.
  for (auto& v : table) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlTable = make_table(kUrl);

std::string encode(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole 4-symbol groups, e.g. 4 bytes reserve (6 / 3) * 4 = 8 characters, enough
  // even with padding.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit alphabet indices from the top.
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // One leftover byte gives two symbols and two leftover bytes give three; padding then fills the
  // group to four.
  if (rest == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error invalid_length() { return Error("Invalid input length"); }
Error invalid_padding() { return Error("Invalid padding"); }
Error invalid_symbol(std::size_t offset) {
  return Error(fmt::format("Invalid symbol at offset {}", offset));
}
Error invalid_last_symbol(std::size_t offset) {
  return Error(fmt::format("Invalid last symbol at offset {}", offset));
}

// Decodes `text` (no padding in it) whose length modulo 4 is 0, 2 or 3.
// The caller has checked the length.
Result<ByteArray> decode_unpadded(std::string_view text, const DecodeTable& table) {
  const std::size_t full = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  ByteArray out;
  // A partial group of 2 symbols yields 1 byte and one of 3 yields 2, hence rest - 1.
  out.reserve(full * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  auto symbol = [&](std::size_t at, uint32_t& acc) -> bool {
    const uint8_t v = table[p[at]];
    if (v == kInvalid) return false;
    acc = (acc << 6) | v;
    return true;
  };
  std::size_t i = 0;
  for (std::size_t g = 0; g < full; ++g, i += 4) {
    uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // An '=' left inside the text, as in "A=BC", is reported as a padding error rather than a
      // bad symbol.
      if (!symbol(i + k, acc)) return p[i + k] == '=' ? invalid_padding() : invalid_symbol(i + k);
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    out.push_back(static_cast<uint8_t>(acc >> 8));
    out.push_back(static_cast<uint8_t>(acc));
  }
  if (rest != 0) {
    uint32_t acc = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      if (!symbol(i + k, acc)) return p[i + k] == '=' ? invalid_padding() : invalid_symbol(i + k);
    }
    // Two symbols carry one byte and 4 spare bits, three carry two bytes and
    // 2 spare bits; a canonical encoding leaves the spare bits zero.
    const uint32_t spare_mask = rest == 2 ? 0x0F : 0x03;
    // For example, "AB" leaves acc = 1, and 1 & 0x0F is not zero, so it fails at offset 1; "AQ"
    // leaves 16, which passes and yields the byte 16 >> 4 = 1.
    if ((acc & spare_mask) != 0) return invalid_last_symbol(i + rest - 1);
    if (rest == 2) {
      out.push_back(static_cast<uint8_t>(acc >> 4));
    } else {
      out.push_back(static_cast<uint8_t>(acc >> 10));
      out.push_back(static_cast<uint8_t>(acc >> 2));
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data) { return encode(data, kStandard, true); }

std::string base64url_encode(std::span<const uint8_t> data) { return encode(data, kUrl, false); }

Result<ByteArray> base64_decode(std::string_view text) {
  // With a length that is a multiple of 4 and at most two '=' stripped, the rest has a length of
  // 0, 3 or 2 modulo 4, as decode_unpadded requires; "====" counts four and fails.
  if (text.size() % 4 != 0) return invalid_length();
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return invalid_padding();
  return decode_unpadded(text.substr(0, text.size() - pad), kStandardTable);
}

Result<ByteArray> base64url_decode(std::string_view text) {
  // No padding is stripped here, so any '=' fails as padding, and a length of 1 modulo 4 cannot
  // carry a whole byte.
  if (text.size() % 4 == 1) return invalid_length();
  return decode_unpadded(text, kUrlTable);
}

}  // namespace orrery::platform::text
