#pragma once

// What the channel tests share: a channel built by `Channel::create` on the
// process-wide runtime and a manual clock, whose informer talks to the local
// service, with an acknowledgement handler that records what the host would
// be told, a backpressure handler on a snapshot the test sets, and an
// uploader that may hold every upload until the test lets it go.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline_fixture.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/snapshot_channel.h"
#include "prod/channel/channel.h"
#include "prod/channel/inner_channel.h"
#include "prod/channel_cache.h"
#include "prod/channel_status_cache.h"
#include "prod/cv_client/service_fixture.h"
#include "prod/metrics/api_metrics.h"
#include "prod/metrics/labels.h"
#include "util/backpressure_handler.h"
#include "util/message_ack_handler.h"

namespace orrery::prod::channel::testing {

// Records every call the channel makes into the host.
class RecordingAckHandler final : public util::MessageAckHandler {
 public:
  struct Completion {
    std::vector<int64_t> ranges;
    util::Status result;
    std::optional<std::string> request_id;
    uint16_t retry_count;
  };

  util::Status mark_complete(std::span<const int64_t> ranges, util::Status result,
                             std::optional<std::string> request_id, uint16_t retry_count) override {
    std::lock_guard lock(mutex_);
    completions_.push_back(Completion{std::vector<int64_t>(ranges.begin(), ranges.end()),
                                      std::move(result), std::move(request_id), retry_count});
    return util::ok_status();
  }
  util::Status invalidate_all_pending_futures(util::IngestError error) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_invalidation_;
    }
    // Runs where the channel calls the host, before the call is recorded.
    if (hook) hook();
    std::lock_guard lock(mutex_);
    invalidations_.push_back(std::move(error));
    if (fail_invalidation_) {
      return util::IngestError(util::IngestError::NonFatal{"host callback failed"});
    }
    return util::ok_status();
  }

  void fail_invalidation() {
    std::lock_guard lock(mutex_);
    fail_invalidation_ = true;
  }
  void on_invalidation(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_invalidation_ = std::move(hook);
  }
  std::vector<Completion> completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }
  std::vector<util::IngestError> invalidations() const {
    std::lock_guard lock(mutex_);
    return invalidations_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Completion> completions_;
  std::vector<util::IngestError> invalidations_;
  bool fail_invalidation_ = false;
  std::function<void()> on_invalidation_;
};

// Holds every upload until `release` (then uploads nothing and answers a
// made-up object), so a file batch stays in the pipeline as long as a test
// needs.
class HoldingUploader final : public storage::FragmentUploader {
 public:
  platform::Task<util::Result<storage::FileUploadResult>> upload_bytes(util::Stream,
                                                                       bool) override {
    auto gate = platform::oneshot<std::monostate>();
    {
      std::lock_guard lock(mutex_);
      gates_.push_back(std::move(gate.first));
    }
    (void)co_await gate.second.recv();
    storage::FileUploadResult result;
    result.file_path = "held";
    result.etag = "etag";
    co_return result;
  }
  std::string_view provider_name() const override { return "Test Stage"; }
  std::string client_text() const override { return "db.sch.pipe.client"; }

  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return gates_.size();
  }
  // Lets every upload held so far go on.
  void release_all() {
    std::vector<platform::OneshotSender<std::monostate>> gates;
    {
      std::lock_guard lock(mutex_);
      gates.swap(gates_);
    }
    for (auto& gate : gates) (void)gate.send(std::monostate{});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::OneshotSender<std::monostate>> gates_;
};

// The default snapshot: plenty of memory everywhere.
inline util::ProcessInfo roomy_memory() {
  util::ProcessInfo info;
  info.process_used_memory_bytes = uint64_t{1} << 30;
  info.process_total_memory_bytes = uint64_t{64} << 30;
  info.system_used_memory_bytes = uint64_t{1} << 30;
  info.system_total_memory_bytes = uint64_t{64} << 30;
  return info;
}

// Every batch goes as a file fragment; the processor wakes only when kicked.
inline util::Config file_mode_always(util::Config config) {
  config.max_buffered_kb_for_rowset_mode = 0;
  config.max_append_request_buffer_duration_ms = util::Duration::from_secs(36000);
  return config;
}

