/*
 * Tests the text helpers byte by byte. utf8_lossy is checked against fixed cases, and against
 * ICU's decoder as a reference over every two-byte input and a sampled set of five-byte inputs.
 * The ASCII-only case folding, comparison and substring search are checked over every byte value.
 * debug_quote renders each failing input so that non-printable bytes are visible in the message.
 */
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/text/debug_quote.h"
#include "platform/text/utf8.h"

namespace orrery::platform::text {
namespace {

// An incomplete but well-started multi-byte prefix collapses into one replacement. Bytes that can
// never begin or continue a valid sequence are replaced one at a time, so the output's replacement
// count shows how the input was split.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  // r holds the UTF-8 encoding of U+FFFD, the replacement character, so each expected output reads
  // as a count of replacements.
  const std::string r = "\xEF\xBF\xBD";
  // The last case builds both strings with an explicit length of 6 so the embedded NUL byte is
  // kept; a plain literal would end at it.
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + r + "z"},
      {"\xC3", r},
      {"\xE2\x82", r},
      {"\xE2\x82z", r + "z"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                  // overlong: each byte replaced
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xFF\xFE", r + r},
      {"\xE0\x80\x80", r + r + r},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << debug_quote(c.in);
}

// ICU's decoder as an independent reference for the maximal subparts that
// are replaced.
std::string icu_lossy(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // U8_NEXT works on int32_t offsets, so the length is narrowed here; the inputs in this file are
  // at most five bytes.
  const auto length = static_cast<int32_t>(text.size());
  int32_t pos = 0;
  while (pos < length) {
    const int32_t start = pos;
    UChar32 c = 0;
    // U8_NEXT moves pos past one code point, or past one ill-formed stretch with c set negative,
    // so each failing stretch adds exactly one replacement.
    U8_NEXT(bytes, pos, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      // Valid sequences are copied from the input bytes rather than re-encoded from c.
      out.append(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)));
    }
  }
  return out;
}

TEST(Utf8Lossy, AgreesWithIcuOnEveryPairAndOnBoundaryBytesOfLongerSequences) {
  // Covers all 65,536 two-byte inputs. ASSERT stops at the first mismatch, so one wrong rule does
  // not flood the output.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in = {static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(utf8_lossy(in), icu_lossy(in)) << debug_quote(in);
    }
  }
  const std::vector<int> tails = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                  0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
  // There are 64 lead bytes from 0xC0 to 0xFF, each followed by 16 × 16 × 16 tail combinations,
  // giving 262,144 inputs. The trailing 'z' checks that decoding resumes correctly after a
  // cut-short sequence.
  for (int lead = 0xC0; lead < 256; ++lead) {
    for (int b : tails) {
      for (int c : tails) {
        for (int d : tails) {
          const std::string in = {static_cast<char>(lead), static_cast<char>(b),
                                  static_cast<char>(c), static_cast<char>(d), 'z'};
          ASSERT_EQ(utf8_lossy(in), icu_lossy(in)) << debug_quote(in);
        }
      }
    }
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLettersWhateverTheByte) {
  // Every byte value: only A-Z and a-z change, and only to their partner.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool upper = i >= 'A' && i <= 'Z';
    const bool lower = i >= 'a' && i <= 'z';
    // Letters are 32 apart: 'A' (65) folds to 'a' (97). Every other byte, including those above
    // 127 that are negative as char, must come back unchanged.
    EXPECT_EQ(ascii_lower(c), upper ? static_cast<char>(i + 32) : c) << i;
    EXPECT_EQ(ascii_upper(c), lower ? static_cast<char>(i - 32) : c) << i;
  }

  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // '@'/'`' and '['/'{' also differ by 32, so a fold that adds or subtracts 32 without checking
  // the letter range would wrongly match them. Strings of unequal length never match.
  const std::vector<Case> cases = {
      {"Content-Type", "content-type", true},
      {"ERR_CHANNEL_HAS_UNCOMMITTED_DATA", "err_channel_has_uncommitted_data", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"a@c", "a`c", false},  // neighbours of the letter ranges
      {"[x]", "{x}", false},
      {"ÃtÃ©", "Ã©tÃ©", false},  // no folding beyond ASCII
  };
  for (const auto& c : cases) {
    // Each pair is compared in both orders, so the answer does not depend on argument order.
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << debug_quote(c.a) << " " << debug_quote(c.b);
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << debug_quote(c.b) << " " << debug_quote(c.a);
  }

  EXPECT_TRUE(ascii_icontains("text/HTML; charset=utf-8", "html"));
  EXPECT_TRUE(ascii_icontains("Html", "html"));
  // An empty needle is found in any haystack. A needle longer than the haystack is not found, and
  // a match must be contiguous, so spaced-out letters fail.
  EXPECT_TRUE(ascii_icontains("anything", ""));
  EXPECT_FALSE(ascii_icontains("htm", "html"));
  EXPECT_FALSE(ascii_icontains("application/json", "html"));
  EXPECT_FALSE(ascii_icontains("h t m l", "html"));
}

}  // namespace
}  // namespace orrery::platform::text
