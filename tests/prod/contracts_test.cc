// Results handed to the hosts: their JSON, the status conversions and the
// missing-channel rule.

#include "prod/contracts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orrery::prod {
namespace {

// Milliseconds since the epoch on the system clock. The tests call it before and after a
// conversion to bound the refresh time that the conversion stamps.
uint64_t wall_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The values sit at the edges: created_on_ms -1, rows_inserted the largest int64,
// last_refreshed_on_ms the largest uint64, and strings that hold a quote and a newline.
// Serialization must therefore escape text and print each integer type over its full range.
CoreChannelStatus full_status() {
  return CoreChannelStatus{
      .database_name = "DB",
      .schema_name = "SC",
      .pipe_name = "PI",
      .channel_name = "ch",
      .status_code = "SUCCESS",
      .last_committed_offset_token = "o\"9",
      .created_on_ms = -1,
      .rows_inserted = 9223372036854775807,
      .rows_parsed = 11,
      .rows_error_count = 1,
      .last_error_offset_upper_bound = "o5",
      .last_error_message = "bad\nrow",
      .last_error_timestamp_ms = 1700000000001,
      .corvane_avg_processing_latency_ms = 0,
      .last_refreshed_on_ms = 18446744073709551615u,
  };
}

// Inside this raw string, \" and \n are the JSON escapes the serializer must emit. The key order
// here is the order serialize is required to produce.
constexpr std::string_view kFullStatusJson =
    R"({"database_name":"DB","schema_name":"SC","pipe_name":"PI","channel_name":"ch",)"
    R"("status_code":"SUCCESS","last_committed_offset_token":"o\"9","created_on_ms":-1,)"
    R"("rows_inserted":9223372036854775807,"rows_parsed":11,"rows_error_count":1,)"
    R"("last_error_offset_upper_bound":"o5","last_error_message":"bad\nrow",)"
    R"("last_error_timestamp_ms":1700000000001,"corvane_avg_processing_latency_ms":0,)"
    R"("last_refreshed_on_ms":18446744073709551615})";

TEST(ContractsTest, ResultsAreWrittenByteExact) {
  EXPECT_EQ(full_status().serialize(), kFullStatusJson);
  // In a default status the optional fields (offset token, error fields and latency) print as
  // null, while plain numbers print 0 and strings print empty. In full_status the latency is 0,
  // not null.
  EXPECT_EQ(CoreChannelStatus{}.serialize(),
            R"({"database_name":"","schema_name":"","pipe_name":"","channel_name":"",)"
            R"("status_code":"","last_committed_offset_token":null,"created_on_ms":0,)"
            R"("rows_inserted":0,"rows_parsed":0,"rows_error_count":0,)"
            R"("last_error_offset_upper_bound":null,"last_error_message":null,)"
            R"("last_error_timestamp_ms":null,"corvane_avg_processing_latency_ms":null,)"
            R"("last_refreshed_on_ms":0})");

  // The enum is written as its text: HEX becomes "HEX" and UTF8 becomes "UTF-8".
  EXPECT_EQ((CoreClientCreateResult{140234567890123, cv_client::BinaryInputFormat::HEX,
                                    "Client DB.SC.PI.cl is closed"})
                .serialize(),
            R"({"client_ref":140234567890123,"binary_input_format":"HEX",)"
            R"("closed_error_message":"Client DB.SC.PI.cl is closed"})");
  EXPECT_EQ((CoreClientCreateResult{-1, cv_client::BinaryInputFormat::UTF8, ""}).serialize(),
            R"({"client_ref":-1,"binary_input_format":"UTF-8","closed_error_message":""})");

  // The channel status is embedded with exactly the same bytes it produces when serialized alone.
  EXPECT_EQ((CoreOpenChannelResult{42, full_status(), "Elastic channel closed"}).serialize(),
            R"({"channel_ref":42,"channel_status":)" + std::string(kFullStatusJson) +
                R"(,"closed_error_message":"Elastic channel closed"})");

  CoreChannelStatusBatch batch;
  // An empty map still writes the key, as {}.
  EXPECT_EQ(batch.serialize(), R"({"channel_statuses":{}})");
  batch.channel_statuses["ch"] = full_status();
  EXPECT_EQ(batch.serialize(),
            R"({"channel_statuses":{"ch":)" + std::string(kFullStatusJson) + "}}");
}

