// One client under a steady load for a minute while the service pushes back:
// 8 host threads append to 16 channels, paced so that the run is mostly
// waiting, while the service answers rows calls with 429 and 503 (and some
// late), drops connections without answering, fails scoped-token exchanges,
// and issues scoped tokens that expire every two seconds (so calls meet 401
// and the token is refreshed under load). Every fault is one the client
// retries through. At the end every future id the host was given resolved
// exactly once, the service holds every acknowledged row exactly once (and no
// other row), each thread's rows of a channel in its order, and after the close
// nothing of the client is left: its internals and every channel's are freed
// and the runtime runs as many tasks as before the client existed. Now and
// then the host asks for an immediate flush, and another host thread waits
// for the client's flush every two seconds, while the appends go on.
//
// ORRERY_SOAK_SECONDS shortens (or lengthens) the run; the default is 60.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "prod/channel/channel.h"
#include "prod/channel/inner_channel.h"
#include "prod/channel_cache.h"
#include "prod/ingest_client.h"
#include "prod/inner_client.h"
#include "util/runtime.h"

namespace orrery::prod {
namespace {

using local_service::Answer;
using local_service::Endpoint;
using testing::ClientFixture;
using util::IngestError;

constexpr int kThreads = 8;
constexpr int kChannels = 16;
// Appends per second and thread; each append is one row of about 250 bytes.
constexpr int kAppendsPerSecond = 100;

std::chrono::seconds soak_duration() {
  const char* text = std::getenv("ORRERY_SOAK_SECONDS");
  int seconds = 60;
  if (text != nullptr && *text != '\0') {
    int parsed = 0;
    const char* end = text + std::char_traits<char>::length(text);
    if (auto [p, ec] = std::from_chars(text, end, parsed);
        ec == std::errc() && p == end && parsed >= 5) {
      seconds = parsed;
    }
  }
  return std::chrono::seconds(seconds);
}

// What a host keeps for one channel's futures: the ids it handed out and not
// yet resolved, and how each resolved. Anything the library resolves that is
// not pending (never handed out, or resolved before) is kept as stray.
class HostFutures final : public util::MessageAckHandler {
 public:
  void begin(int64_t id) {
    std::lock_guard lock(mutex_);
    pending_.insert(id);
  }
  // The append was refused: the future was never the library's.
  void refused(int64_t id) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
  }

  util::Status mark_complete(std::span<const int64_t> ranges, util::Status result,
                             std::optional<std::string>, uint16_t retry_count) override {
    std::lock_guard lock(mutex_);
    max_retry_count_ = std::max(max_retry_count_, retry_count);
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
      for (int64_t id = ranges[i]; id <= ranges[i + 1]; ++id) resolve(id, result.ok());
    }
    return util::ok_status();
  }
  util::Status invalidate_all_pending_futures(IngestError error) override {
    std::lock_guard lock(mutex_);
    invalidations_.push_back(error.display());
    for (int64_t id : pending_) failed_.insert(id);
    pending_.clear();
    return util::ok_status();
  }

  std::set<int64_t> pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }
  std::set<int64_t> succeeded() const {
    std::lock_guard lock(mutex_);
    return succeeded_;
  }
  std::set<int64_t> failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  std::vector<int64_t> stray() const {
    std::lock_guard lock(mutex_);
    return stray_;
  }
  std::vector<std::string> invalidations() const {
    std::lock_guard lock(mutex_);
    return invalidations_;
  }
  uint16_t max_retry_count() const {
    std::lock_guard lock(mutex_);
    return max_retry_count_;
  }

 private:
  void resolve(int64_t id, bool ok) {
    if (pending_.erase(id) == 0) {
      stray_.push_back(id);
      return;
    }
    (ok ? succeeded_ : failed_).insert(id);
  }

  mutable std::mutex mutex_;
  std::set<int64_t> pending_;
  std::set<int64_t> succeeded_;
  std::set<int64_t> failed_;
  std::vector<int64_t> stray_;
  std::vector<std::string> invalidations_;
  uint16_t max_retry_count_ = 0;
};

