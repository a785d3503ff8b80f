// Many uploads at once on one S3 provider share its client and connection
// pool; each must land as its own object, byte for byte, retries included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/crypto_module.h"
#include "platform/objstore/sigv4.h"
#include "prod/storage/aws.h"
#include "support/runtime_for_test.h"
#include "support/s3_peer.h"

namespace orrery::prod::storage {
namespace {

// Spawns all 24 uploads before joining any, so they overlap on the one provider. Which of them
// draw the four scripted 5xx answers depends on arrival order, so every upload gets the same
// checks whether or not it was retried.
TEST(AwsProviderConcurrencyTest, ParallelUploadsOnOneProviderEachStoreTheirBytes) {
  auto runtime = test::ensure_global_runtime_for_test();
  test::S3Peer peer(
      {"AKIDCONCURRENT", "concurrent-secret", std::string("concurrent-token"), "us-west-2"});
  // Some answers are retried: the retried uploads must still store their own bytes.
  peer.script(R"([{"status":503},{"status":500},{"status":503},{"status":503}])");

  cv_client::CvStageLocationInfo location;
  location.location_type = "S3";
  location.location = "bucket/stage/";
  location.region = "us-west-2";
  location.creds.aws_key_id = "AKIDCONCURRENT";
  location.creds.aws_secret_key = "concurrent-secret";
  location.creds.aws_token = "concurrent-token";
  util::Config config;
  // Zero backoff in both limits, so a retried attempt goes out again at once.
  config.file_upload_initial_backoff_seconds = util::Duration::zero();
  config.file_upload_max_backoff_seconds = util::Duration::zero();
  AwsClientSeams seams;
  seams.endpoint = platform::objstore::EndpointOverride{"http", "localhost", peer.port()};
  auto provider = runtime.block_on(AwsProvider::create(
      util::ClientIdentifier::create("db", "schema", "pipe", "client"), location, config, seams));
  ASSERT_TRUE(provider.ok());

  constexpr int kUploads = 24;
  std::vector<std::string> contents;
  std::vector<platform::JoinHandle<UploadOutcome>> jobs;
  for (int i = 0; i < kUploads; ++i) {
    // Each body is a distinct length of one letter followed by its index. Upload 0 is 1000 'a'
    // then "0" (1001 bytes). Upload 23 is 23931 'x' then "23" (23933 bytes). A body stored under
    // another upload's key therefore fails the comparison.
    contents.push_back(std::string(1000 + i * 997, static_cast<char>('a' + i % 26)) +
                       std::to_string(i));
    util::ByteArrays arrays;
    // The reference is taken after this iteration's push_back and used only inside it, so a later
    // reallocation of contents cannot leave it dangling.
    const std::string& c = contents.back();
    // Splitting at the midpoint gives each upload a stream of two arrays, which must arrive joined
    // as one object.
    arrays.emplace_back(c.begin(), c.begin() + c.size() / 2);
    arrays.emplace_back(c.begin() + c.size() / 2, c.end());
    jobs.push_back(runtime.spawn(provider.value().upload_file(
        std::to_string(i), util::Stream::from_arrays(std::move(arrays)), {}, {})));
  }
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    auto joined = jobs[i].join_blocking();
    // Both the join and the task's completion are checked before its value is read.
    ASSERT_TRUE(joined.ok() && joined.value().is_completed());
    auto& outcome = joined.value().value();
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    ASSERT_TRUE(outcome.value().has_value());
    // Stage path, upload name, then the .ndjson extension; the reported file_path puts the bucket
    // in front.
    const std::string key = "stage/" + std::to_string(i) + ".ndjson";
    EXPECT_EQ(outcome.value()->file_path, "bucket/" + key);
    const std::string& c = contents[i];
    auto md5 = platform::crypto::process_module().md5(
        {reinterpret_cast<const uint8_t*>(c.data()), c.size()});
    // The expected ETag is the hex MD5 of exactly this upload's bytes.
    EXPECT_EQ(outcome.value()->etag, platform::objstore::hex(md5.value()));
    EXPECT_EQ(peer.object("bucket", key), c);
  }
}

}  // namespace
}  // namespace orrery::prod::storage
