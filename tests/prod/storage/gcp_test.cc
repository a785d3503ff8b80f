// The Google Cloud Storage provider against the local service's upload and
// token endpoints over HTTPS.
#include "prod/storage/gcp.h"

#include <gtest/gtest.h>

#include "local_service/gcs_store.h"
#include "local_service/local_service.h"
#include "platform/logging/log.h"
#include "platform/runtime/clock.h"
#include "storage_test_util.h"
#include "support/test_keys.h"

namespace orrery::prod::storage::gcp {
namespace {

using storage::test::client_id;
using storage::test::Histograms;
using storage::test::stage;
using util::ErrorKind;

// Base64-encodes text. It wraps service account keys into the credential field and encodes raw MD5
// bytes in scripted answers.
std::string b64(std::string_view text) { return platform::text::base64_encode(text); }

// Builds a GCS stage that carries only an access token. Bucket name and path prefix default to
// empty, which makes the provider parse them out of the location.
cv_client::CvStageLocationInfo token_stage(std::string location, std::string token,
                                           std::string bucket_name = {},
                                           std::string path_prefix = {}) {
  auto s = stage("GCS", std::move(location), std::move(bucket_name), std::move(path_prefix));
  s.creds.gcs_access_token = std::move(token);
  return s;
}

// Builds a minimal service account key document. The PEM goes through JsonWriter so its newlines
// are escaped. The email and token URI are pasted in raw, so they must not contain quotes or
// backslashes.
std::string key_json(const std::string& email, const std::string& private_key_pem,
                     const std::string& token_uri) {
  std::string json =
      "{\"type\":\"service_account\",\"project_id\":\"p\",\"private_key_id\":\"k1\",";
  json += "\"private_key\":" + platform::json::JsonWriter().string(private_key_pem).str() + ",";
  json += "\"client_email\":\"" + email + "\",\"token_uri\":\"" + token_uri + "\"}";
  return json;
}

// Provider construction for tests that never reach the network. When the caller gives no client,
// an HTTP client built with an empty CA file path fills the transport.
util::Result<GcpProvider> create(cv_client::CvStageLocationInfo s, const util::Config& config = {},
                                 StorageTransport transport = {}) {
  if (!transport.http_client) transport.http_client = storage::test::client_trusting("");
  return GcpProvider::create(client_id(), std::move(s), config, std::move(transport));
}

// Each case shows how a stage location becomes a bucket and an object prefix. The location is
// split at its first "/", so "b/x/y/" gives bucket "b" and path "x/y/", and "/p" gives an empty
// bucket. The resource name is always "projects/_/buckets/" followed by the bucket. An explicit
// bucket with an empty prefix still leaves the location to be parsed.
TEST(GcpLocation, PartsAndObjectNames) {
  struct Case {
    std::string location, bucket_name, path_prefix;
    std::string bucket, path;
  };
  const Case cases[] = {
      {"bucket/stage/path", "", "", "bucket", "stage/path"},
      {"bucket/stage/", "", "", "bucket", "stage/"},
      {"bucket/stage/", "bucket", "", "bucket", "stage/"},
      {"x", "bucket", "stage/", "bucket", "stage/"},  // both given: the location is not parsed
      {"b/", "", "", "b", ""},
      {"/p", "", "", "", "p"},
      {"b/x/y/", "", "", "b", "x/y/"},
  };
  for (const auto& c : cases) {
    auto p = create(token_stage(c.location, "tok", c.bucket_name, c.path_prefix));
    ASSERT_TRUE(p.ok()) << c.location << ": " << p.error().display();
    EXPECT_EQ(p->location(), (GcsLocationParts{c.bucket, c.path, "projects/_/buckets/" + c.bucket}))
        << c.location;
  }
  // Without any "/" the static parser refuses the location as fatal, and the message quotes the
  // input.
  auto bad = GcpProvider::parse_gcs_location("bucket");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().get_if<util::IngestError::Fatal>()->message,
            "Invalid GCS location format: 'bucket'. Expected 'bucket/path' format.");
}

// Each case breaks exactly one setting, and the first check that fails decides the message. "zero
// initial, no credentials" has neither a slash in its location nor credentials, yet reports the
// backoff error. That shows backoff is checked before credentials and location. The fractional
// case shows the formatting: 1520 ms prints as "1.52s" and 850 ms as "850ms".
TEST(GcpProviderCreate, ErrorTextsInTheirOrder) {
  const auto& rsa = orrery::test_support::shared_rsa_key();
  util::Config zero_initial;
  zero_initial.file_upload_initial_backoff_seconds = util::Duration::zero();
  util::Config max_below;
  max_below.file_upload_initial_backoff_seconds = util::Duration::from_secs(10);
  max_below.file_upload_max_backoff_seconds = util::Duration::from_secs(5);
  util::Config fractional;
  fractional.file_upload_initial_backoff_seconds = util::Duration::from_millis(1520);
  fractional.file_upload_max_backoff_seconds = util::Duration::from_millis(850);

  // Stage with only a base64 service account key and a valid "b/p" location. This isolates key
  // decoding and parsing.
  auto with_key = [](std::string key_base64) {
    auto s = stage("GCS", "b/p");
    s.creds.gcs_service_account_key_base64 = std::move(key_base64);
    return s;
  };
  struct Case {
    const char* name;
    cv_client::CvStageLocationInfo stage;
    util::Config config;
    std::string message;
    bool has_source;
  };
  const std::vector<Case> cases = {
      {"zero initial, no credentials", stage("GCS", "b"), zero_initial,
       "Failed to configure GCP backoff policy with initial_delay=0ns, maximum_delay=30s: the "
       "initial delay must be positive",
       true},
      {"maximum below initial", token_stage("b/p", "t"), max_below,
       "Failed to configure GCP backoff policy with initial_delay=10s, maximum_delay=5s: the "
       "maximum delay must not be below the initial delay",
       true},
      {"fractional", token_stage("b/p", "t"), fractional,
       "Failed to configure GCP backoff policy with initial_delay=1.52s, maximum_delay=850ms: the "
       "maximum delay must not be below the initial delay",
       true},
      {"no credentials",
       stage("GCS", "b/p"),
       {},
       "No valid GCS credentials provided. Expected either GCS_ACCESS_TOKEN or "
       "GCS_SERVICE_ACCOUNT_KEY_BASE64.",
       false},
      {"padding missing",
       with_key("e30"),
       {},
       "Failed to decode GCS service account key from base64 (length=3): ",
       true},
      {"not utf-8",
       with_key(b64("{\"\xff\"}")),
       {},
       "GCS service account key is not valid UTF-8 (decoded_bytes=5): invalid utf-8 sequence "
       "from index 2",
       true},
      {"not json",
       with_key(b64("{not json")),
       {},
       "Failed to parse service account JSON (length=9): ",
       true},
      {"not an object",
       with_key(b64("[]")),
       {},
       "Failed to create service account credentials (json_length=2): the key is not a JSON "
       "object",
       true},
      {"plain http token uri",
       with_key(b64(key_json("sa@p", rsa.pkcs8_pem, "http://127.0.0.1/token"))),
       {},
       "Failed to create service account credentials (json_length=",
       true},
      {"unusable private key",
       with_key(b64(key_json("sa@p", "garbage", "https://h/token"))),
       {},
       "Failed to create service account credentials (json_length=",
       true},
      {"location without slash",
       token_stage("bucket", "t"),
       {},
       "Invalid GCS location format: 'bucket'. Expected 'bucket/path' format.",
       false},
  };
  // Every case must fail with a Fatal error, and the expected text is compared only as a prefix.
  // Messages that end in ": " or "json_length=" are followed by the source error's text or by a
  // length that the case does not fix.
  for (const auto& c : cases) {
    auto p = create(c.stage, c.config);
    ASSERT_FALSE(p.ok()) << c.name;
    const auto* fatal = p.error().get_if<util::IngestError::Fatal>();
    ASSERT_NE(fatal, nullptr) << c.name;
    EXPECT_EQ(fatal->message.rfind(c.message, 0), 0u) << c.name << ": " << fatal->message;
    // has_source records whether the fatal error wraps an underlying error. The "no credentials"
    // and location cases are raised directly, with no source.
    EXPECT_EQ(fatal->source != nullptr, c.has_source) << c.name;
    if (fatal->source) {
      // The message ends with the source's own text.
      const std::string source = fatal->source->display();
      // Takes the message's tail of the same length as the source's display text, confirming the
      // source text is appended at the very end.
      EXPECT_EQ(fatal->message.substr(fatal->message.size() - source.size()), source) << c.name;
    }
  }

  // A token wins over a malformed key, which is never decoded.
  auto both = token_stage("b/p", "t");
  // The token takes precedence over the key, so the key field is never decoded and this
  // undecodable value causes no error.
  both.creds.gcs_service_account_key_base64 = "%%%";
  EXPECT_TRUE(create(both).ok());
  // S3 and Azure accept the same settings; only the GCS check refuses them.
  EXPECT_TRUE(create(with_key(b64(key_json("sa@p", rsa.pkcs8_pem, "https://h/token")))).ok());
}

// A tab is allowed in the bearer header, while line feed, NUL, DEL and carriage return are
// refused. The refusal is not transient, so a retry loop that checks the flag would not repeat it.
// debug() masks the token, and no universe domain is reported.
TEST(GcsCredentials, BearerHeaderRefusesControlCharacters) {
  auto headers = CorvaneGcsCredentials{"abc\tdef"}.headers();
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ(headers.value(), (platform::http::HeaderMap{{"authorization", "Bearer abc\tdef"}}));
  for (const std::string& bad :
       std::vector<std::string>{"a\nb", std::string("a\0b", 3), "a\x7f", "a\rb"}) {
    auto refused = CorvaneGcsCredentials{bad}.headers();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Access token contains invalid HTTP header characters");
    EXPECT_FALSE(refused.error().transient);
  }
  EXPECT_EQ(CorvaneGcsCredentials{"SECRET"}.debug(),
            "CorvaneGcsCredentials { access_token: \"***\" }");
  EXPECT_FALSE(CorvaneGcsCredentials{"t"}.universe_domain().has_value());
}

// Each test gets a fresh TLS local service whose CA certificate is written to a temp file. The
// HTTP client trusts that file, so uploads and token exchanges really run over HTTPS. Backoff is
// kept at 2 to 10 ms so retry tests finish quickly. "stage-token" is the one access token the
// store accepts by default.
class GcsUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = orrery::test::ensure_global_runtime_for_test();
    ASSERT_TRUE(service_.start());
    ca_file_ = storage::test::write_temp_file("orrery-gcs-ca", service_.ca_certificate_pem());
    http_ = storage::test::client_trusting(ca_file_);
    config_.file_upload_initial_backoff_seconds = util::Duration::from_millis(2);
    config_.file_upload_max_backoff_seconds = util::Duration::from_millis(10);
    service_.gcs().accept_access_token("stage-token");
  }

  // Points the provider's service address at the local service, so the upload URL reaches it. A
  // test can pass a manual clock to control token expiry.
  util::Result<GcpProvider> provider(cv_client::CvStageLocationInfo s,
                                     platform::Clock* clock = nullptr) {
    return GcpProvider::create(
        client_id(), std::move(s), config_,
        {.http_client = http_, .service_address = service_.base_url(), .clock = clock});
  }

  // Stage with a service account key whose token URI is the local service's HTTPS token endpoint.
  // The creation test shows that a plain-http token URI is refused.
  cv_client::CvStageLocationInfo key_stage(const std::string& location) {
    auto s = stage("GCS", location);
    s.creds.gcs_service_account_key_base64 =
        b64(key_json("sa@p.iam", orrery::test_support::shared_rsa_key().pkcs8_pem, token_uri()));
    return s;
  }

  std::string token_uri() const { return service_.base_url() + "/gcs/token"; }

  // Runs the asynchronous upload to completion on the test runtime. It streams the arrays and
  // records into the fixture's byte and latency histograms, so tests can check which outcomes emit
  // metrics.
  UploadOutcome upload(const GcpProvider& p, std::string name, util::ByteArrays arrays) {
    return runtime_.block_on(p.upload_file(std::move(name), util::Stream::from_arrays(arrays),
                                           histograms_.bytes_handle(),
                                           histograms_.latency_handle()));
  }

  // Keeps only requests under "/upload/", so token-endpoint traffic is not counted when tests
  // check how many upload attempts were sent.
  std::vector<local_service::RecordedRequest> uploads() const {
    std::vector<local_service::RecordedRequest> out;
    for (auto& r : service_.requests()) {
      if (r.raw_path.rfind("/upload/", 0) == 0) out.push_back(r);
    }
    return out;
  }

  // The wildcard matches any bucket, so scripted answers replace the store's reply for every
  // upload POST.
  const local_service::Route upload_route_{"POST", "/upload/storage/v1/b/*/o"};
  platform::RuntimeHandle runtime_;
  local_service::LocalService service_{{.tls = true}};
  std::string ca_file_;
  std::shared_ptr<const platform::http::HttpClient> http_;
  util::Config config_;
  Histograms histograms_;
};

