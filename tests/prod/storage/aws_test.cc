// The S3 provider against the S3 peer (testing/s3_peer), which re-computes
// every signature with the AWS SDK's own signer and checks Content-MD5 and
// the payload hash.

#include "prod/storage/aws.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/crypto_module.h"
#include "platform/logging/log.h"
#include "platform/objstore/sigv4.h"
#include "platform/runtime/clock.h"
#include "support/closed_port.h"
#include "support/in_memory_recorder.h"
#include "support/runtime_for_test.h"
#include "support/s3_peer.h"

namespace orrery::prod::storage {
namespace {

using test_support::SampleHistogram;
using ::testing::HasSubstr;
using ::testing::Not;

// The same key id, secret and token feed both stage() and peer_credentials(), so by default the
// provider signs with what the peer expects.
constexpr const char* kKeyId = "AKIDEXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// The token holds slash, plus, equals and spaces; RightSecretStoresBytesAndEtagIsTheMd5 checks
// that it arrives unchanged in the x-amz-security-token header.
constexpr const char* kToken = "session/token+with=odd chars";

// Its dotted form, db.schema.pipe.client, is what the expected error and log messages below
// contain.
util::ClientIdentifier client_id() {
  return util::ClientIdentifier::create("db", "schema", "pipe", "client");
}

// Builds an S3 stage. With bucket_name and path_prefix left empty, the bucket and key prefix come
// from splitting location.
cv_client::CvStageLocationInfo stage(std::string location, std::string bucket_name = "",
                                     std::string path_prefix = "") {
  cv_client::CvStageLocationInfo s;
  s.expiry_time_ms = 1'900'000'000'000;
  s.location_type = "S3";
  s.location = std::move(location);
  s.region = "us-west-2";
  s.bucket_name = std::move(bucket_name);
  s.path_prefix = std::move(path_prefix);
  s.creds.aws_key_id = kKeyId;
  s.creds.aws_secret_key = kSecret;
  s.creds.aws_token = kToken;
  return s;
}

// Zero backoff keeps retries instant. A retry count of 3 yields three attempts in all, as
// ServiceUnavailableIsRetriedUntilTheAttemptLimit counts.
util::Config fast_config() {
  util::Config config;
  config.file_upload_initial_backoff_seconds = util::Duration::zero();
  config.file_upload_max_backoff_seconds = util::Duration::zero();
  config.file_upload_max_retry_count = 3;
  return config;
}

// Each part becomes one byte array, empty parts included, so a test controls exactly how a body is
// split.
util::Stream body_of(std::vector<std::string> parts) {
  util::ByteArrays arrays;
  for (const auto& p : parts) arrays.emplace_back(p.begin(), p.end());
  return util::Stream::from_arrays(std::move(arrays));
}

// Hex of the MD5 digest, the form an uploaded object's ETag is compared with.
std::string md5_hex(std::string_view bytes) {
  auto digest = platform::crypto::process_module().md5(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return platform::objstore::hex(digest.value());
}

// The histogram samples recorded during one upload, kept with its outcome.
struct Uploaded {
  UploadOutcome outcome;
  std::vector<double> bytes;
  std::vector<double> latency;
};

class AwsProviderTest : public ::testing::Test {
 protected:
  AwsProviderTest() : runtime_(test::ensure_global_runtime_for_test()) {}

  // Points the provider at the local peer over plain HTTP through the endpoint seam. Passing a
  // ManualClock here lets a test fire timeouts by advancing it. EXPECT_TRUE is used because an
  // ASSERT cannot return from a function that yields a value.
  AwsProvider make(cv_client::CvStageLocationInfo location, const util::Config& config,
                   uint16_t port, platform::Clock* clock = nullptr) {
    AwsClientSeams seams;
    seams.endpoint = platform::objstore::EndpointOverride{"http", "localhost", port};
    seams.clock = clock;
    auto provider =
        runtime_.block_on(AwsProvider::create(client_id(), std::move(location), config, seams));
    EXPECT_TRUE(provider.ok());
    return std::move(provider).value();
  }

  // Fresh histograms for each call, so the returned samples belong to this upload alone.
  Uploaded upload(const AwsProvider& provider, std::string name, util::Stream body) {
    auto bytes = std::make_shared<SampleHistogram>();
    auto latency = std::make_shared<SampleHistogram>();
    auto outcome = runtime_.block_on(provider.upload_file(std::move(name), std::move(body),
                                                          platform::metrics::Histogram(bytes),
                                                          platform::metrics::Histogram(latency)));
    return {std::move(outcome), bytes->samples(), latency->samples()};
  }

  static test::S3PeerCredentials peer_credentials() {
    return {kKeyId, kSecret, std::string(kToken), "us-west-2"};
  }

  platform::RuntimeHandle runtime_;
};

// ---- Where objects go ----------------------------------------------------

TEST(S3ObjectLocationTest, BucketKeyAndPathFromTheStageLocation) {
  struct Case {
    std::string location, bucket_name, path_prefix;
    S3ObjectLocation want;
  };
  // The location splits at its first slash. "my-bucket/stage/path/" gives bucket my-bucket and
  // prefix stage/path/, and name 7 adds 7.ndjson. Only when bucket_name and path_prefix are both
  // non-empty do they replace the location, as in the second case.
  const std::vector<Case> cases = {
      {"my-bucket/stage/path/",
       "",
       "",
       {"my-bucket", "stage/path/7.ndjson", "my-bucket/stage/path/7.ndjson"}},
      {"other/x/", "b", "p/", {"b", "p/7.ndjson", "b/p/7.ndjson"}},
      // One of the two empty: the location is split and bucket_name ignored.
      {"loc/a/", "b", "", {"loc", "a/7.ndjson", "loc/a/7.ndjson"}},
      {"loc/a/", "", "p/", {"loc", "a/7.ndjson", "loc/a/7.ndjson"}},
      {"a/b/c/", "", "", {"a", "b/c/7.ndjson", "a/b/c/7.ndjson"}},
      {"b/", "", "", {"b", "7.ndjson", "b/7.ndjson"}},
      {"my-bucket/", "", "", {"my-bucket", "7.ndjson", "my-bucket/7.ndjson"}},
      // No "/" is inserted between the path and the file name.
      {"bkt/prefix", "", "", {"bkt", "prefix7.ndjson", "bkt/prefix7.ndjson"}},
      {"my.bucket/dir with space/ü+%/",
       "",
       "",
       {"my.bucket", "dir with space/ü+%/7.ndjson", "my.bucket/dir with space/ü+%/7.ndjson"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location + " | " + c.bucket_name + " | " + c.path_prefix);
    // The name is given without an extension; .ndjson is appended in every case.
    auto got =
        s3_object_location(client_id(), stage(c.location, c.bucket_name, c.path_prefix), "7");
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got.value(), c.want);
  }
}

// A location with no slash is refused even with bucket_name set, because path_prefix is empty and
// the location is still parsed. The message names the client and the raw location.
TEST(S3ObjectLocationTest, LocationWithoutSlashIsRefused) {
  for (const std::string bucket_name : {"", "b"}) {
    auto got = s3_object_location(client_id(), stage("my-bucket", bucket_name, ""), "7");
    ASSERT_FALSE(got.ok());
    ASSERT_TRUE(got.error().is<util::IngestError::FileUploadError>());
    EXPECT_EQ(got.error().get_if<util::IngestError::FileUploadError>()->message,
              "Invalid pipe location! Client=db.schema.pipe.client, location=my-bucket");
  }
}

// The location check runs before any request: the peer logs none and no byte sample is recorded.
TEST_F(AwsProviderTest, LocationWithoutSlashFailsBeforeSendingAndRecordsNothing) {
  test::S3Peer peer(peer_credentials());
  auto provider = make(stage("my-bucket"), fast_config(), peer.port());
  auto up = upload(provider, "7", body_of({"x"}));
  ASSERT_FALSE(up.outcome.ok());
  EXPECT_THAT(up.outcome.error().display(), HasSubstr("Invalid pipe location!"));
  EXPECT_TRUE(up.bytes.empty());
  EXPECT_EQ(peer.requests_json(), "[]");
}

// ---- Creation ------------------------------------------------------------

TEST_F(AwsProviderTest, MissingCredentialsFailInOrder) {
  struct Case {
    std::optional<std::string> key_id, secret, token;
    std::optional<std::string> message;
  };
  // Checked in the order key id, secret, token, and the first absent one is reported, so all three
  // missing still names key_id. Empty strings pass, since only absence is refused.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt,
       "AWS credentials missing key_id - server configuration error"},
      {std::nullopt, "s", "t", "AWS credentials missing key_id - server configuration error"},
      {"k", std::nullopt, std::nullopt,
       "AWS credentials missing secret_key - server configuration error"},
      {"k", "s", std::nullopt, "AWS credentials missing token - server configuration error"},
      {"", "", "", std::nullopt},  // present but empty is accepted
  };
  for (const auto& c : cases) {
    auto location = stage("b/p/");
    location.creds.aws_key_id = c.key_id;
    location.creds.aws_secret_key = c.secret;
    location.creds.aws_token = c.token;
    auto provider = runtime_.block_on(AwsProvider::create(client_id(), location, fast_config()));
    if (!c.message) {
      EXPECT_TRUE(provider.ok());
      continue;
    }
    ASSERT_FALSE(provider.ok());
    const auto* fatal = provider.error().get_if<util::IngestError::Fatal>();
    ASSERT_NE(fatal, nullptr);
    EXPECT_EQ(fatal->message, *c.message);
    // These fatal errors carry no underlying source error.
    EXPECT_EQ(fatal->source, nullptr);
  }
}

TEST_F(AwsProviderTest, EndpointKindFollowsUseFipsAndRegionAndIsLoggedOnce) {
  struct Case {
    std::string region;
    std::optional<bool> use_fips;
    bool fips;
    std::string flag;
  };
  // Without use_fips, FIPS is chosen only for us-gov-west-1 spelled exactly so; the uppercase
  // spelling gets the standard endpoint. An explicit use_fips wins in either direction, and the
  // flag is logged as None or Some(value).
  const std::vector<Case> cases = {
      {"us-gov-west-1", std::nullopt, true, "None"}, {"us-gov-west-1", false, false, "Some(false)"},
      {"eu-west-1", true, true, "Some(true)"},       {"US-GOV-WEST-1", std::nullopt, false, "None"},
      {"us-east-1", std::nullopt, false, "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    // Capture is per iteration, so each create must log exactly one line.
    platform::logging::CaptureForTest capture;
    auto location = stage("bucket/path/");
    location.region = c.region;
    location.use_fips = c.use_fips;
    auto provider = runtime_.block_on(AwsProvider::create(client_id(), location, fast_config()));
    ASSERT_TRUE(provider.ok());
    EXPECT_EQ(provider.value().s3_client().config().use_fips_endpoint, c.fips);
    const std::string line = fmt::format(
        "{} S3 endpoint for client=db.schema.pipe.client, region='{}', use_fips_from_server={}, "
        "stage_location=bucket/path/",
        c.fips ? "Enabling FIPS" : "Using standard", c.region, c.flag);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(line));
    // The line is at INFO level under the aws storage module path.
    EXPECT_THAT(lines[0], HasSubstr("| INFO | core::prod::storage::aws"));
  }
}

TEST(S3EndpointTest, RegionalHosts) {
  EXPECT_EQ(platform::objstore::regional_endpoint_host("us-gov-west-1", true).value(),
            "s3-fips.us-gov-west-1.amazonaws.com");
  EXPECT_EQ(platform::objstore::regional_endpoint_host("us-west-2", false).value(),
            "s3.us-west-2.amazonaws.com");
  EXPECT_EQ(platform::objstore::regional_endpoint_host("cn-north-1", false).value(),
            "s3.cn-north-1.amazonaws.com.cn");
  // Empty, spaced, slashed, leading-hyphen and colon-bearing region strings are each refused as
  // host parts.
  for (const char* bad : {"", "us west", "evil.com/x", "-x", "a:1"}) {
    EXPECT_FALSE(platform::objstore::regional_endpoint_host(bad, false).ok()) << bad;
  }
  // Only my-bucket qualifies for a virtual host here; a dot, uppercase letters or a two-character
  // name each rule it out.
  EXPECT_TRUE(platform::objstore::is_virtual_host_bucket("my-bucket"));
  EXPECT_FALSE(platform::objstore::is_virtual_host_bucket("my.bucket"));
  EXPECT_FALSE(platform::objstore::is_virtual_host_bucket("My-Bucket"));
  EXPECT_FALSE(platform::objstore::is_virtual_host_bucket("ab"));
}

// An unusable region does not fail creation. It surfaces at the first upload as an upload error
// naming the key and its 1-byte size, with no byte sample.
TEST_F(AwsProviderTest, UnusableRegionFailsAtTheFirstUpload) {
  auto location = stage("bucket/path/");
  location.region = "not a region";
  auto provider = runtime_.block_on(AwsProvider::create(client_id(), location, fast_config()));
  ASSERT_TRUE(provider.ok());
  auto up = upload(provider.value(), "1", body_of({"x"}));
  ASSERT_FALSE(up.outcome.ok());
  EXPECT_THAT(
      up.outcome.error().display(),
      HasSubstr("Failed to upload file to s3. file_name=path/1.ndjson,  upload_size=1, elapsed="));
  EXPECT_THAT(up.outcome.error().display(), HasSubstr("cannot resolve the S3 endpoint"));
  EXPECT_TRUE(up.bytes.empty());
}

// ---- Uploads ---------------------------------------------------------------

TEST_F(AwsProviderTest, RightSecretStoresBytesAndEtagIsTheMd5) {
  test::S3Peer peer(peer_credentials());
  auto provider = make(stage("my-bucket/stage/path/"), fast_config(), peer.port());
  // Several arrays, one of them empty: sent as one object, byte for byte.
  std::string binary("\0\x01\xff\n", 4);
  // Parts of 8, 0, 4 and 100000 bytes, so the stored object and the single byte sample are both
  // 100012 bytes.
  auto up = upload(provider, "7", body_of({"{\"a\":1}\n", "", binary, std::string(100000, 'z')}));
  ASSERT_TRUE(up.outcome.ok()) << up.outcome.error().display();
  ASSERT_TRUE(up.outcome.value().has_value()) << peer.requests_json();
  const std::string want = "{\"a\":1}\n" + binary + std::string(100000, 'z');
  const FileUploadResult& result = *up.outcome.value();
  EXPECT_EQ(result.file_path, "my-bucket/stage/path/7.ndjson");
  EXPECT_EQ(result.etag, md5_hex(want));
  // A success on the first attempt reports zero upload_duration and zero retries.
  EXPECT_EQ(result.upload_duration, util::Duration::zero());
  EXPECT_EQ(result.retries, 0u);
  EXPECT_EQ(peer.object("my-bucket", "stage/path/7.ndjson"), want);
  EXPECT_EQ(up.bytes, std::vector<double>{static_cast<double>(want.size())});
  ASSERT_EQ(up.latency.size(), 1u);
  EXPECT_GE(up.latency[0], 0.0);
  // Virtual-hosted style, with the session token and both checksums sent.
  const std::string requests = peer.requests_json();
  // The bucket in the host name and the key alone in the path show the virtual-hosted style.
  EXPECT_THAT(requests, HasSubstr("\"host\":\"my-bucket.localhost:"));
  EXPECT_THAT(requests, HasSubstr("\"path\":\"/stage/path/7.ndjson\""));
  EXPECT_THAT(requests, HasSubstr("\"x-amz-security-token\":\"session/token+with=odd chars\""));
  EXPECT_THAT(requests, HasSubstr("\"content-md5\":"));
}

TEST_F(AwsProviderTest, DottedBucketAndNamesNeedingEncodingArePathStyleAndSigned) {
  test::S3Peer peer(peer_credentials());
  struct Case {
    std::string location;
    std::string bucket, key, path;
  };
  // my.bucket (a dot) and Upper_Case (uppercase) fail the virtual-host test, so the bucket leads
  // the path. The other two keep the bucket in the host, and the path is the percent-encoded key.
  // The dot segments are sent as %2E and stored literally as ../x/./.
  const std::vector<Case> cases = {
      {"my.bucket/stage/", "my.bucket", "stage/1.ndjson", "/my.bucket/stage/1.ndjson"},
      {"bucket-x/dir with space/ü+%=&?#/", "bucket-x", "dir with space/ü+%=&?#/1.ndjson",
       "/dir%20with%20space/%C3%BC%2B%25%3D%26%3F%23/1.ndjson"},
      {"bucket-y/../x/./", "bucket-y", "../x/./1.ndjson", "/%2E%2E/x/%2E/1.ndjson"},
      {"Upper_Case/p/", "Upper_Case", "p/1.ndjson", "/Upper_Case/p/1.ndjson"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // One peer serves every case and its request log keeps growing, so each expected path is
    // searched for anywhere in it.
    auto provider = make(stage(c.location), fast_config(), peer.port());
    auto up = upload(provider, "1", body_of({c.location}));
    ASSERT_TRUE(up.outcome.ok()) << up.outcome.error().display();
    ASSERT_TRUE(up.outcome.value().has_value()) << peer.requests_json();
    EXPECT_EQ(up.outcome.value()->file_path, c.bucket + "/" + c.key);
    EXPECT_EQ(peer.object(c.bucket, c.key), c.location);
    EXPECT_THAT(peer.requests_json(), HasSubstr("\"path\":\"" + c.path + "\""));
  }
}

TEST_F(AwsProviderTest, RefusedCredentialsYieldNoResultAndNoMetrics) {
  struct Case {
    std::string name;
    test::S3PeerCredentials peer;
  };
  // Each case changes one field on the peer side. A different region changes the SigV4 signing
  // scope, so it is refused just like a wrong secret.
  auto wrong_secret = peer_credentials();
  wrong_secret.secret_access_key = "another-secret";
  auto wrong_token = peer_credentials();
  wrong_token.session_token = "another-token";
  auto wrong_key = peer_credentials();
  wrong_key.access_key_id = "AKIDOTHER";
  auto wrong_region = peer_credentials();
  wrong_region.region = "eu-central-1";
  for (const auto& c : std::vector<Case>{{"secret", wrong_secret},
                                         {"token", wrong_token},
                                         {"key id", wrong_key},
                                         {"region", wrong_region}}) {
    SCOPED_TRACE(c.name);
    test::S3Peer peer(c.peer);
    auto provider = make(stage("bucket/p/"), fast_config(), peer.port());
    auto up = upload(provider, "1", body_of({"data"}));
    // A 403 is a refusal, not an error: the outcome is ok but empty, nothing is recorded and no
    // object is stored.
    ASSERT_TRUE(up.outcome.ok()) << up.outcome.error().display();
    EXPECT_FALSE(up.outcome.value().has_value());
    EXPECT_TRUE(up.bytes.empty());
    EXPECT_TRUE(up.latency.empty());
    EXPECT_THAT(peer.requests_json(), HasSubstr("\"status\":403"));
    EXPECT_EQ(peer.object("bucket", "p/1.ndjson"), std::nullopt);
  }
}

TEST_F(AwsProviderTest, ErrorAnswersAreRefusalsOrFailuresByStatusAndBody) {
  test::S3Peer peer(peer_credentials());
  struct Case {
    std::string script;
    bool refused;
    std::string error_part;
  };
  // Refusals are 401, 403, and 400 when the code is exactly ExpiredToken or the message is the
  // token-expired text, with or without its final period. Any other 400, a lowercase expiredtoken,
  // or a 404 becomes an upload error that repeats status, code, message and request id.
  const std::vector<Case> cases = {
      {R"([{"status":400,"code":"ExpiredToken","message":"The provided token has expired."}])",
       true, ""},
      {R"([{"status":400,"code":"Whatever","message":"The provided token has expired"}])", true,
       ""},
      {R"([{"status":401,"code":"Unauthorized"}])", true, ""},
      {R"([{"status":403,"code":"AccessDenied","message":"Access Denied"}])", true, ""},
      {R"([{"status":400,"code":"InvalidArgument","message":"bad thing"}])", false,
       "error=service error: status=400, code=InvalidArgument, message=bad thing, "
       "request_id=peer-request"},
      {R"([{"status":400,"code":"expiredtoken","message":"case matters"}])", false,
       "code=expiredtoken"},
      {R"([{"status":404,"code":"NoSuchBucket","message":"The specified bucket does not exist"}])",
       false, "status=404, code=NoSuchBucket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case rescripts the same peer and builds a new provider against it.
    peer.script(c.script);
    auto provider = make(stage("bucket/p/"), fast_config(), peer.port());
    auto up = upload(provider, "9", body_of({"12345"}));
    // No byte sample on either branch.
    EXPECT_TRUE(up.bytes.empty());
    if (c.refused) {
      ASSERT_TRUE(up.outcome.ok()) << up.outcome.error().display();
      EXPECT_FALSE(up.outcome.value().has_value());
      continue;
    }
    ASSERT_FALSE(up.outcome.ok());
    ASSERT_TRUE(up.outcome.error().is<util::IngestError::FileUploadError>());
    const std::string& message =
        up.outcome.error().get_if<util::IngestError::FileUploadError>()->message;
    EXPECT_THAT(
        message,
        HasSubstr("Failed to upload file to s3. file_name=p/9.ndjson,  upload_size=5, elapsed="));
    EXPECT_THAT(message, HasSubstr(c.error_part));
  }
}

TEST_F(AwsProviderTest, ServiceUnavailableIsRetriedUntilTheAttemptLimit) {
  test::S3Peer peer(peer_credentials());
  // One scripted 503, then success. The retry stores the joined parts "abcdef", and the single
  // byte sample is 6.
  peer.script(R"([{"status":503,"code":"SlowDown","message":"Please reduce your request rate."}])");
  auto provider = make(stage("bucket/p/"), fast_config(), peer.port());
  auto up = upload(provider, "3", body_of({"abc", "def"}));
  ASSERT_TRUE(up.outcome.ok()) << up.outcome.error().display();
  ASSERT_TRUE(up.outcome.value().has_value());
  EXPECT_EQ(up.outcome.value()->etag, md5_hex("abcdef"));
  EXPECT_EQ(peer.object("bucket", "p/3.ndjson"), "abcdef");
  EXPECT_EQ(up.bytes, std::vector<double>{6.0});

  // Three attempts in all, then the last answer is the error.
  peer.script(R"([{"status":500},{"status":503},{"status":503},{"status":503}])");
  auto config = fast_config();
  config.file_upload_max_retry_count = 3;
  // The stage path q/ keeps these attempts apart from the earlier p/ ones when counting in the
  // shared request log.
  auto limited = make(stage("bucket/q/"), config, peer.port());
  auto failed = upload(limited, "4", body_of({"x"}));
  ASSERT_FALSE(failed.outcome.ok());
  EXPECT_THAT(failed.outcome.error().display(), HasSubstr("status=503"));
  EXPECT_TRUE(failed.bytes.empty());
  const std::string requests = peer.requests_json();
  std::size_t attempts = 0;
  // Counts occurrences of the path; ++at moves past each match so the same one is not found twice.
  for (std::size_t at = 0;
       (at = requests.find("\"path\":\"/q/4.ndjson\"", at)) != std::string::npos; ++at) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 3u);
}

// These checks run after the upload itself succeeded, so the 4-byte sample and one latency sample
// are recorded before the error. The rejected forms are: no ETag, no quotes, a bare pair of
// quotes, and an opening quote with no closing one.
TEST_F(AwsProviderTest, MissingOrUnquotedEtagIsAnErrorAfterTheSamplesAreRecorded) {
  test::S3Peer peer(peer_credentials());
  struct Case {
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"([{"etag":null}])", "Missing ETag in AWS response for client=db.schema.pipe.client"},
      {R"([{"etag":"abc"}])",
       "Invalid ETag format for client=db.schema.pipe.client, etag=abc. AWS ETags must be quoted."},
      {R"([{"etag":"\"\""}])",
       "Invalid ETag format for client=db.schema.pipe.client, etag=\"\". AWS ETags must be "
       "quoted."},
      {R"([{"etag":"\"abc"}])",
       "Invalid ETag format for client=db.schema.pipe.client, etag=\"abc. AWS ETags must be "
       "quoted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    peer.script(c.script);
    auto provider = make(stage("bucket/p/"), fast_config(), peer.port());
    auto up = upload(provider, "1", body_of({"four"}));
    ASSERT_FALSE(up.outcome.ok());
    ASSERT_TRUE(up.outcome.error().is<util::IngestError::FileUploadError>());
    EXPECT_EQ(up.outcome.error().get_if<util::IngestError::FileUploadError>()->message, c.message);
    EXPECT_EQ(up.bytes, std::vector<double>{4.0});
    EXPECT_EQ(up.latency.size(), 1u);
  }
}