class ChannelFixture : public cv_client::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    recorder();
    test::ensure_global_runtime_for_test();
    make_clients("127.0.0.1");
    channel_config_ = config_;
    auto [tx, rx] = platform::snapshot_channel<util::ProcessInfo>(roomy_memory());
    memory_tx_.emplace(std::move(tx));
    backpressure_ =
        std::make_shared<const util::BackpressureHandler>(std::move(rx), channel_config_);
  }

  // Channels go first: their tasks' frames reference the manual clock. A
  // channel still in a channel cache is taken out of it, or the two would
  // keep each other alive.
  void TearDown() override {
    for (auto& channel : channels_) {
      if (auto inner = channel->get_inner(); inner.ok()) {
        inner.value()->shutdown_tasks();
        if (const auto& cache = inner.value()->channel_cache()) {
          (void)cache->remove(channel->channel_identifier().channel_name(), channel.get());
        }
      }
    }
    channels_.clear();
    channel_cache_.reset();
    status_cache_.reset();
    EXPECT_TRUE(test::wait_until_idle(test::ensure_global_runtime_for_test()));
    ServiceFixture::TearDown();
  }

  util::Result<std::shared_ptr<Channel>> create_channel(
      std::string name, bool elastic = false,
      std::shared_ptr<storage::FragmentUploader> uploader = nullptr,
      ChannelOptionsForTest options = {}) {
    if (!uploader) uploader = std::make_shared<KeepingUploader>();
    if (options.clock == nullptr) options.clock = &clock_;
    auto id = util::ChannelIdentifier::new_from_client_identifier(client_id_, std::move(name));
    auto channel = Channel::create(id, continuation_token_, mgmt_, data_, std::move(uploader),
                                   encryptor_, channel_config_, channel_cache_, status_cache_,
                                   backpressure_, *error_tx_, nullptr, acks_, elastic, options);
    if (channel.ok()) channels_.push_back(channel.value());
    return channel;
  }

  // A fresh channel cache for the channels created from then on.
  void make_cache() {
    auto cache = ChannelCache::create(client_id_, &clock_);
    ASSERT_TRUE(cache.ok()) << cache.error().debug();
    channel_cache_ = std::move(cache).value();
  }

  std::shared_ptr<Channel> open(std::string name, bool elastic = false) {
    auto channel = create_channel(std::move(name), elastic);
    EXPECT_TRUE(channel.ok()) << channel.error().debug();
    return channel.ok() ? channel.value() : nullptr;
  }

  static util::ByteArray rows(std::string_view text) { return bytes(text); }

  // Opens the channel at the service (a call on the runtime); the channel
  // built next starts from the continuation token it answered.
  bool open_at_service_only(const std::string& name) {
    auto opened = run(mgmt_->open_channel(
        name, std::nullopt,
        metrics::ApiMetrics::create("open_channel", metrics::Labels::new_with_client(client_id_))));
    EXPECT_TRUE(opened.ok()) << opened.error().debug();
    if (!opened.ok()) return false;
    continuation_token_ = opened.value().next_continuation_token;
    return true;
  }

  // Built on the runtime's clock with the given batching period; nothing
  // here waits for the runtime.
  std::shared_ptr<Channel> create_on_runtime_clock(const std::string& name,
                                                   std::chrono::milliseconds buffering) {
    const util::Config saved = channel_config_;
    channel_config_.max_append_request_buffer_duration_ms =
        util::Duration::from_millis(static_cast<uint64_t>(buffering.count()));
    ChannelOptionsForTest options;
    options.clock = &test::ensure_global_runtime_for_test().clock();
    auto channel = create_channel(name, false, nullptr, options);
    channel_config_ = saved;
    EXPECT_TRUE(channel.ok()) << channel.error().debug();
    return channel.ok() ? channel.value() : nullptr;
  }

  // Opened at the service, then built on the runtime's clock with a 10 ms
  // batching period, so that its rows go out without virtual time.
  std::shared_ptr<Channel> create_at_service(const std::string& name) {
    if (!open_at_service_only(name)) return nullptr;
    return create_on_runtime_clock(name, std::chrono::milliseconds(10));
  }

  // A channel in file mode whose first batch (one row with future id 1) is
  // held at its upload by `uploader`, so nothing appended is answered.
  std::shared_ptr<Channel> held_channel(std::string name,
                                        const std::shared_ptr<HoldingUploader>& uploader,
                                        bool elastic = false) {
    const util::Config saved = channel_config_;
    channel_config_ = file_mode_always(channel_config_);
    auto channel = create_channel(std::move(name), elastic, uploader);
    channel_config_ = saved;
    EXPECT_TRUE(channel.ok()) << channel.error().debug();
    if (!channel.ok()) return nullptr;
    const std::size_t held_before = uploader->held();
    EXPECT_TRUE(channel.value()->append_bytes(rows("{}"), 1, "1", "1", 1).ok());
    deliver(*channel.value());
    EXPECT_EQ(uploader->held(), held_before + 1);
    return channel.value();
  }

  // Lets every task of the process-wide runtime and every transfer settle.
  bool settle() {
    for (int i = 0; i < 100; ++i) {
      if (!test::wait_until_idle(test::ensure_global_runtime_for_test())) return false;
      if (transfers_handed_over() &&
          test::wait_until_idle(test::ensure_global_runtime_for_test())) {
        return true;
      }
      if (!transfers_drained()) return false;
    }
    return false;
  }
  // Sends what the channel holds now: a kick stamped after the processor's
  // last wake (the clock moves by 1 ms), then everything settles.
  void deliver(Channel& channel) {
    clock_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(channel.initiate_flush().ok());
    ASSERT_TRUE(settle());
  }

  // One of the channel's metrics (channel labels, with the telemetry flag
  // when `telemetry`).
  uint64_t count(std::string_view name, const Channel& channel, bool telemetry) const {
    metrics::Labels labels = metrics::Labels::new_with_channel(channel.channel_identifier());
    if (telemetry) labels.telemetry = true;
    return recorder()
        .counter_value(platform::metrics::Key(std::string(name),
                                              metrics::metric_factory::construct_labels(labels)))
        .value_or(0);
  }

  platform::ManualClock clock_;
  std::string continuation_token_ = "token-0";
  util::Config channel_config_;
  std::optional<platform::SnapshotSender<util::ProcessInfo>> memory_tx_;
  std::shared_ptr<const util::BackpressureHandler> backpressure_;
  std::shared_ptr<RecordingAckHandler> acks_ = std::make_shared<RecordingAckHandler>();
  // Given to the channels created from then on.
  std::shared_ptr<const security::Encryptor> encryptor_ = test_encryptor();
  std::vector<std::shared_ptr<Channel>> channels_;
  // Given to the channels created from then on; none by default.
  std::shared_ptr<ChannelCache> channel_cache_;
  std::shared_ptr<ChannelStatusCache> status_cache_;
};

}  // namespace orrery::prod::channel::testing
