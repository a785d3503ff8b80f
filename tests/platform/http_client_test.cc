/*
 * Tests one HttpClient at a time against an in-process HttpTestServer. They cover how a request is
 * put on the wire, how bodies and their lengths are sent, how timeouts and broken or oversized
 * answers are reported, how an aborted send cleans up, how connections are reused and how proxy
 * variables are honoured. Each fixture test gets a fresh two-worker runtime, and the `send` helper
 * builds the request and blocks on it. RecordingProxy and proxy_environment serve the proxy tests,
 * which run in a child process so their environment changes stay there.
 */
#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "local_service/local_service.h"
#include "platform/runtime/runtime.h"
#include "support/closed_port.h"
#include "support/eventually.h"
#include "support/expect_in_child.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/test_pki.h"

namespace orrery::platform::http {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::Reply;

// Every test builds its own runtime in SetUp, so no transfer, pooled connection or worker carries
// over from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two workers; an ASSERT failure in SetUp stops the test before its body runs.
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
  }

  RuntimeHandle rt() const { return runtime_->handle(); }

  // Options default to empty, so most tests use the client's default limits and TLS settings.
  std::unique_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::create(rt(), std::move(options));
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

  // The outer result of block_on says whether the task ran to completion, and that is only
  // EXPECTed here; the inner HttpResult, which is the HTTP outcome, is what the tests examine.
  HttpResult<HttpResponse> send(const HttpClient& client, HttpRequestBuilder builder) {
    auto request = builder.build();
    // A failed build is returned as the send's own error, so callers check a single result and the
    // runtime is never involved.
    if (!request.ok()) return request.error();
    // block_on holds the calling thread until the send coroutine has finished.
    auto outcome = rt().block_on(client.send(std::move(request).value()));
    EXPECT_TRUE(outcome.ok());
    return std::move(outcome).value();
  }

  std::unique_ptr<Runtime> runtime_;
};

