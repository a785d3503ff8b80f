// Many sends at once on one client: HTTP/2 multiplexing against nghttpd,
// HTTP/1.1 pooling against the in-process server, and aborts racing
// completions. Also built under ThreadSanitizer.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "platform/http/http_client.h"
#include "platform/runtime/cpu_bound.h"
#include "platform/runtime/runtime.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/nghttpd_server.h"
#include "support/test_pki.h"

namespace orrery::platform::http {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::NghttpdServer;
using test::Reply;
using test::TestPki;

using Outcome = HttpResult<HttpResponse>;

// Tasks that hold their workers until released, the way a batch being
// compressed holds one. With `take_cpu_permits` each first takes a permit
// for CPU-bound steps, as such a step must.
class BlockedWorkers {
 public:
  BlockedWorkers(const RuntimeHandle& runtime, std::size_t count, bool take_cpu_permits)
      : state_(std::make_shared<State>()) {
    for (std::size_t i = 0; i < count; ++i) {
      handles_.push_back(runtime.spawn(hold(runtime, state_, take_cpu_permits)));
    }
  }
  ~BlockedWorkers() {
    release();
    for (auto& handle : handles_) (void)handle.join_blocking();
  }
  BlockedWorkers(const BlockedWorkers&) = delete;
  BlockedWorkers& operator=(const BlockedWorkers&) = delete;

  std::size_t running() const { return state_->running.load(); }
  // Whether `count` of them are running at once within 10 s.
  bool wait_running(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void release() {
    state_->released.store(true);
    state_->released.notify_all();
  }

 private:
  struct State {
    std::atomic<std::size_t> running{0};
    std::atomic<bool> released{false};
  };
  static Task<void> hold(RuntimeHandle runtime, std::shared_ptr<State> state, bool take_permit) {
    std::optional<Semaphore::Permit> permit;
    if (take_permit) permit.emplace(co_await cpu_bound_permits(runtime).acquire());
    state->running.fetch_add(1);
    // Blocks the worker on purpose.
    state->released.wait(false);
  }

  std::shared_ptr<State> state_;
  std::vector<JoinHandle<void>> handles_;
};

class HttpConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::create(4);
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
  }

  std::unique_ptr<HttpClient> make_client(HttpClientOptions options) {
    auto client = HttpClient::create(runtime_->handle(), std::move(options));
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

  // Starts `count` sends at once and waits for all of them.
  std::vector<Outcome> send_all(const HttpClient& client, std::size_t count,
                                const std::function<HttpRequestBuilder(std::size_t)>& make) {
    std::vector<JoinHandle<Outcome>> handles;
    for (std::size_t i = 0; i < count; ++i) {
      auto request = make(i).build();
      EXPECT_TRUE(request.ok());
      handles.push_back(runtime_->handle().spawn(client.send(std::move(request).value())));
    }
    std::vector<Outcome> outcomes;
    for (auto& handle : handles) {
      auto joined = handle.join_blocking();
      EXPECT_TRUE(joined.ok() && joined->is_completed());
      outcomes.push_back(std::move(*joined).value());
    }
    return outcomes;
  }

  std::unique_ptr<Runtime> runtime_;
};

TEST_F(HttpConcurrencyTest, Http2IsNegotiatedAndConcurrentRequestsShareThePooledConnection) {
  TestPki pki;
  NghttpdServer server(pki);
  std::ofstream(server.docroot() / "status.json") << "{\"status\":\"ok\"}";
  HttpClientOptions options;
  options.tls.ca_file = pki.ca_file();
  auto client = make_client(options);

  for (int round = 0; round < 2; ++round) {
    auto outcomes = send_all(*client, 64, [&](std::size_t i) {
      auto b = client->request(HttpMethod::Get, server.url("/status.json"));
      b.query({{"i", std::to_string(i)}});
      b.timeout(10s);
      return b;
    });
    for (auto& outcome : outcomes) {
      ASSERT_TRUE(outcome.ok()) << outcome.error()->display();
      EXPECT_EQ(outcome->status(), 200);
      EXPECT_EQ(outcome->version(), HttpVersion::Http2);
      auto text = outcome->text();
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(*text, "{\"status\":\"ok\"}");
    }
    // 64 streams multiplexed on the one pooled connection, in both rounds.
    EXPECT_EQ(server.connections_seen(), 1u) << "round " << round;
  }
}

TEST_F(HttpConcurrencyTest, Http2StreamsLargeBodiesBothWays) {
  TestPki pki;
  NghttpdServer server(pki);
  HttpClientOptions options;
  options.tls.ca_file = pki.ca_file();
  auto client = make_client(options);

  bytes::ByteArrays arrays;
  for (std::size_t i = 0; i < 5; ++i) {
    bytes::ByteArray a((1u << 20) + i);
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<uint8_t>(k * 31 + i);
    arrays.push_back(std::move(a));
  }
  bytes::ByteArray expected;
  for (const auto& a : arrays) expected.insert(expected.end(), a.begin(), a.end());
  const auto shared = std::make_shared<const bytes::ByteArrays>(std::move(arrays));

  auto outcomes = send_all(*client, 4, [&](std::size_t) {
    auto b = client->request(HttpMethod::Post, server.url("/echo"));
    b.body(bytes::Stream(shared));
    b.header("Content-Type", "application/octet-stream");
    return b;
  });
  for (auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.ok()) << outcome.error()->display();
    EXPECT_EQ(outcome->version(), HttpVersion::Http2);
    auto bytes = outcome->bytes();
    ASSERT_TRUE(bytes.ok());
    const auto mismatch =
        std::mismatch(bytes->begin(), bytes->end(), expected.begin(), expected.end());
    EXPECT_TRUE(mismatch.first == bytes->end())
        << "echoed " << bytes->size() << " of " << expected.size() << " bytes, first difference at "
        << (mismatch.first - bytes->begin());
  }
}

