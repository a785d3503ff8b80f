// Text that comes from outside the process reaches errors and log lines only
// escaped and bounded: the service's error code, an object store's error
// fields and entity tag, a stage location, and the configured OAuth token URL (of which only
// scheme, host, port and path show). Each is fed through the real path by a
// peer on loopback that answers whatever bytes the case scripts.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "local_service/local_service.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"
#include "platform/logging/log.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/cv_client/executor.h"
#include "prod/cv_client/service_fixture.h"
#include "prod/metrics/api_metrics.h"
#include "prod/security/oauth_manager.h"
#include "prod/storage/aws.h"
#include "prod/storage/azure.h"
#include "prod/storage/storage_test_util.h"
#include "support/in_memory_recorder.h"
#include "support/runtime_for_test.h"
#include "support/test_token_sources.h"

namespace orrery::prod {
namespace {

using local_service::Answer;
using local_service::Endpoint;
using local_service::Route;
using platform::logging::CaptureForTest;
using test_support::SampleHistogram;
using util::IngestError;

// Written after the cut of every long case: it must never show.
constexpr std::string_view kTail = "TAIL-7f31";

// What a hostile peer may send: a forged log line, terminal controls (ESC,
// BEL, the C1 control sequence introducer as a character and as a Latin-1
// byte), a bidirectional override, bytes that are not UTF-8, and a megabyte.
const std::string kForged =
    "E\nFORGED | ERROR | core::x |\r\x1b[2J\x07\xc2\x9b"
    "31m\xe2\x80\xae";
const std::string kNotUtf8 =
    "E\x9b"
    "31m\xff\xc3";
const std::string kHuge = std::string(1 << 20, 'c') + std::string(kTail);

// Fit for a log line: valid UTF-8, no control byte (C0, DEL, C1), no
// bidirectional override, bounded, and nothing from past a cut.
void expect_loggable(const std::string& text) {
  SCOPED_TRACE(text.substr(0, 300));
  EXPECT_LT(text.size(), 8192u);
  EXPECT_TRUE(platform::json::valid_utf8(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    ASSERT_TRUE(byte >= 0x20 && byte != 0x7F) << "control byte " << int(byte) << " at " << i;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      ASSERT_FALSE(next >= 0x80 && next <= 0x9F) << "C1 control at " << i;
    }
  }
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_EQ(text.find(kTail), std::string::npos);
}

std::vector<std::string> texts_of(const IngestError& error, const CaptureForTest& capture) {
  std::vector<std::string> texts = {error.display(), error.debug(), error.serialize()};
  for (const std::string& line : capture.lines()) texts.push_back(line);
  return texts;
}

// One upload of a byte through `provider` (file "8"), which must fail with a
// FileUploadError: the texts that show it.
template <class Provider>
std::vector<std::string> failed_upload(const Provider& provider, const CaptureForTest& capture) {
  storage::UploadOutcome outcome = test::ensure_global_runtime_for_test().block_on(
      provider.upload_file("8", util::Stream::from_arrays({{'x'}}),
                           platform::metrics::Histogram(std::make_shared<SampleHistogram>()),
                           platform::metrics::Histogram(std::make_shared<SampleHistogram>())));
  if (outcome.ok()) {
    ADD_FAILURE() << "the upload succeeded or was taken for a refusal";
    return {};
  }
  EXPECT_TRUE(outcome.error().is<IngestError::FileUploadError>()) << outcome.error().debug();
  return texts_of(outcome.error(), capture);
}

class OutsideTextTest : public cv_client::testing::ServiceFixture {
 protected:
  // A service call that meets `code` as the service's error code: first in
  // an authentication refusal (logged before the token is refreshed), then
  // in the answer that ends the call.
  std::vector<std::string> service_error_code(const std::string& code) {
    static constexpr const char* kPath = "/v1/outside/text";
    const std::string body = platform::json::JsonWriter()
                                 .begin_object()
                                 .key("error_code")
                                 .string(code)
                                 .key("message")
                                 .string("m")
                                 .end_object()
                                 .str();
    for (const uint16_t status : {401, 400}) {
      service_.script(Route{"*", kPath},
                      Answer::respond(status, body, {{"Content-Type", "application/json"}}));
    }
    cv_client::CallSender sender{
        .http_client = http_,
        .auth_manager = std::make_shared<test_support::TestTokenSource>(
            test_support::TestTokenSource::Options{.auth_type = util::AuthType::OAuth}),
        .config = &config_,
        .client_error_tx = *error_tx_,
        .user_agent = "test-agent/1.0",
        .timeout = util::Duration::from_secs(10),
        .clock = runtime_->handle().clock(),
    };
    auto call = cv_client::ServiceCall::make(
        std::move(sender), "get_pipe_info", platform::http::HttpMethod::Post,
        service_.base_url() + kPath,
        std::make_shared<cv_client::ExponentialBackoff>(cv_client::testing::zero_backoff()),
        metrics::ApiMetrics::create("get_pipe_info", metrics::Labels::new_with_client(client_id_)));
    CaptureForTest capture;
    auto result = run(
        cv_client::HttpUtils::execute_with_retries<cv_client::CvApiErrorResponse>(std::move(call)));
    EXPECT_EQ(capture.count("Refreshing the auth token and retrying"), 1u);
    if (result.ok()) {
      ADD_FAILURE() << "the call succeeded";
      return {};
    }
    // What logic compares (the file-mode switch, the open-channel codes) is
    // the code as the service sent it.
    const auto* user = result.error().get_if<IngestError::CvApiUserError>();
    EXPECT_NE(user, nullptr) << result.error().debug().substr(0, 300);
    if (user != nullptr && platform::json::valid_utf8(code)) {
      EXPECT_EQ(user->error_code, code);
    }
    return texts_of(result.error(), capture);
  }