// Start an upload on a manual clock, wait until its attempt timer is armed,
// then move time on.
TEST_F(AwsProviderTest, StalledAttemptTimesOutOnVirtualTimeAndIsRetried) {
  test::S3Peer peer(peer_credentials());
  platform::ManualClock clock;
  auto config = fast_config();
  // Each attempt may take 5 s, while the 100 s whole-operation limit stays out of reach.
  config.per_file_upload_timeout_seconds = util::Duration::from_secs(5);
  config.file_upload_total_backoff_seconds = util::Duration::from_secs(100);

  peer.script(R"([{"stall":true}])");
  auto provider = make(stage("bucket/p/"), config, peer.port(), &clock);
  auto bytes = std::make_shared<SampleHistogram>();
  auto job = runtime_.spawn(provider.upload_file(
      "1", body_of({"late"}), platform::metrics::Histogram(bytes), platform::metrics::Histogram()));
  // Waiting for the request and for both timers before advancing makes the 5 s step land on armed
  // timers rather than pass before they exist.
  ASSERT_TRUE(peer.wait_for_requests(1));
  ASSERT_TRUE(clock.wait_for_pending_timers(2, std::chrono::seconds(20)));  // operation + attempt
  // This reaches only the attempt timeout. The retry is answered normally and stores the object.
  clock.advance(std::chrono::seconds(5));
  auto joined = job.join_blocking();
  ASSERT_TRUE(joined.ok() && joined.value().is_completed());
  auto& outcome = joined.value().value();
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_TRUE(outcome.value().has_value());
  EXPECT_EQ(peer.object("bucket", "p/1.ndjson"), "late");
  EXPECT_EQ(bytes->samples(), std::vector<double>{4.0});
  EXPECT_FALSE(peer.wait_for_requests(3, std::chrono::milliseconds(0)));  // one stalled, one stored
}