// A future id names its thread and its place in that thread's sequence.
constexpr int64_t kIdsPerThread = 100'000'000;
int64_t future_id(int thread, int64_t seq) { return (thread + 1) * kIdsPerThread + seq; }
int thread_of(int64_t id) { return static_cast<int>(id / kIdsPerThread) - 1; }

std::string row_of(int64_t id, int channel) {
  return fmt::format(R"({{"id":{},"channel":{},"payload":"{:0>200}"}})", id, channel, id);
}

// The id a row of `row_of` carries; -1 for any other text.
int64_t id_of_row(std::string_view row) {
  constexpr std::string_view kPrefix = R"({"id":)";
  if (!row.starts_with(kPrefix)) return -1;
  int64_t id = -1;
  const char* begin = row.data() + kPrefix.size();
  if (std::from_chars(begin, row.data() + row.size(), id).ec != std::errc()) return -1;
  return id;
}

struct Fault {
  const char* name;
  Endpoint endpoint;
  Answer answer;
  uint32_t times;
};

TEST_F(ClientFixture, ASoakUnderServicePushBackResolvesEveryFutureOnceAndKeepsEveryRowOnce) {
  const auto duration = soak_duration();
  // Scoped tokens live two seconds; the refresh worker renews them every
  // three, so for about a second of every three the cached token is expired
  // and calls meet 401 until the refresh they trigger lands.
  service_.update_settings(
      [](local_service::ServiceSettings& settings) { settings.scoped_token_ttl_seconds = 2; });

  ASSERT_TRUE(test::wait_until_idle(runtime_));
  const std::size_t baseline_tasks = runtime_.num_alive_tasks();

  auto props = properties();
  // The client's stages are not on loopback: no batch may take the file
  // road, neither forced by push-back nor by a backlog.
  props["num_failure_before_forcing_file_mode"] = "255";
  props["max_buffered_kb_for_rowset_mode"] = "1048576";
  // Retried at once, as the fixture sets every wait to 0, but with a budget:
  // the fixture's budget of 0 ends a management call (the token exchange)
  // at its first failure.
  props["mgmt_retry_total_backoff_seconds"] = "600";
  auto made = create(props);
  ASSERT_TRUE(made.ok()) << made.error().display();
  std::shared_ptr<IngestClient> client = made.value().first;
  std::weak_ptr<InnerClient> inner_client = client->get_inner().value();

  std::vector<std::shared_ptr<channel::Channel>> channels;
  std::vector<std::shared_ptr<HostFutures>> futures;
  std::vector<std::weak_ptr<channel::InnerChannel>> inner_channels;
  for (int c = 0; c < kChannels; ++c) {
    futures.push_back(std::make_shared<HostFutures>());
    auto opened = runtime_.block_on(
        client->open_channel("soak-" + std::to_string(c), std::nullopt, futures.back(), false));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    channels.push_back(opened.value().channel);
    inner_channels.push_back(channels.back()->get_inner().value());
  }

  // The appenders: each thread walks the channels in turn at a fixed pace.
  std::atomic<uint64_t> appended{0};
  std::mutex refusals_mutex;
  std::map<std::string, uint64_t> refusals;  // guarded by refusals_mutex
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + duration;
  std::vector<std::thread> appenders;
  for (int t = 0; t < kThreads; ++t) {
    appenders.emplace_back([&, t] {
      const auto period = std::chrono::microseconds(1'000'000 / kAppendsPerSecond);
      for (int64_t seq = 0;; ++seq) {
        const auto due = start + period * seq;
        if (due >= deadline) break;
        std::this_thread::sleep_until(due);
        const int c = static_cast<int>((t + seq) % kChannels);
        const int64_t id = future_id(t, seq);
        const std::string row = row_of(id, c);
        futures[c]->begin(id);
        util::Status status = channels[c]->append_bytes(util::ByteArray(row.begin(), row.end()), 1,
                                                        std::to_string(id), std::to_string(id), id);
        if (status.ok()) {
          appended.fetch_add(1, std::memory_order_relaxed);
        } else {
          futures[c]->refused(id);
          std::lock_guard lock(refusals_mutex);
          ++refusals[std::string(status.error().error_code())];
        }
      }
    });
  }

  // A ninth host thread waits for the client's flush every two seconds, as
  // a host that checkpoints does, while the appends go on.
  std::atomic<int> flushes{0};
  std::thread flusher([&] {
    auto runtime = util::runtime::get_handle();
    ASSERT_TRUE(runtime.ok());
    while (std::chrono::steady_clock::now() < deadline) {
      util::Status waited =
          runtime.value().block_on(client->wait_for_flush(std::chrono::seconds(60)));
      EXPECT_TRUE(waited.ok()) << waited.error().display();
      ++flushes;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
  // The service's push-back: on rows calls and on token exchanges, one fault
  // at a time on each, the next queued once the previous was answered, so
  // no single call collects many in a row.
  const Fault faults[] = {
      {"429", Endpoint::InsertRows, Answer::error(429, "ERR_TOO_MANY_REQUESTS", "slow down"), 2},
      {"503", Endpoint::InsertRows, Answer::error(503, "ERR_SERVICE_UNAVAILABLE", "busy"), 2},
      // Two: a connection closed before an answer on a reused connection
      // may be resent once by the transport itself.
      {"drop", Endpoint::InsertRows, Answer::drop(), 2},
      // Applied at once, answered late: other channels' calls overtake it.
      {"late", Endpoint::InsertRows, Answer::real(700), 3},
      {"exchange 503", Endpoint::ScopedToken, Answer::error(503, "ERR_SERVICE_UNAVAILABLE", "busy"),
       1},
      {"exchange drop", Endpoint::ScopedToken, Answer::drop(), 1},
  };
  struct Injector {
    Endpoint endpoint;
    std::vector<const Fault*> faults;
    std::size_t next = 0;
    std::size_t answered_after = 0;  // request count once the last fault is used up
  };
  std::vector<Injector> injectors = {{Endpoint::InsertRows, {}}, {Endpoint::ScopedToken, {}}};
  for (const Fault& fault : faults) {
    for (Injector& injector : injectors) {
      if (injector.endpoint == fault.endpoint) injector.faults.push_back(&fault);
    }
  }
  // Now and then the host asks for an immediate flush of every channel.
  std::map<std::string, int> injected;
  for (std::size_t round = 1; std::chrono::steady_clock::now() < deadline; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (round % 30 == 0) {
      util::Status kicked = client->initiate_flush();
      EXPECT_TRUE(kicked.ok()) << kicked.error().display();
    }
    for (Injector& injector : injectors) {
      const std::size_t seen = service_.request_count(injector.endpoint);
      if (seen < injector.answered_after) continue;
      const Fault& fault = *injector.faults[injector.next++ % injector.faults.size()];
      service_.script(fault.endpoint, fault.answer, fault.times);
      injector.answered_after = seen + fault.times;
      ++injected[fault.name];
    }
  }
  for (auto& appender : appenders) appender.join();
  flusher.join();
  service_.clear_scripts();

  // Everything appended is answered; nothing stays counted as buffered.
  util::Status flushed = runtime_.block_on(client->wait_for_flush(std::chrono::seconds(120)));
  ASSERT_TRUE(flushed.ok()) << flushed.error().display();
  for (int c = 0; c < kChannels; ++c) {
    auto inner = channels[c]->get_inner();
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(inner.value()->data_receiver().inflight_bytes(), 0u) << "channel " << c;
  }
  util::Status closed = runtime_.block_on(client->close_client(true, std::chrono::seconds(120)));
  ASSERT_TRUE(closed.ok()) << closed.error().display();

  // Every future the host holds resolved exactly once, and successfully:
  // every fault was one the client retries through.
  uint64_t succeeded = 0;
  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    EXPECT_TRUE(futures[c]->pending().empty()) << futures[c]->pending().size() << " unresolved";
    EXPECT_TRUE(futures[c]->stray().empty())
        << futures[c]->stray().size() << " resolved twice or never handed out";
    EXPECT_TRUE(futures[c]->failed().empty()) << futures[c]->failed().size() << " failed";
    EXPECT_TRUE(futures[c]->invalidations().empty()) << futures[c]->invalidations().front();
    succeeded += futures[c]->succeeded().size();
  }
  EXPECT_EQ(succeeded, appended.load());
  {
    std::lock_guard lock(refusals_mutex);
    for (const auto& [code, count] : refusals) {
      // Memory backpressure may refuse an append (the host then holds no
      // future); nothing else may.
      EXPECT_TRUE(code.starts_with("MemoryThresholdExceeded")) << code << " x" << count;
    }
  }

  // The service holds exactly the acknowledged rows, each once, and each
  // thread's rows of a channel in the order that thread appended them.
  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    auto snapshot = service_.channel(key("soak-" + std::to_string(c)));
    ASSERT_TRUE(snapshot.has_value());
    const std::set<int64_t> acknowledged = futures[c]->succeeded();
    std::set<int64_t> held;
    std::map<int, int64_t> last_of_thread;
    std::size_t unexpected = 0, duplicated = 0, reordered = 0;
    for (const std::string& row : snapshot->rows) {
      const int64_t id = id_of_row(row);
      if (id < 0 || acknowledged.count(id) == 0 || row != row_of(id, c)) {
        ++unexpected;
        continue;
      }
      if (!held.insert(id).second) ++duplicated;
      auto [last, fresh] = last_of_thread.try_emplace(thread_of(id), id);
      if (!fresh) {
        if (id < last->second) ++reordered;
        last->second = id;
      }
    }
    EXPECT_EQ(unexpected, 0u);
    EXPECT_EQ(duplicated, 0u);
    EXPECT_EQ(reordered, 0u);
    EXPECT_EQ(held, acknowledged) << held.size() << " held, " << acknowledged.size()
                                  << " acknowledged";
  }

  // The faults reached the client: push-back and drops on rows calls, and
  // refused expired tokens.
  std::map<uint16_t, uint64_t> rows_statuses;
  uint64_t rows_dropped = 0;
  for (const auto& request : service_.requests(Endpoint::InsertRows)) {
    ++rows_statuses[request.status];
    if (request.scripted && request.status == 0) ++rows_dropped;
  }
  EXPECT_GT(rows_statuses[429], 0u);
  EXPECT_GT(rows_statuses[503], 0u);
  EXPECT_GT(rows_statuses[401], 0u);
  EXPECT_GT(rows_dropped, 0u);
  const std::size_t exchanges = service_.request_count(Endpoint::ScopedToken);
  EXPECT_GE(exchanges, static_cast<std::size_t>(duration / std::chrono::seconds(3)));
  uint16_t max_retries = 0;
  for (const auto& f : futures) max_retries = std::max(max_retries, f->max_retry_count());
  EXPECT_GT(max_retries, 0u);
  EXPECT_GT(flushes.load(), 0);

  // Nothing of the client is left once the handles go.
  channels.clear();
  clients_.clear();
  client.reset();
  EXPECT_TRUE(test::eventually([&] {
    return test::wait_until_idle(runtime_) && runtime_.num_alive_tasks() == baseline_tasks;
  })) << runtime_.num_alive_tasks()
      << " tasks alive, " << baseline_tasks << " before";
  EXPECT_TRUE(inner_client.expired());
  for (const auto& inner : inner_channels) EXPECT_TRUE(inner.expired());

  std::string summary = fmt::format(
      "{} s: {} appended, {} acknowledged, {} rows calls (429: {}, 503: {}, 401: {}, dropped: "
      "{}), {} token exchanges, max retry count {}; injected",
      duration.count(), appended.load(), succeeded, service_.request_count(Endpoint::InsertRows),
      rows_statuses[429], rows_statuses[503], rows_statuses[401], rows_dropped, exchanges,
      max_retries);
  for (const auto& [name, count] : injected) summary += fmt::format(" {}={}", name, count);
  for (const auto& [code, count] : refusals) summary += fmt::format(", refused {}={}", code, count);
  summary += fmt::format(", {} client flushes waited for", flushes.load());
  std::printf("%s\n", summary.c_str());
}

}  // namespace
}  // namespace orrery::prod
