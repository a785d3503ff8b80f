// The local service's server core: scripted answers, recording, keep-alive,
// TLS and stopping, over real HTTP on loopback.

#include "local_service/local_service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "local_service/test_ca.h"
#include "test_http.h"

namespace orrery::local_service {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::HttpRequest;

// Exercises the local service over real HTTP on loopback. Route matching is tested on its own; the
// other tests start a service and send through the test client. They cover scripted and real
// answers, recording each request as it was received, HTTPS with the service's own test CA, plain
// proxy connections tunnelled to its stage, and stopping while requests are still open. Each test
// checks both what the client got and what the service recorded. Scripted answers for an endpoint
// are used in the order they were queued, and once they run out the real endpoint answers.
// host_lookup builds the authenticated hostname request that several tests reuse.
HttpRequest host_lookup(const LocalService& service) {
  HttpRequest request;
  request.url = service.base_url() + "/v2/streaming/hostname";
  request.headers = {"Authorization: Bearer base-token",
                     "X-Corvane-Authorization-Token-Type: KEYPAIR_JWT"};
  return request;
}

// A * method matches any method, and a * in a pattern matches exactly one segment of the raw path.
// An encoded slash therefore stays inside one segment, a real slash adds a segment, an empty
// segment still counts, and a longer path or a different :suffix does not match.
TEST(RouteTest, PatternsMatchWholeSegments) {
  struct Case {
    Route route;
    std::string method;
    std::string path;
    bool matches;
  };
  const std::string rows = "/v2/streaming/data/databases/d/schemas/s/pipes/p/channels/c/rows";
  const Case cases[] = {
      {Route::of(Endpoint::InsertRows), "POST", rows, true},
      {Route::of(Endpoint::InsertRows), "PUT", rows, false},
      {Route::of(Endpoint::InsertRows), "POST",
       "/v2/streaming/data/databases/d/schemas/s/pipes/p/channels/c/extra/rows", false},
      {Route::of(Endpoint::PipeInfo), "POST",
       "/v2/streaming/databases/d/schemas/s/pipes/p:pipe-info", true},
      {Route::of(Endpoint::PipeInfo), "POST",
       "/v2/streaming/databases/d/schemas/s/pipes/p:bulk-channel-status", false},
      {Route{"*", "/custom/*/x"}, "DELETE", "/custom/a%2Fb/x", true},
      {Route{"*", "/custom/*/x"}, "GET", "/custom/a/b/x", false},
      {Route{"GET", "/custom/*"}, "GET", "/custom/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.route.matches(c.method, c.path), c.matches)
        << c.route.method << " " << c.route.path_pattern << " vs " << c.method << " " << c.path;
  }
}

// Each test gets a started service on a nonzero port and one client whose connection is kept alive
// across its sends.
class LocalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(service_.start(&error)) << error;
    ASSERT_NE(service_.port(), 0);
  }

  LocalService service_;
  Client client_;
};

// Four scripted answers for the host lookup are used by the first four requests in the order they
// were queued, and the fifth request gets the real answer.
TEST_F(LocalServiceTest, ScriptedAnswersGoFirstThenTheRealEndpointAnswers) {
  service_.script(Endpoint::HostLookup,
                  Answer::respond(503, "busy", {{"x-corvane-session", "s9"}, {"X-Extra", "1"}}));
  service_.script(Endpoint::HostLookup, Answer::drop());
  service_.script(Endpoint::HostLookup, Answer::hang());
  // real(120) gives the real answer after a delay of at least 120 ms, which is measured below.
  service_.script(Endpoint::HostLookup, Answer::real(120));
  EXPECT_EQ(service_.pending_answers(), 4u);

  HttpRequest request = host_lookup(service_);
  const auto busy = client_.send(request);
  ASSERT_EQ(busy.code, CURLE_OK);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_EQ(busy.header("x-corvane-session"), "s9");
  EXPECT_EQ(busy.header("X-Extra"), "1");

  // A fresh connection: a client resends a request once when a reused
  // connection closes without an answer.
  const auto dropped = Client().send(request);
  // CURLE_GOT_NOTHING means the service closed the connection without sending any response.
  EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING);

  // The hung request stays open until the client gives up; the service has
  // recorded it meanwhile.
  request.timeout_ms = 300;
  // The hung send runs on another thread because it blocks until its 300 ms timeout;
  // wait_for_requests returns once the third lookup is recorded, which comes before that timeout.
  auto hung = std::async(std::launch::async, [&] {
    Client other;
    return other.send(request);
  });
  EXPECT_TRUE(service_.wait_for_requests(Endpoint::HostLookup, 3, 2s));
  EXPECT_EQ(hung.get().code, CURLE_OPERATION_TIMEDOUT);

  request.timeout_ms = 5000;
  const auto started = std::chrono::steady_clock::now();
  const auto delayed = client_.send(request);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 120ms);
  EXPECT_EQ(delayed.status, 200);
  EXPECT_EQ(delayed.body, "127.0.0.1");

  const auto real = client_.send(request);
  EXPECT_EQ(real.status, 200);
  EXPECT_EQ(service_.pending_answers(), 0u);

  const auto records = service_.requests(Endpoint::HostLookup);
  ASSERT_EQ(records.size(), 5u);
  // Recorded statuses follow the answers: 503 for the scripted reply, 0 for drop and hang since
  // neither answered, and 200 for the delayed and the real answer. Only the last one is
  // unscripted, and sequences count from 1.
  const uint16_t statuses[] = {503, 0, 0, 200, 200};
  const bool scripted[] = {true, true, true, true, false};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].sequence, i + 1);
    EXPECT_EQ(records[i].status, statuses[i]) << i;
    EXPECT_EQ(records[i].scripted, scripted[i]) << i;
    // Records name the endpoint get_subdomain_name, not the path's last segment.
    EXPECT_EQ(records[i].endpoint, "get_subdomain_name");
  }
}

