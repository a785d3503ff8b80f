// No credential of a stage ever shows: distinctive secrets planted in every
// credential field, every failure of both providers driven, and every error
// text, debug form and log line searched for them.
#include <gtest/gtest.h>

#include "local_service/gcs_store.h"
#include "local_service/local_service.h"
#include "platform/logging/log.h"
#include "prod/storage/azure.h"
#include "prod/storage/gcp.h"
#include "storage_test_util.h"
#include "support/test_keys.h"

namespace orrery::prod::storage {
namespace {

using storage::test::client_id;
using storage::test::Histograms;
using storage::test::stage;

// Plants distinctive secrets in every credential field and drives both providers through creation
// refusals and scripted upload failures. Each error's display, debug and serialized text, each
// provider's debug form and every trace-level log line are collected into texts_. secrets_ starts
// with the SAS signature, the access token and one line of the private key body. It grows with
// each base64 key built by gcs_key_stage and with each bearer token the local exchange issued. The
// final loop requires that no collected text contains any secret, any planted AWS value or "sig=".
constexpr std::string_view kSasSig = "SASSIGSECRET0a1b2c";
constexpr std::string_view kAccessToken = "GCSTOKENSECRET9z8y";
constexpr std::string_view kClientEmail = "sa@p.iam";

// For a PEM "-----BEGIN ...\nLINE1\nLINE2..." this returns "LINE1", the part between the first and
// second newlines.
std::string pem_body_line(const std::string& pem) {
  // The first line of key material after the PEM header.
  const auto start = pem.find('\n') + 1;
  return pem.substr(start, pem.find('\n', start) - start);
}

class StorageSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = orrery::test::ensure_global_runtime_for_test();
    ASSERT_TRUE(service_.start());
    ca_file_ = storage::test::write_temp_file("orrery-secrets-ca", service_.ca_certificate_pem());
    http_ = storage::test::client_trusting(ca_file_);
    // A 1 ms first backoff, a 2 ms cap, two retries and a 300 ms per-file timeout keep the failing
    // and hanging paths short.
    config_.file_upload_initial_backoff_seconds = util::Duration::from_millis(1);
    config_.file_upload_max_backoff_seconds = util::Duration::from_millis(2);
    config_.file_upload_max_retry_count = 2;
    config_.per_file_upload_timeout_seconds = util::Duration::from_millis(300);
    const auto& rsa = orrery::test_support::shared_rsa_key();
    secrets_ = {std::string(kSasSig), std::string(kAccessToken), pem_body_line(rsa.pkcs8_pem)};
  }

  cv_client::CvStageLocationInfo azure_stage(std::string location) const {
    auto s = stage("AZURE", std::move(location));
    s.storage_account = "acct";
    s.storage_endpoint = "blob.example";
    // The signature sits after "sig=" in the token, so any leaked query string shows both kSasSig
    // and "sig=".
    s.creds.azure_sas_token = "sv=2023-11-03&sr=c&sig=" + std::string(kSasSig);
    // The AWS fields are set on Azure and GCS stages too, so a provider that prints the whole
    // credential set is caught by the planted-value search.
    plant_other_credentials(s);
    return s;
  }

  cv_client::CvStageLocationInfo gcs_token_stage(std::string token) const {
    auto s = stage("GCS", "b/s");
    plant_other_credentials(s);
    // The token is set after planting; gcs_key_stage instead resets it so that only the
    // service-account key is present.
    s.creds.gcs_access_token = std::move(token);
    return s;
  }

  cv_client::CvStageLocationInfo gcs_key_stage(const std::string& json) {
    auto s = stage("GCS", "b/s");
    plant_other_credentials(s);
    s.creds.gcs_access_token.reset();
    s.creds.gcs_service_account_key_base64 = platform::text::base64_encode(json);
    // The encoded key is itself a secret, so each stage built here adds its own string to the
    // search.
    secrets_.push_back(*s.creds.gcs_service_account_key_base64);
    return s;
  }

  static void plant_other_credentials(cv_client::CvStageLocationInfo& s) {
    s.creds.aws_key_id = "AWSKEYIDSECRET";
    s.creds.aws_secret_key = "AWSSECRETSECRET";
    s.creds.aws_token = "AWSTOKENSECRET";
  }