// On a read failure this records a failed expectation and returns an empty string, so the caller's
// comparison still runs and reports the mismatch.
std::string body_text(HttpResponse& response) {
  auto text = response.text();
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

TEST_F(HttpClientTest, SendsTheRequestAsBuiltAndReadsTheWholeAnswer) {
  HttpTestServer server;
  Reply reply = Reply::with(201, "{\"ok\":true}");
  // Two headers that differ only in case: the lookup at 429 is case-insensitive and yields the
  // first, "s-1".
  reply.headers = {{"Content-Type", "application/json; charset=utf-8"},
                   {"x-corvane-session", "s-1"},
                   {"X-Corvane-Session", "s-2"}};
  server.push_reply(reply);
  auto client = make_client();

  // The URL already has `x=1`; `query` appends after it with '&' and encodes the space as '+',
  // which gives the target checked at 437.
  auto builder = client->request(HttpMethod::Get, server.url("/v2/streaming/hostname?x=1"));
  builder.headers({{"Accept", "application/json"}, {"User-Agent", "agent/1.0"}});
  builder.bearer_auth("token-1");
  builder.query({{"requestId", "r 1"}, {"retryCount", "0"}});
  // A header the server also sends back is checked on both sides, so request and response headers
  // stay separate.
  builder.header("x-corvane-session", "sess");
  builder.header("x-dup", "one");
  builder.header("x-dup", "two");
  // An empty value is still sent as a header with an empty value, not dropped (443).
  builder.header("x-empty", "");
  builder.timeout(5s);
  auto answer = send(*client, std::move(builder));
  ASSERT_TRUE(answer.ok()) << answer.error()->display();

  EXPECT_EQ(answer->status(), 201);
  EXPECT_EQ(answer->version(), HttpVersion::Http11);
  EXPECT_EQ(answer->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer->header("X-CORVANE-SESSION"), "s-1");
  EXPECT_EQ(answer->content_length(), 11u);
  EXPECT_EQ(body_text(*answer), "{\"ok\":true}");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v2/streaming/hostname?x=1&requestId=r+1&retryCount=0");
  EXPECT_EQ(r.header("authorization"), "Bearer token-1");
  EXPECT_EQ(r.header_values("accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.header("user-agent"), "agent/1.0");
  EXPECT_EQ(r.header("x-corvane-session"), "sess");
  EXPECT_EQ(r.header_values("x-dup"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.header("x-empty"), "");
  // A GET without a body carries no Content-Length or Content-Type, and is neither chunked nor
  // sent with an Expect header.
  EXPECT_FALSE(r.header("content-length").has_value());
  EXPECT_FALSE(r.header("content-type").has_value());
  EXPECT_FALSE(r.transfer_encoding);
  EXPECT_FALSE(r.expect);
}

TEST_F(HttpClientTest, BodiesAreSentWholeWithAnExactContentLength) {
  // A 5 MB stream over uneven arrays, so reads cross array boundaries.
  bytes::ByteArrays arrays;
  uint64_t total = 0;
  uint8_t next = 0;
  // Sizes 1 MiB, 3, 2 MiB, 65537, and 5 MiB − 3 MiB − 65540 = 2031612; together 5242880 bytes,
  // checked at 463.
  for (const std::size_t size :
       {std::size_t{1} << 20, std::size_t{3}, std::size_t{2} << 20, std::size_t{65537},
        (std::size_t{5} << 20) - (std::size_t{3} << 20) - 65540}) {
    bytes::ByteArray a(size);
    // `next` is a uint8_t and wraps every 256 bytes, so the pattern runs on across array
    // boundaries and any byte lost or repeated at a boundary shows in the comparison.
    for (auto& b : a) b = next++;
    total += size;
    arrays.push_back(std::move(a));
  }
  ASSERT_EQ(total, 5u << 20);
  std::string expected_stream;
  for (const auto& a : arrays) expected_stream.append(a.begin(), a.end());
  // The stream takes the arrays through a shared pointer to const, and the same data is used for
  // one case only.
  const auto shared = std::make_shared<const bytes::ByteArrays>(std::move(arrays));

  struct Case {
    std::string label;
    HttpMethod method;
    std::function<void(HttpRequestBuilder&)> set_body;
    std::string expected_body;
    std::optional<std::string> content_type;
  };
  // Each case sets a body and an optional Content-Type; nullopt means the header must be absent.
  // The text PUT is 7 bytes because é takes two bytes in UTF-8, so the length counts bytes, and
  // the empty POST must still declare a length of "0".
  const std::vector<Case> cases = {
      {"5 MB stream", HttpMethod::Post,
       [&](HttpRequestBuilder& b) {
         b.body(bytes::Stream(shared));
         // The caller's Content-Type is sent as given; the client adds none of its own for a
         // stream.
         b.header("Content-Type", "application/x-ndjson");
       },
       expected_stream, "application/x-ndjson"},
      {"text PUT", HttpMethod::Put, [](HttpRequestBuilder& b) { b.body(std::string("héllo\n")); },
       "héllo\n", std::nullopt},
      {"empty POST", HttpMethod::Post, [](HttpRequestBuilder&) {}, "", std::nullopt},
      {"form", HttpMethod::Post,
       [](HttpRequestBuilder& b) {
         // The form encoding turns the space into '+' and '&' into "%26", giving "a=1+2&b=%26" (11
         // bytes), and the form also sets its own urlencoded content type.
         b.form({{"a", "1 2"}, {"b", "&"}});
       },
       "a=1+2&b=%26", "application/x-www-form-urlencoded"},
  };
  HttpTestServer server;
  auto client = make_client();
  for (const auto& c : cases) {
    auto builder = client->request(c.method, server.url("/upload"));
    c.set_body(builder);
    auto answer = send(*client, std::move(builder));
    ASSERT_TRUE(answer.ok()) << c.label << ": " << answer.error()->display();
    EXPECT_EQ(answer->status(), 200) << c.label;
    // The server is shared across cases, so the newest recorded request is the one this case sent.
    const auto recorded = server.requests().back();
    EXPECT_EQ(recorded.method, to_string(c.method)) << c.label;
    // The exact byte count is declared up front even for the 5 MiB stream, so the sender has to
    // know the stream's total length.
    EXPECT_EQ(recorded.header("content-length"), std::to_string(c.expected_body.size())) << c.label;
    EXPECT_TRUE(recorded.body == c.expected_body) << c.label << ": " << recorded.body.size();
    // No chunked encoding and no Expect header, whatever the body's size.
    EXPECT_FALSE(recorded.transfer_encoding) << c.label;
    EXPECT_FALSE(recorded.expect) << c.label;
    EXPECT_EQ(recorded.header("content-type"), c.content_type) << c.label;
  }
}

TEST_F(HttpClientTest, ARequestPastItsTimeLimitFailsAsATimeoutAndItsConnectionIsDropped) {
  HttpTestServer server;
  // The server reads the request and never answers.
  server.push_reply(Reply::hang());
  auto client = make_client();
  const auto started = std::chrono::steady_clock::now();
  // Long enough for the connection to be made on a loaded machine, so the
  // limit strikes while the answer is awaited.
  auto answer = send(
      *client, std::move(client->request(HttpMethod::Get, server.url("/slow")).timeout(300ms)));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error()->is_timeout()) << answer.error()->display();
  // Running out of time while the answer is awaited is a Send failure, and is_timeout is what
  // marks it as a timeout.
  EXPECT_EQ(answer.error()->kind(), HttpErrorKind::Send) << answer.error()->display();
  EXPECT_GE(elapsed, 300ms);
  // The upper bound only catches a limit that was never enforced.
  EXPECT_LT(elapsed, 10s);
  // The server sees the client close the connection, so a connection that timed out is not kept
  // for reuse.
  EXPECT_TRUE(server.wait_for([](const auto& s) { return s.requests_abandoned_by_client() == 1; }));
  // Nothing is left in flight once the failed send has returned.
  EXPECT_EQ(client->transfers_in_flight_ForTest(), 0u);
}

TEST_F(HttpClientTest, AZeroTimeLimitFailsAtOnceWithoutSending) {
  HttpTestServer server;
  auto client = make_client();
  // No reply is queued: a zero limit fails before anything is sent.
  auto answer =
      send(*client, std::move(client->request(HttpMethod::Get, server.url("/")).timeout(0ns)));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error()->is_timeout());
  // A 1 ns limit is a real (if hopeless) limit, never "no limit".
  server.push_reply(Reply::hang());
  // A hanging reply is queued in case the 1 ns request does go out; the check at 541 allows at
  // most one request across both sends.
  auto tiny =
      send(*client, std::move(client->request(HttpMethod::Get, server.url("/")).timeout(1ns)));
  ASSERT_FALSE(tiny.ok());
  EXPECT_TRUE(tiny.error()->is_timeout()) << tiny.error()->display();
  EXPECT_TRUE(server.requests().size() <= 1u);
}

TEST_F(HttpClientTest, FailuresTellWhetherTheHeadArrived) {
  HttpTestServer server;
  auto client = make_client();

  // The connection closes before any status line arrives, so there is no response at all: a Send
  // error that is not a timeout.
  server.push_reply(Reply::drop_before_head());
  auto dropped = send(*client, client->request(HttpMethod::Post, server.url("/a")));
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error()->kind(), HttpErrorKind::Send) << dropped.error()->display();
  EXPECT_FALSE(dropped.error()->is_timeout());

  // A 503 head declaring 10000 bytes, then the connection is cut. The send succeeds because the
  // head arrived, and the failure shows only when the body is read, as a Body error.
  Reply cut = Reply::drop_mid_body(std::string(10000, 'x'));
  cut.status = 503;
  cut.headers = {{"Content-Type", "text/plain"}};
  server.push_reply(cut);
  auto partial = send(*client, client->request(HttpMethod::Get, server.url("/b")));
  ASSERT_TRUE(partial.ok()) << partial.error()->display();
  EXPECT_EQ(partial->status(), 503);
  EXPECT_EQ(partial->header("content-type"), "text/plain");
  // The declared length is reported even though fewer bytes arrived.
  EXPECT_EQ(partial->content_length(), 10000u);
  auto body = partial->bytes();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error()->kind(), HttpErrorKind::Body) << body.error()->display();

  // The 100 ms limit also covers reading the body: the head comes back, then text() fails with a
  // Body timeout.
  server.push_reply(Reply::stall_mid_body(std::string(10000, 'y')));
  auto stalled =
      send(*client, std::move(client->request(HttpMethod::Get, server.url("/c")).timeout(100ms)));
  ASSERT_TRUE(stalled.ok()) << stalled.error()->display();
  EXPECT_EQ(stalled->status(), 200);
  auto stalled_body = stalled->text();
  ASSERT_FALSE(stalled_body.ok());
  EXPECT_EQ(stalled_body.error()->kind(), HttpErrorKind::Body);
  EXPECT_TRUE(stalled_body.error()->is_timeout()) << stalled_body.error()->display();

  // A port with nothing listening: the refusal is reported as Connect, which is different from a
  // Send failure.
  const std::string nobody =
      "http://127.0.0.1:" + std::to_string(orrery::test::closed_port()) + "/";
  auto refused = send(*client, client->request(HttpMethod::Get, nobody));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error()->kind(), HttpErrorKind::Connect) << refused.error()->display();
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedAndBodiesAreNotDecoded) {
  HttpTestServer server;
  Reply redirect = Reply::with(302, "moved");
  redirect.headers = {{"Location", server.url("/elsewhere")}};
  // Replies are served in the order they were queued: first the 302, then the encoded answer.
  server.push_reply(redirect);
  // The explicit length keeps the whole literal, including what comes after the embedded zero
  // byte.
  const std::string not_really_gzip = std::string("\x1f\x8b\x08\x00garbage", 12);
  Reply encoded = Reply::with(200, not_really_gzip);
  encoded.headers = {{"Content-Encoding", "gzip"}};
  server.push_reply(encoded);
  auto client = make_client();

  auto answer = send(*client, client->request(HttpMethod::Get, server.url("/start")));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status(), 302);
  // Only one request reached the server, so the Location header was not followed.
  EXPECT_EQ(server.requests().size(), 1u);

  auto raw = send(*client, client->request(HttpMethod::Get, server.url("/gz")));
  ASSERT_TRUE(raw.ok());
  auto bytes = raw->bytes();
  ASSERT_TRUE(bytes.ok());
  // The body comes back byte for byte, whatever Content-Encoding says.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), not_really_gzip);
  // The client does not offer an Accept-Encoding, so a server has no reason to compress.
  EXPECT_FALSE(server.requests().back().header("accept-encoding").has_value());
}