TEST(LocalServiceRecordingTest, RecordsTheRequestAsSent) {
  Options options;
  // With a 64-byte limit for whole bodies and a 16-byte prefix limit, the 8-byte rows body is kept
  // whole, while the 100-byte body keeps only its first 16 bytes.
  options.full_body_limit = 64;
  options.body_prefix_limit = 16;
  LocalService service(options);
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  Client client;

  HttpRequest rows;
  rows.method = "POST";
  rows.url = service.base_url() +
             "/v2/streaming/data/databases/d%2F1/schemas/s/pipes/p/channels/c%20h/rows"
             "?b=2&a=1&a=%3D&empty=";
  rows.headers = {"X-Multi: one", "Content-Type: application/x-ndjson", "X-Multi: two"};
  rows.body = "{\"k\":1}\n";
  rows.chunked = true;
  // The rows request is still recorded even though it is refused with 401.
  EXPECT_EQ(client.send(rows).status, 401);  // no token

  HttpRequest big;
  big.method = "PUT";
  big.url = service.base_url() + "/nowhere";
  big.headers = {"Expect: 100-continue"};
  big.body = std::string(100, 'x');
  // Writing "head" at the front makes the kept prefix recognisable.
  big.body->replace(0, 4, "head");
  EXPECT_EQ(client.send(big).status, 404);

  Client other;
  // A second client opens a new connection, which gives it another connection_id.
  EXPECT_EQ(other.send(big).status, 404);

  const auto records = service.requests();
  ASSERT_EQ(records.size(), 3u);
  const RecordedRequest& r = records[0];
  EXPECT_EQ(r.endpoint, "insert_rows");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.raw_path, "/v2/streaming/data/databases/d%2F1/schemas/s/pipes/p/channels/c%20h/rows");
  // raw_path keeps the percent-encoding as sent, while path is decoded, so %2F becomes a slash and
  // %20 a space.
  EXPECT_EQ(r.path, "/v2/streaming/data/databases/d/1/schemas/s/pipes/p/channels/c h/rows");
  EXPECT_EQ(r.raw_query, "b=2&a=1&a=%3D&empty=");
  const std::vector<std::pair<std::string, std::string>> query{
      {"b", "2"}, {"a", "1"}, {"a", "="}, {"empty", ""}};
  // Query pairs keep their order and duplicates, values are percent-decoded, and an empty value is
  // kept.
  EXPECT_EQ(r.query, query);
  EXPECT_EQ(r.header_values("x-multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.transfer_encoding, "chunked");
  // A chunked body carries no Content-Length, so none is recorded.
  EXPECT_FALSE(r.content_length);
  EXPECT_EQ(r.body, "{\"k\":1}\n");
  EXPECT_FALSE(r.body_truncated);

  const RecordedRequest& b = records[1];
  EXPECT_EQ(b.endpoint, "");
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.expect, "100-continue");
  EXPECT_EQ(b.content_length, "100");
  EXPECT_EQ(b.body_size, 100u);
  EXPECT_TRUE(b.body_truncated);
  // body_size still counts all 100 bytes, but body keeps only the first 16: "head" plus 12 x.
  EXPECT_EQ(b.body, "head" + std::string(12, 'x'));

  // One kept-alive connection per client.
  EXPECT_EQ(records[0].connection_id, records[1].connection_id);
  EXPECT_NE(records[1].connection_id, records[2].connection_id);
}