// The object name is the stage path, "/", the file name and ".ndjson". The returned file_path also
// has the bucket in front. The etag must equal the lowercase hex of a locally computed MD5 of the
// exact body. The byte histogram gets one sample of 20005, the size of the joined sample body.
TEST_F(GcsUploadTest, TokenUploadStoresTheBytesAndReportsTheHexMd5) {
  auto p = provider(token_stage("b/stage/path", "stage-token"));
  ASSERT_TRUE(p.ok());
  const auto arrays = storage::test::sample_arrays();
  auto outcome = upload(*p, "7", arrays);
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->file_path, "b/stage/path/7.ndjson");
  const std::string body = storage::test::joined(arrays);
  EXPECT_EQ(service_.gcs().object("b", "stage/path/7.ndjson"), std::optional<std::string>(body));
  auto md5 = platform::crypto::process_module().md5(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  std::string hex;
  for (uint8_t byte : *md5) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ((*outcome)->etag, hex);
  EXPECT_EQ(histograms_.bytes->samples(), std::vector<double>{20005.0});
  EXPECT_EQ(histograms_.latency->samples().size(), 1u);

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // A "media" upload sends the whole body in one request, as the single recorded request shows.
  EXPECT_EQ(sent[0].query_value("uploadType"), std::optional<std::string>("media"));
  EXPECT_EQ(sent[0].header("authorization"), std::optional<std::string>("Bearer stage-token"));

  // "stage//7.ndjson": the "/" is always inserted; a bucket named by its
  // resource name is stripped; a name needing encoding arrives intact.
  service_.gcs().set_bucket_as_resource_name(true);
  // The path "st age/" already ends in "/", and the doubled slash in the expected name shows that
  // nothing trims it. The space survives the URL encoding round trip unchanged.
  auto slash = provider(token_stage("b/st age/", "stage-token"));
  ASSERT_TRUE(slash.ok());
  auto second = upload(*slash, "7", {{'x'}});
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ((*second)->file_path, "b/st age//7.ndjson");
  EXPECT_EQ(service_.gcs().object("b", "st age//7.ndjson"), std::optional<std::string>("x"));
}

