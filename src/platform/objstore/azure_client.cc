/*
 * Uploads one block blob per call to an Azure container over the shared HTTP client. The SAS token
 * is checked once, when parsed, and then kept as a query string that is appended to every blob
 * URL. `put_blob` builds the URL once and hands one attempt closure to the shared retry loop. Each
 * attempt sends a Put Blob request and turns the answer into an ETag or a StoreError.
 */
#include "platform/objstore/azure_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace orrery::platform::objstore {
namespace {

// Sent as the `x-ms-version` header on every request.
constexpr std::string_view kApiVersion = "2023-11-03";

// Accepts both cases, as percent escapes may use either.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a query may hold as they are (RFC 3986 query, without '#').
bool is_query_char(char c) {
  // Letters, digits and the query punctuation of RFC 3986. Anything else, '&' and '#' included,
  // must already arrive percent-encoded.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case ':':
    case '@':
    case '/':
    case '?':
    case '=': return true;
    default: return false;
  }
}

// Why the pair at `index` (1-based) is unusable, or none.
std::optional<std::string> check_pair(std::string_view pair, std::size_t index) {
  // A pair without '=' still passes: only an empty pair or one starting with '=' has no name.
  const std::size_t eq = pair.find('=');
  if (eq == 0 || pair.empty()) return fmt::format("parameter {} has no name", index);
  for (std::size_t i = 0; i < pair.size(); ++i) {
    const char c = pair[i];
    if (c == '%') {
      // The escape needs two hex digits after '%', so "a%4" and "a%zz" fail while "a%41" passes.
      if (i + 2 >= pair.size() || !is_hex(pair[i + 1]) || !is_hex(pair[i + 2])) {
        return fmt::format("parameter {} holds a malformed percent escape", index);
      }
      // Skips the two hex digits, so a '%' they encode is not read as the start of another escape.
      i += 2;
    } else if (!is_query_char(c)) {
      return fmt::format("parameter {} holds a character not allowed in a query", index);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<SasCredentials> SasCredentials::parse(std::string_view token) {
  // "?sv=1" and "sv=1" are accepted as the same token.
  if (!token.empty() && token.front() == '?') token.remove_prefix(1);
  auto fail = [](std::string why) -> Result<SasCredentials> {
    return Error("invalid SAS token: " + why);
  };
  if (token.empty()) return fail("it is empty");
  std::size_t index = 0;
  std::size_t start = 0;
  // Using `<=` means an empty final segment is still checked, so a trailing '&' fails with "has no
  // name".
  while (start <= token.size()) {
    const std::size_t amp = token.find('&', start);
    const std::size_t end = amp == std::string_view::npos ? token.size() : amp;
    ++index;
    // Only the 1-based index of the failing pair is reported, never its text.
    if (auto why = check_pair(token.substr(start, end - start), index)) return fail(*why);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  SasCredentials credentials;
  credentials.query_ = std::string(token);
  return credentials;
}

AzureContainerClient::AzureContainerClient(std::shared_ptr<const http::HttpClient> http_client,
                                           std::string service_address, std::string container,
                                           SasCredentials credentials, UploadRetryPolicy retry,
                                           std::chrono::nanoseconds request_timeout)
    : http_client_(std::move(http_client)),
      service_address_(std::move(service_address)),
      container_(std::move(container)),
      credentials_(std::move(credentials)),
      retry_(retry),
      request_timeout_(request_timeout) {
  // Overrides whatever store the caller's policy named, so retry log lines always name Azure.
  retry_.store = Store::Azure;
}

Task<Result<PutBlobOutput, SharedStoreError>> AzureContainerClient::put_blob(
    std::string blob_name, bytes::Stream body, std::string content_md5_base64, Clock& clock) const {
  // Whole seconds, rounded down and at least 1: 300 s sends 300, and 500 ms sends 1.
  const int64_t timeout_secs = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(request_timeout_).count());
  // The SAS pairs come before `timeout`, and the container and blob name are encoded here.
  const std::string url =
      fmt::format("{}/{}/{}?{}&timeout={}", service_address_, encode_component(container_),
                  encode_object_path(blob_name), credentials_.query(), timeout_secs);
  // The retry loop's attempt number is ignored. The captured references stay valid because the
  // coroutine frame keeps `url`, `body` and the MD5 alive until the retries end.
  const auto once = [this, &url, &body, &content_md5_base64](uint32_t) {
    return attempt(url, body, content_md5_base64);
  };
  const auto classify = [](const SharedStoreError& error) { return error->attempt_failure(); };
  co_return co_await retry_upload(retry_, clock, once, classify);
}

Task<Result<PutBlobOutput, SharedStoreError>> AzureContainerClient::attempt(
    const std::string& url, const bytes::Stream& body,
    const std::string& content_md5_base64) const {
  http::HttpRequestBuilder builder(http::HttpMethod::Put, url);
  // The body stream is rebuilt from the same arrays for each attempt, so a retry sends the whole
  // body again from its start.
  builder.header("x-ms-blob-type", "BlockBlob")
      .header("x-ms-version", kApiVersion)
      .header("content-md5", content_md5_base64)
      .header("Content-Type", "application/octet-stream")
      .timeout(request_timeout_)
      .body(bytes::Stream(body.arrays(), body.gcs_chunk_size()));
  // A request that cannot be built becomes a request error, not a transport error.
  auto request = builder.build();
  if (!request.ok()) co_return StoreError::request(request.error());
  auto sent = co_await http_client_->send(std::move(request).value());
  if (!sent.ok()) co_return StoreError::transport(sent.error());
  auto& answer = sent.value();
  const uint16_t status = answer.status();
  // Any 2xx counts as stored, with the ETag as received or empty.
  if (status >= 200 && status < 300) {
    co_return PutBlobOutput{std::string(answer.header("ETag").value_or(""))};
  }
  // Carries the service's `x-ms-error-code`, when present, next to the status.
  co_return StoreError::status(status, answer.header("x-ms-error-code"));
}

}  // namespace orrery::platform::objstore
