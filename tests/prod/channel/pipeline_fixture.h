#pragma once

// What the channel pipeline tests share: a metrics recorder installed once
// per test process, an uploader that keeps what it is given, a pipe key the
// tests know, and appends built the way the data receiver builds them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/key.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/watch.h"
#include "prod/channel/data_entry_in_memory.h"
#include "prod/channel/data_processor.h"
#include "prod/channel/mode_selector.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "prod/security/encryptor.h"
#include "prod/storage/fragment_uploader.h"
#include "support/in_memory_recorder.h"
#include "support/runtime_for_test.h"
#include "util/base64.h"
#include "util/channel_identifier.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"

namespace orrery::prod::channel::testing {

// The process-wide recorder of this test program (installed on first use).
inline test_support::InMemoryRecorder& recorder() {
  static std::shared_ptr<test_support::InMemoryRecorder> installed = [] {
    auto r = std::make_shared<test_support::InMemoryRecorder>();
    if (platform::metrics::global_recorder() == nullptr) {
      EXPECT_FALSE(platform::metrics::set_global_recorder(r).has_value());
    }
    return r;
  }();
  return *installed;
}

inline util::ChannelIdentifier channel_id(std::string channel_name) {
  return util::ChannelIdentifier::new_from_client_identifier(
      util::ClientIdentifier::create("db", "schema", "pipe", "client"), std::move(channel_name));
}

// The key of one of a processor's metrics (channel labels, telemetry on).
inline platform::metrics::Key channel_metric(std::string_view name,
                                             const util::ChannelIdentifier& channel) {
  metrics::Labels labels = metrics::Labels::new_with_channel(channel);
  labels.telemetry = true;
  return platform::metrics::Key(std::string(name),
                                metrics::metric_factory::construct_labels(labels));
}

inline uint64_t counter(std::string_view name, const util::ChannelIdentifier& channel) {
  return recorder().counter_value(channel_metric(name, channel)).value_or(0);
}
inline std::vector<double> samples(std::string_view name, const util::ChannelIdentifier& channel) {
  return recorder()
      .histogram_samples(channel_metric(name, channel))
      .value_or(std::vector<double>{});
}

inline util::ByteArray bytes(std::string_view text) {
  return util::ByteArray(text.begin(), text.end());
}

inline std::string text(const util::ByteArray& b) { return std::string(b.begin(), b.end()); }

inline std::string joined(const util::ByteArrays& arrays) {
  std::string out;
  for (const auto& a : arrays) out.append(a.begin(), a.end());
  return out;
}

// One append as the host hands it over; `spare` leaves room for the row
// separator after the rows, as the binding's copy does.
inline DataEntryInMemory append(
    std::string_view rows, uint64_t row_count, std::optional<int64_t> future_id = std::nullopt,
    std::optional<std::string> start = std::nullopt, std::optional<std::string> end = std::nullopt,
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now(),
    bool spare = true) {
  util::ByteArray buffer;
  buffer.reserve(rows.size() + (spare ? 1 : 0));
  buffer.assign(rows.begin(), rows.end());
  return DataEntryInMemory(future_id, std::move(buffer), std::move(start), std::move(end), at,
                           row_count);
}

// The pipe key of the tests: 32 known bytes.
inline util::ByteArray pipe_key_bytes() {
  util::ByteArray key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}

inline std::shared_ptr<const security::Encryptor> test_encryptor(
    std::string pipe_key = util::base64_encode(pipe_key_bytes())) {
  cv_client::CvPipeInfo info;
  info.encryption_info.pipe_key = std::move(pipe_key);
  info.encryption_info.pipe_key_id = "17";
  info.encryption_info.diversifier = "div-1";
  auto [tx, rx] = platform::watch_channel(info);
  // The sender may go: the receiver keeps the last value.
  return std::make_shared<const security::Encryptor>(util::Config::defaults(), std::move(rx));
}

// An uploader that keeps every fragment it is given, named by its counter.
class KeepingUploader final : public storage::FragmentUploader {
 public:
  struct Upload {
    std::string name;
    bool durable;
    util::ByteArrays body;
  };

