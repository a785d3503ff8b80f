// The standalone program: started as a child process, it prints its port,
// answers its admin API and the service endpoints, and stops on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <tuple>

#include "local_service/local_service.h"
#include "support/child_process.h"
#include "test_http.h"

namespace orrery::local_service {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::Client;
using test::HttpRequest;

// The program as a child process whose standard output (and, on request,
// standard error) we read line by line; killed if the test ends first.
class Program : public orrery::test::ChildProcess {
 public:
  // Runs the standalone binary with the given arguments after its path; with_stderr merges
  // standard error into the lines read, which the bad-argument cases use to see their messages.
  explicit Program(const std::vector<std::string>& args, bool with_stderr = false)
      : ChildProcess(options(args, with_stderr)) {}

 private:
  static Options options(const std::vector<std::string>& args, bool with_stderr) {
    std::vector<std::string> argv{standalone_program_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // SIGKILL is the stop signal; tests that check a clean exit send SIGTERM or SIGINT themselves
    // through stop().
    return Options{.name = "orrery-local-service",
                   .argv = std::move(argv),
                   .stderr_to_output = with_stderr,
                   .stop_signal = SIGKILL};
  }
};

// Returns what follows key at the start of a line: "PORT=41234" with key "PORT=" gives "41234". No
// line (nothing within the wait, or end of output) or another prefix gives nullopt; rfind(key, 0)
// == 0 is a starts-with test.
std::optional<std::string> value_after(const std::optional<std::string>& line,
                                       std::string_view key) {
  if (!line || line->rfind(key, 0) != 0) return std::nullopt;
  return line->substr(key.size());
}

// Parses without throwing: a malformed body is a non-fatal failure that prints the text, and the
// null value returned makes a later .at() throw, ending the test there.
json::value parse(const std::string& text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return value;
}

// One child serves every step of this test, so state set early (the account host, the scripted
// answer) is seen by later steps until the reset near the end.
TEST(StandaloneTest, PrintsItsPortServesTheAdminApiAndStopsOnSigterm) {
  Program program({});
  ASSERT_TRUE(program.running());
  // The first output line announces the port; the 10 s wait bounds a program that never gets to
  // listening.
  const auto port = value_after(program.line(10s), "PORT=");
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + *port;
  Client client;
  // Sends one request through the shared client to the program; a nullopt body sends none, so a
  // GET stays a plain GET.
  const auto call = [&](std::string method, const std::string& path,
                        std::optional<std::string> body = {},
                        std::vector<std::string> headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = base + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return client.send(r);
  };

  EXPECT_EQ(call("GET", "/__admin/health").status, 200);
  // A partial update; the answer is the whole state with the nested pipe field as set.
  const auto state = call("PUT", "/__admin/state",
                          R"({"account_host":"acct.local","pipe":{"binary_input_format":"HEX"}})");
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(parse(state.body).at("pipe").at("binary_input_format").as_string(), "HEX");
  // The misspelled key is refused rather than silently dropped.
  EXPECT_EQ(call("PUT", "/__admin/state", R"({"acount_host":"typo"})").status, 400);
  // A wrong API name is refused with the names there are.
  for (const auto& [method, path, body] :
       {std::tuple{"POST", "/__admin/script",
                   std::optional<std::string>(R"({"endpoint":"insert_row","answer":{}})")},
        std::tuple{"GET", "/__admin/wait?count=0&timeout_ms=0&endpoint=insert_row",
                   std::optional<std::string>()}}) {
    // Both the script API and the wait API refuse the unknown name, and the error lists the valid
    // names, checked by its start and by a run of names further on.
    const auto refused = call(method, path, body);
    EXPECT_EQ(refused.status, 400);
    const std::string error(parse(refused.body).at("error").as_string());
    EXPECT_EQ(
        error.rfind("unknown endpoint 'insert_row'; the API names are get_subdomain_name, ", 0), 0u)
        << error;
    EXPECT_NE(error.find("insert_rows, insert_file_fragments, send_telemetry, oauth_token"),
              std::string::npos)
        << error;
  }
  // Scripts one answer for get_subdomain_name, which the hostname endpoint serves.
  EXPECT_EQ(call("POST", "/__admin/script",
                 R"({"endpoint":"get_subdomain_name","answer":{"status":429,"body":"slow down"}})")
                .status,
            200);

  const std::vector<std::string> auth{"Authorization: Bearer t",
                                      "X-Corvane-Authorization-Token-Type: OAUTH"};
  const auto scripted = call("GET", "/v2/streaming/hostname", {}, auth);
  EXPECT_EQ(scripted.status, 429);
  EXPECT_EQ(scripted.body, "slow down");
  // The scripted answer is used once: the next request gets the real handler's answer, the
  // account_host set above.
  const auto real = call("GET", "/v2/streaming/hostname", {}, auth);
  EXPECT_EQ(real.status, 200);
  EXPECT_EQ(real.body, "acct.local");

  // Waits up to 2 s for two recorded requests; ok is true when the count was reached in time.
  const auto waited = parse(call("GET", "/__admin/wait?count=2&timeout_ms=2000").body);
  EXPECT_TRUE(waited.at("ok").as_bool());
  // Requests are recorded in arrival order with their status, whether the answer was scripted, and
  // headers as name/value pairs with Host first.
  const auto recorded =
      parse(call("GET", "/__admin/requests?endpoint=get_subdomain_name").body).as_array();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].at("status").as_int64(), 429);
  EXPECT_TRUE(recorded[0].at("scripted").as_bool());
  EXPECT_EQ(recorded[1].at("status").as_int64(), 200);
  EXPECT_EQ(recorded[1].at("headers").at(0).at(0).as_string(), "Host");