TEST_F(HttpConcurrencyTest, Http11ConnectionsArePooledAcrossRounds) {
  HttpTestServer server;
  auto client = make_client({});
  for (int round = 0; round < 3; ++round) {
    auto outcomes = send_all(*client, 64, [&](std::size_t i) {
      auto b = client->request(HttpMethod::Post, server.url("/rows"));
      b.body(std::string(1000 + i, 'r'));
      return b;
    });
    for (auto& outcome : outcomes) {
      ASSERT_TRUE(outcome.ok()) << outcome.error()->display();
      EXPECT_EQ(outcome->status(), 200);
    }
  }
  EXPECT_EQ(server.requests().size(), 192u);
  // At most one connection per concurrent request, kept for the later rounds.
  EXPECT_LE(server.connections_accepted(), 64u);
}

TEST_F(HttpConcurrencyTest, AbortsRacingCompletionsLeaveNothingBehind) {
  HttpTestServer server;
  server.set_handler([](const test::RecordedRequest& r) {
    if (r.target.starts_with("/hang")) return Reply::hang();
    Reply reply = Reply::with(200, "done");
    if (r.target.starts_with("/slow")) reply.delay = 3ms;
    return reply;
  });
  auto client = make_client({});
  std::mt19937 random(7);
  struct Sent {
    JoinHandle<Outcome> handle;
    bool abort;
  };
  std::vector<Sent> sent;
  std::size_t hang_requests = 0;
  for (int i = 0; i < 96; ++i) {
    const int kind = static_cast<int>(random() % 3);
    const char* path = kind == 0 ? "/fast" : kind == 1 ? "/slow" : "/hang";
    hang_requests += kind == 2;
    auto request =
        client->request(HttpMethod::Post, server.url(path)).body(std::string(64, 'x')).build();
    ASSERT_TRUE(request.ok());
    // Hanging requests are always aborted, the others at random; some
    // before their transfer has even reached the pool.
    const bool abort = kind == 2 || random() % 2 == 0;
    sent.push_back({runtime_->handle().spawn(client->send(std::move(request).value())), abort});
    if (abort && random() % 3 == 0) sent.back().handle.abort();
  }
  for (auto& s : sent) {
    if (s.abort) s.handle.abort();
  }
  for (auto& s : sent) {
    auto joined = s.handle.join_blocking();
    ASSERT_TRUE(joined.ok());
    if (!s.abort) {
      ASSERT_TRUE(joined->is_completed());
      auto& outcome = joined->value();
      ASSERT_TRUE(outcome.ok()) << outcome.error()->display();
      EXPECT_EQ(outcome->status(), 200);
    }
  }
  EXPECT_TRUE(orrery::test::eventually([&] { return client->transfers_in_flight_ForTest() == 0; }));
  // Every hanging request that reached the server had its connection closed
  // by the client.
  auto hung_and_dropped = [](const HttpTestServer& s) {
    std::size_t hung = 0;
    for (const auto& r : s.requests()) hung += r.target.starts_with("/hang");
    return s.requests_abandoned_by_client() == hung;
  };
  EXPECT_TRUE(server.wait_for(hung_and_dropped)) << server.requests_abandoned_by_client();
  EXPECT_GT(hang_requests, 0u);

  auto after = send_all(*client, 8, [&](std::size_t) {
    return client->request(HttpMethod::Get, server.url("/after"));
  });
  for (auto& outcome : after) ASSERT_TRUE(outcome.ok()) << outcome.error()->display();
}