TEST_F(HttpClientTest, AbortingTheAwaitingTaskCancelsTheTransfer) {
  HttpTestServer server;
  server.push_reply(Reply::hang());
  auto client = make_client();
  auto request =
      client->request(HttpMethod::Post, server.url("/hang")).body(std::string(100, 'b')).build();
  ASSERT_TRUE(request.ok());
  auto handle = rt().spawn(client->send(std::move(request).value()));
  // Waiting until the server holds the request makes the abort hit a transfer that is in flight,
  // not one still starting up.
  ASSERT_TRUE(server.wait_for([](const auto& s) { return s.requests().size() == 1; }));
  handle.abort();
  auto joined = handle.join_blocking();
  ASSERT_TRUE(joined.ok());
  // An aborted task joins as aborted, not as completed with an error.
  EXPECT_TRUE(joined->is_aborted());
  // The abort reaches the wire: the server sees its connection closed.
  EXPECT_TRUE(server.wait_for([](const auto& s) { return s.requests_abandoned_by_client() == 1; }));
  // The in-flight count drops asynchronously after the abort, hence the polling wait.
  EXPECT_TRUE(
      orrery::test::eventually([&] { return client->transfers_in_flight_ForTest() == 0; }, 5s));

  // The pool still works afterwards.
  auto after = send(*client, client->request(HttpMethod::Get, server.url("/after")));
  // The pool is left usable: a new request on the same client succeeds.
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->status(), 200);
}