  const std::string channel =
      R"({"database":"d","schema":"s","pipe":"p","channel":"c","offset_token":"7"})";
  // Creates the channel with offset token "7", which the snapshot reports as last committed.
  EXPECT_EQ(call("POST", "/__admin/channel", channel).status, 200);
  const auto snapshot =
      parse(call("GET", "/__admin/channel?database=d&schema=s&pipe=p&channel=c").body);
  EXPECT_EQ(snapshot.at("status").at("last_committed_offset_token").as_string(), "7");
  // A partial status update for the channel; the bulk status call below must see rows_error_count
  // 3.
  EXPECT_EQ(
      call(
          "POST", "/__admin/channel/status",
          R"({"database":"d","schema":"s","pipe":"p","channel":"c","status":{"rows_error_count":3}})")
          .status,
      200);
  // The admin API issues an access token that the streaming endpoints accept as an OAUTH bearer.
  const auto token = parse(call("POST", "/__admin/tokens").body).at("token").as_string();
  const auto statuses =
      call("POST", "/v2/streaming/databases/d/schemas/s/pipes/p:bulk-channel-status",
           R"({"channel_names":["c"]})",
           {"Authorization: Bearer " + std::string(token),
            "X-Corvane-Authorization-Token-Type: OAUTH", "Content-Type: application/json"});
  ASSERT_EQ(statuses.status, 200) << statuses.body;
  EXPECT_EQ(parse(statuses.body).at("channel_statuses").at("c").at("rows_error_count").as_int64(),
            3);

  // Reset clears the recorded requests and the state set above, so the hostname is the default
  // again.
  EXPECT_EQ(call("POST", "/__admin/reset").status, 200);
  EXPECT_EQ(parse(call("GET", "/__admin/requests").body).as_array().size(), 0u);
  EXPECT_EQ(call("GET", "/v2/streaming/hostname", {}, auth).body, "127.0.0.1");

  // SIGTERM ends the program with exit status 0, after which its port gives a transport error, not
  // an HTTP status.
  EXPECT_EQ(program.stop(SIGTERM, 10s), 0);
  EXPECT_NE(call("GET", "/__admin/health").code, CURLE_OK);
}