// Trace with a 400 s token lifetime: the token is fetched at the first upload and reused by the
// second. At 150 s it is still reused, so only one token has been issued. At 210 s it is past the
// 200 s renewal point, so a second token is fetched. All four objects land.
TEST_F(GcsUploadTest, ServiceAccountTokenIsCachedAndRenewedBeforeExpiry) {
  service_.gcs().register_service_account("sa@p.iam",
                                          orrery::test_support::shared_rsa_key().public_pem);
  service_.gcs().set_token_ttl_seconds(400);  // renewed 200 s after it was obtained
  platform::ManualClock clock;
  auto p = provider(key_stage("b/s"), &clock);
  ASSERT_TRUE(p.ok()) << p.error().display();
  for (const char* name : {"1", "2"}) {
    auto outcome = upload(*p, name, {{'a'}});
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    ASSERT_TRUE(outcome->has_value());
  }
  EXPECT_EQ(service_.gcs().tokens_issued(), 1u);
  clock.advance(std::chrono::seconds(150));
  ASSERT_TRUE(upload(*p, "3", {{'a'}}).ok());
  EXPECT_EQ(service_.gcs().tokens_issued(), 1u);
  clock.advance(std::chrono::seconds(60));
  clock.set_wall_now(platform::process_wall_now());
  auto renewed = upload(*p, "4", {{'a'}});
  ASSERT_TRUE(renewed.ok()) << renewed.error().display();
  ASSERT_TRUE(renewed->has_value());
  EXPECT_EQ(service_.gcs().tokens_issued(), 2u);
  EXPECT_EQ(service_.gcs().object_count(), 4u);

  // A key the store does not know: the exchange is refused, the upload fails.
  service_.gcs().reset();
  auto unknown = provider(key_stage("b/s"));
  ASSERT_TRUE(unknown.ok());
  auto refused = upload(*unknown, "5", {{'a'}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::FileUploadError);
  EXPECT_NE(refused.error().display().find("token endpoint answered HTTP status 400"),
            std::string::npos)
      << refused.error().display();
  EXPECT_EQ(service_.gcs().last_refusal(), "invalid_grant: unknown service account");
}

// An answer of 401 or 403 is not an error. The upload returns Ok with no result and logs exactly
// one warning.
TEST_F(GcsUploadTest, RefusedCredentialsGiveNoResultAndOneWarnLine) {
  platform::logging::CaptureForTest capture(platform::logging::Level::Warn);
  // The scripted 403 answers the first upload POST, so the request is sent and its refusal is
  // seen.
  service_.script(upload_route_, local_service::Answer::respond(403, "{}"));
  auto p = provider(token_stage("b/s", "stage-token"));
  ASSERT_TRUE(p.ok());
  auto outcome = upload(*p, "7", {{'a'}});
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.count("Detected unauthorized GCS response (401/403) for bucket=b, "
                          "file=s/7.ndjson, triggering credential refresh"),
            1u);
  // A token the store never issued is refused by the store itself (401).
  auto stranger = provider(token_stage("b/s", "not-issued"));
  ASSERT_TRUE(stranger.ok());
  auto refused = upload(*stranger, "8", {{'a'}});
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());
  // One attempt per upload, two in total, shows that unauthorized answers are never retried.
  // Neither upload adds a byte sample.
  EXPECT_EQ(uploads().size(), 2u);  // neither retried
  EXPECT_TRUE(histograms_.bytes->samples().empty());
}