TEST_F(HttpClientTest, ConnectionsAreReusedUnlessReuseIsDisabled) {
  for (const bool disable : {false, true}) {
    // A fresh server each pass, so connections_accepted counts only this client's connections.
    HttpTestServer server;
    HttpClientOptions options;
    options.http11_disable_connection_reuse = disable;
    auto client = make_client(options);
    for (int i = 0; i < 3; ++i) {
      auto answer = send(*client, client->request(HttpMethod::Get, server.url("/r")));
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ(answer->version(), HttpVersion::Http11);
    }
    // Three sequential sends share one connection when reuse is on, and open three when it is off.
    EXPECT_EQ(server.connections_accepted(), disable ? 3u : 1u) << "disable=" << disable;
  }
}

TEST_F(HttpClientTest, ASendInFlightOutlivesItsClientObject) {
  HttpTestServer server;
  Reply slow = Reply::with(200, "late");
  // The 100 ms delay makes sure the client is destroyed while the answer is still pending.
  slow.delay = 100ms;
  server.push_reply(slow);
  auto client = make_client();
  auto request = client->request(HttpMethod::Get, server.url("/late")).build();
  ASSERT_TRUE(request.ok());
  auto handle = rt().spawn(client->send(std::move(request).value()));
  ASSERT_TRUE(server.wait_for([](const auto& s) { return s.requests().size() == 1; }));
  // The client object is gone before the send finishes, and the send still completes with its full
  // body.
  client.reset();
  auto joined = handle.join_blocking();
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined->is_completed());
  auto& answer = joined->value();
  ASSERT_TRUE(answer.ok()) << answer.error()->display();
  EXPECT_EQ(body_text(*answer), "late");
}

