/*
 * Tests reading the service's error record in its object form and its three-element array form,
 * together with the exact failure texts. It also tests reading parameter overrides, where the
 * buffer duration may be a number or decimal text and the binary input format must match one of
 * three spellings exactly. Finally it tests with_parameter_overrides, which applies only the
 * buffer duration to a util::Config and leaves everything else as it was. Failures are compared as
 * full text, including the line and column the reader reports.
 */
#include "prod/cv_client/cv_contracts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/config.h"

namespace orrery::prod::cv_client {
namespace {

namespace json = platform::json;

// All three keys are optional. A null reads as absent, unknown nested values are skipped, and
// escaped quotes in the message are decoded.
TEST(CvApiErrorResponseTest, ObjectForm) {
  struct Case {
    std::string body;
    std::optional<std::string> error_code, code, message;
  };
  const std::vector<Case> cases = {
      {R"({"code":"X"})", std::nullopt, "X", std::nullopt},
      {R"({"error_code":"E","code":"X","message":"m"})", "E", "X", "m"},
      {"{}", std::nullopt, std::nullopt, std::nullopt},
      {R"( {"error_code":null,"other":{"a":[1]},"message":"bad \"thing\""} )", std::nullopt,
       std::nullopt, "bad \"thing\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const json::ReadResult<CvApiErrorResponse> r = json::parse<CvApiErrorResponse>(c.body);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().error_code, c.error_code);
    EXPECT_EQ(r.value().code, c.code);
    EXPECT_EQ(r.value().message, c.message);
  }
}

// The array form needs exactly three values, the middle one possibly null.
TEST(CvApiErrorResponseTest, ArrayFormHoldsExactlyThreeValues) {
  const json::ReadResult<CvApiErrorResponse> r =
      json::parse<CvApiErrorResponse>(R"(["E",null,"m"])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().error_code, "E");
  EXPECT_FALSE(r.value().code.has_value());
  EXPECT_EQ(r.value().message, "m");

  // With only two values, the reader reports a length error at the closing bracket, column 9.
  EXPECT_EQ(
      json::parse<CvApiErrorResponse>(R"(["E","c"])").error().text(),
      "invalid length 2, expected struct CvApiErrorResponse with 3 elements at line 1 column 9");
  // With a fourth value, the reader stops after three and reports trailing characters instead of a
  // length error.
  EXPECT_EQ(json::parse<CvApiErrorResponse>(R"(["E","c","m","x"])").error().text(),
            "trailing characters at line 1 column 14");
}

// A body that is not JSON at all, such as an HTML page, fails at column 1 with "expected value".
TEST(CvApiErrorResponseTest, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":"a","code":"b"})", "duplicate field `code` at line 1 column 18"},
      {R"({"code":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"message":{}})", "invalid type: map, expected a string at line 1 column 12"},
      {R"({"code":"a"} x)", "trailing characters at line 1 column 14"},
      {"<html>Bad Gateway</html>", "expected value at line 1 column 1"},
      {R"("text")", "invalid type: string, expected struct CvApiErrorResponse at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"code":"a")", "EOF while parsing an object at line 1 column 11"},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(json::parse<CvApiErrorResponse>(body).error().text(), text);
  }
}

// Text is parsed like an unsigned decimal integer: a leading '+' and leading zeros are allowed. A
// JSON number must be a non-negative integer within u64. A null reads as absent.
TEST(CvParameterOverridesTest, BufferDurationAcceptsNumberOrDecimalText) {
  for (const char* value : {"1500", R"("1500")", R"("+1500")", R"("0001500")"}) {
    SCOPED_TRACE(value);
    const auto r = json::parse<CvParameterOverrides>(
        std::string(R"({"max_append_request_buffer_duration_ms":)") + value + "}");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().max_append_request_buffer_duration_ms, 1500u);
  }
  auto r = json::parse<CvParameterOverrides>(
      R"({"max_append_request_buffer_duration_ms":18446744073709551615})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().max_append_request_buffer_duration_ms, UINT64_MAX);
  r = json::parse<CvParameterOverrides>(R"({"max_append_request_buffer_duration_ms": null })");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().max_append_request_buffer_duration_ms.has_value());

  const std::string no_match = "data did not match any variant of untagged enum StringOrNumber";
  // Text failures carry the integer parser's own message, for example an empty string or a '-'
  // sign. Anything that is neither a string nor a u64 number, including fractions, exponents,
  // negatives and 2^64, gives the untagged-enum message.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"("")", "cannot parse integer from empty string"},
      {R"("1.5e3")", "invalid digit found in string"},
      {R"(" 1500")", "invalid digit found in string"},
      {R"("-1")", "invalid digit found in string"},
      {R"("+")", "invalid digit found in string"},
      {R"("18446744073709551616")", "number too large to fit in target type"},
      {"1500.0", no_match},
      {"-1", no_match},
      {"1.5e3", no_match},
      {"18446744073709551616", no_match},
      {"true", no_match},
      {"[1500]", no_match},
      {"{}", no_match},
  };
  for (const auto& [value, message] : failures) {
    SCOPED_TRACE(value);
    const std::string body = R"({"max_append_request_buffer_duration_ms":)" + value + "}";
    // body.size() − 1 is the column of the last character before the closing brace, that is, the
    // end of the value. For `"-1"` that is its closing quote.
    EXPECT_EQ(json::parse<CvParameterOverrides>(body).error().text(),
              message + " at line 1 column " + std::to_string(body.size() - 1));
  }
}

