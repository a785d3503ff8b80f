/*
 * Tests the standard and URL-safe base64 codecs. Known vectors in both alphabets show the standard
 * form padded with '=' and the URL form unpadded. Random data of every length from 0 to 199 must
 * round-trip through both codecs. Strict decoding must refuse non-canonical text with exact
 * messages and with no source error attached.
 */
#include "platform/text/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace orrery::platform::text {
namespace {

std::string text_of(const ByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Gives the error message for an assertion's output, or a marker when decoding worked.
std::string decode_error(const Result<ByteArray>& result) {
  if (result.ok()) return "<decoded>";
  return result.error().message;
}

TEST(Base64Test, KnownVectorsBothAlphabets) {
  struct Case {
    std::string plain, standard, url;
  };
  // Plain texts of 0 to 6 bytes cover each length remainder mod 3, and so each padding amount. The
  // last two cases use '+' and '/', which the URL alphabet writes as '-' and '_'.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xff\xfe\xfd\xfc", "//79/A==", "__79_A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.plain), c.standard);
    EXPECT_EQ(base64url_encode(c.plain), c.url);
    auto standard = base64_decode(c.standard);
    ASSERT_TRUE(standard.ok()) << decode_error(standard);
    EXPECT_EQ(text_of(*standard), c.plain);
    auto url = base64url_decode(c.url);
    ASSERT_TRUE(url.ok()) << decode_error(url);
    EXPECT_EQ(text_of(*url), c.plain);
  }
}

TEST(Base64Test, RoundTripsEveryLength) {
  // A fixed seed makes the random bytes, and any failure, reproducible.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 200; ++len) {
    ByteArray data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    auto standard = base64_decode(base64_encode(data));
    auto url = base64url_decode(base64url_encode(data));
    ASSERT_TRUE(standard.ok() && url.ok()) << len;
    EXPECT_EQ(*standard, data);
    EXPECT_EQ(*url, data);
  }
}

TEST(Base64Test, StrictDecodingRefusesNonCanonicalText) {
  // A 32-byte key: 44 characters ending in one "=".
  const std::string key = base64_encode(ByteArray(32, 0xA5));
  // 32 bytes = 10 full 3-byte groups + 2 bytes, so 11 four-character groups = 44, with one '=' for
  // the short group.
  ASSERT_EQ(key.size(), 44u);
  struct Case {
    std::string text;
    bool url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {key.substr(0, 43), false, "Invalid input length"},
      {key.substr(0, 20) + "\n" + key.substr(20, 23), false, "Invalid symbol at offset 20"},
      {key.substr(0, 20) + " " + key.substr(20, 23), false, "Invalid symbol at offset 20"},
      {key + "\n", false, "Invalid input length"},
      {"Zg", false, "Invalid input length"},
      {"Zh==", false, "Invalid last symbol at offset 1"},
      {"Zm9=", false, "Invalid last symbol at offset 2"},
      {"Zg=A", false, "Invalid padding"},
      {"Z===", false, "Invalid padding"},
      {"====", false, "Invalid padding"},
      {"Zg==Zm9v", false, "Invalid padding"},
      {"Zm-_", false, "Invalid symbol at offset 2"},
      {"Zm9@", false, "Invalid symbol at offset 3"},
      {"Zg==", true, "Invalid padding"},
      {"Z", true, "Invalid input length"},
      {"Zh", true, "Invalid last symbol at offset 1"},
      {"+/8", true, "Invalid symbol at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = c.url ? base64url_decode(c.text) : base64_decode(c.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(decode_error(result), c.message);
    // Decode errors carry no underlying source error.
    EXPECT_EQ(result.error().source, nullptr);
  }
}

}  // namespace
}  // namespace orrery::platform::text
