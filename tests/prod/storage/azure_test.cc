// The Azure Blob Storage provider against azurite over HTTPS (SAS tokens made
// by the Azure SDK), and against the local service for a stalled peer.
#include "prod/storage/azure.h"

#include <gtest/gtest.h>

#include <thread>

#include "local_service/local_service.h"
#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "storage_test_util.h"
#include "support/azurite_peer.h"
#include "support/scoped_env.h"

namespace orrery::prod::storage::azure {
namespace {

using storage::test::client_id;
using storage::test::Histograms;
using storage::test::stage;
using util::ErrorKind;

cv_client::CvStageLocationInfo azure_stage(std::string location, std::string sas,
                                           std::string bucket_name = {},
                                           std::string path_prefix = {}) {
  auto s = stage("AZURE", std::move(location), std::move(bucket_name), std::move(path_prefix));
  s.storage_account = "acct";
  s.storage_endpoint = "blob.core.windows.net";
  s.creds.azure_sas_token = std::move(sas);
  return s;
}

// A SAS whose percent escapes are valid, unlike the %zz case in ErrorsInTheirOrder.
constexpr const char* kSas = "sv=2023-11-03&sr=c&sp=rcw&sig=abc%2Bdef%3D";

TEST(AzureProviderCreate, LocationParts) {
  struct Case {
    std::string location, bucket_name, path_prefix;
    std::string container, path;
  };
  // The location splits at its first slash into container and path, and the path keeps its
  // trailing slash (empty for stagecontainer/). Only bucket_name and path_prefix both non-empty
  // replace it, so nodelimiter is never checked. "/p" yields an empty container.
  const Case cases[] = {
      {"stagecontainer/pipes/p1/", "", "", "stagecontainer", "pipes/p1/"},
      {"stagecontainer/", "", "", "stagecontainer", ""},
      {"a/b/c/", "", "", "a", "b/c/"},
      {"a/b/c/", "bucket", "", "a", "b/c/"},  // one of the two empty: the location
      {"a/b/c/", "", "prefix/", "a", "b/c/"},
      {"nodelimiter", "cont", "pre/", "cont", "pre/"},  // both given: the location is not parsed
      {"/p", "", "", "", "p"},
  };
  // A default Config gives the 300 s upload timeout checked below.
  util::Config config;
  for (const auto& c : cases) {
    auto provider = AzureProvider::create(
        client_id(), azure_stage(c.location, kSas, c.bucket_name, c.path_prefix), config,
        {.http_client = storage::test::client_trusting("")});
    ASSERT_TRUE(provider.ok()) << c.location << ": " << provider.error().display();
    EXPECT_EQ(provider->location(), (AzureLocationParts{c.container, c.path})) << c.location;
    EXPECT_EQ(provider->service_address(), "https://acct.blob.core.windows.net");
    EXPECT_EQ(provider->upload_timeout(), util::Duration::from_secs(300));
  }
}

TEST(AzureProviderCreate, ErrorsInTheirOrder) {
  struct Case {
    const char* name;
    cv_client::CvStageLocationInfo stage;
    std::string message;
  };
  // Each variant leaves several problems at once, to show which is reported first. A missing SAS
  // comes before a missing account, and a bad location before a missing account. Then account
  // before endpoint, then host validity, then SAS parsing.
  auto no_sas_no_account = azure_stage("c/p/", kSas);
  no_sas_no_account.creds.azure_sas_token.reset();
  no_sas_no_account.storage_account.reset();
  auto no_account = azure_stage("c/p/", kSas);
  no_account.storage_account.reset();
  no_account.storage_endpoint.reset();
  auto no_endpoint = azure_stage("c/p/", kSas);
  no_endpoint.storage_endpoint.reset();
  auto not_a_host = azure_stage("c/p/", kSas);
  not_a_host.storage_endpoint = "evil.example/x?";
  auto bad_location_no_account = azure_stage("stagecontainer", kSas);
  bad_location_no_account.storage_account.reset();
  const std::vector<Case> cases = {
      {"no sas", no_sas_no_account,
       "Azure SAS token is missing from server credentials - server configuration error"},
      {"no slash", bad_location_no_account,
       "Invalid Azure location format! Expected 'container/path/', got: 'stagecontainer'"},
      {"no account", no_account, "Azure storage account not provided by server in stage location"},
      {"no endpoint", no_endpoint,
       "Azure storage endpoint not provided by server in stage location"},
      {"endpoint not a host", not_a_host,
       "Azure storage account or endpoint provided by server is not a valid host name"},
      {"empty sas", azure_stage("c/p/", ""), "Failed to create Azure storage credentials"},
      {"bad escape", azure_stage("c/p/", "sv=1&sig=%zz"),
       "Failed to create Azure storage credentials"},
      {"nameless pair", azure_stage("c/p/", "sv=1&=x"),
       "Failed to create Azure storage credentials"},
      {"blank", azure_stage("c/p/", "sv=1&sig=a b"), "Failed to create Azure storage credentials"},
  };
  for (const auto& c : cases) {
    auto provider = AzureProvider::create(client_id(), c.stage, util::Config{});
    ASSERT_FALSE(provider.ok()) << c.name;
    const auto* fatal = provider.error().get_if<util::IngestError::Fatal>();
    ASSERT_NE(fatal, nullptr) << c.name;
    EXPECT_EQ(fatal->message, c.message) << c.name;
    // Only SAS parse failures carry an underlying source error.
    const bool sas_case = c.message == "Failed to create Azure storage credentials";
    EXPECT_EQ(fatal->source != nullptr, sas_case) << c.name;
  }
  // A leading "?" is part of the usual SAS form.
  EXPECT_TRUE(AzureProvider::create(client_id(), azure_stage("c/p/", std::string("?") + kSas),
                                    util::Config{},
                                    {.http_client = storage::test::client_trusting("")})
                  .ok());
}

class AzureUploadTest : public ::testing::Test {
 protected:
  // Each test gets a fresh azurite peer with a stage container. Backoffs of 5 to 20 ms keep its
  // retries quick.
  void SetUp() override {
    runtime_ = orrery::test::ensure_global_runtime_for_test();
    peer_ = std::make_unique<orrery::test::AzuritePeer>(pki_);
    peer_->create_container("stage");
    config_.file_upload_initial_backoff_seconds = util::Duration::from_millis(5);
    config_.file_upload_max_backoff_seconds = util::Duration::from_millis(20);
  }

