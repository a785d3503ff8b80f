/*
 * Builds an AWS Signature Version 4 Authorization header value for one request. authorization
 * trims and sorts the headers and joins them into the canonical request. It hashes that into the
 * string to sign, derives the signing key by chaining HMAC-SHA256 over date, region, service and
 * "aws4_request", and signs the string with that key. Every hash and HMAC goes through the
 * CryptoModule passed in, and any failure there becomes the result's error.
 */
#include "platform/objstore/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace orrery::platform::objstore {
namespace {

// Views the characters as bytes without copying; the span is valid only while the text's storage
// lives.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Leading and trailing blanks removed, inner runs of blanks as one space.
std::string trim_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // Only a blank after a kept character arms the separator, so leading blanks vanish; trailing
      // blanks arm it, but no character follows to emit it.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Example: 2 January 2026 03:04:05 UTC has tm_year 126 and tm_mon 0 and prints as
  // "20260102T030405Z".
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space (0x20) becomes "%20", and "/" without keep_slash
      // becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Result<std::string> authorization(crypto::CryptoModule& crypto, const SigningKeyMaterial& key,
                                  const SigningRequest& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) headers.emplace_back(name, trim_value(value));
  // Pairs compare by name first, so both header lists come out in name order; equal names fall
  // back to value order.
  std::sort(headers.begin(), headers.end());

  std::string signed_headers;
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
    canonical_headers += fmt::format("{}:{}\n", name, value);
  }

  const std::string date_time = amz_date(request.time);
  // The first eight characters, YYYYMMDD, are the date of the scope and the key of the first HMAC
  // step.
  const std::string date = date_time.substr(0, 8);
  const std::string scope =
      fmt::format("{}/{}/{}/aws4_request", date, request.region, request.service);
  // The empty line after the URI is the empty canonical query string; each canonical header line
  // already ends in a newline, so the extra one leaves a blank line before the signed-header list.
  const std::string canonical_request =
      fmt::format("{}\n{}\n\n{}\n{}\n{}", request.method, request.canonical_uri, canonical_headers,
                  signed_headers, request.payload_hash);
  auto canonical_hash = crypto.sha256(as_bytes(canonical_request));
  if (!canonical_hash) return std::move(canonical_hash).error();
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date_time, scope, hex(canonical_hash.value()));

  std::string first_key = "AWS4" + key.secret_access_key;
  auto k_date = crypto.hmac_sha256(as_bytes(first_key), as_bytes(date));
  // Wiped right after its one use and before the result is checked, so the copy holding the secret
  // is cleared on the failure path too.
  crypto::secure_wipe(first_key);
  if (!k_date) return std::move(k_date).error();
  auto k_region = crypto.hmac_sha256(k_date.value(), as_bytes(request.region));
  if (!k_region) return std::move(k_region).error();
  auto k_service = crypto.hmac_sha256(k_region.value(), as_bytes(request.service));
  if (!k_service) return std::move(k_service).error();
  auto k_signing = crypto.hmac_sha256(k_service.value(), as_bytes("aws4_request"));
  if (!k_signing) return std::move(k_signing).error();
  // The last HMAC keys the string to sign with the derived signing key; its hex form is the
  // Signature field.
  auto signature = crypto.hmac_sha256(k_signing.value(), as_bytes(string_to_sign));
  if (!signature) return std::move(signature).error();
  crypto::secure_wipe(k_date.value());
  crypto::secure_wipe(k_region.value());
  crypto::secure_wipe(k_service.value());
  crypto::secure_wipe(k_signing.value());

  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                     key.access_key_id, scope, signed_headers, hex(signature.value()));
}

}  // namespace orrery::platform::objstore
