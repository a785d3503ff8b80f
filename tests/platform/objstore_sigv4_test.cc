/*
 * Tests request signing: authorization builds an Authorization header value from a SigningRequest,
 * a credential pair and crypto::process_module(), and the result is compared with known-good
 * signatures. The expected value lists the credential scope of date, region, service and the
 * aws4_request suffix, then the signed header names sorted and joined with semicolons, then the
 * hex signature. uri_encode and amz_date, which shape the canonical request, are checked on their
 * own.
 */
#include "platform/objstore/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orrery::platform::objstore {
namespace {

// Builds a UTC time point from calendar fields with std::chrono's civil-date types, so no time
// zone enters the expected dates.
std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

constexpr const char* kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4Test, PublishedGetVanillaVector) {
  SigningRequest request;
  request.method = "GET";
  request.canonical_uri = "/";
  request.headers = {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}};
  request.payload_hash = kEmptyHash;
  request.region = "us-east-1";
  request.service = "service";
  request.time = utc(2015, 8, 30, 12, 36, 0);
  auto auth = authorization(crypto::process_module(),
                            {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}, request);
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth.value(),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// The same request signed by the AWS SDK's signer: headers in any order and
// with blanks to trim, the session token signed, an encoded path.
TEST(SigV4Test, PutWithSessionTokenMatchesTheSdkSigner) {
  SigningRequest request;
  request.method = "PUT";
  request.canonical_uri = "/a%20b/7.ndjson";
  // Given out of order, yet SignedHeaders in the expected value lists the five names sorted.
  request.headers = {{"x-amz-security-token", "  tok   en "},
                     {"x-amz-date", "20260102T030405Z"},
                     {"host", "b.s3.us-west-2.amazonaws.com"},
                     {"x-amz-content-sha256", kEmptyHash},
                     {"content-md5", "1B2M2Y8AsgTpgAmY7PhCfg=="}};
  request.payload_hash = kEmptyHash;
  request.region = "us-west-2";
  request.service = "s3";
  request.time = utc(2026, 1, 2, 3, 4, 5);
  auto auth = authorization(crypto::process_module(),
                            {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}, request);
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth.value(),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260102/us-west-2/s3/aws4_request, "
            "SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
            "Signature=df20458bf8061e2ca4608748fa78c13700bfc0c1a18534f176c42c85b513bc38");
}

TEST(SigV4Test, UriEncodingAndDates) {
  EXPECT_EQ(uri_encode("AZaz09-._~", false), "AZaz09-._~");
  // Space becomes %20, not +, and / is encoded when the flag is false; % is encoded too, so
  // already encoded text is encoded again, and each UTF-8 byte of a non-ASCII character becomes
  // its own %XX.
  EXPECT_EQ(uri_encode("a b/ü+%=", false), "a%20b%2F%C3%BC%2B%25%3D");
  // With the flag true, / stays as a path separator.
  EXPECT_EQ(uri_encode("a b/c", true), "a%20b/c");
  // Compact form: year, month, day, T, hours, minutes, seconds, Z, with no separators.
  EXPECT_EQ(amz_date(utc(1999, 12, 31, 23, 59, 59)), "19991231T235959Z");
}

}  // namespace
}  // namespace orrery::platform::objstore
