/*
 * Tests the JSON reader against hand-picked cases and a randomized comparison. Most cases go
 * through check, which runs read_document with a callback that skips one value, so its optional
 * ReadError is empty exactly when the text is accepted. Other tests pass callbacks that read a
 * number, a string or a whole Value through the same Reader. Failures are compared by message,
 * line and column, and by the joined text() form. Positions count bytes: a newline starts the next
 * line at column 0, a carriage return is an ordinary column, and the column is the offending byte
 * or, at end of input, the bytes read on that line.
 */
#include "platform/json/json_reader.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/json/json_record.h"

namespace orrery::platform::json {
namespace {

// Reads `text` as one well-formed value with nothing after it.
std::optional<ReadError> check(std::string_view text) {
  // Skipping asks only whether the text is well-formed, since this callback never looks at what
  // the value holds.
  return read_document(text, [](Reader& r) { return r.skip_value(); });
}

// One rejected text with the exact message and the 1-based line and column the reader must report
// for it.
struct Malformed {
  std::string input;
  std::string message;
  uint32_t line;
  uint32_t column;
};

TEST(JsonReaderTest, MalformedTextsFailWithMessageAndPosition) {
  const std::vector<Malformed> cases = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {R"({"a")", "EOF while parsing an object", 1, 4},
      {R"({"a":)", "EOF while parsing a value", 1, 5},
      {R"({"a":1)", "EOF while parsing an object", 1, 6},
      {R"({"a":1,)", "EOF while parsing a value", 1, 7},
      {R"("abc)", "EOF while parsing a string", 1, 4},
      {R"("ab\)", "EOF while parsing a string", 1, 4},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{1:2}", "key must be a string", 1, 2},
      {R"({"a":1,2})", "key must be a string", 1, 8},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"[1,\n ]", "trailing comma", 2, 2},
      {"[1] x", "trailing characters", 1, 5},
      {R"({"a":1}})", "trailing characters", 1, 8},
      {"x", "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"tru", "EOF while parsing a value", 1, 3},
      {"trux", "expected ident", 1, 4},
      {"nulL", "expected ident", 1, 4},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"[1e400]", "number out of range", 1, 6},
      {"-1e400", "number out of range", 1, 6},
      {R"("\x")", "invalid escape", 1, 3},
      {R"("\u12G4")", "invalid escape", 1, 6},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {R"("\uDC00")", "invalid unicode code point", 1, 7},
      {R"("\uD800")", "lone leading surrogate in hex escape", 1, 8},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},      // overlong '/'
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},  // encoded surrogate
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
      {"[1,\n", "EOF while parsing a value", 2, 0},
      {"\r\n[\r\n1\r\n2]", "expected `,` or `]`", 4, 1},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.input);
    const std::optional<ReadError> error = check(c.input);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->line, c.line);
    EXPECT_EQ(error->column, c.column);
    EXPECT_EQ(error->text(), c.message + " at line " + std::to_string(c.line) + " column " +
                                 std::to_string(c.column));
  }
}

TEST(JsonReaderTest, NestingFailsFromTheHundredTwentyEighthLevel) {
  // Opens with "[" at even i and "{\"k\":" at odd i, then closes in reverse so each closer matches
  // its opener; nested(3) is [{"k":[]}].
  const auto nested = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
    for (std::size_t i = levels; i > 0; --i) text += (i - 1) % 2 == 0 ? "]" : "}";
    return text;
  };
  EXPECT_FALSE(check(nested(127)).has_value());
  Value value;
  EXPECT_FALSE(read_document(nested(127), [&](Reader& r) { return r.read_value(value); }));

  // Level 128 falls at i = 127, an odd index, so the rejected byte is the "{" after 64 one-byte
  // and 63 five-byte openers, column 380.
  const std::optional<ReadError> error = check(nested(128));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "recursion limit exceeded");
  // The 128th opening bracket is the offending byte; the first 127 levels
  // alternate "[" and "{\"k\":".
  EXPECT_EQ(error->column, 64 * 1 + 63 * 5 + 1);

  // Depth is enforced for a whole value read too, not only when skipping.
  std::string deep(200, '[');
  // Two hundred unclosed brackets would otherwise end in an EOF error; getting the recursion
  // message shows the limit trips at the 128th bracket, before the end of input.
  const auto whole = read_document(deep, [&](Reader& r) { return r.read_value(value); });
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->message, "recursion limit exceeded");
}

