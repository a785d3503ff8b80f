// A stage upload that keeps failing used to be retried for up to 30 minutes
// without a single log line. Every transiently failed attempt now writes one
// warn line (the store, the attempt of its limit, the failure's kind, status
// and code), never with a URL, a body or a credential: checked here against
// the storage tests' real peers with scripted or real failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "local_service/gcs_store.h"
#include "local_service/local_service.h"
#include "platform/json/json_writer.h"
#include "platform/logging/log.h"
#include "prod/storage/aws.h"
#include "prod/storage/azure.h"
#include "prod/storage/gcp.h"
#include "storage_test_util.h"
#include "support/azurite_peer.h"
#include "support/s3_peer.h"
#include "support/test_keys.h"

namespace orrery::prod::storage {
namespace {

using platform::logging::CaptureForTest;
using platform::logging::Level;
using storage::test::client_id;
using storage::test::Histograms;
using ::testing::HasSubstr;
using ::testing::Not;

// Captures warn-level log lines while uploads to an S3 peer, an Azurite peer and the local GCS
// service fail, and checks the retry loop's per-attempt lines. It checks their number, wording,
// attempt counts and closing phrase, and that no captured line carries a credential, signature,
// token or object path. kWarnTarget matches the level and logger target of those lines, so
// retry_warnings ignores any other output. fast_config makes backoffs 1 to 2 ms so retries finish
// in test time. upload runs one four-byte upload to completion on the global test runtime.
constexpr const char* kWarnTarget = "| WARN | core::platform::objstore";

// The limit shown as "of N" depends on the store: here S3 with 3 shows "of 3", Azure with 2 shows
// "of 3", and GCS with 60 shows "of 60".
util::Config fast_config(uint32_t max_retry_count) {
  util::Config config;
  config.file_upload_initial_backoff_seconds = util::Duration::from_millis(1);
  config.file_upload_max_backoff_seconds = util::Duration::from_millis(2);
  // With a 1 ms start and a 2 ms cap, backoffs go 1 ms and then 2 ms, as the GCS test expects.
  config.file_upload_max_retry_count = max_retry_count;
  return config;
}

template <class Provider>
UploadOutcome upload(const Provider& provider, std::string name) {
  Histograms h;
  return orrery::test::ensure_global_runtime_for_test().block_on(
      provider.upload_file(std::move(name), util::Stream::from_arrays({{'r', 'o', 'w', '\n'}}),
                           h.bytes_handle(), h.latency_handle()));
}

// The retry loop's warn lines among the captured ones.
std::vector<std::string> retry_warnings(const CaptureForTest& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    // The capture is cumulative, so a later call also returns the lines of earlier uploads in the
    // same test.
    if (line.find(kWarnTarget) != std::string::npos) out.push_back(line);
  }
  return out;
}

void expect_no_secret(const std::vector<std::string>& lines,
                      const std::vector<std::string>& secrets) {
  for (const auto& line : lines) {
    for (const auto& secret : secrets) EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
}

TEST(SilentStageUploadRetries, S3ServiceErrorsAreLoggedPerAttempt) {
  const std::string key_id = "AKIDWARNTESTKEY42";
  const std::string secret = "WARNTESTSECRETACCESSKEY42";
  const std::string token = "WARNTESTSESSIONTOKEN42";
  // The peer checks requests against this key id, secret, session token and region, so the
  // provider must sign with the planted credentials.
  orrery::test::S3Peer peer({key_id, secret, token, "us-west-2"});
  // The error bodies echo the key id and the signed headers, as the real
  // store's do; the line must show the code only.
  peer.script(R"([{"status":503,"code":"SlowDown","echo":true},)"
              R"({"status":500,"code":"InternalError","echo":true}])");
  auto location = storage::test::stage("S3", "bucket/p/");
  location.region = "us-west-2";
  location.creds.aws_key_id = key_id;
  location.creds.aws_secret_key = secret;
  location.creds.aws_token = token;
  AwsClientSeams seams;
  // The endpoint override sends the S3 client to the local peer over plain HTTP.
  seams.endpoint = platform::objstore::EndpointOverride{"http", "localhost", peer.port()};
  auto runtime = orrery::test::ensure_global_runtime_for_test();
  auto provider = runtime.block_on(
      AwsProvider::create(client_id(), location, fast_config(3), std::move(seams)));
  ASSERT_TRUE(provider.ok());

  CaptureForTest capture(Level::Warn);
  auto outcome = upload(*provider, "7");
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_TRUE(outcome->has_value());
  const auto lines = retry_warnings(capture);
  // Two failed attempts give exactly two lines; the successful third writes none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("Stage upload to S3 failed on attempt 1 of 3 (kind=Service, "
                                  "status=503, code=SlowDown); retrying in "));
  EXPECT_THAT(lines[1], HasSubstr("Stage upload to S3 failed on attempt 2 of 3 (kind=Service, "
                                  "status=500, code=InternalError); retrying in "));
  // "Credential=" is part of the signed authorization header that the error bodies echo;
  // "bucket/p/" keeps the object's location out of the line.
  expect_no_secret(capture.lines(), {key_id, secret, token, "Credential=", "bucket/p/"});

