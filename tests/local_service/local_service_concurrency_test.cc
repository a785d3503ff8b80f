// The local service under concurrent clients: every channel keeps its rows in
// order while other threads read the records and the channels, and stop()
// ends it all. Built for ThreadSanitizer too.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <thread>

#include "local_service/local_service.h"
#include "test_http.h"

namespace orrery::local_service {
namespace {

TEST(LocalServiceConcurrencyTest, ParallelChannelsKeepTheirRowsInOrder) {
  constexpr int kChannels = 6;
  constexpr int kCalls = 25;
  Options options;
  options.threads = 4;
  LocalService service(options);
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  const std::string token = service.issue_scoped_token();
  const std::string pipe = service.base_url() + "/v2/streaming";

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)service.requests();
      (void)service.channels();
    }
  });

  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int c = 0; c < kChannels; ++c) {
    writers.emplace_back([&, c] {
      test::Client client;
      const std::string name = "ch" + std::to_string(c);
      const std::vector<std::string> auth{"Authorization: Bearer " + token,
                                          "X-Corvane-Authorization-Token-Type: OAUTH"};
      test::HttpRequest open;
      open.method = "PUT";
      open.url = pipe + "/databases/d/schemas/s/pipes/p/channels/" + name;
      open.headers = auth;
      open.headers.push_back("Content-Type: application/json");
      open.body = R"({"offset_token":null,"fail_on_uncommitted_rows":true})";
      auto answer = client.send(open);
      std::string continuation =
          std::string(boost::json::parse(answer.body).at("next_continuation_token").as_string());
      for (int i = 0; i < kCalls; ++i) {
        test::HttpRequest rows;
        rows.method = "POST";
        rows.url = pipe + "/data/databases/d/schemas/s/pipes/p/channels/" + name +
                   "/rows?startOffsetToken=" + std::to_string(i) +
                   "&endOffsetToken=" + std::to_string(i) + "&continuationToken=" + continuation;
        rows.headers = auth;
        rows.headers.push_back("Content-Type: application/x-ndjson");
        rows.body = "{\"i\":" + std::to_string(i) + "}\n";
        answer = client.send(rows);
        if (answer.status != 200) {
          ++failures;
          return;
        }
        continuation =
            std::string(boost::json::parse(answer.body).at("next_continuation_token").as_string());
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);

  for (int c = 0; c < kChannels; ++c) {
    const auto channel = service.channel({"d", "s", "p", "ch" + std::to_string(c)});
    ASSERT_TRUE(channel);
    ASSERT_EQ(channel->rows.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i)
      EXPECT_EQ(channel->rows[i], "{\"i\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(service.request_count(Endpoint::InsertRows), static_cast<size_t>(kChannels * kCalls));
  service.stop();
}

}  // namespace
}  // namespace orrery::local_service
