// Reading speed of the strict JSON reader on a service answer of realistic
// shape (a bulk channel-status answer of 100 channels), next to a well-kept
// DOM parser on the same bytes. Compare the ratios, not absolute figures.
//
// usage: json_reader_bench [--smoke] [Google Benchmark flags]
//   --smoke  about 10 ms per benchmark, to check that it works
// Exits with 1 when a read fails.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_record.h"

namespace json = orrery::platform::json;

namespace {

// One channel's status as read from the body; the body also carries last_error_message, which no
// entry in the schema below names.
struct Status {
  std::string database_name, schema_name, pipe_name, channel_name, channel_status_code;
  std::optional<std::string> last_committed_offset_token;
  int64_t created_on_ms = 0, rows_inserted = 0, rows_parsed = 0, rows_error_count = 0;
  std::optional<int64_t> corvane_avg_processing_latency_ms;

  static const json::RecordSchema<Status>& json_schema() {
    using S = Status;
    using json::member;
    using json::Presence;
    // Function-local static, so the schema is built on the first call and every later call returns
    // that same object.
    static const json::RecordSchema<S> schema(
        "Status", json::ArrayForm::Exact,
        {
            {"database_name", &member<&S::database_name, json::read_string>, Presence::Required},
            {"schema_name", &member<&S::schema_name, json::read_string>, Presence::Required},
            {"pipe_name", &member<&S::pipe_name, json::read_string>, Presence::Required},
            {"channel_name", &member<&S::channel_name, json::read_string>, Presence::Required},
            {"channel_status_code", &member<&S::channel_status_code, json::read_string>,
             Presence::Required},
            {"last_committed_offset_token",
             &member<&S::last_committed_offset_token, json::read_optional<json::read_string>>},
            {"created_on_ms", &member<&S::created_on_ms, json::read_i64>, Presence::Required},
            {"rows_inserted", &member<&S::rows_inserted, json::read_i64>, Presence::Required},
            {"rows_parsed", &member<&S::rows_parsed, json::read_i64>, Presence::Required},
            {"rows_error_count", &member<&S::rows_error_count, json::read_i64>, Presence::Required},
            {"corvane_avg_processing_latency_ms",
             &member<&S::corvane_avg_processing_latency_ms, json::read_optional<json::read_i64>>},
        });
    return schema;
  }
};

// The map's keys come from the member names of the channel_statuses object, and each value is read
// through Status's own schema.
struct Batch {
  std::map<std::string, Status> channel_statuses;
  static const json::RecordSchema<Batch>& json_schema() {
    static const json::RecordSchema<Batch> schema(
        "Batch", json::ArrayForm::Exact,
        {{"channel_statuses",
          &json::member<&Batch::channel_statuses, json::read_map<json::read_nested<Status>>>,
          json::Presence::Required}});
    return schema;
  }
};

// Builds 100 entries keyed "channel_0" to "channel_99", with a comma before each entry but the
// first; channel 7, for example, gets the offset token "offset-7000".
std::string make_body() {
  std::string body = R"({"channel_statuses":{)";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) body += ",";
    const std::string name = "channel_" + std::to_string(i);
    body +=
        "\"" + name + R"(":{"database_name":"DB","schema_name":"PUBLIC","pipe_name":"PIPE",)" +
        R"("channel_name":")" + name + R"(","channel_status_code":"SUCCESS",)" +
        R"("last_committed_offset_token":"offset-)" + std::to_string(i * 1000) +
        R"(","created_on_ms":1733990000000,"rows_inserted":123456,"rows_parsed":123456,)" +
        R"("rows_error_count":0,"last_error_message":null,"corvane_avg_processing_latency_ms":42})";
  }
  // The first brace closes the channel_statuses object and the second closes the outer object.
  return body + "}}";
}

// Set by a benchmark whose read failed.
bool g_failed = false;

// Sets the flag so that main's exit code reports the failure, and marks the benchmark as errored
// in its report.
void fail(benchmark::State& state, const char* what) {
  g_failed = true;
  state.SkipWithError(what);
}

// Built once and shared, so building the body is never timed and every benchmark reads the same
// bytes.
const std::string& body() {
  static const std::string b = make_body();
  return b;
}

void BM_TypedRecord(benchmark::State& state) {
  for (auto _ : state) {
    // The full typed read: this checks the syntax and also fills the Batch map with one Status per
    // channel.
    auto r = json::parse<Batch>(body());
    if (!r.ok()) fail(state, "read failed");
    benchmark::DoNotOptimize(r);
  }
  // Iterations times body size lets the library report bytes per second, which puts all four
  // benchmarks on the same scale.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_TypedRecord);

void BM_CheckOnly(benchmark::State& state) {
  for (auto _ : state) {
    // Walks and checks the whole document but builds nothing, which gives the floor cost of the
    // reader.
    auto error = json::read_document(body(), [](json::Reader& r) { return r.skip_value(); });
    if (error) fail(state, "read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_CheckOnly);

void BM_GenericValue(benchmark::State& state) {
  for (auto _ : state) {
    // Declared inside the loop, so every iteration builds a fresh Value and also pays to destroy
    // it.
    json::Value v;
    auto error = json::read_document(body(), [&](json::Reader& r) { return r.read_value(v); });
    if (error) fail(state, "read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_GenericValue);

void BM_ReferenceDomParser(benchmark::State& state) {
  for (auto _ : state) {
    // This overload returns a DOM value and has no error result to check.
    auto v = boost::json::parse(body());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_ReferenceDomParser);

}  // namespace

int main(int argc, char** argv) {
  // A copy of argv, so that --smoke can be swapped for a library flag before Initialize sees the
  // arguments.
  std::vector<char*> args(argv, argv + argc);
  // A writable static array, because args holds char* and a string literal cannot be stored there;
  // being static, it lives until the program ends.
  static char smoke_time[] = "--benchmark_min_time=0.01";
  for (char*& arg : args) {
    if (std::string_view(arg) == "--smoke") arg = smoke_time;
  }
  int count = static_cast<int>(args.size());
  // Initialize removes the flags it recognizes and lowers count to match; anything left over is
  // unrecognized, and main then exits with 2.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