// An absent key, a null or an empty string all fall back to BASE64. Otherwise only the exact
// spellings BASE64, HEX and UTF-8 are accepted.
TEST(CvParameterOverridesTest, BinaryInputFormat) {
  struct Case {
    std::string body;
    BinaryInputFormat format;
  };
  const std::vector<Case> cases = {
      {"{}", BinaryInputFormat::BASE64},
      {R"({"binary_input_format":null})", BinaryInputFormat::BASE64},
      {R"({"binary_input_format":""})", BinaryInputFormat::BASE64},
      {R"({"binary_input_format":"BASE64"})", BinaryInputFormat::BASE64},
      {R"({"binary_input_format":"HEX"})", BinaryInputFormat::HEX},
      {R"({"binary_input_format":"UTF-8"})", BinaryInputFormat::UTF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = json::parse<CvParameterOverrides>(c.body);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().binary_input_format, c.format);
    EXPECT_FALSE(r.value().max_append_request_buffer_duration_ms.has_value());
  }
  // to_string gives the same spellings that reading accepts, so a written value reads back.
  EXPECT_EQ(to_string(BinaryInputFormat::UTF8), "UTF-8");
  EXPECT_EQ(to_string(BinaryInputFormat::HEX), "HEX");
  EXPECT_EQ(to_string(BinaryInputFormat::BASE64), "BASE64");

  // The unsupported text is quoted back in the message. Column 28 is the closing quote of "hex": 1
  // + 21 + 1 + 5.
  const std::string unsupported =
      json::parse<CvParameterOverrides>(R"({"binary_input_format":"hex"})").error().text();
  EXPECT_EQ(unsupported,
            "The server returned binary_input_format='hex' which is not supported by this SDK "
            "version. Supported formats: BASE64, HEX, UTF-8. Please upgrade the SDK to a version "
            "that supports 'hex', or change the pipe's binary encoding to a supported format. at "
            "line 1 column 28");
  // Matched exactly: case, blanks and escapes that decode to other texts count.
  for (const char* text : {"Base64", " HEX", "UTF8", "utf-8", "HEX\\u0000"}) {
    SCOPED_TRACE(text);
    const auto r = json::parse<CvParameterOverrides>(std::string(R"({"binary_input_format":")") +
                                                     text + "\"}");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with("The server returned binary_input_format='"));
  }
  EXPECT_EQ(json::parse<CvParameterOverrides>(R"({"binary_input_format":1})").error().text(),
            "invalid type: integer `1`, expected a string at line 1 column 24");
}

TEST(CvParameterOverridesTest, RecordRules) {
  // The column is 50: the opening brace plus `"binary_input_format":"HEX",` (28 characters) plus
  // the repeated 21-character key.
  EXPECT_EQ(json::parse<CvParameterOverrides>(
                R"({"binary_input_format":"HEX","binary_input_format":"HEX"})")
                .error()
                .text(),
            "duplicate field `binary_input_format` at line 1 column 50");
  EXPECT_EQ(json::parse<CvParameterOverrides>("null").error().text(),
            "invalid type: null, expected struct CvParameterOverrides at line 1 column 4");
  // An unknown key holding nested values is skipped, and the duration given as text "250" reads as
  // 250.
  const auto r = json::parse<CvParameterOverrides>(
      R"({"future_setting":{"x":[true]},"max_append_request_buffer_duration_ms":"250"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().max_append_request_buffer_duration_ms, 250u);
}

// with_parameter_overrides returns a new Config and leaves base untouched. Only a present buffer
// duration changes anything, so setting just the binary format gives a copy equal to base.
TEST(CvParameterOverridesTest, OverridesReplaceOnlyTheBufferingDuration) {
  util::Config base;
  base.account = "acct";
  base.data_header_overrides = {{"h", "v"}};
  CvParameterOverrides overrides;
  overrides.binary_input_format = BinaryInputFormat::HEX;
  EXPECT_TRUE(with_parameter_overrides(base, overrides) == base);

  overrides.max_append_request_buffer_duration_ms = 2500;
  const util::Config changed = with_parameter_overrides(base, overrides);
  // 2500 ms becomes 2 seconds plus 500,000,000 nanoseconds.
  EXPECT_EQ(changed.max_append_request_buffer_duration_ms, util::Duration(2, 500'000'000));
  util::Config expected = base;
  expected.max_append_request_buffer_duration_ms = util::Duration(2, 500'000'000);
  EXPECT_TRUE(changed == expected);
  EXPECT_EQ(base.max_append_request_buffer_duration_ms, util::Duration::from_secs(1));
}

}  // namespace
}  // namespace orrery::prod::cv_client
