// A client with telemetry reporting on, against the local service's
// telemetry endpoint: what it reports at creation, what its operations add,
// and the final report of its close and of its invalidation. The process's
// recorder must be the telemetry recorder that start-up installs, which can
// happen once per process: each test runs in a child process of its own.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "platform/logging/log.h"
#include "prod/channel/inner_channel.h"
#include "prod/ingest_client.h"
#include "prod/inner_client.h"
#include "prod/metrics/metrics.h"
#include "prod/metrics/telemetry_service.h"
#include "support/expect_in_child.h"

namespace orrery::prod {
namespace {

namespace json = boost::json;
using local_service::Endpoint;
using testing::ClientFixture;
using testing::pipe_failed_over;
using util::IngestError;

class ClientTelemetryTest : public ClientFixture {
 protected:
  void SetUp() override {
    // Start-up's metrics step, before the fixture would install a recorder
    // of its own. Only the child process that runs the test relies on it.
    (void)metrics::initialize_without_prometheus();
    ClientFixture::SetUp();
  }

  std::map<std::string, std::string> telemetry_properties() const {
    auto props = properties();
    props["enable_telemetry_reporting"] = "true";
    props["telemetry_flush_timeout_seconds"] = "10";
    return props;
  }

  // The messages of every telemetry post so far that names this test's
  // client (by its id), in order. A post that holds only the process's
  // figures names no client.
  std::vector<std::vector<json::object>> posts() const {
    std::vector<std::vector<json::object>> out;
    for (const auto& request : service_.requests(Endpoint::Telemetry)) {
      std::vector<json::object> messages;
      bool ours = false;
      json::value body = json::parse(request.body);
      for (const auto& event : body.at("logs").as_array()) {
        const json::object& message = event.at("message").as_object();
        if (message.contains("client_id") &&
            message.at("client_id").as_string() == client_id_.client_uuid()) {
          ours = true;
        }
        messages.push_back(message);
      }
      if (ours) out.push_back(std::move(messages));
    }
    return out;
  }

  static const json::object* find(const std::vector<json::object>& messages, std::string_view type,
                                  std::string_view channel = {}) {
    for (const auto& m : messages) {
      if (m.at("type").as_string() != type) continue;
      if (!channel.empty() &&
          (!m.contains("channel_name") || m.at("channel_name").as_string() != channel)) {
        continue;
      }
      return &m;
    }
    return nullptr;
  }

