// Channel and data records: bytes written, answers read, failures with their
// messages and positions.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "prod/contracts.h"
#include "prod/cv_client/cv_contracts.h"

namespace orrery::prod::cv_client {
namespace {

namespace json = platform::json;

// Writes a record into a fresh JsonWriter and returns the text. The streamed display() is
// evaluated only when the check fails, that is, only when failure is non-null.
template <class R>
std::string written(const R& record) {
  json::JsonWriter w;
  const util::SharedError failure = record.write_json(w);
  EXPECT_EQ(failure, nullptr) << failure->display();
  return std::move(w).str();
}

// Returns "<read>" on success and the full error text otherwise, so a table can compare both
// outcomes as plain strings.
template <class T>
std::string read_error(std::string_view body) {
  const json::ReadResult<T> r = json::parse<T>(body);
  return r.ok() ? "<read>" : r.error().text();
}

// A status with every key set, including a negative latency. The columns expected in
// ReadingFailuresNameWhatAndWhere are counted on this exact text, and status_with relies on "11"
// appearing only as the rows_parsed value, so any edit here shifts those tests.
constexpr std::string_view kStatus =
    R"({"database_name":"db","schema_name":"s","pipe_name":"p","channel_name":"c",)"
    R"("channel_status_code":"SUCCESS","last_committed_offset_token":"o9",)"
    R"("created_on_ms":1700000000000,"rows_inserted":10,"rows_parsed":11,"rows_error_count":1,)"
    R"("last_error_offset_upper_bound":"o5","last_error_message":"bad row",)"
    R"("last_error_timestamp_ms":1700000000001,"corvane_avg_processing_latency_ms":-3})";

// A status with only its required keys, in another order.
constexpr std::string_view kBareStatus =
    R"({"rows_error_count":0,"channel_name":"c","database_name":"db","schema_name":"s",)"
    R"("pipe_name":"p","channel_status_code":"ERR","created_on_ms":-1,"rows_inserted":0,)"
    R"("rows_parsed":0,"last_committed_offset_token":null})";

TEST(CvChannelContractsTest, WrittenRecordsAreByteExact) {
  EXPECT_EQ(written(CvOpenChannelRequest{}),
            R"({"offset_token":null,"fail_on_uncommitted_rows":true})");
  EXPECT_EQ(written(CvOpenChannelRequest{"off\"1\n", false}),
            R"({"offset_token":"off\"1\n","fail_on_uncommitted_rows":false})");
  EXPECT_EQ(written(CvChannelStatusBatchRequest{{"c2", "c1", "é"}}),
            R"({"channel_names":["c2","c1","é"]})");
  EXPECT_EQ(written(CvChannelStatusBatchRequest{}), R"({"channel_names":[]})");

  // Fields left unset are written as null when optional and as "" when they are offset tokens.
  // content_type is written as "application/x-ndjson" without being set.
  CvFileFragmentInfo bare;
  bare.file_path = "stage/0a/f1.ndjson";
  bare.file_etag = "\"e1\"";
  bare.file_length_bytes = 1024;
  bare.fragment_length_bytes = 1024;
  // The largest u64, 18446744073709551615, must appear in full decimal with no exponent.
  bare.fragment_length_uncompressed_bytes = std::numeric_limits<uint64_t>::max();
  bare.fragment_row_count = 7;
  // 1 << 64 is 18446744073709551616, one past the u64 range, so this checks that the 128-bit
  // timestamp is written exactly.
  bare.min_append_timestamp_ms = static_cast<unsigned __int128>(1) << 64;
  EXPECT_EQ(written(bare),
            R"({"file_path":"stage/0a/f1.ndjson","content_type":"application/x-ndjson",)"
            R"("file_etag":"\"e1\"","file_length_bytes":1024,"fragment_length_bytes":1024,)"
            R"("fragment_length_uncompressed_bytes":18446744073709551615,)"
            R"("fragment_start_offset_token":"","fragment_end_offset_token":"",)"
            R"("fragment_row_count":7,"fragment_start_byte_offset":0,"diversifier":null,)"
            R"("master_key_id":null,"iv_base64":null,"encryption_version":null,)"
            R"("min_append_timestamp_ms":18446744073709551616})");