TEST(LocalServiceTlsTest, ServesHttpsWithItsTestCa) {
  Options options;
  options.tls = true;
  LocalService service(options);
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  // With tls set, the base URL uses https and the port the service bound.
  EXPECT_EQ(service.base_url(), "https://127.0.0.1:" + std::to_string(service.port()));
  ASSERT_NE(service.ca_certificate_pem().find("BEGIN CERTIFICATE"), std::string::npos);

  Client client;
  HttpRequest request = host_lookup(service);
  request.ca_pem = service.ca_certificate_pem();
  const auto ok = client.send(request);
  ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.status, 200);
  // The certificate is also accepted when the service is reached as localhost instead of
  // 127.0.0.1.
  request.url = "https://localhost:" + std::to_string(service.port()) + "/v2/streaming/hostname";
  EXPECT_EQ(client.send(request).status, 200);
  ASSERT_EQ(service.requests().size(), 2u);
  // Each record notes whether its request arrived over TLS.
  EXPECT_TRUE(service.requests()[0].tls);

  // Another CA's clients refuse the certificate.
  request.ca_pem = TestCa::create()->certificate_pem();
  EXPECT_EQ(client.send(request).code, CURLE_PEER_FAILED_VERIFICATION);
}

// With its own stage, an HTTPS service also takes a plain connection, as a
// client whose https_proxy is http://127.0.0.1:<port> opens it, for the
// tunnel to the stage only: HTTPS stays as it is, and a plain request for
// anything else is refused.
TEST(LocalServiceTlsTest, WithItsOwnStageTakesPlainConnectionsForTheTunnelOnly) {
  // own_stage lets the service answer for the storage host, reached here only through the tunnel.
  LocalService service({.tls = true, .own_stage = true});
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  const std::string plain = "http://127.0.0.1:" + std::to_string(service.port());
  Client client;

  HttpRequest https = host_lookup(service);
  https.ca_pem = service.ca_certificate_pem();
  EXPECT_EQ(client.send(https).status, 200);

  HttpRequest upload;
  upload.method = "POST";
  upload.url =
      "https://storage.googleapis.com/upload/storage/v1/b/orrery-stage/o?uploadType=media&name=f";
  upload.body = "bytes";
  upload.headers = {"Authorization: Bearer not-the-stage-token"};
  upload.ca_pem = service.ca_certificate_pem();
  // Through an http proxy URL the client opens a CONNECT tunnel and then speaks TLS to the stage
  // inside it, checking the certificate against the service's CA.
  upload.proxy = plain;
  const auto tunnelled = client.send(upload);
  ASSERT_EQ(tunnelled.code, CURLE_OK) << curl_easy_strerror(tunnelled.code);
  EXPECT_EQ(tunnelled.status, 401);  // answered by the stage, inside the tunnel

  HttpRequest not_tunnel = host_lookup(service);
  not_tunnel.url = plain + "/v2/streaming/hostname";
  // A plain request that is not a tunnel request is answered with 400 and is not recorded.
  const auto refused = client.send(not_tunnel);
  ASSERT_EQ(refused.code, CURLE_OK) << curl_easy_strerror(refused.code);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(service.request_count(), 2u);  // the lookup and the upload
}

TEST(LocalServiceStopTest, StopClosesHangingConnectionsAtOnce) {
  LocalService service;
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  // Both answers match any method and path, so the first request hangs and the second waits 60
  // seconds before its answer.
  service.script(Route{"*", "/*"}, Answer::hang());
  service.script(Route{"*", "/*"}, Answer::real(60'000));
  HttpRequest request;
  request.url = service.base_url() + "/hang";
  request.timeout_ms = 20'000;
  auto hung = std::async(std::launch::async, [&] { return Client().send(request); });
  auto delayed = std::async(std::launch::async, [&] { return Client().send(request); });
  // Waiting until two requests are recorded ensures both are inside the service before it stops.
  ASSERT_TRUE(service.wait_for_requests(2, 5s));

  const auto started = std::chrono::steady_clock::now();
  service.stop();
  // stop() has to return well within the 60 s delay and the 20 s client timeout, so it cannot be
  // waiting for the open requests to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const auto hung_result = hung.get();
  const auto delayed_result = delayed.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(hung_result.code, CURLE_OK);
  // An error other than a timeout shows that the service closed the connection before the client
  // gave up.
  EXPECT_NE(hung_result.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_NE(delayed_result.code, CURLE_OK);
  EXPECT_NE(Client().send(request).code, CURLE_OK);  // nothing listens any more
}

}  // namespace
}  // namespace orrery::local_service
