// Many uploads at once on one provider: the shared HTTP client, the shared
// body arrays and the service-account token cache are used from several
// runtime threads together.
#include <gtest/gtest.h>

#include "local_service/gcs_store.h"
#include "local_service/local_service.h"
#include "prod/storage/azure.h"
#include "prod/storage/gcp.h"
#include "storage_test_util.h"
#include "support/test_keys.h"

namespace orrery::prod::storage {
namespace {

using storage::test::client_id;
using storage::test::Histograms;
using storage::test::stage;

// Starts a TLS local service and builds one provider over a shared transport. It then spawns
// kUploads uploads of the same shared body arrays on the runtime at once, and joins them only
// after all are running. The GCS test checks that each upload lands under its own index-derived
// path and that the object count matches. It also checks that the token exchange ran between once
// and kUploads times. The Azure test scripts one 201 answer per upload and checks that each
// recorded request carried the whole joined body and its base64 MD5.
constexpr int kUploads = 24;

class StorageConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same global runtime is used by client_trusting, so the service, the client and the
    // spawned uploads all share one runtime.
    runtime_ = orrery::test::ensure_global_runtime_for_test();
    ASSERT_TRUE(service_.start());
    // client_trusting takes a file path, so the service's CA is written to a temporary PEM file; a
    // client trusting only that CA can complete the TLS handshake with the local service.
    ca_file_ = storage::test::write_temp_file("orrery-conc-ca", service_.ca_certificate_pem());
    transport_ = {.http_client = storage::test::client_trusting(ca_file_),
                  .service_address = service_.base_url()};
  }

  // The HTTP client's engine is released on a runtime worker after its last
  // socket handler; let that happen before the next test or the process exit
  // tears down the TLS library underneath it.
  void TearDown() override {
    // Clearing the transport first drops the fixture's reference to the shared HTTP client, so the
    // release that the wait covers can begin.
    transport_ = {};
    EXPECT_TRUE(orrery::test::wait_until_idle(runtime_));
  }

  // Spawns every upload, then joins them all.
  template <class P>
  std::vector<UploadOutcome> upload_all(const P& provider, const util::SharedByteArrays& arrays) {
    // Every upload is spawned before any is joined; joining inside this loop would run them one
    // after another and the shared client, arrays and token cache would never be used together.
    std::vector<platform::JoinHandle<UploadOutcome>> joins;
    for (int i = 0; i < kUploads; ++i) {
      // Each upload gets its own Stream over the same shared arrays and the name "0" to "23". All
      // of them record into the fixture's two histograms.
      joins.push_back(runtime_.spawn(provider.upload_file(std::to_string(i), util::Stream(arrays),
                                                          histograms_.bytes_handle(),
                                                          histograms_.latency_handle())));
    }
    std::vector<UploadOutcome> outcomes;
    for (auto& join : joins) {
      // The join result wraps the task's UploadOutcome; the join itself and the task's completion
      // are both checked before the outcome is unwrapped.
      auto joined = join.join_blocking();
      EXPECT_TRUE(joined.ok());
      EXPECT_TRUE(joined->is_completed());
      outcomes.push_back(std::move(joined.value()).value());
    }
    return outcomes;
  }

  platform::RuntimeHandle runtime_;
  // Four service threads let the concurrent requests be answered in parallel, not queued behind
  // one another.
  local_service::LocalService service_{{.tls = true, .threads = 4}};
  std::string ca_file_;
  StorageTransport transport_;
  Histograms histograms_;
};

TEST_F(StorageConcurrencyTest, GcsUploadsShareOneServiceAccountToken) {
  const auto& rsa = orrery::test_support::shared_rsa_key();
  service_.gcs().register_service_account("sa@p.iam", rsa.public_pem);
  // With location "b/s", upload i is expected at "b/s/i.ndjson", e.g. "b/s/7.ndjson".
  auto s = stage("GCS", "b/s");
  // The PEM is passed through JsonWriter so its newlines are escaped inside the JSON string.
  // token_uri points at the local service, so the exchange is verified against the public key
  // registered above.
  s.creds.gcs_service_account_key_base64 = platform::text::base64_encode(
      "{\"type\":\"service_account\",\"client_email\":\"sa@p.iam\",\"private_key\":" +
      platform::json::JsonWriter().string(rsa.pkcs8_pem).str() + ",\"token_uri\":\"" +
      service_.base_url() + "/gcs/token\"}");
  auto provider = gcp::GcpProvider::create(client_id(), s, util::Config{}, transport_);
  ASSERT_TRUE(provider.ok()) << provider.error().display();
  auto arrays = std::make_shared<const util::ByteArrays>(storage::test::sample_arrays());
  const auto outcomes = upload_all(*provider, arrays);
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(outcomes[i].ok()) << outcomes[i].error().display();
    ASSERT_TRUE(outcomes[i]->has_value());
    EXPECT_EQ((*outcomes[i])->file_path, "b/s/" + std::to_string(i) + ".ndjson");
  }
  EXPECT_EQ(service_.gcs().object_count(), static_cast<size_t>(kUploads));
  // The bounds allow several uploads that miss the cache together to each start an exchange, but
  // never more exchanges than uploads.
  EXPECT_GE(service_.gcs().tokens_issued(), 1u);
  EXPECT_LE(service_.gcs().tokens_issued(), static_cast<size_t>(kUploads));
  // All uploads share histograms_, so one byte sample per upload is expected.
  EXPECT_EQ(histograms_.bytes->samples().size(), static_cast<size_t>(kUploads));
}

TEST_F(StorageConcurrencyTest, AzureUploadsEachSendTheWholeBodyAndItsDigest) {
  // Each PUT consumes one scripted answer, so exactly kUploads are scripted; the ETag is quoted.
  service_.script(local_service::Route{"PUT", "/stage/*"},
                  local_service::Answer::respond(201, "", {{"ETag", "\"0x1\""}}), kUploads);
  auto s = stage("AZURE", "stage/");
  s.storage_account = "acct";
  s.storage_endpoint = "blob.example";
  s.creds.azure_sas_token = "sv=1&sig=abc";
  auto provider = azure::AzureProvider::create(client_id(), s, util::Config{}, transport_);
  ASSERT_TRUE(provider.ok());
  auto arrays = std::make_shared<const util::ByteArrays>(storage::test::sample_arrays());
  const auto outcomes = upload_all(*provider, arrays);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_TRUE(outcome->has_value());
  }
  // The expected body is the three sample arrays concatenated, the empty middle one included, with
  // the first longer than one 8192-byte slice.
  const std::string body = storage::test::joined(*arrays);
  const auto requests = service_.requests();
  // Exactly kUploads requests means no upload was retried or sent twice.
  ASSERT_EQ(requests.size(), static_cast<size_t>(kUploads));
  for (const auto& r : requests) {
    EXPECT_EQ(r.body, body);
    // A body assembled wrongly from the shared arrays by a concurrent reader would fail both the
    // body match and the content-md5 match.
    EXPECT_EQ(r.header("content-md5"), std::optional<std::string>(storage::test::md5_base64(body)));
  }
}

}  // namespace
}  // namespace orrery::prod::storage