TEST_F(AwsProviderTest, StalledPeerEndsWithAnErrorWhenNoAttemptIsLeft) {
  test::S3Peer peer(peer_credentials());
  platform::ManualClock clock;
  auto config = fast_config();
  config.per_file_upload_timeout_seconds = util::Duration::from_secs(5);
  config.file_upload_total_backoff_seconds = util::Duration::from_secs(12);
  // A retry count of 60 keeps the number of attempts from being the limit; elapsed time is.
  config.file_upload_max_retry_count = 60;

  peer.script(R"([{"stall":true},{"stall":true},{"stall":true}])");
  auto provider = make(stage("bucket/p/"), config, peer.port(), &clock);
  auto bytes = std::make_shared<SampleHistogram>();
  auto job = runtime_.spawn(provider.upload_file(
      "1", body_of({"late"}), platform::metrics::Histogram(bytes), platform::metrics::Histogram()));
  // Attempts end at 5 s and 10 s; the operation's limit ends the third at 12 s.
  std::size_t attempt = 0;
  for (int step : {5, 5, 2}) {
    // Each step first waits for the attempt-th request and for both timers to be armed again.
    ASSERT_TRUE(peer.wait_for_requests(++attempt));
    ASSERT_TRUE(clock.wait_for_pending_timers(2, std::chrono::seconds(20)));
    clock.advance(std::chrono::seconds(step));
  }
  auto joined = job.join_blocking();
  ASSERT_TRUE(joined.ok() && joined.value().is_completed());
  auto& outcome = joined.value().value();
  ASSERT_FALSE(outcome.ok());
  EXPECT_THAT(outcome.error().display(),
              HasSubstr("Failed to upload file to s3. file_name=p/1.ndjson"));
  // The operation limit, not an attempt timeout, is the reported error.
  EXPECT_THAT(outcome.error().display(), HasSubstr("error=operation timed out after 12s"));
  EXPECT_THAT(outcome.error().display(), HasSubstr("elapsed=12s"));
  EXPECT_TRUE(bytes->samples().empty());
}