// --lean keeps no rows and records no bodies; the admin API makes the
// store accept a stage token for uploads.
TEST(StandaloneTest, LeanProgramAcceptsStageTokensThroughTheAdminApi) {
  // With --lean the program still prints its port first.
  Program program({"--lean"});
  ASSERT_TRUE(program.running());
  const auto port = value_after(program.line(10s), "PORT=");
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + *port;
  Client client;
  const auto call = [&](std::string method, const std::string& path,
                        std::optional<std::string> body = {},
                        std::vector<std::string> headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = base + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return client.send(r);
  };
  const std::string upload = "/upload/storage/v1/b/bkt/o?uploadType=media&name=f1";
  const std::vector<std::string> bearer{"Authorization: Bearer stage-token",
                                        "Content-Type: application/octet-stream"};
  // Before any stage token is registered, the upload is refused.
  EXPECT_EQ(call("POST", upload, "bytes", bearer).status, 401);
  // An empty token is refused.
  EXPECT_EQ(call("POST", "/__admin/gcs/tokens", R"({"token":""})").status, 400);
  EXPECT_EQ(call("POST", "/__admin/gcs/tokens", R"({"token":"stage-token"})").status, 200);
  const auto stored = call("POST", upload, "bytes", bearer);
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The size comes back as a string: the 5 bytes of "bytes".
  EXPECT_EQ(parse(stored.body).at("size").as_string(), "5");

  const std::string channel =
      R"({"database":"d","schema":"s","pipe":"p","channel":"c","offset_token":null})";
  ASSERT_EQ(call("POST", "/__admin/channel", channel).status, 200);
  const auto token = parse(call("POST", "/__admin/tokens").body).at("token").as_string();
  const auto rows = call(
      "POST", "/v2/streaming/data/databases/d/schemas/s/pipes/p/channels/c/rows", "{\"a\":1}\n",
      {"Authorization: Bearer " + std::string(token), "X-Corvane-Authorization-Token-Type: OAUTH",
       "Content-Type: application/x-ndjson"});
  ASSERT_EQ(rows.status, 200) << rows.body;
  const auto snapshot =
      parse(call("GET", "/__admin/channel?database=d&schema=s&pipe=p&channel=c").body);
  // The insert is counted in the channel status, but lean mode keeps no row, so row_count stays 0.
  EXPECT_EQ(snapshot.at("status").at("rows_inserted").as_int64(), 1);
  EXPECT_EQ(snapshot.at("row_count").as_int64(), 0);
  const auto recorded =
      parse(call("GET", "/__admin/requests?endpoint=insert_rows").body).as_array();
  ASSERT_EQ(recorded.size(), 1u);
  // The record keeps the body's size ("{\"a\":1}\n" is 8 bytes) but not the body, whose base64 is
  // empty.
  EXPECT_EQ(recorded[0].at("body_size").as_int64(), 8);
  EXPECT_EQ(recorded[0].at("body_base64").as_string(), "");
  EXPECT_EQ(program.stop(SIGTERM, 10s), 0);
}

// Every output line until the end of output.
std::string all_output(Program& program) {
  // line() gives nullopt at end of output or after 10 s without a line, which ends the loop; each
  // line gets its newline back.
  std::string text;
  while (auto line = program.line(10s)) text += *line + "\n";
  return text;
}

// --help prints the usage and exits 0; each bad argument exits 2 with a first line that starts
// with the program's name and names the problem, then the usage.
TEST(StandaloneTest, HelpPrintsTheUsageAndABadArgumentNamesItself) {
  {
    Program program({"--help"});
    const std::string out = all_output(program);
    EXPECT_EQ(program.wait(10s), 0);
    EXPECT_EQ(out.rfind("usage: orrery-local-service", 0), 0u) << out;
    EXPECT_NE(out.find("--threads N"), std::string::npos) << out;
  }
  // Covers an unknown flag, the port range 0 to 65535, the thread range 1 to 64, and a flag left
  // without its value at the end.
  const struct {
    std::vector<std::string> args;
    std::string named;
  } refused[] = {
      {{"--bogus"}, "unknown argument '--bogus'"},
      {{"--port", "70000"}, "--port needs a number from 0 to 65535, not '70000'"},
      {{"--threads", "0"}, "--threads needs a number from 1 to 64, not '0'"},
      {{"--lean", "--ca-file"}, "--ca-file needs a value"},
  };
  for (const auto& c : refused) {
    // Standard error is merged here so the message and usage can be read in order.
    Program program(c.args, /*with_stderr=*/true);
    const std::string out = all_output(program);
    EXPECT_EQ(program.wait(10s), 2) << c.named;
    EXPECT_EQ(out.rfind("orrery-local-service: " + c.named + "\n", 0), 0u) << out;
    EXPECT_NE(out.find("usage: orrery-local-service"), std::string::npos) << out;
  }
}

