#pragma once

// A client's view of the local service: a private runtime, the HTTP client,
// a base token source of the key-pair kind and a scoped one holding a token
// the service issued, the client error queue, and a configuration that
// points at the service with every backoff at zero.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "local_service/local_service.h"
#include "platform/http/http_client.h"
#include "platform/runtime/runtime.h"
#include "prod/cv_client/cv_data_client.h"
#include "prod/cv_client/cv_mgmt_client.h"
#include "prod/cv_client/exponential_backoff.h"
#include "support/eventually.h"
#include "support/runtime_for_test.h"
#include "support/test_token_sources.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"

namespace orrery::prod::cv_client::testing {

using namespace std::chrono_literals;

inline ExponentialBackoff zero_backoff() {
  return ExponentialBackoff(util::Duration::zero(), 2, util::Duration::zero(),
                            util::Duration::from_secs(3600), 0.0f);
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(service_.start(&error)) << error;
    auto runtime = platform::Runtime::create(2);
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
    auto http = platform::http::HttpClient::create(runtime_->handle());
    ASSERT_TRUE(http.ok());
    http_ = std::move(http).value();
    auto [tx, rx] = util::ClientErrorSender::create_queue();
    error_tx_.emplace(std::move(tx));
    error_rx_.emplace(std::move(rx));

    config_.scheme = "http";
    config_.host = "127.0.0.1";
    config_.port = service_.port();
    for (auto* initial :
         {&config_.mgmt_retry_initial_backoff_seconds, &config_.data_retry_initial_backoff_seconds,
          &config_.misclassified_404_retry_initial_backoff_seconds,
          &config_.open_channel_409_retry_initial_backoff_seconds,
          &config_.mgmt_retry_max_backoff_seconds, &config_.data_retry_max_backoff_seconds,
          &config_.misclassified_404_retry_max_backoff_seconds,
          &config_.open_channel_409_retry_max_backoff_seconds}) {
      *initial = util::Duration::zero();
    }
    config_.mgmt_retry_jitter_ratio = 0.0f;
    config_.data_retry_jitter_ratio = 0.0f;
    config_.misclassified_404_retry_jitter_ratio = 0.0f;
    config_.open_channel_409_retry_jitter_ratio = 0.0f;
    config_.mgmt_http_timeout_seconds = util::Duration::from_secs(10);
    config_.data_http_timeout_seconds = util::Duration::from_secs(10);

    scoped_ = std::make_shared<test_support::TestTokenSource>(
        test_support::TestTokenSource::Options{.auth_type = util::AuthType::OAuth,
                                               .token = service_.issue_scoped_token(),
                                               .rotate_on_refresh = false});
  }

  // Tasks still winding down (aborted, or left running by a failed test) may
  // use what the test owns, such as its manual clock: the runtime goes first
  // and waits for their frames. Transfers of aborted calls are let go first,
  // so that none is cut off by the runtime's end.
  void TearDown() override {
    mgmt_.reset();
    data_.reset();
    if (http_) {
      EXPECT_TRUE(transfers_drained());
    }
    http_.reset();
    runtime_.reset();
  }

  // The management and data clients on `subdomain`, on `clock` (the
  // runtime's clock unless given).
  void make_clients(std::string subdomain, platform::Clock* clock = nullptr) {
    platform::Clock& time = clock != nullptr ? *clock : runtime_->handle().clock();
    mgmt_ = std::make_shared<CvManagementClient>(config_, client_id_, subdomain, http_, scoped_,
                                                 zero_backoff(), *error_tx_, time);
    data_ = std::make_shared<CvDataClient>(config_, client_id_, subdomain, http_, scoped_,
                                           zero_backoff(), *error_tx_, time);
  }

  template <class T>
  auto run(platform::Task<T> task) {
    return runtime_->handle().block_on(std::move(task));
  }

  local_service::ChannelKey key(std::string channel) const {
    return {client_id_.db_name(), client_id_.schema_name(), client_id_.pipe_name(),
            std::move(channel)};
  }

  // For showing, on virtual time, that something does NOT happen: waits
  // until the runtime has run every task woken so far (test::wait_until_idle)
  // with no transfer left on the wire, so that whatever a wake-up was going to
  // do, the service's answer included, has been done.
  bool wait_idle() const {
    for (int i = 0; i < 100; ++i) {
      if (!test::wait_until_idle(runtime_->handle())) return false;
      if (transfers_handed_over() && test::wait_until_idle(runtime_->handle())) return true;
      if (!transfers_drained()) return false;
    }
    return false;
  }

  // Whether no transfer is left and each one's task has been woken. The
  // transport ends transfers on the runtime's I/O thread, in one handler
  // that counts a transfer out and then wakes its task: one that has just
  // ended may wake its task after an idle check of the runtime, so once
  // none is left, the I/O thread is passed through before the runtime must
  // be idle again.
  bool transfers_handed_over() const {
    return http_->transfers_in_flight_ForTest() == 0 &&
           test::wait_for_io_thread(runtime_->handle());
  }

  // Waits (briefly, in real time) until the transport holds no transfer.
  bool transfers_drained() const {
    return test::eventually([&] { return http_->transfers_in_flight_ForTest() == 0; }, 2s);
  }

  local_service::LocalService service_;
  std::unique_ptr<platform::Runtime> runtime_;
  std::shared_ptr<platform::http::HttpClient> http_;
  std::optional<util::ClientErrorSender> error_tx_;
  std::optional<util::ClientErrorReceiver> error_rx_;
  util::Config config_;
  util::ClientIdentifier client_id_ = util::ClientIdentifier::create("db", "sch", "pipe", "client");
  std::shared_ptr<test_support::TestTokenSource> base_ =
      std::make_shared<test_support::TestTokenSource>(test_support::TestTokenSource::Options{
          .auth_type = util::AuthType::JWT, .token = "base-token", .rotate_on_refresh = false});
  std::shared_ptr<test_support::TestTokenSource> scoped_;
  std::shared_ptr<CvManagementClient> mgmt_;
  std::shared_ptr<CvDataClient> data_;
};

}  // namespace orrery::prod::cv_client::testing
