#pragma once

// AWS Signature Version 4 for single requests with the signature in the
// Authorization header: the canonical request, the string to sign, the
// derived signing key and the header value.
//
// Thread contract: free functions without state; the crypto module they are
// handed may be used from any thread.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/crypto/crypto_module.h"

namespace orrery::platform::objstore {

// The long-term part of a signature: who signs and with which secret. Never
// printed (see S3Credentials::debug).
struct SigningKeyMaterial {
  std::string access_key_id;
  std::string secret_access_key;
};

struct SigningRequest {
  std::string_view method;         // "PUT"
  std::string_view canonical_uri;  // already encoded once, e.g. "/stage/7.ndjson"
  // Headers to sign, each name lower case, values as sent; the host header
  // among them. Sorted and trimmed here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload_hash;  // lower-case hex SHA-256 of the body
  std::string_view region;
  std::string_view service;  // "s3"
  std::chrono::system_clock::time_point time;
};

// "20260102T030405Z".
std::string amz_date(std::chrono::system_clock::time_point time);

// RFC 3986 encoding as SigV4 wants it: unreserved characters (A-Z a-z 0-9
// - . _ ~) stay, every other byte becomes %XX in upper case; with
// `keep_slash` a "/" stays too.
std::string uri_encode(std::string_view text, bool keep_slash);

// Lower-case hex.
std::string hex(std::span<const uint8_t> bytes);

// The Authorization header value:
// "AWS4-HMAC-SHA256 Credential=<id>/<date>/<region>/<service>/aws4_request,
//  SignedHeaders=<names>, Signature=<hex>". Fails only when the crypto module
// does.
Result<std::string> authorization(crypto::CryptoModule& crypto, const SigningKeyMaterial& key,
                                  const SigningRequest& request);

}  // namespace orrery::platform::objstore
