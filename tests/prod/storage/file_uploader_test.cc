// The file uploader on virtual time against real stages on loopback: the
// Google Cloud Storage endpoints of the local service (scripted refusals) and
// the S3 peer. The tests either play the pipe-information manager on the two
// channel ends themselves (publishing stage information, watching kicks) or
// run the real manager against the local service.

#include "prod/storage/file_uploader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "local_service/gcs_store.h"
#include "local_service/local_service.h"
#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/watch.h"
#include "prod/cv_client/pipe_info_manager.h"
#include "prod/cv_client/service_fixture.h"
#include "storage_test_util.h"
#include "support/eventually.h"
#include "support/s3_peer.h"

namespace orrery::prod::storage {
namespace {

using namespace std::chrono_literals;
using cv_client::CvPipeInfo;
using cv_client::CvStageLocationInfo;
using cv_client::PipeRefreshKickerPayload;
using local_service::Answer;
using local_service::Endpoint;
using local_service::Route;
using platform::logging::CaptureForTest;
using platform::logging::Level;
using storage::test::gcs_location;
using storage::test::gcs_pipe_info;
using storage::test::recorder;
using storage::test::stage_counter;
using util::IngestError;

using UploadJob = platform::JoinHandle<util::Result<FileUploadResult>>;

const Route kGcsUpload{"POST", "/upload/storage/v1/b/*/o"};
constexpr const char* kStale = "stale-token";
constexpr const char* kFresh = "fresh-token";

util::Stream body_of(std::string_view text) {
  util::ByteArrays arrays;
  arrays.emplace_back(text.begin(), text.end());
  return util::Stream::from_arrays(std::move(arrays));
}

class FileUploaderTest : public cv_client::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    recorder();
    service_.gcs().accept_access_token(kFresh);
  }

  void TearDown() override {
    uploader_.reset();
    manager_.reset();
    ServiceFixture::TearDown();
  }

  FileUploaderSeams seams(std::optional<uint16_t> s3_port = std::nullopt) {
    FileUploaderSeams seams;
    seams.providers.gcs = {
        .http_client = http_, .service_address = service_.base_url(), .clock = &clock_};
    if (s3_port)
      seams.providers.aws.endpoint =
          platform::objstore::EndpointOverride{"http", "localhost", *s3_port};
    seams.clock = &clock_;
    return seams;
  }

  // The uploader on channel ends the test holds, first publishing `initial`.
  void make_uploader(CvPipeInfo initial = gcs_pipe_info(kStale)) {
    auto [info_tx, info_rx] = platform::watch_channel(std::move(initial));
    auto [kick_tx, kick_rx] = platform::watch_channel(PipeRefreshKickerPayload{
        .source = "PipeInfoManager", .reason = "initial pipe info", .kick_time = clock_.now()});
    info_tx_.emplace(std::move(info_tx));
    kick_tx_.emplace(kick_tx);
    kick_rx_.emplace(std::move(kick_rx));
    auto made = run(
        FileUploader::create(client_id_, config_, std::move(info_rx), std::move(kick_tx), seams()));
    ASSERT_TRUE(made.ok()) << made.error().display();
    uploader_ = std::move(made).value();
  }

  UploadJob start_upload(bool durable, std::string_view text = "{\"a\":1}\n") {
    return runtime_->handle().spawn(uploader_->upload_bytes(body_of(text), durable));
  }

  // Kicks the uploader has sent so far.
  uint64_t kicks() const { return kick_tx_->version(); }

  uint64_t gcs_uploads() const {
    uint64_t n = 0;
    for (const auto& r : service_.requests())
      n += r.raw_path.rfind("/upload/storage/", 0) == 0 ? 1 : 0;
    return n;
  }