  // One S3 upload answered with `answer` by the local service in the S3
  // store's place (path-style: the bucket holds a dot), to the stage
  // location the service named.
  std::vector<std::string> s3_upload(Answer answer,
                                     const std::string& stage_location = "stage.bucket/path/") {
    service_.script(Route{"PUT", "/stage.bucket/path/8.ndjson"}, std::move(answer));
    cv_client::CvStageLocationInfo location = storage::test::stage("S3", stage_location);
    location.region = "us-west-2";
    location.creds.aws_key_id = "AKIDEXAMPLE";
    location.creds.aws_secret_key = "secret";
    location.creds.aws_token = "token";
    util::Config config;
    config.file_upload_max_retry_count = 0;
    storage::AwsClientSeams seams;
    seams.endpoint = platform::objstore::EndpointOverride{"http", "127.0.0.1", service_.port()};
    platform::RuntimeHandle runtime = test::ensure_global_runtime_for_test();
    CaptureForTest capture;
    auto provider = runtime.block_on(
        storage::AwsProvider::create(storage::test::client_id(), location, config, seams));
    if (!provider.ok()) {
      ADD_FAILURE() << provider.error().display();
      return {};
    }
    return failed_upload(*provider, capture);
  }

  // One Azure upload whose success answer carries `etag`.
  static std::vector<std::string> azure_etag(const std::string& etag) {
    local_service::LocalService store({.tls = true});
    EXPECT_TRUE(store.start());
    store.script(Route{"PUT", "/acct/stage/8.ndjson"}, Answer::respond(201, "", {{"ETag", etag}}));
    const std::string ca =
        storage::test::write_temp_file("orrery-outside-text-ca", store.ca_certificate_pem());
    cv_client::CvStageLocationInfo location = storage::test::stage("AZURE", "stage/");
    location.storage_account = "acct";
    location.storage_endpoint = "blob.core.windows.net";
    location.creds.azure_sas_token = "sv=2023-11-03&sr=c&sp=rcw&sig=abc";
    CaptureForTest capture;
    auto provider =
        storage::azure::AzureProvider::create(storage::test::client_id(), location, util::Config{},
                                              {.http_client = storage::test::client_trusting(ca),
                                               .service_address = store.base_url() + "/acct"});
    if (!provider.ok()) {
      ADD_FAILURE() << provider.error().display();
      return {};
    }
    return failed_upload(*provider, capture);
  }