// The default stage lies on the service's own store, which a client reaches
// with the service as its https proxy and the printed CA as trusted root;
// the service tunnels to nothing else.
TEST(StandaloneTest, OwnStageIsReachedThroughTheServiceAsHttpsProxy) {
  // The program prints PORT and then CA_FILE, in that order, as its first two lines.
  Program program({});
  ASSERT_TRUE(program.running());
  const auto port = value_after(program.line(10s), "PORT=");
  const auto ca_file = value_after(program.line(10s), "CA_FILE=");
  ASSERT_TRUE(port && ca_file);
  std::stringstream ca;
  // Reads the whole CA file, which each upload is given as its only trusted root.
  ca << std::ifstream(*ca_file).rdbuf();
  const std::string base = "http://127.0.0.1:" + *port;
  Client client;
  const auto admin = [&](std::string method, const std::string& path) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = base + "/__admin/" + path;
    return client.send(r);
  };
  // Each upload uses a fresh Client with the program as its http proxy; the https URL names the
  // storage host, and the certificate presented must chain to the printed CA for the transfer to
  // succeed.
  const auto upload = [&](const std::string& token, const std::string& authority) {
    HttpRequest r;
    r.method = "POST";
    r.url = "https://" + authority +
            "/upload/storage/v1/b/orrery-stage/o?uploadType=media&name=rowset/f1";
    r.body = "bytes";
    r.headers = {"Authorization: Bearer " + token, "Content-Type: application/octet-stream"};
    r.ca_pem = ca.str();
    r.proxy = base;
    return Client().send(r);
  };

  // After a reset too: the store keeps accepting the stage's token.
  for (const bool reset : {false, true}) {
    if (reset) {
      ASSERT_EQ(admin("POST", "reset").status, 200);
    }
    // The state is read fresh each round, so the token used after the reset is the one the state
    // shows then.
    const auto state = parse(admin("GET", "state").body);
    const auto& stage = state.at("pipe").at("rowset_stage_location");
    EXPECT_EQ(stage.at("location_type").as_string(), "GCS");
    EXPECT_EQ(stage.at("location").as_string(), "orrery-stage/rowset");
    const std::string token(stage.at("creds").at("GCS_ACCESS_TOKEN").as_string());
    const auto stored = upload(token, "storage.googleapis.com");
    ASSERT_EQ(stored.code, CURLE_OK) << curl_easy_strerror(stored.code);
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(parse(stored.body).at("size").as_string(), "5");
    // Any other bearer is refused by the store.
    EXPECT_EQ(upload("another-token", "storage.googleapis.com").status, 401);
  }
  // A CONNECT to any other host fails at transport level.
  EXPECT_NE(upload("t", "example.com").code, CURLE_OK);  // no tunnel elsewhere
  EXPECT_EQ(program.stop(SIGTERM, 10s), 0);
}

TEST(StandaloneTest, ServesHttpsAndWritesItsCaFile) {
  // --tls makes the service itself answer HTTPS; the client trusts only the printed CA, and
  // "localhost" is the name checked against its certificate.
  Program program({"--tls"});
  ASSERT_TRUE(program.running());
  const auto port = value_after(program.line(10s), "PORT=");
  const auto ca_file = value_after(program.line(10s), "CA_FILE=");
  ASSERT_TRUE(port && ca_file);
  std::stringstream ca;
  ca << std::ifstream(*ca_file).rdbuf();
  HttpRequest request;
  request.url = "https://localhost:" + *port + "/__admin/health";
  request.ca_pem = ca.str();
  const auto answer = Client().send(request);
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  EXPECT_EQ(answer.status, 200);
  // SIGINT ends it with status 0 as well.
  EXPECT_EQ(program.stop(SIGINT, 10s), 0);
  EXPECT_FALSE(std::ifstream(*ca_file).good());  // its own temporary file is removed
}

}  // namespace
}  // namespace orrery::local_service