TEST(JsonReaderTest, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Number::Type type;
    std::string describe;
  };
  // Integers keep an unsigned kind up to the largest uint64_t and a signed kind down to the
  // smallest int64_t; one step past either bound becomes Float. "-0" is Float so its sign
  // survives, and 1e-400 underflows to 0.0 without error, unlike 1e400.
  const std::vector<Case> cases = {
      {"0", Number::Type::PosInt, "integer `0`"},
      {"18446744073709551615", Number::Type::PosInt, "integer `18446744073709551615`"},
      {"18446744073709551616", Number::Type::Float, "floating point `1.8446744073709552e+19`"},
      {"-9223372036854775808", Number::Type::NegInt, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Number::Type::Float, "floating point `-9.223372036854776e+18`"},
      {"-5", Number::Type::NegInt, "integer `-5`"},
      {"-0", Number::Type::Float, "floating point `-0.0`"},
      {"1.5", Number::Type::Float, "floating point `1.5`"},
      {"2.0", Number::Type::Float, "floating point `2.0`"},
      {"1E2", Number::Type::Float, "floating point `100.0`"},
      {"1e-400", Number::Type::Float, "floating point `0.0`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Number n;
    ASSERT_FALSE(read_document(c.text, [&](Reader& r) { return r.read_number(n); }));
    EXPECT_EQ(n.type(), c.type);
    // describe() writes each float here with a decimal point, so 1E2 reads 100.0, switching to
    // exponent form for the two values near 1e19.
    EXPECT_EQ(n.describe(), c.describe);
  }
}

TEST(JsonReaderTest, StringsAreDecoded) {
  struct Case {
    std::string text;
    std::string decoded;
    bool escaped;
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain", false},
      {R"("")", "", false},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80", false},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t", true},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac", true},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80", true},
      {R"("\u0000")", std::string(1, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view view;
    // Starts opposite to the expected flag, so the case passes only if read_string writes it.
    bool escaped = !c.escaped;
    std::string decoded;
    ASSERT_FALSE(read_document(c.text, [&](Reader& r) {
      if (!r.read_string(view, &escaped)) return false;
      // Copied inside the callback, so the comparison does not depend on the view staying valid
      // once read_document returns.
      decoded.assign(view);
      return true;
    }));
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(escaped, c.escaped);
  }
}

TEST(JsonReaderTest, WholeValueKeepsMembersInDocumentOrder) {
  Value v;
  ASSERT_FALSE(read_document(R"( {"b":[1,-2,3.5,"x",true,null],"a":{},"b":"again"} )",
                             [&](Reader& r) { return r.read_value(v); }));
  // Members stay pairs in document order, so the repeated key "b" is kept twice rather than
  // merged, and members[2] holds the later value.
  ASSERT_EQ(v.kind, Kind::Object);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].first, "b");
  EXPECT_EQ(v.members[1].first, "a");
  EXPECT_EQ(v.members[2].second.string, "again");
  const Value& items = v.members[0].second;
  ASSERT_EQ(items.items.size(), 6u);
  EXPECT_EQ(items.items[1].number.as_i64(), -2);
  EXPECT_EQ(items.items[2].describe(), "floating point `3.5`");
  EXPECT_EQ(items.items[3].describe(), "string");
  EXPECT_EQ(items.items[4].describe(), "boolean `true`");
  EXPECT_EQ(items.items[5].describe(), "null");
  EXPECT_EQ(v.members[1].second.describe(), "map");
  EXPECT_EQ(items.describe(), "sequence");
}

TEST(JsonReaderTest, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("plain"));
  EXPECT_TRUE(valid_utf8("\xe2\x82\xac\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(valid_utf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(valid_utf8("\x80"));
}

// A well-kept parser, as an independent judge of well-formedness: for texts
// made by mutating valid JSON, our reader must accept exactly what it
// accepts.
TEST(JsonReaderTest, AcceptsExactlyTheWellFormedTextsOfAnIndependentParser) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,2.5,-3e2,true,false,null],"b":{"c":"d\n\u00e9"},"e":""})",
      R"([{"k":"v"},[],{},0,-0.5,1E+2,"\ud83d\ude00"])",
      R"({"name":"x","n":18446744073709551615,"m":-9223372036854775808})",
      "  [\"a\\\"b\", 12, {\"x\" : [ ] } ]  ",
  };
  // Mixes punctuation, digits, keyword and escape letters, whitespace, a control byte and both
  // valid and invalid UTF-8 bytes, so edits can reach each error path above.
  const std::string alphabet = "{}[],:\"\\/-+.eE0123456789aeflnrstu \t\n\x01\xc3\xa9\xff";
  // A constant seed makes the 20000 mutated texts the same on every run, so a mismatch can be
  // replayed from its traced text.
  std::mt19937 rng(12345);
  boost::json::parse_options strict;
  // Seeds nest at most three deep and three edits add at most three levels, so this cap never
  // decides a verdict.
  strict.max_depth = 100;
  int compared = 0;
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text[at] = c; break;
      }
    }
    const std::optional<ReadError> ours = check(text);
    if (ours && ours->message == "number out of range") continue;  // judged differently
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, strict);
    SCOPED_TRACE(text);
    // Only the verdicts are compared; messages and positions may differ and are printed just to
    // explain a mismatch.
    ASSERT_EQ(!ours.has_value(), !ec) << (ours ? ours->text() : ec.message());
    ++compared;
    accepted += ours ? 0 : 1;
  }
  // Above 19000 means fewer than 1000 rounds were skipped for out-of-range numbers.
  EXPECT_GT(compared, 19000);
  // Both verdicts must be well represented for the comparison to mean much.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(compared - accepted, 5000);
}

}  // namespace
}  // namespace orrery::platform::json