TEST_F(GcsUploadTest, TransientAnswerIsRetried) {
  // One scripted 503 precedes the store's normal answer. The first attempt fails, and the retry
  // stores "ab", giving two recorded uploads.
  service_.script(upload_route_, local_service::Answer::respond(503));
  auto p = provider(token_stage("b/s", "stage-token"));
  ASSERT_TRUE(p.ok());
  auto outcome = upload(*p, "7", {{'a', 'b'}});
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(service_.gcs().object("b", "s/7.ndjson"), std::optional<std::string>("ab"));

  // Retries end at the attempt limit with the last failure.
  config_.file_upload_max_retry_count = 3;
  service_.script(upload_route_, local_service::Answer::respond(503), 5);
  auto limited = provider(token_stage("b/s", "stage-token"));
  auto failed = upload(*limited, "8", {{'a'}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.error().get_if<util::IngestError::FileUploadError>()->message.rfind(
          "Failed to upload file to GCS. bucket=b, file=s/8.ndjson, size=1 bytes, elapsed=", 0),
      0u);
  EXPECT_NE(failed.error().display().find("HTTP status 503"), std::string::npos);
  EXPECT_EQ(uploads().size(), 5u);
}

// Without an MD5 in the answer the upload fails after the store accepted the bytes. Neither
// histogram gets a sample, which shows metrics are recorded only after the answer is fully
// validated.
TEST_F(GcsUploadTest, AnswerWithoutMd5IsAnErrorWithNoMetric) {
  service_.gcs().set_omit_md5(true);
  auto p = provider(token_stage("b/s", "stage-token"));
  auto outcome = upload(*p, "7", {{'a'}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().get_if<util::IngestError::FileUploadError>()->message,
            "Missing MD5 hash in GCS response for client=db.sch.pipe.client, file=s/7.ndjson");
  EXPECT_TRUE(histograms_.bytes->samples().empty());
  EXPECT_TRUE(histograms_.latency->samples().empty());
}

TEST_F(GcsUploadTest, EtagIsTheLowercaseHexOfTheMd5Bytes) {
  std::string md5;
  // The 16 raw bytes 0 through 15 are sent base64-encoded as md5Hash. The expected etag is their
  // hex form, not the answer's own "etag" field.
  for (int i = 0; i < 16; ++i) md5 += static_cast<char>(i);
  service_.script(
      upload_route_,
      local_service::Answer::respond(
          200, "{\"bucket\":\"projects/_/buckets/b\",\"name\":\"s/7.ndjson\",\"md5Hash\":\"" +
                   b64(md5) + "\",\"etag\":\"CAE=\"}"));
  auto p = provider(token_stage("b/s", "stage-token"));
  auto outcome = upload(*p, "7", {{'a'}});
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  EXPECT_EQ((*outcome)->etag, "000102030405060708090a0b0c0d0e0f");
  // The answer names its bucket in resource-name form, yet file_path is still built from the
  // stage's bucket and prefix.
  EXPECT_EQ((*outcome)->file_path, "b/s/7.ndjson");
}

// The attempt limit is real time (it bounds the transfer itself), so it
// leaves room for a new TLS connection under the sanitizers on a loaded
// machine: every attempt reaches the peer before its limit ends it.
TEST_F(GcsUploadTest, StalledPeerEndsWithAnError) {
  config_.per_file_upload_timeout_seconds = util::Duration::from_secs(2);
  config_.file_upload_max_retry_count = 2;
  // Both attempts hang until the 2 s per-attempt limit ends them, and the retry count of 2 allows
  // exactly those two. The result is two recorded uploads, an error, and no byte sample.
  service_.script(upload_route_, local_service::Answer::hang(), 2);
  auto p = provider(token_stage("b/s", "stage-token"));
  auto outcome = upload(*p, "7", {{'a'}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::FileUploadError);
  EXPECT_EQ(
      outcome.error().get_if<util::IngestError::FileUploadError>()->message.rfind(
          "Failed to upload file to GCS. bucket=b, file=s/7.ndjson, size=1 bytes, elapsed=", 0),
      0u);
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_TRUE(histograms_.bytes->samples().empty());
}

TEST_F(GcsUploadTest, TokenWithLineFeedFailsBeforeSending) {
  // Creation accepts the token. The header check runs per upload, so the line feed is refused
  // before any request leaves, and no upload is recorded.
  auto p = provider(token_stage("b/s", "to\nken"));
  ASSERT_TRUE(p.ok());
  auto outcome = upload(*p, "7", {{'a'}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(
      outcome.error().display().find("error=Access token contains invalid HTTP header characters"),
      std::string::npos);
  EXPECT_TRUE(uploads().empty());
  // The tab token is accepted by the header check, and once the store accepts it the upload
  // succeeds end to end.
  service_.gcs().accept_access_token("to\tken");
  auto tab = provider(token_stage("b/s", "to\tken"));
  auto accepted = upload(*tab, "8", {{'a'}});
  ASSERT_TRUE(accepted.ok()) << accepted.error().display();
  EXPECT_TRUE(accepted->has_value());
}

}  // namespace
}  // namespace orrery::prod::storage::gcp
