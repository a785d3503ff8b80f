// Choosing the storage provider by the stage's kind, and handing uploads to it.
#include "prod/storage/cloud_provider.h"

#include <gtest/gtest.h>

#include "local_service/gcs_store.h"
#include "local_service/local_service.h"
#include "storage_test_util.h"

namespace orrery::prod::storage::cloud_provider {
namespace {

using storage::test::client_id;
using storage::test::stage;

// Sets all three AWS credential fields, since S3 creation fails when the key id is missing, as the
// next test shows by clearing them.
cv_client::CvStageLocationInfo s3_stage() {
  auto s = stage("S3", "bucket/path/");
  s.creds.aws_key_id = "id";
  s.creds.aws_secret_key = "secret";
  s.creds.aws_token = "token";
  return s;
}

// Gives the Azure stage an account, an endpoint and a SAS token; with the credentials cleared,
// creation fails with a Fatal error.
cv_client::CvStageLocationInfo azure_stage() {
  auto s = stage("AZURE", "container/path/");
  s.storage_account = "acct";
  s.storage_endpoint = "blob.core.windows.net";
  s.creds.azure_sas_token = "sv=2023-11-03&sr=c&sp=rcw&sig=abc";
  return s;
}

// The token must match the one the local service accepts in the upload test, or the upload would
// be refused.
cv_client::CvStageLocationInfo gcs_stage() {
  auto s = stage("GCS", "b/stage");
  s.creds.gcs_access_token = "stage-token";
  return s;
}

// Supplies a test HTTP client for any Azure or GCS seam left without one and keeps a caller's own
// client, then blocks on the global test runtime until the asynchronous create finishes.
util::Result<CloudProvider> create_now(cv_client::CvStageLocationInfo s,
                                       const util::Config& config = {}, ProviderSeams seams = {}) {
  if (!seams.azure.http_client) seams.azure.http_client = storage::test::client_trusting("");
  if (!seams.gcs.http_client) seams.gcs.http_client = storage::test::client_trusting("");
  return orrery::test::ensure_global_runtime_for_test().block_on(
      create(client_id(), std::move(s), config, std::move(seams)));
}

// The match is exact and case-sensitive: lower-case "s3", mixed-case "Azure", the empty text and
// "GCS " with a trailing space are each refused.
TEST(CloudProviderCreate, KindIsChosenByTheExactTypeText) {
  struct Case {
    std::string location_type;
    std::string_view display_name;  // empty: refused
  };
  const Case cases[] = {
      {"S3", "AWS S3"},
      {"AZURE", "Azure Blob Storage"},
      {"GCS", "Google Cloud Storage"},
      {"s3", ""},
      {"Azure", ""},
      {"", ""},
      {"GCS ", ""},
  };
  for (const auto& c : cases) {
    // A refused type such as "Azure" fails the "AZURE" comparison and gets GCS credentials, so the
    // refusal can come only from the type text set below.
    auto s = c.location_type == "S3"      ? s3_stage()
             : c.location_type == "AZURE" ? azure_stage()
                                          : gcs_stage();
    s.location_type = c.location_type;
    auto provider = create_now(s);
    if (c.display_name.empty()) {
      ASSERT_FALSE(provider.ok()) << c.location_type;
      // A refused kind yields a Fatal error that names the exact text and wraps no source error.
      const auto* fatal = provider.error().get_if<util::IngestError::Fatal>();
      ASSERT_NE(fatal, nullptr) << c.location_type;
      EXPECT_EQ(fatal->message, "Unsupported cloud storage type: " + c.location_type);
      EXPECT_EQ(fatal->source, nullptr);
      continue;
    }
    ASSERT_TRUE(provider.ok()) << c.location_type << ": " << provider.error().display();
    EXPECT_EQ(provider->display_name(), c.display_name);
    // The provider keeps the stage's location and type text as given.
    EXPECT_EQ(provider->stage_location().location, s.location);
    EXPECT_EQ(provider->stage_location().location_type, c.location_type);
  }
}

TEST(CloudProviderCreate, AKindsOwnErrorComesBackUnchanged) {
  util::Config zero_initial;
  // A zero initial backoff is accepted by the S3 and Azure clients but refused by the GCS client.
  zero_initial.file_upload_initial_backoff_seconds = util::Duration::zero();

  auto no_key = s3_stage();
  no_key.creds = {};
  auto s3 = create_now(no_key);
  ASSERT_FALSE(s3.ok());
  EXPECT_EQ(s3.error().get_if<util::IngestError::Fatal>()->message,
            "AWS credentials missing key_id - server configuration error");

  auto gcs = create_now(gcs_stage(), zero_initial);
  ASSERT_FALSE(gcs.ok());
  // rfind with start 0 returning 0 checks only that the message begins with this text.
  EXPECT_EQ(gcs.error().get_if<util::IngestError::Fatal>()->message.rfind(
                "Failed to configure GCP backoff policy with initial_delay=0ns", 0),
            0u);
  // Only the Google Cloud Storage client checks the backoff settings.
  EXPECT_TRUE(create_now(s3_stage(), zero_initial).ok());
  EXPECT_TRUE(create_now(azure_stage(), zero_initial).ok());

  auto no_sas = azure_stage();
  no_sas.creds = {};
  auto azure = create_now(no_sas);
  ASSERT_FALSE(azure.ok());
  EXPECT_NE(azure.error().get_if<util::IngestError::Fatal>(), nullptr);
}

TEST(CloudProviderUpload, GoesToTheProviderOfTheKind) {
  local_service::LocalService service{{.tls = true}};
  ASSERT_TRUE(service.start());
  service.gcs().accept_access_token("stage-token");
  // The service's CA certificate goes to a file so the test client can trust the TLS connection to
  // it.
  const auto ca_file =
      storage::test::write_temp_file("orrery-cloud-ca", service.ca_certificate_pem());
  ProviderSeams seams;
  // These seams already hold a client, so create_now leaves them unchanged and the upload reaches
  // the local service.
  seams.gcs = {.http_client = storage::test::client_trusting(ca_file),
               .service_address = service.base_url()};
  auto provider = create_now(gcs_stage(), {}, seams);
  ASSERT_TRUE(provider.ok()) << provider.error().display();

  storage::test::Histograms histograms;
  // One array of three bytes, "{}\n", so the bytes histogram gets exactly one sample of 3.
  const util::ByteArrays arrays = {{'{', '}', '\n'}};
  auto outcome = orrery::test::ensure_global_runtime_for_test().block_on(
      provider->upload_file("3", util::Stream::from_arrays(arrays), histograms.bytes_handle(),
                            histograms.latency_handle()));
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_TRUE(outcome->has_value());
  // The name "3" gets ".ndjson" appended and is joined to the stage location "b/stage" with a
  // slash.
  EXPECT_EQ((*outcome)->file_path, "b/stage/3.ndjson");
  EXPECT_EQ(service.gcs().object("b", "stage/3.ndjson"), std::optional<std::string>("{}\n"));
  EXPECT_EQ(histograms.bytes->samples(), std::vector<double>{3.0});
}

}  // namespace
}  // namespace orrery::prod::storage::cloud_provider