TEST(ContractsTest, StatusFromTheServiceGetsTheRefreshTime) {
  const cv_client::CvChannelStatus cv{
      .database_name = "DB",
      .schema_name = "SC",
      .pipe_name = "PI",
      .channel_name = "ch",
      .channel_status_code = "ERR_X",
      .last_committed_offset_token = std::nullopt,
      .created_on_ms = 5,
      .rows_inserted = 6,
      .rows_parsed = 7,
      .rows_error_count = 8,
      .last_error_offset_upper_bound = "u",
      .last_error_message = std::nullopt,
      .last_error_timestamp_ms = std::nullopt,
      .corvane_avg_processing_latency_ms = 12,
  };
  const uint64_t before = wall_ms();
  // Only last_refreshed_on_ms is new; the bracket checks that it is taken from the wall clock
  // during the call.
  const CoreChannelStatus core = CoreChannelStatus::from_cv_channel_status(cv);
  const uint64_t after = wall_ms();
  EXPECT_GE(core.last_refreshed_on_ms, before);
  EXPECT_LE(core.last_refreshed_on_ms, after);

  // channel_status_code is carried into status_code, and every other field is copied unchanged.
  EXPECT_EQ(core, (CoreChannelStatus{"DB", "SC", "PI", "ch", "ERR_X", std::nullopt, 5, 6, 7, 8, "u",
                                     std::nullopt, std::nullopt, 12, core.last_refreshed_on_ms}));
  // Converting back drops the refresh time and gives a value equal to the input.
  EXPECT_EQ(core.to_cv_channel_status(), cv);
}

TEST(ContractsTest, MissingChannelsGetAPlaceholderStatus) {
  CoreChannelStatusBatch batch;
  batch.channel_statuses["a"] = full_status();
  const std::vector<std::string> names = {"b", "a", "b", "c"};
  const uint64_t before = wall_ms();
  // "a" already has a status and is left as it is. "b" appears twice but produces one entry, and
  // "c" is added, so the map ends with 3 entries.
  batch.handle_non_existent_channels(names);
  const uint64_t after = wall_ms();

  ASSERT_EQ(batch.channel_statuses.size(), 3u);
  EXPECT_EQ(batch.channel_statuses.at("a"), full_status());
  for (const char* name : {"b", "c"}) {
    SCOPED_TRACE(name);
    const CoreChannelStatus& s = batch.channel_statuses.at(name);
    EXPECT_GE(s.last_refreshed_on_ms, before);
    EXPECT_LE(s.last_refreshed_on_ms, after);
    CoreChannelStatus expected;
    expected.channel_name = name;
    // A placeholder has only its name, this status code and the refresh time; every other field
    // keeps its default.
    expected.status_code = "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED";
    expected.last_refreshed_on_ms = s.last_refreshed_on_ms;
    EXPECT_EQ(s, expected);
  }
  const std::string b_json = batch.channel_statuses.at("b").serialize();
  EXPECT_EQ(b_json, R"({"database_name":"","schema_name":"","pipe_name":"","channel_name":"b",)"
                    R"("status_code":"ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED",)"
                    R"("last_committed_offset_token":null,"created_on_ms":0,"rows_inserted":0,)"
                    R"("rows_parsed":0,"rows_error_count":0,"last_error_offset_upper_bound":null,)"
                    R"("last_error_message":null,"last_error_timestamp_ms":null,)"
                    R"("corvane_avg_processing_latency_ms":null,"last_refreshed_on_ms":)" +
                        std::to_string(batch.channel_statuses.at("b").last_refreshed_on_ms) + "}");

  // An empty list changes nothing.
  const CoreChannelStatusBatch copy = batch;
  // An empty list gives the loop nothing to do, so existing statuses and their refresh times are
  // left untouched.
  batch.handle_non_existent_channels({});
  EXPECT_EQ(batch.channel_statuses, copy.channel_statuses);
}

}  // namespace
}  // namespace orrery::prod