  // A refused signature is not transient: no line, the refusal is the outcome.
  peer.script(R"([{"status":403,"code":"SignatureDoesNotMatch","echo":true}])");
  auto refused = upload(*provider, "8");
  ASSERT_TRUE(refused.ok());
  // A refusal is an ok outcome holding no value, not an error; the unchanged count of 2 shows that
  // no new warn line was written.
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(retry_warnings(capture).size(), 2u);
}

// The stage's storage account stops answering: every attempt fails to
// connect, and each says so at once instead of after the whole retry budget.
TEST(SilentStageUploadRetries, UnreachableAzureStageIsLoggedFromItsFirstAttempt) {
  orrery::test::TestPki pki;
  auto peer = std::make_unique<orrery::test::AzuritePeer>(pki);
  peer->create_container("stage");
  const std::string sas = peer->container_sas("stage", 600);
  // The first 20 characters after "sig=" are taken as the searchable part of the signature.
  const std::string signature = sas.substr(sas.find("sig=") + 4, 20);
  auto location = storage::test::stage("AZURE", "stage/p/");
  location.storage_account = "acct";
  location.storage_endpoint = "blob.core.windows.net";
  location.creds.azure_sas_token = sas;
  const std::string address = peer->service_address();
  // A new transport per provider: the second must not find a kept connection.
  auto provider_on_new_transport = [&] {
    return azure::AzureProvider::create(
        client_id(), location, fast_config(2),
        {.http_client = storage::test::client_trusting(pki.ca_file()), .service_address = address});
  };
  auto provider = provider_on_new_transport();
  ASSERT_TRUE(provider.ok());

  CaptureForTest capture(Level::Warn);
  auto stored = upload(*provider, "1");
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  ASSERT_TRUE(stored->has_value());
  // A first-try success writes no warn line.
  EXPECT_TRUE(retry_warnings(capture).empty());

  // Destroying the peer stops the service, so every connect to its address now fails.
  peer.reset();  // azurite stopped: its port refuses connections
  auto unreachable = provider_on_new_transport();
  ASSERT_TRUE(unreachable.ok());
  auto failed = upload(*unreachable, "2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), util::ErrorKind::FileUploadError);
  const auto lines = retry_warnings(capture);
  // fast_config(2) gives three attempts here, each with a line; the last says no attempt is left
  // rather than naming a backoff.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("Stage upload to Azure Blob Storage failed on attempt 1 of 3 "
                                  "(kind=Connect, status=none, code=none); retrying in "));
  EXPECT_THAT(lines[1], HasSubstr("failed on attempt 2 of 3 (kind=Connect"));
  EXPECT_THAT(lines[2], HasSubstr("failed on attempt 3 of 3 (kind=Connect, status=none, "
                                  "code=none); no attempt left"));
  // The object name "stage/p/2.ndjson" must not appear either, only the store's name.
  expect_no_secret(capture.lines(), {signature, "sig=", "stage/p/2.ndjson"});
}

class GcsRetryWarnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    http_ = storage::test::client_trusting(
        storage::test::write_temp_file("orrery-gcs-warn-ca", service_.ca_certificate_pem()));
    // The service accepts this token directly, so token stages upload without any exchange.
    service_.gcs().accept_access_token(kToken);
  }

  util::Result<gcp::GcpProvider> provider(cv_client::CvStageLocationInfo location,
                                          const util::Config& config) {
    return gcp::GcpProvider::create(client_id(), std::move(location), config,
                                    {.http_client = http_, .service_address = service_.base_url()});
  }

  static constexpr const char* kToken = "GCSWARNTOKENSECRET77";
  const local_service::Route upload_route_{"POST", "/upload/storage/v1/b/*/o"};
  local_service::LocalService service_{{.tls = true}};
  std::shared_ptr<const platform::http::HttpClient> http_;
};