// --- malformed and oversized answers ---

TEST_F(HttpClientTest, ConflictingContentLengthHeadersAreRefused) {
  HttpTestServer server;
  auto client = make_client();
  // With `hold` the server keeps the connection open after the bytes, so the client has to reject
  // the head on its own, within the 5 s checked at 677, instead of waiting for a close or for the
  // 10 s limit.
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held open" : "closed");
    server.push_reply(
        Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello", hold));
    const auto started = std::chrono::steady_clock::now();
    auto answer =
        send(*client, std::move(client->request(HttpMethod::Get, server.url("/two")).timeout(10s)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(answer.ok()) << "status " << answer->status();
    EXPECT_EQ(answer.error()->kind(), HttpErrorKind::InvalidResponse) << answer.error()->display();
    EXPECT_EQ(answer.error()->display(), "invalid response: conflicting Content-Length headers");
  }

  // The same length repeated, in two fields or in one list, is no conflict.
  for (const std::string head :
       {"Content-Length: 5\r\nContent-Length: 5\r\n", "Content-Length: 5, 5\r\n"}) {
    // The repeated value 5 is accepted in both forms, and exactly 5 body bytes are read.
    server.push_reply(Reply::raw("HTTP/1.1 200 OK\r\n" + head + "\r\nhello"));
    auto same = send(*client, client->request(HttpMethod::Get, server.url("/same")));
    ASSERT_TRUE(same.ok()) << same.error()->display();
    EXPECT_EQ(body_text(*same), "hello");
  }
  // Refused and accepted answers alike leave no transfer behind.
  EXPECT_EQ(client->transfers_in_flight_ForTest(), 0u);
}

TEST_F(HttpClientTest, AnAbsurdContentLengthFailsAtOnceInsteadOfReadingUntilClose) {
  HttpTestServer server;
  // 10^15 bytes declared, five sent, then the connection is held open.
  server.push_reply(
      Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\nshort", true));
  auto client = make_client();
  const auto started = std::chrono::steady_clock::now();
  auto answer =
      send(*client, std::move(client->request(HttpMethod::Get, server.url("/huge")).timeout(10s)));
  // The check against the limit happens before any waiting, not after a stalled read.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The head itself is accepted; the refusal comes when the body is read, as ResponseTooLarge
  // rather than a timeout.
  ASSERT_TRUE(answer.ok()) << answer.error()->display();
  EXPECT_EQ(answer->status(), 200);
  auto body = answer->bytes();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error()->kind(), HttpErrorKind::ResponseTooLarge) << body.error()->display();
  EXPECT_FALSE(body.error()->is_timeout());
  EXPECT_EQ(body.error()->display(),
            "response too large: the response declares a body longer than the 67108864-byte limit");
  // The held connection is given up.
  EXPECT_TRUE(server.wait_for([](const auto& s) { return s.requests_abandoned_by_client() == 1; }));
  EXPECT_EQ(client->transfers_in_flight_ForTest(), 0u);
}

TEST_F(HttpClientTest, BodiesLargerThanTheLimitFail) {
  // Pins the default at 64 MiB, which is the 67108864 in the messages.
  static_assert(kDefaultMaxResponseBodyBytes == 64u << 20);
  EXPECT_EQ(HttpClientOptions{}.max_response_body_bytes, kDefaultMaxResponseBodyBytes);
  HttpTestServer server;
  auto client = make_client();
  // One byte over the default limit.
  const std::string too_long(kDefaultMaxResponseBodyBytes + 1, 'b');
  // No declared length: the body runs until the connection closes, and the
  // held connection shows that the client stops reading by itself.
  server.push_reply(Reply::raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + too_long, true));
  const auto started = std::chrono::steady_clock::now();
  auto answer =
      send(*client, std::move(client->request(HttpMethod::Get, server.url("/big")).timeout(60s)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(answer.ok()) << answer.error()->display();
  auto body = answer->bytes();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error()->kind(), HttpErrorKind::ResponseTooLarge) << body.error()->display();
  EXPECT_EQ(body.error()->display(),
            "response too large: the response body exceeds the 67108864-byte limit");
  EXPECT_EQ(client->transfers_in_flight_ForTest(), 0u);

  // A smaller limit of the client's own, with chunked and declared bodies;
  // a body of exactly the limit is read.
  HttpClientOptions options;
  // A per-client limit of 1000 bytes replaces the default.
  options.max_response_body_bytes = 1000;
  auto small = make_client(options);
  // A 0x3e8 (1000-byte) chunk and then a 1-byte chunk: 1001 bytes in all, so the limit applies to
  // the sum of the chunks, not to each chunk.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3e8\r\n" +
      std::string(1000, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n";
  server.push_reply(Reply::raw(chunked, true));
  auto over =
      send(*small, std::move(small->request(HttpMethod::Get, server.url("/c")).timeout(10s)));
  ASSERT_TRUE(over.ok()) << over.error()->display();
  auto over_body = over->bytes();
  ASSERT_FALSE(over_body.ok());
  EXPECT_EQ(over_body.error()->display(),
            "response too large: the response body exceeds the 1000-byte limit");

  // A declared length of 1001 is refused against the same 1000-byte limit.
  server.push_reply(Reply::with(200, std::string(1001, 'd')));
  auto declared = send(*small, small->request(HttpMethod::Get, server.url("/d")));
  ASSERT_TRUE(declared.ok()) << declared.error()->display();
  auto declared_body = declared->bytes();
  ASSERT_FALSE(declared_body.ok());
  EXPECT_EQ(declared_body.error()->kind(), HttpErrorKind::ResponseTooLarge);

  // Exactly 1000 bytes is read in full, so the limit itself is allowed.
  server.push_reply(Reply::with(200, std::string(1000, 'e')));
  auto exact = send(*small, small->request(HttpMethod::Get, server.url("/e")));
  ASSERT_TRUE(exact.ok()) << exact.error()->display();
  EXPECT_EQ(body_text(*exact), std::string(1000, 'e'));
}

TEST_F(HttpClientTest, AResponseHeadLargerThanTheLimitFailsWithItsOwnError) {
  // 256 KiB = 262144, the figure in the first expected message.
  static_assert(kMaxResponseHeadBytes == 256u << 10);
  HttpTestServer server;
  auto client = make_client();
  // Many ordinary header lines that add up to more than the limit.
  std::string many = "HTTP/1.1 200 OK\r\n";
  // Adds lines of a little over 1000 bytes until the head passes the limit; no blank line ever
  // ends it.
  for (int i = 0; many.size() <= kMaxResponseHeadBytes; ++i) {
    many += "x-filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  // One header line longer than any header line is allowed to be.
  const std::string one_line =
      "HTTP/1.1 200 OK\r\nx-giant: " + std::string(kMaxResponseHeadBytes + 10, 'g') + "\r\n";
  struct Case {
    std::string label;
    std::string head;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"many lines", many, "the response head exceeds the 262144-byte limit"},
      {"one line", one_line, "a response header line exceeds the 102400-byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The head never ends: the client must stop on its size alone.
    server.push_reply(Reply::raw(c.head, true));
    const auto started = std::chrono::steady_clock::now();
    auto answer =
        send(*client, std::move(client->request(HttpMethod::Get, server.url("/h")).timeout(10s)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(answer.ok()) << "status " << answer->status();
    EXPECT_EQ(answer.error()->kind(), HttpErrorKind::ResponseTooLarge) << answer.error()->display();
    EXPECT_EQ(answer.error()->display(), "response too large: " + c.detail);
    // The failure is the specific size error, not a general allocation failure.
    EXPECT_EQ(answer.error()->display().find("Out of memory"), std::string::npos);
  }
  // Both refused heads led the client to drop their connections.
  EXPECT_TRUE(server.wait_for([](const auto& s) { return s.requests_abandoned_by_client() == 2; }));
  EXPECT_EQ(client->transfers_in_flight_ForTest(), 0u);
}

// --- proxies ---

// A stand-in proxy on loopback: records every byte that reaches it and answers
// each request head with 502 (a refused tunnel, or a refused forward). Every
// wait is bounded; the destructor stops it.
class RecordingProxy {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname then reads back.
  RecordingProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts only after the socket is listening and the port is known.
    thread_ = std::thread([this] { run(); });
  }
  // run polls with a 20 ms timeout, so it sees stop_ soon after; the join comes before the close,
  // so the thread never polls a closed descriptor.
  ~RecordingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because the proxy thread keeps appending.
  std::string received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Checks every 5 ms for up to 5 s.
  bool wait_for(std::string_view needle) const {
    return orrery::test::eventually([&] { return received().find(needle) != std::string::npos; },
                                    5s, 5ms);
  }

 private:
  // Handles one connection at a time: it reads that connection's head, answers, closes, and only
  // then accepts the next.
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The short poll timeout lets the loop notice stop_ while no one connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }
  // Reads until a blank line ends the head, the 5 s deadline passes, or the peer closes; any bytes
  // read past the head in the same read are recorded as well.
  void serve(int fd) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline &&
           head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // If the peer closes or the read fails, no refusal is written.
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mu_);
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    // Content-Length 0 and Connection: close make the refusal complete, and the connection is
    // closed right after.
    static constexpr std::string_view kRefusal =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, kRefusal.data(), kRefusal.size());
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Written by the destructor's thread and read by the proxy thread.
  std::atomic<bool> stop_{false};
  // mutable so that the const received() can take the lock.
  mutable std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// Every variable libcurl reads for a proxy, cleared, then `set` given the value.
std::vector<std::unique_ptr<test::ScopedEnv>> proxy_environment(
    const std::vector<std::pair<const char*, std::string>>& set) {
  // All eight variables are cleared first and the requested ones are set afterwards, so a name in
  // `set` ends up with its value. The vector keeps every ScopedEnv alive for the caller's scope.
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, nullptr));
  }
  for (const auto& [name, value] : set) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, value.c_str()));
  }
  return env;
}