  std::string key_json(const std::string& private_key, const std::string& token_uri) const {
    return "{\"type\":\"service_account\",\"private_key\":" +
           platform::json::JsonWriter().string(private_key).str() + ",\"client_email\":\"" +
           std::string(kClientEmail) + "\",\"token_uri\":\"" + token_uri + "\"}";
  }

  // Three renderings of the error are kept because each may format its fields differently.
  void keep(const util::IngestError& error) {
    texts_.push_back(error.display());
    texts_.push_back(error.debug());
    texts_.push_back(error.serialize());
  }

  template <class P>
  void drive(const P& provider, const std::string& name) {
    Histograms h;
    // A one-byte body is uploaded to completion; the local histograms are discarded.
    auto outcome = runtime_.block_on(provider.upload_file(name, util::Stream::from_arrays({{'a'}}),
                                                          h.bytes_handle(), h.latency_handle()));
    // A successful outcome leaves no error text, but the provider's debug form is kept on every
    // path.
    if (!outcome.ok()) keep(outcome.error());
    texts_.push_back(provider.debug());
  }

  platform::RuntimeHandle runtime_;
  local_service::LocalService service_{{.tls = true}};
  std::string ca_file_;
  std::shared_ptr<const platform::http::HttpClient> http_;
  util::Config config_;
  std::vector<std::string> secrets_;
  std::vector<std::string> texts_;
};

