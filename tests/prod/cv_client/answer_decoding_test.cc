/*
 * Tests the helpers that turn HTTP answers into values. decode_text_answer reads a body as the
 * inside of a JSON string. read_service_error_body picks a code and a message out of an error
 * body. decode_answer needs the body to hold exactly one record. The HttpUtils helpers choose
 * which response headers are kept and how the content type and length are shown in logs. Each test
 * runs a table of inputs against one function, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "prod/cv_client/cv_contracts.h"
#include "prod/cv_client/executor.h"

namespace orrery::prod::cv_client {
namespace {

// The body is treated as if it sat between JSON quotes. Escapes are decoded, and a raw control
// character or a bare quote is refused. Byte sequences that are not UTF-8 get their own error
// code.
TEST(AnswerDecodingTest, TextAnswersReadAsJsonStringContents) {
  struct Case {
    std::string body;
    const char* expected;  // nullptr: fails with `code`
    const char* code;
  };
  const Case cases[] = {
      {"myaccount.corvane.test", "myaccount.corvane.test", nullptr},
      {"", "", nullptr},
      {"line\\nnext \\u00e9 \\\"q\\\"", "line\nnext \xC3\xA9 \"q\"", nullptr},
      {"caf\xC3\xA9", "caf\xC3\xA9", nullptr},
      {"raw\nline", nullptr, "ResponseBodyStringConversionFailed"},
      {"tab\there", nullptr, "ResponseBodyStringConversionFailed"},
      {"a\"b", nullptr, "ResponseBodyStringConversionFailed"},
      {"bad \\q escape", nullptr, "ResponseBodyStringConversionFailed"},
      {"trailing\\", nullptr, "ResponseBodyStringConversionFailed"},
      {"not \xFF utf8", nullptr, "ResponseBodyUtf8ConversionFailed"},
      {"cut \xE2\x82", nullptr, "ResponseBodyUtf8ConversionFailed"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_text_answer(c.body);
    if (c.expected != nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << c.body;
      EXPECT_EQ(std::get<std::string>(decoded), c.expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<AnswerDecodeError>(decoded)) << c.body;
      const auto& error = std::get<AnswerDecodeError>(decoded);
      EXPECT_EQ(error.error_code, c.code) << c.body;
      // Every failure must carry a source error, because the next check reads its display text.
      ASSERT_NE(error.source, nullptr);
      // The decoder's message never repeats what it read.
      EXPECT_EQ(error.source->display().find(c.body), std::string::npos) << error.source->display();
    }
  }
  // The 0xFF byte at index 2 can never start a UTF-8 sequence, so the message reports a 1-byte
  // invalid sequence at that index.
  EXPECT_EQ(std::get<AnswerDecodeError>(decode_text_answer("ab\xFF")).source->display(),
            "invalid utf-8 sequence of 1 bytes from index 2");
  // E2 opens a three-byte sequence but only two bytes remain, so the message reports it as
  // incomplete rather than invalid, again at index 2.
  EXPECT_EQ(std::get<AnswerDecodeError>(decode_text_answer("ab\xE2\x82")).source->display(),
            "incomplete utf-8 byte sequence from index 2");
}

// The result is an optional pair of (code, message). error_code wins over code whenever it is
// present and not null, even when it is empty. A missing message becomes "". Any body that fails
// to read as the record gives nullopt rather than a partial pair.
TEST(AnswerDecodingTest, ServiceErrorBodyPrefersErrorCodeThenCode) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    const char* body;
    std::optional<Pair> expected;
  };
  // Worked cases: `{"error_code":"","code":"C1"}` gives ("", "") because the empty error_code
  // still counts as present. In the array form, slot 0 is error_code, slot 1 is code and slot 2 is
  // message, so `["E2", null, "m2"]` gives ("E2", "m2"). A two-element array is refused.
  const Case cases[] = {
      {R"({"error_code":"E1","code":"C1","message":"m"})", Pair{"E1", "m"}},
      {R"({"code":"C1"})", Pair{"C1", ""}},
      {R"({"error_code":null,"code":"C1"})", Pair{"C1", ""}},
      {R"({"error_code":"","code":"C1"})", Pair{"", ""}},
      {R"({"message":"only","other":[1,2]})", Pair{"", "only"}},
      {R"( ["E2", null, "m2"] )", Pair{"E2", "m2"}},
      {"{\"message\":\"bad \xEF\xBF\xBD byte\"}", Pair{"", "bad \xEF\xBF\xBD byte"}},
      {R"({"error_code":5})", std::nullopt},
      {R"({"code":"a","code":"b"})", std::nullopt},
      {R"({"code":"a"} x)", std::nullopt},
      {R"(["E","C"])", std::nullopt},
      {"<html><body>Not Found</body></html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_service_error_body(c.body), c.expected) << c.body;
}

// Whitespace after the record is allowed. An empty body, an unclosed object, a second document or
// a one-element array all fail with the same deserialization error code.
TEST(AnswerDecodingTest, RecordAnswerMustBeTheWholeRecord) {
  EXPECT_TRUE(std::holds_alternative<CvApiErrorResponse>(
      decode_answer<CvApiErrorResponse>(R"({"code":"x"}  )")));
  for (const char* body : {"", "{", R"({"code":"x"} {})", "[1]"}) {
    const auto decoded = decode_answer<CvApiErrorResponse>(body);
    ASSERT_TRUE(std::holds_alternative<AnswerDecodeError>(decoded)) << body;
    EXPECT_EQ(std::get<AnswerDecodeError>(decoded).error_code, "ResponseBodyDeserializationFailed");
  }
}

// Header names match case-insensitively and come back lower-cased, the first occurrence of a name
// wins, and names other than the two shown here are dropped.
TEST(AnswerDecodingTest, KeptHeadersAndLoggedDescriptors) {
  using platform::http::HeaderFields;
  using platform::http::HttpResponse;
  using platform::http::HttpVersion;
  const HeaderFields headers{
      {"X-Corvane-Session", "first"},
      {"x-corvane-session", "second"},
      {"Content-Type", "application/json; charset=UTF-8"},
      {"X-Other", "dropped"},
  };
  // The second session value is dropped because "X-Corvane-Session" already appeared under the
  // same lower-cased name.
  EXPECT_EQ(HttpUtils::extract_response_headers(headers),
            (util::HeaderMap{{"content-type", "application/json; charset=UTF-8"},
                             {"x-corvane-session", "first"}}));
  // A first value that is not visible ASCII is not kept, and a later one does not stand in.
  const HeaderFields unreadable{{"Content-Type", "text/\x80html"},
                                {"Content-Type", "text/html"},
                                {"x-corvane-session", "s\x01"}};
  EXPECT_TRUE(HttpUtils::extract_response_headers(unreadable).empty());
  EXPECT_TRUE(HttpUtils::extract_response_headers({}).empty());

  // With no headers, each log helper returns its own placeholder text instead of an empty string.
  const HttpResponse without(404, HttpVersion::Http11, {}, {});
  EXPECT_EQ(HttpUtils::content_type_text(without), "<missing>");
  EXPECT_EQ(HttpUtils::content_length_text(without), "<not found>");
  // The lookup ignores case, since "content-type" and "Content-Length" are both found. A byte
  // outside ASCII turns the content type into "<can't read>".
  const HttpResponse with(404, HttpVersion::Http11,
                          {{"content-type", "text/\x80"}, {"Content-Length", "12"}}, {});
  EXPECT_EQ(HttpUtils::content_type_text(with), "<can't read>");
  EXPECT_EQ(HttpUtils::content_length_text(with), "12");
  // A tab inside the content type does not make the value unreadable for this log helper.
  const HttpResponse tabbed(404, HttpVersion::Http11, {{"Content-Type", "text/html;\tq=1"}}, {});
  EXPECT_EQ(HttpUtils::content_type_text(tabbed), "text/html;\tq=1");
}

}  // namespace
}  // namespace orrery::prod::cv_client