  util::Result<AzureProvider> provider(
      std::string location, std::string sas,
      std::shared_ptr<const platform::http::HttpClient> http = {}) {
    // By default the client trusts the CA file of the same test PKI the peer was built with.
    if (!http) http = storage::test::client_trusting(pki_.ca_file());
    return AzureProvider::create(
        client_id(), azure_stage(std::move(location), std::move(sas)), config_,
        {.http_client = std::move(http), .service_address = peer_->service_address()});
  }

  // Uploads go through the fixture's shared histograms, so samples accumulate across the uploads
  // of one test.
  UploadOutcome upload(const AzureProvider& p, std::string name, util::ByteArrays arrays) {
    return runtime_.block_on(p.upload_file(std::move(name), util::Stream::from_arrays(arrays),
                                           histograms_.bytes_handle(),
                                           histograms_.latency_handle()));
  }

  platform::RuntimeHandle runtime_;
  orrery::test::TestPki pki_;
  std::unique_ptr<orrery::test::AzuritePeer> peer_;
  util::Config config_;
  Histograms histograms_;
};

TEST_F(AzureUploadTest, StoredBlobIsReadBackEqualWithItsQuotedEtagAndMd5) {
  // The provider's own HTTP client: the FIPS TLS configuration, trusting the
  // test CA through SSL_CERT_FILE.
  orrery::test::ScopedEnv dir("SSL_CERT_DIR", nullptr);
  orrery::test::ScopedEnv file("SSL_CERT_FILE", pki_.ca_file().c_str());
  auto p = AzureProvider::create(client_id(),
                                 azure_stage("stage/pipes/p1/", peer_->container_sas("stage", 600)),
                                 config_, {.service_address = peer_->service_address()});
  ASSERT_TRUE(p.ok()) << p.error().display();
  const auto arrays = storage::test::sample_arrays();
  auto outcome = upload(*p, "12", arrays);
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_TRUE(outcome->has_value());
  const FileUploadResult& result = **outcome;
  EXPECT_EQ(result.file_path, "stage/pipes/p1/12.ndjson");
  EXPECT_EQ(result.upload_duration, util::Duration::zero());
  EXPECT_EQ(result.retries, 0u);
  // At least three characters: the two quotes and something between them.
  ASSERT_GE(result.etag.size(), 3u);
  EXPECT_EQ(result.etag.front(), '"');
  EXPECT_EQ(result.etag.back(), '"');

  auto blob = peer_->read_blob("stage", "pipes/p1/12.ndjson");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->bytes, storage::test::joined(arrays));
  // The read-back ETag equals the reported one. The stored Content-MD5 equals the base64 MD5 of
  // the joined bytes, 20005 of them by the byte sample.
  EXPECT_EQ(blob->etag, result.etag);
  EXPECT_EQ(blob->content_md5, storage::test::md5_base64(storage::test::joined(arrays)));
  EXPECT_EQ(histograms_.bytes->samples(), std::vector<double>{20005.0});
  EXPECT_EQ(histograms_.latency->samples().size(), 1u);
}

TEST_F(AzureUploadTest, NamesAreEncodedAndAnEmptyBodyIsStored) {
  auto p = provider("stage/dir with space/", peer_->container_sas("stage", 600));
  ASSERT_TRUE(p.ok());
  // An empty array list is a zero-length body, still stored and still carrying an MD5.
  auto outcome = upload(*p, "0", {});
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->file_path, "stage/dir with space/0.ndjson");
  // The stored blob name keeps the literal space.
  auto blob = peer_->read_blob("stage", "dir with space/0.ndjson");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->bytes, "");
  EXPECT_EQ(blob->content_md5, storage::test::md5_base64(""));
}

