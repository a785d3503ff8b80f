#pragma once

// Shared pieces of the storage provider tests: stage locations, bodies,
// sample histograms, and a run of one upload on the test runtime.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/crypto/crypto_module.h"
#include "platform/http/http_client.h"
#include "platform/metrics/key.h"
#include "platform/metrics/metrics.h"
#include "platform/text/base64.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "prod/storage/storage.h"
#include "support/in_memory_recorder.h"
#include "support/runtime_for_test.h"
#include "support/test_pki.h"
#include "util/client_identifier.h"
#include "util/config.h"

namespace orrery::prod::storage::test {

inline util::ClientIdentifier client_id() {
  return util::ClientIdentifier::create("db", "sch", "pipe", "client");
}

inline cv_client::CvStageLocationInfo stage(std::string type, std::string location,
                                            std::string bucket_name = {},
                                            std::string path_prefix = {}) {
  cv_client::CvStageLocationInfo s;
  s.expiry_time_ms = 1;
  s.location_type = std::move(type);
  s.location = std::move(location);
  s.region = "r";
  s.bucket_name = std::move(bucket_name);
  s.path_prefix = std::move(path_prefix);
  return s;
}

// A Google Cloud Storage stage holding an access token.
inline cv_client::CvStageLocationInfo gcs_location(std::string location, std::string token) {
  auto s = stage("GCS", std::move(location));
  s.creds.gcs_access_token = std::move(token);
  return s;
}

// Pipe information with both stages on Google Cloud Storage under one token.
inline cv_client::CvPipeInfo gcs_pipe_info(std::string token,
                                           std::string durable_location = "bucket/durable") {
  cv_client::CvPipeInfo info;
  info.rowset_stage_location = gcs_location("bucket/rowset", token);
  info.durable_stage_location = gcs_location(std::move(durable_location), token);
  return info;
}

// Two arrays (the first longer than one 8192-byte slice) and an empty one.
inline util::ByteArrays sample_arrays() {
  util::ByteArray first(20000);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 31 + 7);
  util::ByteArray second = {'t', 'a', 'i', 'l', '\n'};
  return {first, {}, second};
}

inline std::string joined(const util::ByteArrays& arrays) {
  std::string out;
  for (const auto& a : arrays) out.append(a.begin(), a.end());
  return out;
}

inline std::string md5_base64(const std::string& bytes) {
  auto digest = platform::crypto::process_module().md5(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return platform::text::base64_encode(std::span<const uint8_t>(digest->data(), digest->size()));
}

struct Histograms {
  std::shared_ptr<test_support::SampleHistogram> bytes =
      std::make_shared<test_support::SampleHistogram>();
  std::shared_ptr<test_support::SampleHistogram> latency =
      std::make_shared<test_support::SampleHistogram>();
  platform::metrics::Histogram bytes_handle() const { return platform::metrics::Histogram(bytes); }
  platform::metrics::Histogram latency_handle() const {
    return platform::metrics::Histogram(latency);
  }
};

// A client trusting only `ca_file`.
inline std::shared_ptr<const platform::http::HttpClient> client_trusting(
    const std::string& ca_file) {
  platform::http::HttpClientOptions options;
  options.tls.ca_file = ca_file;
  auto client = platform::http::HttpClient::create(orrery::test::ensure_global_runtime_for_test(),
                                                   std::move(options));
  EXPECT_TRUE(client.ok());
  return std::shared_ptr<const platform::http::HttpClient>(std::move(client).value());
}

// The process-wide metrics recorder of this test program (installed on first
// use; figures add up across the tests of one process, so read differences).
inline test_support::InMemoryRecorder& recorder() {
  static std::shared_ptr<test_support::InMemoryRecorder> installed = [] {
    auto r = std::make_shared<test_support::InMemoryRecorder>();
    EXPECT_FALSE(platform::metrics::set_global_recorder(r).has_value());
    return r;
  }();
  return *installed;
}

// The key of one of a stage's upload metrics of `client`.
inline platform::metrics::Key stage_metric(std::string_view name,
                                           const util::ClientIdentifier& client,
                                           std::string stage_type) {
  metrics::Labels labels = metrics::Labels::new_with_client(client);
  labels.telemetry = true;
  labels.stage_type = std::move(stage_type);
  return platform::metrics::Key(std::string(name),
                                metrics::metric_factory::construct_labels(labels));
}

inline uint64_t stage_counter(std::string_view name, const util::ClientIdentifier& client,
                              std::string stage_type) {
  return recorder().counter_value(stage_metric(name, client, std::move(stage_type))).value_or(0);
}

inline std::string write_temp_file(const std::string& prefix, const std::string& content) {
  auto dir = orrery::test::make_temp_dir(prefix);
  auto path = dir / "file.pem";
  std::ofstream(path) << content;
  return path.string();
}

}  // namespace orrery::prod::storage::test