  platform::Task<util::Result<storage::FileUploadResult>> upload_bytes(
      util::Stream body, bool use_durable_stage) override {
    const uint64_t number = counter_.fetch_add(1);
    if (fail_) co_return util::IngestError(util::IngestError::FileUploadError{"refused"});
    util::ByteArrays copy = *body.arrays();
    {
      std::lock_guard lock(mutex_);
      uploads_.push_back(Upload{std::to_string(number), use_durable_stage, std::move(copy)});
    }
    storage::FileUploadResult result;
    result.file_path = "stage/" + std::to_string(number);
    result.etag = "etag-" + std::to_string(number);
    co_return result;
  }
  std::string_view provider_name() const override { return "Test Stage"; }
  std::string client_text() const override { return "client.db.schema.pipe"; }

  std::vector<Upload> uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  void fail_uploads() { fail_ = true; }

 private:
  std::atomic<uint64_t> counter_{0};
  std::atomic<bool> fail_{false};
  mutable std::mutex mutex_;
  std::vector<Upload> uploads_;
};

// A processor with every queue end the channel would hold in the test's
// hands, on a manual clock.
struct ProcessorHarness {
  explicit ProcessorHarness(std::string channel_name,
                            util::Config config = util::Config::defaults(),
                            std::size_t output_capacity = 16, bool durable = false,
                            std::shared_ptr<const security::Encryptor> encryptor = test_encryptor())
      : channel(channel_id(std::move(channel_name))),
        selector(std::make_shared<ModeSelector>(channel, config, clock)),
        uploader(std::make_shared<KeepingUploader>()),
        inflight(std::make_shared<std::atomic<uint64_t>>(0)) {
    recorder();  // before the processor registers its metrics
    test::ensure_global_runtime_for_test();
    auto [in_tx, in_rx] = platform::bounded_queue<DataEntry>(1024);
    auto [kick_tx, kick_rx] = platform::watch_channel(clock.now());
    auto [out_tx, out_rx] = platform::bounded_queue<RegistrationInfo>(output_capacity);
    auto [err_tx, err_rx] = util::ClientErrorSender::create_queue();
    input.emplace(std::move(in_tx));
    kick.emplace(std::move(kick_tx));
    output.emplace(std::move(out_rx));
    errors.emplace(std::move(err_rx));
    error_tx.emplace(err_tx);
    processor = std::make_unique<DataProcessor>(
        channel, config, selector, uploader, std::move(encryptor), durable, std::move(in_rx),
        std::move(kick_rx), inflight, std::move(out_tx), std::move(err_tx),
        platform::metrics::Gauge(), clock);
  }

  // The task's frames go before the clock they wait on.
  ~ProcessorHarness() {
    processor.reset();
    EXPECT_TRUE(test::wait_until_idle(test::ensure_global_runtime_for_test()));
  }

  // Starts the task and lets it park in its first wait.
  void start() {
    ASSERT_TRUE(processor->start().ok());
    settle();
  }

  // Lets the runtime run everything woken so far.
  void settle() { ASSERT_TRUE(test::wait_until_idle(test::ensure_global_runtime_for_test())); }
  // Moves virtual time and lets the woken tasks run.
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    settle();
  }
  // Everything the processor put on the output queue so far.
  std::vector<RegistrationInfo> drain_output() {
    std::vector<RegistrationInfo> out;
    while (auto item = output->try_recv()) out.push_back(std::move(*item));
    return out;
  }

  // Queues an append the way the data receiver does: the in-flight count
  // first, then the put.
  void put(DataEntryInMemory entry) {
    inflight->fetch_add(entry.byte_length());
    ASSERT_FALSE(input->try_send(DataEntry(std::move(entry))).has_value());
  }
  // A kick stamped after everything the processor saw so far.
  void kick_now() {
    clock.advance(std::chrono::milliseconds(1));
    kick->send(clock.now());
    settle();
  }

  platform::ManualClock clock;
  util::ChannelIdentifier channel;
  std::shared_ptr<ModeSelector> selector;
  std::shared_ptr<KeepingUploader> uploader;
  InflightBytes inflight;
  std::optional<InputDataSender> input;
  std::optional<InputControlSender> kick;
  std::optional<OutputDataReceiver> output;
  std::optional<util::ClientErrorReceiver> errors;
  // Another producer of the channel's error queue (as the informer is).
  std::optional<util::ClientErrorSender> error_tx;
  std::unique_ptr<DataProcessor> processor;
};

}  // namespace orrery::prod::channel::testing