// Proxy variables are set in a child process, so no other test sees them.
TEST(HttpProxyTest, APlainHttpRequestNeverGoesThroughAProxy) {
  test_support::expect_in_child([] {
    RecordingProxy proxy;
    // Every variable that could apply to plain http points at the recorder; the request must still
    // go direct.
    const auto env = proxy_environment({{"http_proxy", proxy.url()},
                                        {"HTTP_PROXY", proxy.url()},
                                        {"all_proxy", proxy.url()},
                                        {"ALL_PROXY", proxy.url()}});
    local_service::LocalService service;
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    // Any method on /direct gets a 200 with body "direct".
    service.script(local_service::Route{"*", "/direct"},
                   local_service::Answer::respond(200, "direct"));
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.ok());
    // Default options: no proxy setting of the client's own is involved.
    auto client = HttpClient::create((*runtime)->handle());
    ASSERT_TRUE(client.ok());
    auto request = (*client)
                       ->request(HttpMethod::Get, service.base_url() + "/direct")
                       .bearer_auth("plain-http-secret")
                       .timeout(10s)
                       .build();
    ASSERT_TRUE(request.ok());
    auto answer = (*runtime)->handle().block_on((*client)->send(std::move(request).value()));
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(answer->ok()) << answer->error()->display();
    EXPECT_EQ((*answer)->status(), 200);
    // The service received the one request and the recorder got nothing (924), so the bearer token
    // never reached the proxy.
    EXPECT_EQ(service.request_count(), 1u);
    EXPECT_EQ(proxy.received(), "");
  });
}