// A worker may stay inside one step for as long as a batch takes to
// compress. Transfers do not wait for it: the body goes out and the answer
// comes in on the runtime's I/O thread, and only the task awaiting the answer
// needs a worker again.
TEST_F(HttpConcurrencyTest, ABodyGoesOutAndItsAnswerComesInWhileEveryWorkerIsBlocked) {
  HttpTestServer server;
  auto client = make_client({});
  // Many times what one write of the transfer puts on the socket: the body
  // goes out only as long as somebody keeps writing it.
  bytes::ByteArrays arrays;
  for (std::size_t i = 0; i < 8; ++i) {
    bytes::ByteArray a(1u << 20);
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<uint8_t>('a' + (k * 7 + i) % 26);
    arrays.push_back(std::move(a));
  }
  std::string expected;
  for (const auto& a : arrays) expected.append(a.begin(), a.end());
  auto request =
      client->request(HttpMethod::Post, server.url("/upload"))
          .body(bytes::Stream(std::make_shared<const bytes::ByteArrays>(std::move(arrays))))
          .build();
  ASSERT_TRUE(request.ok());
  JoinHandle<Outcome> send = runtime_->handle().spawn(client->send(std::move(request).value()));
  ASSERT_TRUE(orrery::test::eventually([&] { return client->transfers_in_flight_ForTest() == 1; }));

  const std::size_t workers = runtime_->handle().num_workers();
  BlockedWorkers blocked(runtime_->handle(), workers, false);
  ASSERT_TRUE(blocked.wait_running(workers));
  // The whole request reached the server and its answer was read, every
  // worker blocked all along.
  // (The limit only bounds a failing run: loopback moves a few MB/s at
  // worst, under a sanitizer on a busy machine.)
  EXPECT_TRUE(
      server.wait_for([](const HttpTestServer& s) { return s.requests().size() == 1; }, 90s));
  EXPECT_TRUE(orrery::test::eventually([&] { return client->transfers_in_flight_ForTest() == 0; }));
  // The awaiting task resumes on a worker, never on the I/O thread.
  EXPECT_FALSE(send.is_finished());

  blocked.release();
  auto joined = send.join_blocking();
  ASSERT_TRUE(joined.ok() && joined->is_completed());
  Outcome& outcome = joined->value();
  ASSERT_TRUE(outcome.ok()) << outcome.error()->display();
  EXPECT_EQ(outcome->status(), 200);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body == expected)
      << requests[0].body.size() << " of " << expected.size() << " bytes";
}

// CPU-bound steps take a permit first, and there is one permit fewer than
// workers: however many such steps are ready, a send and the task awaiting
// its answer find a worker.
TEST_F(HttpConcurrencyTest, ASendCompletesWhileCpuBoundStepsHoldEveryPermit) {
  HttpTestServer server;
  auto client = make_client({});
  const std::size_t workers = runtime_->handle().num_workers();
  // One step more than there are workers: without the permits they would
  // hold every worker.
  BlockedWorkers steps(runtime_->handle(), workers + 1, true);
  ASSERT_TRUE(steps.wait_running(workers - 1));

  for (int round = 0; round < 3; ++round) {
    auto request = client->request(HttpMethod::Post, server.url("/register"))
                       .body(std::string(256u << 10, 'r'))
                       .build();
    ASSERT_TRUE(request.ok());
    JoinHandle<Outcome> send = runtime_->handle().spawn(client->send(std::move(request).value()));
    ASSERT_TRUE(orrery::test::eventually([&] { return send.is_finished(); })) << "round " << round;
    auto joined = send.join_blocking();
    ASSERT_TRUE(joined.ok() && joined->is_completed());
    ASSERT_TRUE(joined->value().ok()) << joined->value().error()->display();
    EXPECT_EQ(joined->value()->status(), 200);
  }
  EXPECT_EQ(steps.running(), workers - 1) << "a step ran without a permit";

  steps.release();
  EXPECT_TRUE(steps.wait_running(workers + 1));
}

}  // namespace
}  // namespace orrery::platform::http