TEST_F(AwsProviderTest, NoPeerIsAFailureAfterTheAttempts) {
  // Nothing answers on this port, so each attempt fails to connect and the error reads as a
  // dispatch failure.
  auto provider = make(stage("bucket/p/"), fast_config(), orrery::test::closed_port());
  auto up = upload(provider, "1", body_of({"x"}));
  ASSERT_FALSE(up.outcome.ok());
  EXPECT_THAT(up.outcome.error().display(), HasSubstr("error=dispatch failure: "));
  EXPECT_TRUE(up.bytes.empty());
}

// ---- Secrets -----------------------------------------------------------------

TEST_F(AwsProviderTest, NoCredentialAppearsInAnyErrorDebugFormOrLogLine) {
  // Distinct planted values make any leak show up as a plain substring match.
  const std::string key_id = "AKIDPLANTEDKEYID4242";
  const std::string secret = "PLANTEDSECRETACCESSKEY4242";
  const std::string token = "PLANTEDSESSIONTOKEN4242";
  auto planted = [&](std::string location) {
    auto s = stage(std::move(location));
    s.creds.aws_key_id = key_id;
    s.creds.aws_secret_key = secret;
    s.creds.aws_token = token;
    return s;
  };

  platform::logging::CaptureForTest capture;
  std::vector<std::string> texts;
  // Only failed outcomes have error text to keep; each is kept in its display, debug and
  // serialized forms.
  auto keep = [&](const UploadOutcome& outcome) {
    if (!outcome.ok()) {
      texts.push_back(outcome.error().display());
      texts.push_back(outcome.error().debug());
      texts.push_back(outcome.error().serialize());
    }
  };

  // The peer knows other credentials: every signed request is refused, and
  // its error bodies echo the key id and the signed headers, as the real
  // store's do.
  test::S3Peer peer({"AKIDOTHER", "other-secret", std::string("other-token"), "us-west-2"});
  platform::ManualClock clock;
  auto config = fast_config();
  config.per_file_upload_timeout_seconds = util::Duration::from_secs(5);
  // A retry count of 1 means a single attempt per upload.
  config.file_upload_max_retry_count = 1;
  auto provider = make(planted("bucket/p/"), config, peer.port(), &clock);
  // The debug forms of the provider and its client are searched too.
  texts.push_back(provider.debug());
  texts.push_back(provider.s3_client().debug());

  for (
      const char* script : {
          "[]",  // signature mismatch
          R"([{"status":400,"code":"ExpiredToken","echo":true}])",
          R"([{"status":400,"code":"InvalidToken","message":"The token is malformed","echo":true}])",
          R"([{"status":500,"code":"InternalError","echo":true}])",
          R"([{"status":409,"code":"OperationAborted","echo":true}])",
      }) {
    peer.script(script);
    keep(upload(provider, "1", body_of({"x"})).outcome);
  }
  peer.script(R"([{"stall":true}])");
  auto job = runtime_.spawn(provider.upload_file("2", body_of({"y"}), {}, {}));
  // The five uploads above, one attempt each, plus this one make six requests.
  ASSERT_TRUE(peer.wait_for_requests(6));
  ASSERT_TRUE(clock.wait_for_pending_timers(2, std::chrono::seconds(20)));
  clock.advance(std::chrono::seconds(5));
  auto stalled = job.join_blocking();
  ASSERT_TRUE(stalled.ok() && stalled.value().is_completed());
  keep(stalled.value().value());

  // Matching credentials, answers the checks refuse afterwards.
  test::S3Peer good({key_id, secret, token, "us-west-2"});
  auto ok_provider = make(planted("bucket/p/"), config, good.port());
  for (const char* script : {R"([{"etag":null}])", R"([{"etag":"bare"}])"}) {
    good.script(script);
    keep(upload(ok_provider, "3", body_of({"z"})).outcome);
  }
  // Three more failures follow: a location without a slash, a port with nothing answering, and a
  // region that fails only at upload.
  keep(upload(make(planted("nobucketslash"), config, good.port()), "4", body_of({"z"})).outcome);
  keep(upload(make(planted("bucket/p/"), config, orrery::test::closed_port()), "5", body_of({"z"}))
           .outcome);
  auto bad_region = planted("bucket/p/");
  bad_region.region = "bad region";
  auto no_endpoint = runtime_.block_on(AwsProvider::create(client_id(), bad_region, config));
  ASSERT_TRUE(no_endpoint.ok());
  keep(upload(no_endpoint.value(), "6", body_of({"z"})).outcome);
  texts.push_back(no_endpoint.value().debug());

  // Every log line captured during the whole test is searched as well.
  for (const auto& line : capture.lines()) texts.push_back(line);
  // A lower bound on the gathered texts keeps the search from passing on too few.
  ASSERT_GE(texts.size(), 20u);
  for (const auto& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr(key_id)));
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(text, Not(HasSubstr(token)));
  }
}

}  // namespace
}  // namespace orrery::prod::storage