  // Moves virtual time in `step`s, letting the runtime settle after each,
  // until `job` ends; before each step `each_step` may act as the manager.
  // Gives the outcome, or none after `max_steps`.
  std::optional<util::Result<FileUploadResult>> drive(UploadJob& job, int max_steps,
                                                      const std::function<void()>& each_step = {},
                                                      platform::Duration step = 100ms) {
    for (int i = 0; i <= max_steps; ++i) {
      EXPECT_TRUE(wait_idle());
      if (job.is_finished()) {
        auto joined = job.join_blocking();
        if (!joined.ok() || !joined.value().is_completed()) return std::nullopt;
        return std::move(joined.value()).value();
      }
      if (each_step) each_step();
      clock_.advance(step);
      // Transfers on other transports than the fixture's (the S3 peer's)
      // are not waited for by wait_idle.
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // Plays the manager: on a new kick, publishes `next`.
  std::function<void()> answer_kicks_with(std::function<CvPipeInfo()> next) {
    return [this, next = std::move(next)] {
      if (kick_rx_->has_changed()) {
        kick_rx_->borrow_and_update();
        info_tx_->send(next());
      }
    };
  }

  uint64_t count(std::string_view name, std::string stage) const {
    return stage_counter(name, client_id_, std::move(stage));
  }

  platform::ManualClock clock_;
  std::optional<cv_client::PipeInfoSender> info_tx_;
  std::optional<cv_client::PipeRefreshKickerSender> kick_tx_;
  std::optional<cv_client::PipeRefreshKickerReceiver> kick_rx_;
  std::unique_ptr<cv_client::PipeInfoManager> manager_;
  std::shared_ptr<FileUploader> uploader_;
};

std::string exhausted(std::string_view stage, uint32_t retries) {
  return fmt::format(
      "Failed to upload file to Google Cloud Storage {} stage with unauthorized or token "
      "expiration error "
      "after token refresh with retries={} for client=db.sch.pipe.client",
      stage, retries);
}

// What each scripted stage does with the credential refusals, and how the
// upload ends. The test plays the manager: every kick it sees is answered
// with new stage information carrying the same locations and the next token.
TEST_F(FileUploaderTest, CredentialRefusalsTable) {
  struct Case {
    std::string name;
    uint32_t limit;
    bool durable;
    uint32_t refusals;      // scripted 401 answers before the store's real answer
    bool answer_kicks;      // publish new stage information on each kick
    uint64_t uploads_sent;  // requests that reached the stage
    uint64_t want_kicks;
    std::optional<uint32_t> want_retries;  // success with this count
    std::string want_error;                // else this FileUploadError
  };
  const Case cases[] = {
      {"limit 0 fails at once", 0, false, 0, true, 0, 0, std::nullopt, exhausted("transient", 0)},
      {"first attempt succeeds", 20, false, 0, true, 1, 0, 0u, ""},
      {"refresh keeping the location ends the wait", 20, true, 1, true, 2, 1, 1u, ""},
      {"three refusals, three new providers", 20, false, 3, true, 4, 3, 3u, ""},
      {"20 refusals exhaust the default limit", 20, true, 20, true, 20, 20, std::nullopt,
       exhausted("durable", 20)},
      // The last refusal still kicks and waits, then stops without an attempt
      // on the new provider.
      {"limit 1: one refusal, kick, wait, give up", 1, false, 1, true, 1, 1, std::nullopt,
       exhausted("transient", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_scripts();
    service_.clear_requests();
    config_.auth_refresh_max_retry_count = c.limit;
    make_uploader(gcs_pipe_info(kStale));
    if (c.refusals > 0)
      service_.script(kGcsUpload, Answer::error(401, "401", "expired"), c.refusals);
    const std::string stage = c.durable ? "durable" : "transient";
    const uint64_t ok_before = count("file_upload_count", stage);
    const uint64_t err_before = count("file_upload_error_count", stage);
    // The store takes the fresh token only: a first attempt that succeeds
    // needs the fresh one from the start.
    if (c.refusals == 0 && c.limit > 0) {
      info_tx_->send(gcs_pipe_info(kFresh));
      ASSERT_TRUE(orrery::test::eventually(
          [&] {
            return uploader_->current_provider_ForTest(c.durable)
                       ->stage_location()
                       .creds.gcs_access_token == kFresh;
          },
          5s));
    }

    CaptureForTest capture(Level::Info);
    auto job = start_upload(c.durable);
    int published = 0;
    auto outcome =
        drive(job, 40 * static_cast<int>(c.refusals) + 10, answer_kicks_with([&] {
                ++published;
                return gcs_pipe_info(published < static_cast<int>(c.refusals) ? kStale : kFresh);
              }));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(gcs_uploads(), c.uploads_sent);
    EXPECT_EQ(kicks(), c.want_kicks);
    if (c.want_retries) {
      ASSERT_TRUE(outcome->ok()) << outcome->error().display();
      EXPECT_EQ((*outcome)->retries, *c.want_retries);
      EXPECT_EQ(count("file_upload_count", stage), ok_before + 1);
      EXPECT_EQ(count("file_upload_error_count", stage), err_before);
    } else {
      ASSERT_FALSE(outcome->ok());
      const auto* failed = outcome->error().get_if<IngestError::FileUploadError>();
      ASSERT_NE(failed, nullptr) << outcome->error().display();
      EXPECT_EQ(failed->message, c.want_error);
      EXPECT_EQ(count("file_upload_count", stage), ok_before);
      EXPECT_EQ(count("file_upload_error_count", stage), err_before + 1);
    }
    if (c.want_kicks > 0) {
      const PipeRefreshKickerPayload kick = kick_rx_->borrow();
      EXPECT_EQ(kick.source, "db.sch.pipe.client");
      EXPECT_EQ(kick.reason, fmt::format("File upload to {} stage failed with auth error", stage));
      EXPECT_EQ(capture.count(fmt::format(
                    "FileUploader: received token expired error for provider=Google Cloud "
                    "Storage {} stage, retry_count=0. Refreshing credentials and retrying.",
                    stage)),
                1u);
    }
    uploader_.reset();
  }
}

TEST_F(FileUploaderTest, RefusalAfterTheWatcherReplacedTheProviderRetriesWithoutAKick) {
  make_uploader(gcs_pipe_info(kStale));
  // The first answer is transient: the stage client backs off (on virtual
  // time), and the refusal comes only on its second try.
  service_.script(kGcsUpload, Answer::error(503, "503", "busy"));
  service_.script(kGcsUpload, Answer::error(401, "401", "expired"));
  auto old_provider = uploader_->current_provider_ForTest(false);

  auto job = start_upload(false);
  ASSERT_TRUE(service_.wait_for_requests(1, 10s));
  ASSERT_TRUE(wait_idle());
  info_tx_->send(gcs_pipe_info(kFresh));
  ASSERT_TRUE(orrery::test::eventually(
      [&] { return uploader_->current_provider_ForTest(false) != old_provider; }, 5s));
  // Same location, new credentials.
  EXPECT_EQ(uploader_->current_provider_ForTest(false)->stage_location().location,
            old_provider->stage_location().location);

  auto outcome = drive(job, 10, {}, 1s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error().display();
  EXPECT_EQ((*outcome)->retries, 1u);
  EXPECT_EQ(kicks(), 0u);
  EXPECT_EQ(gcs_uploads(), 3u);
  EXPECT_EQ((*outcome)->file_path, "bucket/rowset/0.ndjson");
  EXPECT_EQ(service_.gcs().object("bucket", "rowset/0.ndjson"),
            std::optional<std::string>("{\"a\":1}\n"));
}

TEST_F(FileUploaderTest, WaitEndsWithTheFatalErrorsOfAClosedKickChannelOrNoNewProvider) {
  // Nobody publishes: kicks are repeated every 5 s, and 600 s after the first
  // one the upload gives up.
  make_uploader(gcs_pipe_info(kStale));
  const uint64_t err_before = count("file_upload_error_count", "transient");
  auto job = start_upload(false);
  auto outcome = drive(job, 130, {}, 5s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  const auto* fatal = outcome->error().get_if<IngestError::Fatal>();
  ASSERT_NE(fatal, nullptr) << outcome->error().display();
  EXPECT_EQ(fatal->message,
            "PipeInfoWatcher: failed to get the new client and stage info within 600s for "
            "db.sch.pipe.client");
  EXPECT_EQ(fatal->source, nullptr);
  EXPECT_EQ(kicks(), 120u);  // at 0 s, then every 5 s until 595 s
  EXPECT_EQ(count("file_upload_error_count", "transient"), err_before + 1);

  // The manager's task is gone (nobody receives kicks): a refusal fails at once.
  kick_rx_.reset();
  auto closed = start_upload(true);
  outcome = drive(closed, 2);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  fatal = outcome->error().get_if<IngestError::Fatal>();
  ASSERT_NE(fatal, nullptr) << outcome->error().display();
  EXPECT_EQ(
      fatal->message,
      "PipeInfoWatcher: pipe_info_refresh_kicker channel has been closed for db.sch.pipe.client");
  EXPECT_NE(fatal->source, nullptr);
}

TEST_F(FileUploaderTest, FilesAreNamedByOneCounterAcrossBothStages) {
  make_uploader(gcs_pipe_info(kFresh));
  const bool stages[] = {false, true, true, false};
  for (size_t i = 0; i < std::size(stages); ++i) {
    auto job = start_upload(stages[i], fmt::format("row {}\n", i));
    auto outcome = drive(job, 2);
    ASSERT_TRUE(outcome.has_value() && outcome->ok());
    EXPECT_EQ((*outcome)->file_path,
              fmt::format("bucket/{}/{}.ndjson", stages[i] ? "durable" : "rowset", i));
    EXPECT_EQ((*outcome)->retries, 0u);
  }
  EXPECT_EQ(service_.gcs().object("bucket", "durable/2.ndjson"),
            std::optional<std::string>("row 2\n"));
}

TEST_F(FileUploaderTest, ConstructionFailsWithTheFirstProviderError) {
  auto [info_tx, info_rx] = platform::watch_channel(gcs_pipe_info(kFresh));
  info_tx.send_modify([](CvPipeInfo& info) { info.durable_stage_location.location_type = "FTP"; });
  auto [kick_tx, kick_rx] = platform::watch_channel(PipeRefreshKickerPayload{});
  auto made = run(FileUploader::create(client_id_, config_, info_rx, kick_tx, seams()));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().get_if<IngestError::Fatal>()->message,
            "Unsupported cloud storage type: FTP");
}

// A value whose durable stage cannot be built replaces the rowset-stage
// provider only; the watcher logs one error line, stays up, and takes the
// next good value for both stages.
TEST_F(FileUploaderTest, WatcherSurvivesARebuildFailureAndTakesTheNextValue) {
  CaptureForTest capture(Level::Debug);
  make_uploader(gcs_pipe_info(kStale));
  const auto transient_0 = uploader_->current_provider_ForTest(false);
  const auto durable_0 = uploader_->current_provider_ForTest(true);

  info_tx_->send(gcs_pipe_info(kFresh, "no-slash-location"));
  ASSERT_TRUE(orrery::test::eventually(
      [&] { return capture.contains("PipeInfoWatcher: failed to rebuild"); }, 5s));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(
      capture.count("PipeInfoWatcher: failed to rebuild the durable stage provider for client "
                    "db.sch.pipe.client, keeping the current one: "),
      1u);
  EXPECT_EQ(capture.count("| ERROR |"), 1u);
  EXPECT_NE(uploader_->current_provider_ForTest(false), transient_0);
  EXPECT_EQ(uploader_->current_provider_ForTest(true), durable_0);
  EXPECT_FALSE(uploader_->is_watcher_finished_ForTest());

  // 300 s without news: one debug line, and the watcher waits on.
  clock_.advance(300s);
  ASSERT_TRUE(orrery::test::eventually(
      [&] {
        return capture.contains(
            "PipeInfoWatcher: waiting for pipe info update for db.sch.pipe.client");
      },
      5s));

  info_tx_->send(gcs_pipe_info(kFresh, "bucket/durable-2"));
  ASSERT_TRUE(orrery::test::eventually(
      [&] {
        return uploader_->current_provider_ForTest(true)->stage_location().location ==
               "bucket/durable-2";
      },
      5s));
  ASSERT_TRUE(orrery::test::eventually(
      [&] {
        return capture.contains(
            "PipeInfoWatcher: updated stage location info for client db.sch.pipe.client");
      },
      5s));
  auto job = start_upload(true, "x\n");
  auto outcome = drive(job, 2);
  ASSERT_TRUE(outcome.has_value() && outcome->ok());
  EXPECT_EQ((*outcome)->file_path, "bucket/durable-2/0.ndjson");

  // The broadcast closes: the watcher ends.
  info_tx_.reset();
  EXPECT_TRUE(
      orrery::test::eventually([&] { return uploader_->is_watcher_finished_ForTest(); }, 5s));
}

// ---- With the real pipe-information manager ------------------------------

std::string gcs_stage_json(std::string_view location, std::string_view token) {
  return fmt::format(
      R"({{"location_type":"GCS","use_s3_regional_url":false,"location":"{}","region":"r","creds":{{"GCS_ACCESS_TOKEN":"{}"}}}})",
      location, token);
}

std::string s3_stage_json(std::string_view location, const orrery::test::S3PeerCredentials& creds) {
  return fmt::format(
      R"({{"location_type":"S3","use_s3_regional_url":false,"location":"{}","region":"{}",)"
      R"("creds":{{"AWS_KEY_ID":"{}","AWS_SECRET_KEY":"{}","AWS_TOKEN":"{}"}}}})",
      location, creds.region, creds.access_key_id, creds.secret_access_key,
      creds.session_token.value_or(""));
}

class FileUploaderWithManagerTest : public FileUploaderTest {
 protected:
  void SetUp() override {
    FileUploaderTest::SetUp();
    if (HasFatalFailure()) return;
    make_clients("127.0.0.1", &clock_);
  }

  void start(std::optional<uint16_t> s3_port = std::nullopt) {
    auto manager = run(cv_client::PipeInfoManager::create(
        client_id_, mgmt_, util::Duration::from_secs(60), *error_tx_, clock_));
    ASSERT_TRUE(manager.ok()) << manager.error().display();
    manager_ = std::move(manager).value();
    auto made = run(FileUploader::create(client_id_, config_, *manager_, seams(s3_port)));
    ASSERT_TRUE(made.ok()) << made.error().display();
    uploader_ = std::move(made).value();
  }
};

// The stage refuses credentials that have run out: the uploader's kick makes
// the manager fetch once, the watcher builds a provider on the new
// credentials, and the upload succeeds a poll later.
TEST_F(FileUploaderWithManagerTest, ExpiredStageCredentialsLeadToOneRefreshAndSuccess) {
  const orrery::test::S3PeerCredentials expired{"AKIDOLD", "old-secret", std::string("old-token"),
                                                "us-west-2"};
  const orrery::test::S3PeerCredentials current{"AKIDNEW", "new-secret", std::string("new-token"),
                                                "us-west-2"};
  orrery::test::S3Peer peer(current);
  service_.update_settings([&](local_service::ServiceSettings& s) {
    s.pipe.rowset_stage_location_json = s3_stage_json("bucket/rowset/", expired);
    s.pipe.durable_stage_location_json = s3_stage_json("bucket/durable/", expired);
  });
  start(peer.port());
  ASSERT_FALSE(HasFatalFailure());
  // The manager's refresh task takes the start of its wait from the clock
  // when it first runs: only once it has can time pass that lets a kick
  // count (a kick within 5 s of that start is forgotten).
  ASSERT_TRUE(wait_idle());
  clock_.advance(6s);
  service_.update_settings([&](local_service::ServiceSettings& s) {
    s.pipe.rowset_stage_location_json = s3_stage_json("bucket/rowset/", current);
    s.pipe.durable_stage_location_json = s3_stage_json("bucket/durable/", current);
  });
  peer.script(
      R"([{"status":400,"code":"ExpiredToken","message":"The provided token has expired."}])");

  CaptureForTest capture(Level::Info);
  auto job = start_upload(false, "{\"n\":1}\n");
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::PipeInfo, 2, 10s));
  ASSERT_TRUE(orrery::test::eventually(
      [&] {
        return uploader_->current_provider_ForTest(false)->stage_location().creds.aws_key_id ==
               "AKIDNEW";
      },
      5s));
  auto outcome = drive(job, 45);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error().display();
  EXPECT_EQ((*outcome)->retries, 1u);
  // Before the first repeated kick would be due.
  EXPECT_LT((*outcome)->upload_duration, util::Duration::from_secs(5));
  // The file lies on the client's own path, below the configured one.
  const std::string location =
      uploader_->current_provider_ForTest(false)->stage_location().location;
  ASSERT_TRUE(location.starts_with("bucket/rowset/") && location.size() > 14) << location;
  EXPECT_EQ((*outcome)->file_path, location + "0.ndjson");
  EXPECT_EQ(peer.object("bucket", location.substr(7) + "0.ndjson"),
            std::optional<std::string>("{\"n\":1}\n"));
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 2u);
  EXPECT_EQ(
      capture.count(
          "PipeInfoManager: received a kick to refresh pipe info for db.sch.pipe.client from "
          "db.sch.pipe.client with reason File upload to transient stage failed with auth error"),
      1u);
  EXPECT_EQ(capture.count(
                "FileUploader: received token expired error for provider=AWS S3 transient stage, "
                "retry_count=0."),
            1u);
}

// A refusal right after the manager's fetch: its kicks within 5 s of the
// manager's wait start are ignored and forgotten, so the uploader kicks
// again until one counts.
TEST_F(FileUploaderWithManagerTest, KickIgnoredByTheManagerIsRepeatedAndAnswered) {
  service_.update_settings([&](local_service::ServiceSettings& s) {
    s.pipe.rowset_stage_location_json = gcs_stage_json("bucket/rowset", kStale);
    s.pipe.durable_stage_location_json = gcs_stage_json("bucket/durable", kStale);
  });
  start();
  ASSERT_FALSE(HasFatalFailure());
  service_.update_settings([&](local_service::ServiceSettings& s) {
    s.pipe.rowset_stage_location_json = gcs_stage_json("bucket/rowset", kFresh);
    s.pipe.durable_stage_location_json = gcs_stage_json("bucket/durable", kFresh);
  });

  const auto started = clock_.now();
  CaptureForTest capture(Level::Info);
  auto job = start_upload(true);
  // The refusal arrives over a real transfer: hold virtual time until it
  // has, so the first kick and its repeats are stamped 0 s, 5 s and 10 s
  // after the manager's wait began.
  ASSERT_TRUE(orrery::test::eventually(
      [&] { return capture.contains("FileUploader: received token expired error"); }, 5s));
  auto outcome = drive(job, 200);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error().display();
  EXPECT_EQ((*outcome)->retries, 1u);
  EXPECT_EQ(service_.request_count(Endpoint::PipeInfo), 2u);
  // The kicks at 0 s and 5 s are not later than 5 s after the wait began;
  // the one at 10 s is.
  EXPECT_GE(clock_.now() - started, 10s);
  EXPECT_LT(clock_.now() - started, 11s);
  const std::string location = uploader_->current_provider_ForTest(true)->stage_location().location;
  ASSERT_TRUE(location.starts_with("bucket/durable/")) << location;
  EXPECT_EQ((*outcome)->file_path, location + "/0.ndjson");
  EXPECT_EQ(service_.gcs().object("bucket", location.substr(7) + "/0.ndjson"),
            std::optional<std::string>("{\"a\":1}\n"));
}

}  // namespace
}  // namespace orrery::prod::storage