TEST_F(AzureUploadTest, ExpiredOrTamperedSasIsRefusedWithoutMetrics) {
  std::string tampered = peer_->container_sas("stage", 600);
  const auto sig = tampered.find("sig=");
  ASSERT_NE(sig, std::string::npos);
  // Flips the first signature character between A and B, so it always differs from the original.
  tampered[sig + 4] = tampered[sig + 4] == 'A' ? 'B' : 'A';
  // A SAS that expired 60 s ago and the tampered one are both refusals: an ok outcome holding no
  // result.
  for (const std::string& sas : {peer_->container_sas("stage", -60), tampered}) {
    auto p = provider("stage/", sas);
    ASSERT_TRUE(p.ok());
    auto outcome = upload(*p, "1", storage::test::sample_arrays());
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_FALSE(outcome->has_value());
  }
  // Across both refusals no metric was recorded and no blob exists.
  EXPECT_TRUE(histograms_.bytes->samples().empty());
  EXPECT_TRUE(histograms_.latency->samples().empty());
  EXPECT_FALSE(peer_->read_blob("stage", "1.ndjson").has_value());
}

TEST_F(AzureUploadTest, MissingContainerAndWrongMd5AreUploadErrors) {
  // A SAS for a container the peer never created; the put fails with 404 as an upload error.
  auto missing = provider("nocontainer/p/", peer_->container_sas("nocontainer", 600));
  ASSERT_TRUE(missing.ok());
  auto outcome = upload(*missing, "3", {{'a', 'b', 'c', 'd', 'e'}});
  ASSERT_FALSE(outcome.ok());
  ASSERT_EQ(outcome.error().kind(), ErrorKind::FileUploadError);
  const std::string text = outcome.error().get_if<util::IngestError::FileUploadError>()->message;
  // rfind at position 0 tests that the message starts with this prefix.
  EXPECT_EQ(text.rfind("Failed to upload file to Azure. container=nocontainer, file=p/3.ndjson, "
                       "size=5 bytes, elapsed=",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("HTTP status 404"), std::string::npos) << text;

  auto p = provider("stage/", peer_->container_sas("stage", 600));
  ASSERT_TRUE(p.ok());
  // A digest that does not match the bytes, passed through the test hook. The service refuses the
  // body with 400 and stores nothing.
  platform::crypto::Md5Digest wrong{};
  auto corrupted = runtime_.block_on(
      p->upload_file_with_md5_ForTest("4", util::Stream::from_arrays({{'x', 'y'}}), wrong,
                                      histograms_.bytes_handle(), histograms_.latency_handle()));
  ASSERT_FALSE(corrupted.ok());
  EXPECT_EQ(corrupted.error().kind(), ErrorKind::FileUploadError);
  EXPECT_NE(corrupted.error().display().find("HTTP status 400"), std::string::npos)
      << corrupted.error().display();
  EXPECT_FALSE(peer_->read_blob("stage", "4.ndjson").has_value());
  EXPECT_TRUE(histograms_.bytes->samples().empty());
}

// A peer that accepts the request and never answers: the whole-upload limit
// ends it on virtual time with the default 300 s.
TEST(AzureStalledPeer, EndsWithTheTimeLimitAsFatal) {
  // A TLS local service whose one scripted route hangs after receiving the request.
  local_service::LocalService service({.tls = true});
  ASSERT_TRUE(service.start());
  // The route path is the service address suffix /acct, then container stage, then the file
  // 7.ndjson.
  service.script(local_service::Route{"PUT", "/acct/stage/7.ndjson"},
                 local_service::Answer::hang());
  const std::string ca =
      storage::test::write_temp_file("orrery-azure-ca", service.ca_certificate_pem());
  platform::ManualClock clock;
  util::Config config;
  auto p = AzureProvider::create(client_id(), azure_stage("stage/", kSas), config,
                                 {.http_client = storage::test::client_trusting(ca),
                                  .service_address = service.base_url() + "/acct",
                                  .clock = &clock});
  ASSERT_TRUE(p.ok());
  Histograms histograms;
  auto runtime = orrery::test::ensure_global_runtime_for_test();
  auto join = runtime.spawn(p->upload_file("7", util::Stream::from_arrays({{'x'}}),
                                           histograms.bytes_handle(), histograms.latency_handle()));
  ASSERT_TRUE(service.wait_for_requests(1, std::chrono::seconds(20)));
  // One pending timer, the whole-upload limit, must be armed before time moves.
  ASSERT_TRUE(clock.wait_for_pending_timers(1, std::chrono::seconds(20)));
  // The two steps add up to 300 s, the default limit.
  clock.advance(std::chrono::seconds(299));
  clock.advance(std::chrono::seconds(1));
  auto joined = join.join_blocking();
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined->is_completed());
  UploadOutcome outcome = std::move(joined.value()).value();
  ASSERT_FALSE(outcome.ok());
  const auto* fatal = outcome.error().get_if<util::IngestError::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->message, "Azure blob upload timed out after 300s for file 7.ndjson");
  // The timeout is a fatal error carrying status 500.
  EXPECT_EQ(outcome.error().status(), 500);
  const auto recorded = service.requests();
  ASSERT_EQ(recorded.size(), 1u);
  // The single request carried the 300 s limit as its timeout query parameter and was a block blob
  // put.
  EXPECT_EQ(recorded[0].query_value("timeout"), std::optional<std::string>("300"));
  EXPECT_EQ(recorded[0].header("x-ms-blob-type"), std::optional<std::string>("BlockBlob"));
  EXPECT_TRUE(histograms.bytes->samples().empty());
}