  CvFileFragmentInfo full = bare;
  full.fragment_start_offset_token = "s1";
  full.fragment_end_offset_token = "e9";
  full.diversifier = "d";
  full.master_key_id = "42";
  full.iv_base64 = "AAAAAAAAAAAAAAAAAAAAAA==";
  full.encryption_version = "AES-CTR-128.1";
  // All 128 bits set is 2^128 − 1 = 340282366920938463463374607431768211455, the largest value the
  // field can hold.
  full.min_append_timestamp_ms = ~static_cast<unsigned __int128>(0);
  // A fragments request is written as a bare JSON array of fragment objects, not wrapped in an
  // object.
  EXPECT_EQ(written(CvFileFragmentsRequest{{full}}),
            R"([{"file_path":"stage/0a/f1.ndjson","content_type":"application/x-ndjson",)"
            R"("file_etag":"\"e1\"","file_length_bytes":1024,"fragment_length_bytes":1024,)"
            R"("fragment_length_uncompressed_bytes":18446744073709551615,)"
            R"("fragment_start_offset_token":"s1","fragment_end_offset_token":"e9",)"
            R"("fragment_row_count":7,"fragment_start_byte_offset":0,"diversifier":"d",)"
            R"("master_key_id":"42","iv_base64":"AAAAAAAAAAAAAAAAAAAAAA==",)"
            R"("encryption_version":"AES-CTR-128.1",)"
            R"("min_append_timestamp_ms":340282366920938463463374607431768211455}])");
}

// A text that is not UTF-8 makes write_json return a failure. The message names the field but does
// not quote its bytes.
TEST(CvChannelContractsTest, TextThatIsNotUtf8FailsWritingWithoutQuotingIt) {
  json::JsonWriter w;
  util::SharedError failure = CvOpenChannelRequest{"tok\xff\xfe", true}.write_json(w);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->display(), "cannot write the text of `offset_token`: it is not valid UTF-8");

  CvFileFragmentInfo fragment;
  fragment.fragment_end_offset_token = "\xc0\xaf";  // overlong form of '/'
  json::JsonWriter w2;
  // The first, default fragment writes fine. The failure comes from the second one, and the
  // message names the nested field without an index.
  failure = CvFileFragmentsRequest{{CvFileFragmentInfo{}, fragment}}.write_json(w2);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->display(),
            "cannot write the text of `fragment_end_offset_token`: it is not valid UTF-8");

  json::JsonWriter w3;
  // The length argument keeps the embedded NUL, which a C string would end at. ED A0 80 encodes a
  // UTF-16 surrogate, which UTF-8 does not allow.
  failure = CvChannelStatusBatchRequest{{"ok", std::string("a\0\xed\xa0\x80", 5)}}.write_json(w3);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->display(), "cannot write the text of `channel_names`: it is not valid UTF-8");
}