TEST_F(StorageSecretsTest, NoSecretInAnyErrorDebugFormOrLogLine) {
  platform::logging::CaptureForTest capture(platform::logging::Level::Trace);
  const StorageTransport transport{.http_client = http_, .service_address = service_.base_url()};

  // Azure: creation refusals and every upload failure.
  for (const std::string& bad : std::vector<std::string>{"sig=" + std::string(kSasSig) + "%zz",
                                                         "sig=" + std::string(kSasSig) + " x"}) {
    auto s = azure_stage("c/p/");
    s.creds.azure_sas_token = bad;
    auto p = azure::AzureProvider::create(client_id(), s, config_, transport);
    ASSERT_FALSE(p.ok());
    keep(p.error());
  }
  auto azure = azure::AzureProvider::create(client_id(), azure_stage("c/p/"), config_, transport);
  ASSERT_TRUE(azure.ok());
  using local_service::Answer;
  const local_service::Route azure_route{"PUT", "/c/p/*"};
  // The 403 body echoes the signature, so an error that quotes the response body would leak it.
  service_.script(azure_route, Answer::respond(403, "sig=" + std::string(kSasSig)));
  drive(*azure, "1");
  service_.script(azure_route,
                  Answer::respond(404, "", {{"x-ms-error-code", "ContainerNotFound"}}));
  drive(*azure, "2");
  // Three 503 answers keep every Azure attempt failing until the retries run out.
  service_.script(azure_route, Answer::respond(503), 3);
  drive(*azure, "3");
  // A success status with an unquoted ETag drives the path that rejects the answer itself.
  service_.script(azure_route, Answer::respond(201, "", {{"ETag", "unquoted"}}));
  drive(*azure, "4");
  // The hang is cut off by the 300 ms per-file timeout.
  service_.script(azure_route, Answer::hang());
  drive(*azure, "5");
  service_.script(azure_route, Answer::drop(), 3);
  drive(*azure, "6");
  // The SAS really went out on the wire (the search is not vacuous).
  bool sas_sent = false;
  for (const auto& r : service_.requests())
    sas_sent |= r.raw_query.find(kSasSig) != std::string::npos;
  EXPECT_TRUE(sas_sent);

  // GCS with a token: refused, exhausted, unreadable, missing MD5, a token
  // that is not a header value.
  const local_service::Route gcs_route{"POST", "/upload/storage/v1/b/*/o"};
  auto gcs = gcp::GcpProvider::create(client_id(), gcs_token_stage(std::string(kAccessToken)),
                                      config_, transport);
  ASSERT_TRUE(gcs.ok());
  // 401 refused, two 503s exhausted, a 200 with a non-JSON body, a 200 whose JSON lacks any MD5,
  // and two hangs.
  service_.script(gcs_route, Answer::respond(401));
  drive(*gcs, "1");
  service_.script(gcs_route, Answer::respond(503), 2);
  drive(*gcs, "2");
  service_.script(gcs_route, Answer::respond(200, "not json"));
  drive(*gcs, "3");
  service_.script(gcs_route, Answer::respond(200, "{\"bucket\":\"b\",\"name\":\"s/4.ndjson\"}"));
  drive(*gcs, "4");
  service_.script(gcs_route, Answer::hang(), 2);
  drive(*gcs, "5");
  // Creation accepts a token ending in a newline; only when it is put into the authorization
  // header does it fail, so that failure's text is searched too.
  auto newline = gcp::GcpProvider::create(
      client_id(), gcs_token_stage(std::string(kAccessToken) + "\n"), config_, transport);
  ASSERT_TRUE(newline.ok());
  drive(*newline, "6");

  // GCS with a service-account key: every decoding step refused, then the
  // exchange refused (unknown account), failing, and succeeding before a
  // refused upload (the issued token is a secret too).
  const auto& rsa = orrery::test_support::shared_rsa_key();
  const std::string token_uri = service_.base_url() + "/gcs/token";
  // Each key is refused at creation: a plain-http token_uri, trailing text after the JSON, a
  // private key cut to 200 characters, and a leading 0xff byte before the JSON.
  for (const std::string& json : std::vector<std::string>{
           key_json(rsa.pkcs8_pem, "http://plain/token"), key_json(rsa.pkcs8_pem, token_uri) + "x",
           key_json(rsa.pkcs8_pem.substr(0, 200), token_uri),
           "\xff" + key_json(rsa.pkcs8_pem, token_uri)}) {
    auto p = gcp::GcpProvider::create(client_id(), gcs_key_stage(json), config_, transport);
    ASSERT_FALSE(p.ok());
    keep(p.error());
  }
  auto unpadded = gcs_key_stage(key_json(rsa.pkcs8_pem, token_uri));
  // Adding "=" after already valid base64 makes the decoding step itself fail.
  unpadded.creds.gcs_service_account_key_base64->append("=");
  auto bad_base64 = gcp::GcpProvider::create(client_id(), unpadded, config_, transport);
  ASSERT_FALSE(bad_base64.ok());
  keep(bad_base64.error());

  auto keyed = gcp::GcpProvider::create(
      client_id(), gcs_key_stage(key_json(rsa.pkcs8_pem, token_uri)), config_, transport);
  ASSERT_TRUE(keyed.ok());
  // The account is not yet registered with the local service, so the exchange is refused.
  drive(*keyed, "7");  // unknown account: the exchange is refused
  // Two 500 answers fail the exchange on both GCS attempts.
  service_.script(local_service::Route{"POST", "/gcs/token"}, Answer::respond(500), 2);
  drive(*keyed, "8");
  // From here the exchange succeeds, and the upload that follows is refused with 403, so the
  // issued token reaches the wire.
  service_.gcs().register_service_account(std::string(kClientEmail), rsa.public_pem);
  service_.script(gcs_route, Answer::respond(403));
  drive(*keyed, "9");
  // The failed exchanges issued nothing, so exactly one token exists.
  ASSERT_EQ(service_.gcs().tokens_issued(), 1u);
  for (const auto& r : service_.requests()) {
    if (r.raw_path.rfind("/upload/", 0) != 0) continue;
    // Issued tokens start with "gcs-", which separates them from kAccessToken; substr(7) strips
    // "Bearer ".
    if (auto auth = r.header("authorization"); auth && auth->rfind("Bearer gcs-", 0) == 0) {
      secrets_.push_back(auth->substr(7));
    }
  }
  // Besides the three base secrets, each gcs_key_stage call added its encoded key, and the issued
  // token was added above.
  ASSERT_GT(secrets_.size(), 4u);

  for (const auto& line : capture.lines()) texts_.push_back(line);
  // More than 30 texts shows that the failures really produced errors, debug forms and log lines
  // to search.
  ASSERT_GT(texts_.size(), 30u);
  for (const auto& text : texts_) {
    for (const auto& secret : secrets_) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "secret shown in: " << text;
    }
    // Any "sig=" at all means some part of a SAS query was shown, whatever signature it carried.
    for (const char* planted : {"AWSKEYIDSECRET", "AWSSECRETSECRET", "AWSTOKENSECRET", "sig="}) {
      EXPECT_EQ(text.find(planted), std::string::npos) << planted << " shown in: " << text;
    }
  }
}

}  // namespace
}  // namespace orrery::prod::storage
