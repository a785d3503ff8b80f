/*
 * Tests that derive from ClientFixture get a started local service, the process-wide runtime and
 * counters measured from a snapshot taken in SetUp. SetUp installs the recorder, fetches the
 * runtime, initializes process information, starts the service and stores each listed counter's
 * current value in baseline_. create and create_ok parse properties into a config and build a
 * client with block_on, keeping every successful client in clients_ so TearDown can close it and
 * wait for the runtime to go idle. open hands the shared RecordingAcks to each channel, so one
 * object collects the outcomes of every channel in a test.
 */
#pragma once

// What the client tests share: the process-wide runtime, process information
// and an in-memory metrics recorder (what start-up would have set up), the
// local service, and clients created from properties that point at it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local_service/local_service.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "prod/ingest_client.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "support/eventually.h"
#include "support/in_memory_recorder.h"
#include "support/runtime_for_test.h"
#include "util/config.h"
#include "util/ingest_error.h"
#include "util/message_ack_handler.h"
#include "util/process_info_provider.h"

namespace orrery::prod::testing {

using namespace std::chrono_literals;

// The process-wide recorder of this test program (installed on first use).
inline test_support::InMemoryRecorder& client_recorder() {
  // The lambda runs once per process, so every later call returns the same recorder. If some
  // recorder is already global, this one is still returned but is not installed.
  static std::shared_ptr<test_support::InMemoryRecorder> installed = [] {
    auto r = std::make_shared<test_support::InMemoryRecorder>();
    if (platform::metrics::global_recorder() == nullptr) {
      EXPECT_FALSE(platform::metrics::set_global_recorder(r).has_value());
    }
    return r;
  }();
  return *installed;
}

// Records what the library tells the host about its futures.
class RecordingAcks final : public util::MessageAckHandler {
 public:
  // ranges is read as pairs of inclusive bounds: {3,5,9,9} records ids 3, 4, 5 and 9. A trailing
  // unpaired element is skipped because of the i + 1 < size test. Every id goes to succeeded_ when
  // result is ok and to failed_ otherwise, and the call always reports success.
  util::Status mark_complete(std::span<const int64_t> ranges, util::Status result,
                             std::optional<std::string>, uint16_t) override {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
      for (int64_t id = ranges[i]; id <= ranges[i + 1]; ++id) {
        (result.ok() ? succeeded_ : failed_).push_back(id);
      }
    }
    return util::ok_status();
  }
  // Errors are kept in arrival order, one entry per call.
  util::Status invalidate_all_pending_futures(util::IngestError error) override {
    std::lock_guard lock(mutex_);
    invalidations_.push_back(std::move(error));
    return util::ok_status();
  }
  // The getters return copies taken under the lock, so a test can read them while runtime threads
  // may still be calling the handler.
  std::vector<int64_t> succeeded() const {
    std::lock_guard lock(mutex_);
    return succeeded_;
  }
  std::vector<int64_t> failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  std::vector<util::IngestError> invalidations() const {
    std::lock_guard lock(mutex_);
    return invalidations_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int64_t> succeeded_;
  std::vector<int64_t> failed_;
  std::vector<util::IngestError> invalidations_;
};

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    client_recorder();
    runtime_ = test::ensure_global_runtime_for_test();
    ASSERT_TRUE(util::process_info_provider::initialize(50, false).ok());
    std::string error;
    ASSERT_TRUE(service_.start(&error)) << error;
    // Counters are cumulative across tests that share the process; this snapshot lets
    // client_counter report only what this test added.
    for (const auto& [name, telemetry] : kClientCounters) {
      baseline_[std::string(name)] = raw_counter(name, telemetry);
    }
  }

  // Clients left open are closed without waiting; their tasks may use the
  // test's manual clock, so everything settles before it goes.
  void TearDown() override {
    // The result of each close is discarded, so a client that is already closed or fails to close
    // does not fail TearDown.
    for (auto& client : clients_) {
      (void)runtime_.block_on(client->close_client(false, std::nullopt));
    }
    clients_.clear();
    EXPECT_TRUE(test::wait_until_idle(runtime_));
  }

  // Properties of a client of the local service: programmatic access token,
  // no backoff waits, no telemetry.
  std::map<std::string, std::string> properties() const {
    return {
        {"account", "acct"},
        {"authorization_type", "PAT"},
        {"personal_access_token", "pat-token"},
        {"scheme", "http"},
        {"host", "127.0.0.1"},
        {"port", std::to_string(service_.port())},
        {"mgmt_retry_initial_backoff_seconds", "0"},
        {"mgmt_retry_max_backoff_seconds", "0"},
        {"mgmt_retry_total_backoff_seconds", "0"},
        {"data_retry_initial_backoff_seconds", "0"},
        {"data_retry_max_backoff_seconds", "0"},
        {"misclassified_404_retry_initial_backoff_seconds", "0"},
        {"misclassified_404_retry_max_backoff_seconds", "0"},
        {"misclassified_404_retry_total_backoff_seconds", "0"},
        {"open_channel_409_retry_initial_backoff_seconds", "0"},
        {"open_channel_409_retry_max_backoff_seconds", "0"},
        {"mgmt_http_timeout_seconds", "10"},
        {"data_http_timeout_seconds", "10"},
        {"enable_telemetry_reporting", "false"},
    };
  }

  // A config parse error is returned before any client exists. Only clients that were actually
  // created are added to clients_. clock stays nullptr unless a test passes one.
  util::Result<IngestClient::Created> create(std::map<std::string, std::string> props,
                                             platform::Clock* clock = nullptr) {
    auto config = util::PropsParser::get_config(props);
    if (!config.ok()) return std::move(config).error();
    auto made = runtime_.block_on(IngestClient::new_client(
        client_id_, std::move(config).value(), false, ClientOptionsForTest{.clock = clock}));
    if (made.ok()) clients_.push_back(made.value().first);
    return made;
  }
  // On failure this adds a non-fatal test failure and returns nullptr, so the caller has to check
  // the pointer before using it.
  std::shared_ptr<IngestClient> create_ok(platform::Clock* clock = nullptr) {
    auto made = create(properties(), clock);
    EXPECT_TRUE(made.ok()) << made.error().display();
    return made.ok() ? made.value().first : nullptr;
  }

  util::Result<OpenChannelOutcome> open(IngestClient& client, std::string name,
                                        bool elastic = false,
                                        std::optional<std::string> offset = std::nullopt) {
    return runtime_.block_on(
        client.open_channel(std::move(name), std::move(offset), acks_, elastic));
  }

  // The key is built from client_id_'s database, schema and pipe plus the channel name, so it
  // addresses the same channel the fixture's clients open.
  local_service::ChannelKey key(std::string channel) const {
    return {client_id_.db_name(), client_id_.schema_name(), client_id_.pipe_name(),
            std::move(channel)};
  }

  // What a client counter gained during this test (tests of one program
  // may share a process, and so the counters).
  uint64_t client_counter(std::string_view name, bool telemetry) const {
    auto before = baseline_.find(std::string(name));
    // A name with no snapshot, for example one not in kClientCounters, is measured from 0.
    return raw_counter(name, telemetry) - (before == baseline_.end() ? 0 : before->second);
  }
  // With telemetry set, the key gets the telemetry label, and a counter that was never recorded
  // reads 0.
  uint64_t raw_counter(std::string_view name, bool telemetry) const {
    metrics::Labels labels = metrics::Labels::new_with_client(client_id_);
    if (telemetry) labels.telemetry = true;
    return client_recorder()
        .counter_value(platform::metrics::Key(std::string(name),
                                              metrics::metric_factory::construct_labels(labels)))
        .value_or(0);
  }
  // The flag beside each name chooses whether the counter is read with the telemetry label.
  static constexpr std::pair<std::string_view, bool> kClientCounters[] = {
      {"client_create_count", false},
      {"client_create_error_count", true},
      {"open_channel_error_count", true},
      {"drop_channel_error_count", false},
      {"get_channel_status_error_count", false},
      {"initiate_flush_count", false},
      {"initiate_flush_error_count", false},
      {"wait_for_flush_count", false},
      {"wait_for_flush_error_count", false},
  };
  std::map<std::string, uint64_t> baseline_;

  // Declared first: it outlives every client (and task) of the test.
  platform::ManualClock clock_;
  platform::RuntimeHandle runtime_;
  local_service::LocalService service_;
  util::ClientIdentifier client_id_ = util::ClientIdentifier::create("db", "sch", "pipe", "client");
  std::shared_ptr<RecordingAcks> acks_ = std::make_shared<RecordingAcks>();
  std::vector<std::shared_ptr<IngestClient>> clients_;
};

// What the service answers when a client's pipe moved: the error that
// invalidates a client.
inline util::IngestError pipe_failed_over() {
  // The error carries HTTP 409, an empty url and a retry count of 0.
  return util::IngestError(
      util::IngestError::CvApiPipeFailedOverError{.api_name = "insert_rows",
                                                  .http_status_code = 409,
                                                  .error_code = "ERR_PIPE_FAILED_OVER",
                                                  .message = "pipe moved",
                                                  .url = "",
                                                  .request_id = "r-1",
                                                  .retry_count = 0});
}

}  // namespace orrery::prod::testing
