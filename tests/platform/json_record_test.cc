/*
 * Tests mapping JSON onto C++ records through a static json_schema() table per type, read by
 * parse<T>, whose ReadResult holds either the filled record or an error with text(). Each schema
 * entry binds a key to a member reader such as read_string, read_nested or read_map, with an
 * optional Presence and alias; entries without Presence may be absent and then keep the member's
 * initial value. A record reads from an object by key or from an array by position, where
 * ArrayForm::Exact needs one element per entry and ArrayForm::Prefix lets trailing ones be left
 * out. Failure texts share the reader's line and column layout.
 */
#include "platform/json/json_record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orrery::platform::json {
namespace {

struct Inner {
  int64_t n = 0;
  // A function-local static, so the schema is built once and shared by every parse of Inner.
  static const RecordSchema<Inner>& json_schema() {
    static const RecordSchema<Inner> schema(
        "Inner", ArrayForm::Exact, {{"n", &member<&Inner::n, read_i64>, Presence::Required}});
    return schema;
  }
};

struct Outer {
  std::string name;
  std::optional<std::string> note;
  // Kept when neither count nor its alias total appears.
  uint64_t count = 7;
  Inner inner;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> sizes;
  bool flag = false;

  static const RecordSchema<Outer>& json_schema() {
    // Entry order also sets array positions: name, note, count, inner, tags, sizes, flag. The
    // alias total fills count, and giving both is a duplicate of count.
    static const RecordSchema<Outer> schema(
        "Outer", ArrayForm::Exact,
        {
            {"name", &member<&Outer::name, read_string>, Presence::Required},
            {"note", &member<&Outer::note, read_optional<read_string>>},
            {"count", &member<&Outer::count, read_u64>, Presence::Optional, "total"},
            {"inner", &member<&Outer::inner, read_nested<Inner>>, Presence::Required},
            {"tags", &member<&Outer::tags, read_sequence<read_string>>},
            {"sizes", &member<&Outer::sizes, read_map<read_i64>>},
            {"flag", &member<&Outer::flag, read_bool>},
        });
    return schema;
  }
};

// A record whose trailing elements may be left out of the array form.
struct Loose {
  // Defaults stay when the array form ends early.
  std::string a = "A";
  std::string b = "B";
  static const RecordSchema<Loose>& json_schema() {
    static const RecordSchema<Loose> schema(
        "Loose", ArrayForm::Prefix,
        {{"a", &member<&Loose::a, read_string>}, {"b", &member<&Loose::b, read_string>}});
    return schema;
  }
};

TEST(JsonRecordTest, ReadsMembersSkipsUnknownOnesAndKeepsPresets) {
  const ReadResult<Outer> r =
      parse<Outer>(R"({"extra":{"deep":[1,{"x":null}]},"name":"n\u00e9","inner":{"n":-3},)"
                   R"("tags":["a","b"],"sizes":{"x":1,"x":2},"extra":"again","note":null})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().name, "n\xc3\xa9");
  EXPECT_FALSE(r.value().note.has_value());
  EXPECT_EQ(r.value().count, 7u);
  EXPECT_EQ(r.value().inner.n, -3);
  EXPECT_EQ(r.value().tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.value().sizes, (std::map<std::string, int64_t>{{"x", 2}}));

  const ReadResult<Outer> alias = parse<Outer>(R"({"name":"","inner":{"n":1},"total":9})");
  ASSERT_TRUE(alias.ok());
  EXPECT_EQ(alias.value().count, 9u);
}

TEST(JsonRecordTest, ArrayFormReadsByPosition) {
  // Fills the seven entries in order; inner reads its own array form [5] and note takes "y".
  const ReadResult<Outer> r = parse<Outer>(R"(["x","y",1,[5],[],{},true])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().note, "y");
  EXPECT_EQ(r.value().inner.n, 5);
  EXPECT_TRUE(r.value().flag);

  const ReadResult<Loose> loose = parse<Loose>(R"(["z"])");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose.value().a, "z");
  EXPECT_EQ(loose.value().b, "B");
}

struct Failure {
  std::string input;
  std::string text;
};

TEST(JsonRecordTest, FailuresNameTheProblemAndWhere) {
  // Missing fields are reported at the closing brace of the object that lacks them, column 22 for
  // the inner {}. A mistyped scalar is reported at its last byte, column 12 for null, and a
  // mistyped array or object at its opening bracket, column 9 for [1,2]. A duplicate stops at the
  // closing quote of the repeated key, column 18. An integer outside the target range is an
  // invalid value, but a float is an invalid type even when whole, as 1e2 shows.
  const std::vector<Failure> cases = {
      {"{}", "missing field `name` at line 1 column 2"},
      // The first absent required member in declaration order is named.
      {R"({"tags":[]})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a"})", "missing field `inner` at line 1 column 12"},
      {R"({"name":"a","inner":{}})", "missing field `n` at line 1 column 22"},
      // A duplicate fails before its (malformed) value is read.
      {R"({"name":"a","name":])", "duplicate field `name` at line 1 column 18"},
      {R"({"count":1,"total":2})", "duplicate field `count` at line 1 column 18"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":[1,2]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"name":"a","inner":"x"})",
       "invalid type: string, expected struct Inner at line 1 column 23"},
      {R"({"name":"a","inner":{"n":1.5}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 28"},
      {R"({"name":"a","inner":{"n":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
      {R"({"name":"a","inner":{"n":1},"count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 38"},
      {R"({"name":"a","inner":{"n":1},"count":1e2})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 39"},
      {R"({"name":"a","inner":{"n":1},"flag":"true"})",
       "invalid type: string, expected a boolean at line 1 column 41"},
      {R"({"name":"a","inner":{"n":1},"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 36"},
      {R"({"name":"a","inner":{"n":1},"sizes":[]})",
       "invalid type: sequence, expected a map at line 1 column 37"},
      {"true", "invalid type: boolean `true`, expected struct Outer at line 1 column 4"},
      {R"(["x"])", "invalid length 1, expected struct Outer with 7 elements at line 1 column 5"},
      {R"(["x",null,1,[1],[],{},false,0])", "trailing characters at line 1 column 29"},
      {R"(["x",null,1,[1],[],{},false,])", "trailing comma at line 1 column 29"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},  // Loose below
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Failure& c = cases[i];
    SCOPED_TRACE(c.input);
    // Only the last case is read as Loose; the rest are read as Outer.
    const bool loose = i + 1 == cases.size();
    const std::string text =
        loose ? parse<Loose>(c.input).error().text() : parse<Outer>(c.input).error().text();
    EXPECT_EQ(text, c.text);
  }
}

TEST(JsonRecordTest, DecimalTextParsing) {
  uint64_t u = 0;
  // No message means success, hence EXPECT_FALSE; a leading + and leading zeros are accepted.
  EXPECT_FALSE(parse_decimal_u64("+0001500", UINT64_MAX, u));
  EXPECT_EQ(u, 1500u);
  EXPECT_FALSE(parse_decimal_u64("18446744073709551615", UINT64_MAX, u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(parse_decimal_u64("18446744073709551616", UINT64_MAX, u),
            "number too large to fit in target type");
  // The second argument is an inclusive upper bound, so 255 admits 255 but not 256.
  EXPECT_EQ(parse_decimal_u64("256", 255, u), "number too large to fit in target type");
  EXPECT_EQ(parse_decimal_u64("", 255, u), "cannot parse integer from empty string");
  // Each of these, including a lone sign, a minus, blanks, points, exponents and a hex prefix,
  // gives the same invalid-digit message.
  for (const char* bad : {"+", "-", "-1", " 1", "1 ", "1.5", "1e3", "++1", "0x1"}) {
    EXPECT_EQ(parse_decimal_u64(bad, UINT64_MAX, u), "invalid digit found in string") << bad;
  }
  int64_t i = 0;
  EXPECT_FALSE(parse_decimal_i64("-2147483648", INT32_MIN, INT32_MAX, i));
  EXPECT_EQ(i, INT32_MIN);
  // A written minus on zero still yields 0.
  EXPECT_FALSE(parse_decimal_i64("-0", INT32_MIN, INT32_MAX, i));
  EXPECT_EQ(i, 0);
  EXPECT_EQ(parse_decimal_i64("-2147483649", INT32_MIN, INT32_MAX, i),
            "number too small to fit in target type");
  EXPECT_EQ(parse_decimal_i64("2147483648", INT32_MIN, INT32_MAX, i),
            "number too large to fit in target type");
  EXPECT_EQ(parse_decimal_i64("-", INT32_MIN, INT32_MAX, i), "invalid digit found in string");
  // The lowest int64_t parses exactly, though its magnitude is one more than INT64_MAX.
  EXPECT_EQ(parse_decimal_i64("-9223372036854775808", INT64_MIN, INT64_MAX, i), std::nullopt);
  EXPECT_EQ(i, INT64_MIN);
}

// Whatever fails, a string that was read never appears in the failure text.
TEST(JsonRecordTest, FailureTextsNeverQuoteReadStrings) {
  const std::string secret = "s3cr3t-T0KEN";
  const std::vector<std::string> inputs = {
      R"({"name":"s3cr3t-T0KEN","inner":"s3cr3t-T0KEN"})",
      R"({"name":"a","inner":{"n":"s3cr3t-T0KEN"}})",
      R"({"name":"a","inner":{"n":1},"count":"s3cr3t-T0KEN"})",
      R"({"name":"a","inner":{"n":1},"flag":"s3cr3t-T0KEN"})",
      R"({"name":"a","inner":{"n":1},"sizes":{"s3cr3t-T0KEN":"s3cr3t-T0KEN"}})",
      R"({"s3cr3t-T0KEN":1,"name":"s3cr3t-T0KEN","name":1})",
      R"("s3cr3t-T0KEN")",
      R"({"name":"s3cr3t-T0KEN)",
      R"({"name":"s3cr3t-T0KEN\q"})",
      R"({"s3cr3t-T0KEN" 1})",
      R"({"name":"s3cr3t-T0KEN"} "s3cr3t-T0KEN")",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const ReadResult<Outer> r = parse<Outer>(input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().find(secret), std::string::npos) << r.error().text();
    // Searching for the tail as well catches a text that quoted only part of a read string.
    EXPECT_EQ(r.error().text().find("T0KEN"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace orrery::platform::json