TEST(CvChannelContractsTest, ReadsAnswers) {
  const auto rows = json::parse<CvInsertRowsResponse>(
      R"({"next_continuation_token":"t1","extra":{"a":[1,2,{"b":null}]}})");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(rows.value().next_continuation_token, "t1");
  const auto fragments =
      json::parse<CvFileFragmentsResponse>(" \n{\"next_continuation_token\":\"t\\u00e9\"}\r\n\t");
  ASSERT_TRUE(fragments.ok()) << fragments.error().text();
  EXPECT_EQ(fragments.value().next_continuation_token, "t\xc3\xa9");

  const auto full = json::parse<CvChannelStatus>(kStatus);
  ASSERT_TRUE(full.ok()) << full.error().text();
  const CvChannelStatus expected{
      .database_name = "db",
      .schema_name = "s",
      .pipe_name = "p",
      .channel_name = "c",
      .channel_status_code = "SUCCESS",
      .last_committed_offset_token = "o9",
      .created_on_ms = 1700000000000,
      .rows_inserted = 10,
      .rows_parsed = 11,
      .rows_error_count = 1,
      .last_error_offset_upper_bound = "o5",
      .last_error_message = "bad row",
      .last_error_timestamp_ms = 1700000000001,
      .corvane_avg_processing_latency_ms = -3,
  };
  EXPECT_EQ(full.value(), expected);

  // Only the required keys are present, in a different order. A null optional and a missing
  // optional both read as absent, and a negative created_on_ms is accepted because the field is
  // signed.
  const auto bare = json::parse<CvChannelStatus>(kBareStatus);
  ASSERT_TRUE(bare.ok()) << bare.error().text();
  EXPECT_EQ(bare.value().created_on_ms, -1);
  EXPECT_FALSE(bare.value().last_committed_offset_token.has_value());
  EXPECT_FALSE(bare.value().last_error_message.has_value());
  EXPECT_FALSE(bare.value().corvane_avg_processing_latency_ms.has_value());

  // The open result nests a full status, and get_channel_status must return it equal to the
  // standalone read of kStatus.
  const auto open =
      json::parse<CvOpenChannelResult>(std::string(R"({"channel_status":)") + std::string(kStatus) +
                                       R"(,"next_continuation_token":"n1"})");
  ASSERT_TRUE(open.ok()) << open.error().text();
  EXPECT_EQ(open.value().next_continuation_token, "n1");
  EXPECT_EQ(open.value().get_channel_status(), expected);

  // Every key of the drop result is optional, so an empty object reads.
  const auto drop = json::parse<CvDropChannelResult>("{}");
  ASSERT_TRUE(drop.ok());
  EXPECT_FALSE(drop.value().last_committed_offset_token.has_value());
  EXPECT_EQ(json::parse<CvDropChannelResult>(R"({"last_committed_offset_token":"o"})")
                .value()
                .last_committed_offset_token,
            "o");

  // A name given twice keeps the later status.
  const auto batch = json::parse<CvChannelStatusBatchResponse>(
      std::string(R"({"channel_statuses":{"c":)") + std::string(kBareStatus) + R"(,"c":)" +
      std::string(kStatus) + "}}");
  ASSERT_TRUE(batch.ok()) << batch.error().text();
  // Both entries share the key "c", so the map holds one status, the later full one.
  ASSERT_EQ(batch.value().channel_statuses.size(), 1u);
  EXPECT_EQ(batch.value().channel_statuses.at("c"), expected);
  const auto empty = json::parse<CvChannelStatusBatchResponse>(R"({"channel_statuses":{}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().channel_statuses.empty());
}

// Every message ends with "at line L column C". Columns are 1-based and point at the last
// character read before the error: the closing brace for a missing field, the closing quote of a
// repeated key, and 0 for an empty body.
TEST(CvChannelContractsTest, ReadingFailuresNameWhatAndWhere) {
  using Read = std::function<std::string(std::string_view)>;
  const Read rows = read_error<CvInsertRowsResponse>;
  const Read fragments = read_error<CvFileFragmentsResponse>;
  const Read status = read_error<CvChannelStatus>;
  const Read open = read_error<CvOpenChannelResult>;
  const Read drop = read_error<CvDropChannelResult>;
  const Read batch = read_error<CvChannelStatusBatchResponse>;

  const std::string status_body(kStatus);
  // `kStatus` with one member replaced.
  auto status_with = [&](std::string_view member, std::string_view replacement) {
    // find returns the first match, so callers pick texts that occur once in kStatus. A text that
    // is not found gives npos, and std::string::replace throws std::out_of_range on that position.
    std::string body = status_body;
    const std::size_t at = body.find(member);
    body.replace(at, member.size(), replacement);
    return body;
  };
  // The 35-character prefix up to and including "x": is followed by the brackets. Counting the
  // outer object as level 1, 126 brackets nest to depth 127 and read, while 127 brackets reach
  // depth 128. The error lands at column 35 + 127 = 162, the last '['.
  const std::string deep_126 = R"({"next_continuation_token":"t","x":)" + std::string(126, '[') +
                               std::string(126, ']') + "}";
  const std::string deep_127 = R"({"next_continuation_token":"t","x":)" + std::string(127, '[') +
                               std::string(127, ']') + "}";

  // read is a reference to one of the Read objects above, which outlive the cases vector.
  struct Case {
    const char* what;
    const Read& read;
    std::string body;
    std::string error;
  };
  // Worked columns: `{"next_continuation_token":"n"}` is 31 characters long, so the missing
  // channel_status is reported at its closing brace, column 31. The repeated key ends at 1 + 25 +
  // 5 + 25 = 56. When several required keys are missing, the first in declaration order,
  // schema_name, is reported.
  const std::vector<Case> cases = {
      {"missing", rows, "{}", "missing field `next_continuation_token` at line 1 column 2"},
      {"missing nested", open, R"({"next_continuation_token":"n"})",
       "missing field `channel_status` at line 1 column 31"},
      {"first missing in declaration order", status,
       R"({"database_name":"d","pipe_name":"p","channel_name":"c","channel_status_code":"x",)"
       R"("created_on_ms":1,"rows_inserted":1,"rows_parsed":1})",
       "missing field `schema_name` at line 1 column 134"},
      {"missing rows_parsed", status, status_with(R"("rows_parsed":11,)", ""),
       "missing field `rows_parsed` at line 1 column 359"},
      {"missing map", batch, R"({"other":1})",
       "missing field `channel_statuses` at line 1 column 11"},
      {"duplicate", rows, R"({"next_continuation_token":"a","next_continuation_token":"b"})",
       "duplicate field `next_continuation_token` at line 1 column 56"},
      {"duplicate optional", drop,
       R"({"last_committed_offset_token":null,"last_committed_offset_token":null})",
       "duplicate field `last_committed_offset_token` at line 1 column 65"},
      {"null for required", rows, R"({"next_continuation_token":null})",
       "invalid type: null, expected a string at line 1 column 31"},
      {"null for a required record", open, R"({"channel_status":null})",
       "invalid type: null, expected struct CvChannelStatus at line 1 column 22"},
      {"null status in the map", batch, R"({"channel_statuses":{"a":null}})",
       "invalid type: null, expected struct CvChannelStatus at line 1 column 29"},
      {"fraction for i64", status, status_with("11", "1.5"),
       "invalid type: floating point `1.5`, expected i64 at line 1 column 208"},
      {"exponent for i64", status, status_with("11", "1e1"),
       "invalid type: floating point `10.0`, expected i64 at line 1 column 208"},
      {"i64 out of range", status, status_with("11", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 224"},
      {"text for i64", status, status_with("\"rows_parsed\":11", "\"rows_parsed\":\"11\""),
       "invalid type: string, expected i64 at line 1 column 209"},
      {"number for text", drop, R"({"last_committed_offset_token":5})",
       "invalid type: integer `5`, expected a string at line 1 column 32"},
      {"array for map", batch, R"({"channel_statuses":[]})",
       "invalid type: sequence, expected a map at line 1 column 21"},
      {"wrong top-level kind", fragments, R"("token")",
       "invalid type: string, expected struct CvFileFragmentsResponse at line 1 column 7"},
      {"short array form", fragments, "[]",
       "invalid length 0, expected struct CvFileFragmentsResponse with 1 element at line 1 "
       "column 2"},
      {"trailing characters", rows, R"({"next_continuation_token":"t"} x)",
       "trailing characters at line 1 column 33"},
      {"second document", rows, R"({"next_continuation_token":"t"}{})",
       "trailing characters at line 1 column 32"},
      {"EOF in object", rows, R"({"next_continuation_token":"t")",
       "EOF while parsing an object at line 1 column 30"},
      {"EOF in value", rows, R"({"next_continuation_token":)",
       "EOF while parsing a value at line 1 column 27"},
      {"EOF in string", rows, R"({"next_continuation_token":"t)",
       "EOF while parsing a string at line 1 column 29"},
      {"empty body", status, "", "EOF while parsing a value at line 1 column 0"},
      {"depth 128", rows, deep_127, "recursion limit exceeded at line 1 column 162"},
      {"depth 127 is read", rows, deep_126, "<read>"},
      {"position on a later line", rows, "{\n  \"next_continuation_token\": \"t\",\n  x\n}",
       "key must be a string at line 3 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(c.body), c.error);
  }
}

// Converting to the host form fills last_refreshed_on_ms with a positive value that is not part of
// CvChannelStatus. Converting back must give an equal status, and in the bare case absent
// optionals stay absent.
TEST(CvChannelContractsTest, StatusConvertsToTheHostFormAndBack) {
  const CvChannelStatus status = json::parse<CvChannelStatus>(kStatus).value();
  const CoreChannelStatus core = CoreChannelStatus::from_cv_channel_status(status);
  EXPECT_EQ(core.status_code, "SUCCESS");
  EXPECT_GT(core.last_refreshed_on_ms, 0u);
  EXPECT_EQ(core.to_cv_channel_status(), status);

  const CvChannelStatus bare = json::parse<CvChannelStatus>(kBareStatus).value();
  EXPECT_EQ(CoreChannelStatus::from_cv_channel_status(bare).to_cv_channel_status(), bare);
}

}  // namespace
}  // namespace orrery::prod::cv_client