  static int64_t metric(const json::object& message, std::string_view name) {
    const json::object& metrics = message.at("metrics").as_object();
    const json::value* value = metrics.if_contains(name);
    return value == nullptr ? -1 : value->to_number<int64_t>();
  }
};

TEST_F(ClientTelemetryTest, AClientReportsItsCountersAndErrorsAtCreationAndInItsFinalReport) {
  test_support::expect_in_child([this] {
    ASSERT_NE(metrics::telemetry_recorder(), nullptr);

    // A failed creation (of another client of the same name) counts on the
    // name's labels; the next client of that name reports it.
    service_.script(Endpoint::PipeInfo, local_service::Answer::error(500, "ERR_INTERNAL", "down"),
                    100);
    auto config = util::PropsParser::get_config(telemetry_properties());
    ASSERT_TRUE(config.ok());
    auto failed = runtime_.block_on(IngestClient::new_client(
        util::ClientIdentifier::create("db", "sch", "pipe", "client"), config.value(), false));
    ASSERT_FALSE(failed.ok());
    service_.clear_scripts();

    auto made = create(telemetry_properties());
    ASSERT_TRUE(made.ok()) << made.error().display();
    std::shared_ptr<IngestClient> client = made.value().first;
    {
      // The first report, at once: the counter of the failed creation.
      ASSERT_TRUE(test::eventually([&] { return !posts().empty(); }));
      const auto first = posts().front();
      const json::object* client_metrics = find(first, "xqv2_client_metrics");
      ASSERT_NE(client_metrics, nullptr);
      EXPECT_EQ(metric(*client_metrics, "client_create_error_count"), 1);
      EXPECT_EQ(metric(*client_metrics, "client_create_count"), -1);  // not a telemetry metric
      EXPECT_EQ(client_metrics->at("client_id").as_string(), client_id_.client_uuid());
      EXPECT_EQ(client_metrics->at("client_name").as_string(), "client");
      EXPECT_EQ(client_metrics->at("pipe_name").as_string(), "pipe");
      EXPECT_EQ(client_metrics->at("channel_name").as_string(), "");
      EXPECT_NE(find(first, "xqv2_sdk_metrics"), nullptr);
      // Telemetry goes out on the configured kind's token, not a scoped one.
      const auto request = service_.requests(Endpoint::Telemetry).back();
      EXPECT_EQ(request.header("Authorization"), "Bearer pat-token");
      EXPECT_EQ(request.header("X-Corvane-Authorization-Token-Type"), "PROGRAMMATIC_ACCESS_TOKEN");
    }

    // A refused open is counted and reported as an error event without a
    // channel; a channel's appends and its close are counted on its labels.
    auto refused = open(*client, "ELASTIC");
    ASSERT_FALSE(refused.ok());
    auto opened = open(*client, "c1");
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    ASSERT_TRUE(
        opened.value().channel->append_bytes(util::ByteArray{'{', '}'}, 1, "1", "1", 5).ok());
    ASSERT_TRUE(runtime_.block_on(client->wait_for_flush(std::chrono::seconds(10))).ok());

    platform::logging::CaptureForTest logs(platform::logging::Level::Info);
    const std::size_t before_close = posts().size();
    ASSERT_TRUE(runtime_.block_on(client->close_client(true, std::chrono::seconds(10))).ok());
    EXPECT_TRUE(logs.contains(
        "Flush and Shutdown: Graceful shutdown completed for client: db.sch.pipe.client"));
    // The close's final report is the last post (a periodic one may have
    // come just before it); it follows the channels' close.
    const auto all = posts();
    ASSERT_GT(all.size(), before_close);
    const auto& last = all.back();
    const json::object* client_metrics = find(last, "xqv2_client_metrics");
    ASSERT_NE(client_metrics, nullptr);
    EXPECT_EQ(metric(*client_metrics, "open_channel_error_count"), 1);
    EXPECT_EQ(metric(*client_metrics, "client_create_error_count"), 1);
    const json::object* channel_metrics = find(last, "xqv2_channel_metrics", "c1");
    ASSERT_NE(channel_metrics, nullptr);
    EXPECT_EQ(metric(*channel_metrics, "append_bytes_count"), 1);
    EXPECT_EQ(metric(*channel_metrics, "channel_close_count"), 1);
    // The error event was sent once, in whichever report followed the open.
    int events = 0;
    for (const auto& post : all) {
      for (const auto& m : post) {
        if (m.at("type").as_string() != "xqv2_error_event") continue;
        ++events;
        EXPECT_EQ(m.at("error_type").as_string(), refused.error().error_code());
        EXPECT_EQ(m.at("message").as_string(), refused.error().display());
        EXPECT_FALSE(m.contains("channel_name"));
      }
    }
    EXPECT_EQ(events, 1);
    // Nothing more is sent once the client is closed.
    ASSERT_TRUE(test::wait_until_idle(runtime_));
    EXPECT_EQ(posts().size(), all.size());
  });
}

TEST_F(ClientTelemetryTest, AnInvalidatedClientReportsItsInvalidationInAFinalReport) {
  test_support::expect_in_child([this] {
    ASSERT_NE(metrics::telemetry_recorder(), nullptr);
    auto client = create_ok();  // telemetry off: the fixture's default
    ASSERT_TRUE(client);
    EXPECT_EQ(service_.request_count(Endpoint::Telemetry), 0u);

    auto made = create(telemetry_properties());
    ASSERT_TRUE(made.ok()) << made.error().display();
    client = made.value().first;
    ASSERT_TRUE(service_.wait_for_requests(Endpoint::Telemetry, 1, std::chrono::seconds(10)));

    const IngestError cause = pipe_failed_over();
    std::shared_ptr<InnerClient> inner = client->get_inner().value();
    ASSERT_FALSE(inner->client_error_tx().send(cause).has_value());
    ASSERT_TRUE(test::eventually([&] { return inner->is_error_receiver_finished_ForTest(); }));
    // The reporting task answers the clean-up's shutdown before it returns:
    // on a loaded machine it may still be returning when the receiver ended.
    ASSERT_NE(inner->telemetry_service(), nullptr);
    ASSERT_TRUE(
        test::eventually([&] { return inner->telemetry_service()->is_finished_ForTest(); }));
    const std::string invalid_text = inner->check_client_valid().error().display();
    inner.reset();
    const std::size_t reports = service_.request_count(Endpoint::Telemetry);

    // The invalidation's clean-up sent a final report holding the event.
    const auto all = posts();
    ASSERT_FALSE(all.empty());
    const json::object* event = find(all.back(), "xqv2_error_event");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->at("error_type").as_string(), "InvalidClientError");
    EXPECT_EQ(event->at("message").as_string(), invalid_text);
    EXPECT_TRUE(invalid_text.ends_with(cause.display())) << invalid_text;
    EXPECT_FALSE(event->contains("channel_name"));

    // The task has ended: the close has nothing more to flush.
    platform::logging::CaptureForTest logs(platform::logging::Level::Info);
    ASSERT_TRUE(runtime_.block_on(client->close_client(false, std::nullopt)).ok());
    EXPECT_TRUE(logs.contains(
        "Flush and Shutdown: Task for client db.sch.pipe.client was already finished."));
    EXPECT_EQ(service_.request_count(Endpoint::Telemetry), reports);
  });
}

}  // namespace
}  // namespace orrery::prod