// Retries: 503 twice, then the peer's answer; an unquoted ETag fails after
// the metrics were recorded.
TEST(AzureRetries, TransientAnswersAreRetriedAndUnquotedEtagIsAnError) {
  local_service::LocalService service({.tls = true});
  ASSERT_TRUE(service.start());
  const local_service::Route route{"PUT", "/acct/stage/8.ndjson"};
  // Two 503 answers, then a 201 whose ETag lacks quotes.
  service.script(route, local_service::Answer::respond(503), 2);
  service.script(route, local_service::Answer::respond(201, "", {{"ETag", "0x8D"}}));
  const std::string ca =
      storage::test::write_temp_file("orrery-azure-ca", service.ca_certificate_pem());
  util::Config config;
  config.file_upload_initial_backoff_seconds = util::Duration::from_millis(1);
  config.file_upload_max_backoff_seconds = util::Duration::from_millis(5);
  auto p = AzureProvider::create(client_id(), azure_stage("stage/", kSas), config,
                                 {.http_client = storage::test::client_trusting(ca),
                                  .service_address = service.base_url() + "/acct"});
  ASSERT_TRUE(p.ok());
  Histograms histograms;
  auto outcome = orrery::test::ensure_global_runtime_for_test().block_on(
      p->upload_file("8", util::Stream::from_arrays({{'x', 'y', 'z'}}), histograms.bytes_handle(),
                     histograms.latency_handle()));
  ASSERT_FALSE(outcome.ok());
  // The client shown is db.sch.pipe.client, the shared helper's identity.
  EXPECT_EQ(outcome.error().get_if<util::IngestError::FileUploadError>()->message,
            "Invalid ETag format for client=db.sch.pipe.client, etag=0x8D. Azure ETags must be "
            "quoted.");
  // Three requests: the two retried 503s and the accepted put, whose 3-byte sample is recorded
  // before the ETag check fails.
  EXPECT_EQ(service.request_count(), 3u);
  EXPECT_EQ(histograms.bytes->samples(), std::vector<double>{3.0});
  // Every attempt sends the whole body with the same digest.
  for (const auto& r : service.requests()) {
    EXPECT_EQ(r.body, "xyz");
    EXPECT_EQ(r.header("content-md5"),
              std::optional<std::string>(storage::test::md5_base64("xyz")));
  }

  // With no retries allowed, the first 503 is the outcome.
  service.script(route, local_service::Answer::respond(503));
  // Zero retries means a single attempt, which meets the newly scripted 503.
  config.file_upload_max_retry_count = 0;
  auto once = AzureProvider::create(client_id(), azure_stage("stage/", kSas), config,
                                    {.http_client = storage::test::client_trusting(ca),
                                     .service_address = service.base_url() + "/acct"});
  ASSERT_TRUE(once.ok());
  auto failed = orrery::test::ensure_global_runtime_for_test().block_on(
      once->upload_file("8", util::Stream::from_arrays({{'x'}}), histograms.bytes_handle(),
                        histograms.latency_handle()));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().display().find("HTTP status 503"), std::string::npos);
  // Only one more request, taking the total from 3 to 4.
  EXPECT_EQ(service.request_count(), 4u);
}

}  // namespace
}  // namespace orrery::prod::storage::azure