  // Client creation with OAuth against `endpoint`, whose token answer is a
  // refusal.
  std::vector<std::string> oauth_token_url(const std::string& endpoint) {
    service_.script(Endpoint::OAuthToken, Answer::error(400, "invalid_client", "no"));
    config_.url = service_.base_url();
    config_.authorization_type = util::AuthType::OAuth;
    config_.oauth_client_id = "id";
    config_.oauth_client_secret = "secret";
    config_.oauth_token_endpoint = endpoint;
    CaptureForTest capture;
    auto manager = run(security::OAuthManager::new_from_config(
        config_, client_id_, http_, *error_tx_, cv_client::testing::zero_backoff(),
        runtime_->handle().clock()));
    if (manager.ok()) {
      ADD_FAILURE() << "the token request succeeded";
      return {};
    }
    return texts_of(manager.error(), capture);
  }
};

std::string s3_error_body(const std::string& code, const std::string& message,
                          const std::string& request_id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
         message + "</Message><RequestId>" + request_id + "</RequestId></Error>";
}

TEST_F(OutsideTextTest, EveryOutsideTextIsEscapedAndBoundedWhereItIsShown) {
  // Header values cannot hold a line break: the header cases send the rest.
  const std::string header_forged = "E \x1b[2J\x07\x9b\xc2\x9b\xe2\x80\xae\xff";
  const std::string header_long = std::string(16 << 10, 'h') + std::string(kTail);
  const std::string shown_url = service_.base_url() + "/oauth/token-request";
  const std::string with_secrets = "http://user:SECRET-1@" + service_.base_url().substr(7) +
                                   "/oauth/token-request?code=SECRET-2#SECRET-3";

  struct Case {
    std::string field;
    std::function<std::vector<std::string>()> feed;
    // A text that must show (the safe part of the field), if any.
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"service error_code, controls", [&] { return service_error_code(kForged); }, "FORGED"},
      {"service error_code, not UTF-8", [&] { return service_error_code(kNotUtf8); }, ""},
      {"service error_code, 1 MB", [&] { return service_error_code(kHuge); }, "bytes cut]"},
      {"S3 Code, Message, RequestId",
       [&] {
         return s3_upload(
             Answer::respond(400, s3_error_body(kForged, kNotUtf8 + kForged, kForged + kNotUtf8)));
       },
       "FORGED"},
      {"S3 Code, Message, RequestId, 1 MB each",
       [&] { return s3_upload(Answer::respond(400, s3_error_body(kHuge, kHuge, kHuge))); },
       "bytes cut]"},
      {"S3 request id header",
       [&] {
         return s3_upload(Answer::respond(400, "<Error><Code>E</Code></Error>",
                                          {{"x-amz-request-id", header_forged + header_long}}));
       },
       "bytes cut]"},
      {"S3 ETag",
       [&] {
         return s3_upload(Answer::respond(200, "", {{"ETag", header_forged}}));
       },
       "Invalid ETag format"},
      {"S3 ETag, long",
       [&] {
         return s3_upload(Answer::respond(200, "", {{"ETag", header_long}}));
       },
       "bytes cut]"},
      {"S3 stage location without a bucket",
       [&] { return s3_upload(Answer::respond(200, ""), kForged + kHuge); },
       "Invalid pipe location!"},
      {"Azure ETag", [&] { return azure_etag(header_forged + header_long); },
       "Invalid ETag format"},
      {"OAuth token URL with user, password, query and fragment",
       [&] { return oauth_token_url(with_secrets); }, "url=" + shown_url + " grant_type"},
      {"OAuth token URL that does not parse",
       [&] { return oauth_token_url("http://idp.test/\x1b[2J\n" + kNotUtf8 + kHuge); },
       "Failed to request OAuth token from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::vector<std::string> texts = c.feed();
    ASSERT_FALSE(texts.empty());
    bool shown = false;
    for (const std::string& text : texts) {
      expect_loggable(text);
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
      shown = shown || text.find(c.shown) != std::string::npos;
    }
    EXPECT_TRUE(shown) << c.shown;
  }
}

// The token URL's log line shows where requests go, not what the URL carries
// besides.
TEST_F(OutsideTextTest, TheResolvedTokenUrlIsLoggedWithoutUserQueryOrFragment) {
  const std::string base = service_.base_url();
  const std::vector<std::string> texts = oauth_token_url(
      "http://user:SECRET-1@" + base.substr(7) + "/oauth/token-request?code=SECRET-2#SECRET-3");
  const std::string resolved = "OAuth token URL resolved to: " + base + "/oauth/token-request";
  EXPECT_EQ(std::count_if(
                texts.begin(), texts.end(),
                [&](const std::string& text) { return text.find(resolved) != std::string::npos; }),
            1);
  for (const std::string& text : texts) EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  // The request itself still goes to the URL as configured.
  EXPECT_EQ(service_.requests(Endpoint::OAuthToken).size(), 1u);
}

}  // namespace
}  // namespace orrery::prod
