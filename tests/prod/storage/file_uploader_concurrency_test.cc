// Many uploads at once on one file uploader, while its watcher swaps the
// providers: distinct file names from one counter, and exactly one count per
// upload in its stage's metrics.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local_service/gcs_store.h"
#include "local_service/local_service.h"
#include "platform/runtime/watch.h"
#include "prod/cv_client/service_fixture.h"
#include "prod/storage/file_uploader.h"
#include "storage_test_util.h"

namespace orrery::prod::storage {
namespace {

using cv_client::CvPipeInfo;
using cv_client::CvStageLocationInfo;
using cv_client::PipeRefreshKickerPayload;
using storage::test::gcs_location;
using storage::test::gcs_pipe_info;
using storage::test::recorder;
using storage::test::stage_counter;

// The fixture holds the sending end of the pipe-info channel and the receiving end of the kick
// channel, so the test can publish new stage information while the kick channel stays open.
class FileUploaderConcurrencyTest : public cv_client::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    recorder();
    // Tokens "token-0" to "token-7" are all accepted, so every provider the watcher rebuilds
    // during a test can upload.
    for (int i = 0; i < 8; ++i) service_.gcs().accept_access_token(fmt::format("token-{}", i));
    auto [info_tx, info_rx] = platform::watch_channel(gcs_pipe_info("token-0"));
    auto [kick_tx, kick_rx] = platform::watch_channel(PipeRefreshKickerPayload{});
    info_tx_.emplace(std::move(info_tx));
    kick_rx_.emplace(std::move(kick_rx));
    FileUploaderSeams seams;
    seams.providers.gcs = {.http_client = http_, .service_address = service_.base_url()};
    // create is asynchronous; run blocks until it has built the uploader and started its watcher
    // on the first value.
    auto made = run(
        FileUploader::create(client_id_, config_, std::move(info_rx), std::move(kick_tx), seams));
    ASSERT_TRUE(made.ok()) << made.error().display();
    uploader_ = std::move(made).value();
  }

  void TearDown() override {
    // Drops the uploader first, so its watcher and providers end before the fixture's own
    // teardown.
    uploader_.reset();
    ServiceFixture::TearDown();
  }

  // Runs `n` uploads at once (every third to the durable stage), gives their
  // outcomes in start order.
  std::vector<util::Result<FileUploadResult>> upload_concurrently(
      int n, const std::function<void()>& meanwhile) {
    // Every job is spawned before any is joined, so `meanwhile` runs while uploads may still be in
    // flight.
    std::vector<platform::JoinHandle<util::Result<FileUploadResult>>> jobs;
    for (int i = 0; i < n; ++i) {
      util::ByteArrays arrays;
      // Each body is one row such as {"i":5}; the doubled braces are fmt's escapes for literal
      // braces.
      const std::string row = fmt::format("{{\"i\":{}}}\n", i);
      arrays.emplace_back(row.begin(), row.end());
      jobs.push_back(runtime_->handle().spawn(
          uploader_->upload_bytes(util::Stream::from_arrays(std::move(arrays)), durable(i))));
    }
    meanwhile();
    std::vector<util::Result<FileUploadResult>> out;
    for (auto& job : jobs) {
      auto joined = job.join_blocking();
      EXPECT_TRUE(joined.ok() && joined.value().is_completed());
      out.push_back(std::move(joined.value()).value());
    }
    return out;
  }

  // Every third upload goes to the durable stage: of 64 uploads, indices 0, 3, …, 63 make 22
  // durable and 42 transient.
  static bool durable(int i) { return i % 3 == 0; }

  // Reads the cumulative per-stage counter for this client, so tests compare against a value taken
  // before their uploads.
  uint64_t count(std::string_view name, bool durable_stage) const {
    return stage_counter(name, client_id_, durable_stage ? "durable" : "transient");
  }

  std::optional<cv_client::PipeInfoSender> info_tx_;
  std::optional<cv_client::PipeRefreshKickerReceiver> kick_rx_;
  std::shared_ptr<FileUploader> uploader_;
};

TEST_F(FileUploaderConcurrencyTest, ConcurrentUploadsGetDistinctNamesFromZeroAndCountOnce) {
  constexpr int kUploads = 64;
  const uint64_t ok_before[2] = {count("file_upload_count", false),
                                 count("file_upload_count", true)};
  const uint64_t err_before[2] = {count("file_upload_error_count", false),
                                  count("file_upload_error_count", true)};

  // The watcher swaps both providers while the uploads run.
  auto results = upload_concurrently(kUploads, [&] {
    // Publishes seven new values, "token-1" to "token-7", each making the watcher replace both
    // providers mid-upload.
    for (int i = 1; i < 8; ++i) info_tx_->send(gcs_pipe_info(fmt::format("token-{}", i)));
  });

  std::set<std::string> names;
  int per_stage[2] = {0, 0};
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().display();
    // Zero retries: every token is accepted, so a provider swap never causes a refusal.
    EXPECT_EQ(results[i]->retries, 0u);
    const std::string& path = results[i]->file_path;
    const std::string prefix = durable(i) ? "bucket/durable/" : "bucket/rowset/";
    ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
    // Only the part after the stage prefix is kept, because one counter names files across both
    // stages; the set must therefore be exactly 0.ndjson to 63.ndjson.
    names.insert(path.substr(prefix.size()));
    ++per_stage[durable(i) ? 1 : 0];
  }
  std::set<std::string> expected;
  for (int i = 0; i < kUploads; ++i) expected.insert(fmt::format("{}.ndjson", i));
  EXPECT_EQ(names, expected);
  for (int stage = 0; stage < 2; ++stage) {
    EXPECT_EQ(count("file_upload_count", stage == 1), ok_before[stage] + per_stage[stage]);
    EXPECT_EQ(count("file_upload_error_count", stage == 1), err_before[stage]);
  }
  // One object per upload also shows that no two uploads wrote under the same name.
  EXPECT_EQ(service_.gcs().object_count(), static_cast<size_t>(kUploads));
}

TEST_F(FileUploaderConcurrencyTest, FailedUploadsCountOnceInTheErrorCounter) {
  constexpr int kUploads = 24;
  constexpr uint32_t kFailures = 9;
  const uint64_t ok_before[2] = {count("file_upload_count", false),
                                 count("file_upload_count", true)};
  const uint64_t err_before[2] = {count("file_upload_error_count", false),
                                  count("file_upload_error_count", true)};
  // Not a refusal and not transient: the provider's error, no retry.
  service_.script(local_service::Route{"POST", "/upload/storage/v1/b/*/o"},
                  local_service::Answer::error(404, "404", "no such bucket"), kFailures);

  auto results = upload_concurrently(kUploads, [] {});
  int ok[2] = {0, 0};
  int failed[2] = {0, 0};
  // Which uploads fail depends on arrival order, so only the per-stage tallies are checked against
  // the counters, not which index failed.
  for (int i = 0; i < kUploads; ++i) ++(results[i].ok() ? ok : failed)[durable(i) ? 1 : 0];
  EXPECT_EQ(failed[0] + failed[1], static_cast<int>(kFailures));
  for (int stage = 0; stage < 2; ++stage) {
    EXPECT_EQ(count("file_upload_count", stage == 1), ok_before[stage] + ok[stage]);
    EXPECT_EQ(count("file_upload_error_count", stage == 1), err_before[stage] + failed[stage]);
  }
}

}  // namespace
}  // namespace orrery::prod::storage