TEST(HttpProxyTest, AnHttpsRequestGoesThroughAProxyOnlyAsATunnel) {
  test_support::expect_in_child([] {
    test::TestPki pki;
    // Passing the PKI gives a TLS server, so the URLs below use https.
    test::HttpTestServer server(&pki);
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.ok());
    HttpClientOptions options;
    options.tls.ca_file = pki.ca_file();
    // Creates a fresh client on each call, after that round's environment has been set.
    const auto get = [&] {
      auto client = HttpClient::create((*runtime)->handle(), options);
      EXPECT_TRUE(client.ok());
      // Naming the host "localhost" makes it match both the CONNECT line and the no_proxy value
      // below.
      auto request = (*client)
                         ->request(HttpMethod::Get, server.url("/tunnelled", "localhost"))
                         .bearer_auth("https-secret")
                         .timeout(10s)
                         .build();
      EXPECT_TRUE(request.ok());
      auto answer = (*runtime)->handle().block_on((*client)->send(std::move(request).value()));
      EXPECT_TRUE(answer.ok());
      return std::move(answer).value();
    };
    const std::string connect =
        "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1\r\n";
    // Each of these four variables is tried alone and must route the request through the proxy.
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      SCOPED_TRACE(variable);
      RecordingProxy proxy;
      const auto env = proxy_environment({{variable, proxy.url()}});
      auto answer = get();
      // The stand-in refuses the tunnel, so the request fails.
      EXPECT_FALSE(answer.ok());
      ASSERT_TRUE(proxy.wait_for(connect)) << proxy.received();
      // The first bytes are the CONNECT line. The token and the path never appear, because they
      // would only travel inside the tunnel.
      EXPECT_TRUE(proxy.received().starts_with(connect)) << proxy.received();
      EXPECT_EQ(proxy.received().find("https-secret"), std::string::npos);
      EXPECT_EQ(proxy.received().find("/tunnelled"), std::string::npos);
    }
    // After the refusals the client did not fall back to connecting directly.
    EXPECT_EQ(server.connections_accepted(), 0u);

    // A host named by no_proxy is reached directly.
    for (const char* variable : {"no_proxy", "NO_PROXY"}) {
      SCOPED_TRACE(variable);
      RecordingProxy proxy;
      // no_proxy naming the host wins over https_proxy.
      const auto env = proxy_environment({{"https_proxy", proxy.url()}, {variable, "localhost"}});
      auto answer = get();
      ASSERT_TRUE(answer.ok()) << answer.error()->display();
      EXPECT_EQ(answer->status(), 200);
      // The request went direct: the proxy got no bytes at all.
      EXPECT_EQ(proxy.received(), "");
    }
  });
}

}  // namespace
}  // namespace orrery::platform::http