TEST_F(GcsRetryWarnTest, TransientAnswersAreLoggedAndTheTimeLimitIsNamed) {
  // Two 503s, then a normal answer: attempts 1 and 2 log, and attempt 3 stores the object.
  service_.script(upload_route_, local_service::Answer::respond(503), 2);
  util::Config config = fast_config(60);
  auto fast = provider(storage::test::gcs_location("b/s", kToken), config);
  ASSERT_TRUE(fast.ok());

  CaptureForTest capture(Level::Warn);
  auto outcome = upload(*fast, "7");
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_TRUE(outcome->has_value());
  auto lines = retry_warnings(capture);
  ASSERT_EQ(lines.size(), 2u);
  // The first backoff is the 1 ms initial value; the second doubles to the 2 ms cap.
  EXPECT_THAT(lines[0], HasSubstr("Stage upload to Google Cloud Storage failed on attempt 1 of 60 "
                                  "(kind=Status, status=503, code=none); retrying in 1ms"));
  EXPECT_THAT(lines[1], HasSubstr("failed on attempt 2 of 60 (kind=Status, status=503, code=none); "
                                  "retrying in 2ms"));

  // No room left in the retries' time limit: the failure is the outcome and
  // the line says why there is no further attempt.
  config.file_upload_total_backoff_seconds = util::Duration::zero();
  auto bounded = provider(storage::test::gcs_location("b/s", kToken), config);
  ASSERT_TRUE(bounded.ok());
  service_.script(upload_route_, local_service::Answer::respond(502));
  auto failed = upload(*bounded, "8");
  ASSERT_FALSE(failed.ok());
  lines = retry_warnings(capture);
  // The capture still holds the two earlier lines, so the new one is the third.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], HasSubstr("failed on attempt 1 of 60 (kind=Status, status=502, code=none); "
                                  "no retry within the 0ms limit of the retries"));
  // "Bearer" is searched as well, so no part of the authorization header may appear.
  expect_no_secret(capture.lines(), {kToken, "Bearer"});
}

TEST_F(GcsRetryWarnTest, FailingTokenExchangeIsLoggedWithoutTheKey) {
  const auto& rsa = orrery::test_support::shared_rsa_key();
  const std::string key = "{\"type\":\"service_account\",\"private_key\":" +
                          platform::json::JsonWriter().string(rsa.pkcs8_pem).str() +
                          ",\"client_email\":\"sa@p.iam\",\"token_uri\":\"" + service_.base_url() +
                          "/gcs/token\"}";
  auto location = storage::test::stage("GCS", "b/s");
  location.creds.gcs_service_account_key_base64 = platform::text::base64_encode(key);
  service_.gcs().register_service_account("sa@p.iam", rsa.public_pem);
  // One 500 on the exchange fails attempt 1 with kind=Credentials; attempt 2 exchanges
  // successfully and uploads.
  service_.script(local_service::Route{"POST", "/gcs/token"}, local_service::Answer::respond(500),
                  1);
  auto p = provider(location, fast_config(60));
  ASSERT_TRUE(p.ok()) << p.error().display();

  CaptureForTest capture(Level::Warn);
  auto outcome = upload(*p, "7");
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_TRUE(outcome->has_value());
  const auto lines = retry_warnings(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Stage upload to Google Cloud Storage failed on attempt 1 of 60 "
                                  "(kind=Credentials, status=none, code=none); retrying in 1ms"));
  // Forty characters from the key body, the encoded key, and the token issued on attempt 2;
  // exactly three shows that one bearer request was recorded.
  std::vector<std::string> secrets = {rsa.pkcs8_pem.substr(rsa.pkcs8_pem.find('\n') + 1, 40),
                                      *location.creds.gcs_service_account_key_base64};
  // The token the exchange issued at the second attempt is a secret too.
  for (const auto& r : service_.requests()) {
    if (auto auth = r.header("authorization"); auth && auth->rfind("Bearer ", 0) == 0) {
      secrets.push_back(auth->substr(7));
    }
  }
  ASSERT_EQ(secrets.size(), 3u);
  expect_no_secret(capture.lines(), secrets);
}

}  // namespace
}  // namespace orrery::prod::storage
