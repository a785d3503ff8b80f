/*
 * Builds, signs and sends one S3 PutObject and turns every failure into an S3Error. put_object
 * checks its input, works out the host and the path (sent and signed forms), hashes the body once
 * into a Prepared, and runs attempts under the operation time limit. attempts feeds timed_attempt
 * to retry_upload, with is_retryable deciding which failures are tried again. Each attempt signs
 * with a fresh date, sends, and maps the transport's failure or the answer's status and XML error
 * body to a result. The Prepared is shared by reference by every attempt and lives in put_object's
 * frame until the loop ends.
 */
#include "platform/objstore/s3_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/objstore/sigv4.h"
#include "platform/objstore/upload_retry.h"
#include "platform/text/base64.h"
#include "platform/text/debug_quote.h"

namespace orrery::platform::objstore {
namespace {

constexpr std::string_view kService = "s3";

// Shows only the length, so `masked("abc")` gives `"***" (3 bytes)`.
std::string masked(std::string_view secret) {
  return fmt::format("\"***\" ({} bytes)", secret.size());
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A path segment as sent: encoded once, and a segment of only dots encoded
// so that no URL handling takes it for a step up or a no-op.
std::string encode_segment(std::string_view segment) {
  // Only a segment that is exactly "." or ".." is changed; "a.b" or "..." goes through uri_encode
  // unchanged.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return uri_encode(segment, false);
}

// The key's path as sent and as signed (the signed form keeps dot segments
// as S3 reads them back from the decoded key).
void append_key(std::string_view key, std::string& sent, std::string& signed_form) {
  // Splits on every '/', so empty segments survive: "a//b" is sent as "a//b", and an empty key
  // adds nothing to the path. Both outputs receive the same slashes; for key "x/./y" the sent form
  // holds "%2E" where the signed form holds uri_encode(".").
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    const std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    sent += encode_segment(segment);
    signed_form += uri_encode(segment, false);
    if (slash == std::string_view::npos) break;
    sent += '/';
    signed_form += '/';
    start = slash + 1;
  }
}

// The text between <tag> and </tag> of a small XML error body, entities
// left as they are; empty when absent.
std::string xml_element(std::string_view body, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  // Only the first occurrence counts, and only an opening tag written exactly "<tag>";
  // "<Code>SlowDown</Code>" gives "SlowDown", while a tag with attributes or a missing close gives
  // "".
  const std::size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + open.size();
  const std::size_t end = body.find(close, from);
  if (end == std::string_view::npos) return {};
  return std::string(body.substr(from, end - from));
}

bool is_throttling_or_transient_code(std::string_view code) {
  static constexpr std::array<std::string_view, 12> kCodes = {"Throttling",
                                                              "ThrottlingException",
                                                              "ThrottledException",
                                                              "RequestThrottledException",
                                                              "TooManyRequestsException",
                                                              "SlowDown",
                                                              "RequestLimitExceeded",
                                                              "BandwidthLimitExceeded",
                                                              "RequestThrottled",
                                                              "RequestTimeout",
                                                              "RequestTimeoutException",
                                                              "InternalError"};
  // Exact, case-sensitive match; "slowdown" is not in the list.
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

bool is_retryable(const S3Error& error) {
  switch (error.kind()) {
    case S3Error::Kind::Timeout:
    case S3Error::Kind::Dispatch: return true;
    case S3Error::Kind::Response:
      // A malformed or oversized answer stays so when asked again.
      return false;
    // Either the status or the code is enough: 400 with code "RequestTimeout" is retried, while
    // 501 or 403 with an unlisted code is not.
    case S3Error::Kind::Service: {
      const uint16_t s = error.status();
      return s == 429 || s == 500 || s == 502 || s == 503 || s == 504 ||
             is_throttling_or_transient_code(error.code());
    }
    case S3Error::Kind::Construction: return false;
  }
  // Reached only for a value outside the enum; it counts as not retryable.
  return false;
}

SharedS3Error make_error(S3Error::Kind kind, std::string message, SharedError cause = nullptr) {
  return std::make_shared<const S3Error>(kind, std::move(message), std::move(cause));
}

}  // namespace

std::string S3Credentials::debug() const {
  // The expiry is printed as milliseconds since the epoch; the three secret fields show only their
  // lengths.
  return fmt::format(
      "S3Credentials {{ provider_name: \"{}\", access_key_id: {}, secret_access_key: {}, "
      "session_token: {}, expiry_ms: {} }}",
      provider_name, masked(access_key_id), masked(secret_access_key), masked(session_token),
      std::chrono::duration_cast<std::chrono::milliseconds>(expiry.time_since_epoch()).count());
}

S3Error::S3Error(Kind kind, std::string message, SharedError cause)
    : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

std::shared_ptr<const S3Error> S3Error::service(uint16_t status, std::string code,
                                                std::string message, std::string request_id,
                                                std::vector<uint8_t> raw_body) {
  // The three come from the answer: escaped and cut, so that they can
  // neither forge a log line nor flood it.
  const auto shown = [](const std::string& text) {
    // An empty field appears as "(none)" so the line still shows which fields the answer lacked.
    return text.empty() ? std::string("(none)") : text::loggable_text(text);
  };
  auto error = std::make_shared<S3Error>(
      Kind::Service, fmt::format("service error: status={}, code={}, message={}, request_id={}",
                                 status, shown(code), shown(message), shown(request_id)));
  // The message text holds the request id, but no field keeps it apart; status and code stay
  // separate for is_retryable and the retry loop's log line.
  error->status_ = status;
  error->code_ = std::move(code);
  error->raw_body_ = std::move(raw_body);
  return error;
}

std::string S3Error::display() const {
  std::string text = message_;
  for (const ErrorObject* cause = cause_.get(); cause != nullptr;) {
    text += ": ";
    text += cause->display();
    const auto* inner = dynamic_cast<const S3Error*>(cause);
    cause = inner != nullptr ? inner->cause_.get() : nullptr;
  }
  return text;
}

std::string_view S3Error::kind_name() const {
  static constexpr std::array<std::string_view, 5> kNames = {"Service", "Timeout", "Dispatch",
                                                             "Response", "Construction"};
  // Indexes by the enum's value, so this array must keep the order of S3Error::Kind and grow with
  // it.
  return kNames[static_cast<std::size_t>(kind_)];
}

std::string S3Error::debug() const {
  return fmt::format("S3Error {{ kind: {}, status: {}, code: \"{}\", message: \"{}\", cause: {} }}",
                     kind_name(), status_, text::loggable_text(code_), message_,
                     text::debug_optional(cause_, [](const auto& c) { return c.debug(); }));
}

Result<std::string> regional_endpoint_host(std::string_view region, bool fips) {
  // An empty region fails here. The message gives only the length so an odd region cannot flood a
  // log. Example: ("us-east-1", false) gives "s3.us-east-1.amazonaws.com"; ("cn-north-1", true)
  // gives "s3-fips.cn-north-1.amazonaws.com.cn".
  if (region.empty() || region.size() > 63 ||
      !std::all_of(region.begin(), region.end(), is_label_char) || region.front() == '-' ||
      region.back() == '-') {
    return Error(fmt::format("the region is not usable in a host name (length {})", region.size()));
  }
  const std::string_view suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("{}.{}.{}", fips ? "s3-fips" : "s3", region, suffix);
}

bool is_virtual_host_bucket(std::string_view bucket) {
  // Upper-case letters and dots send a bucket path-style: "my.bucket" and "Logs" return false,
  // "ab" is too short, and "logs-7" returns true.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  const auto ok = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  };
  return std::all_of(bucket.begin(), bucket.end(), ok) && bucket.front() != '-' &&
         bucket.back() != '-';
}

// Everything an attempt needs, built once per operation.
struct S3Client::Prepared {
  std::string url;
  std::string host_header;
  std::string canonical_uri;
  std::string content_md5;
  std::string payload_hash;
  bytes::Stream body;
};

// Only the clock's address is kept, so the clock must outlive the client.
S3Client::S3Client(S3ClientConfig config, std::unique_ptr<http::HttpClient> http, Clock& clock)
    : config_(std::move(config)), http_(std::move(http)), clock_(&clock) {}

S3Client::~S3Client() = default;

Result<std::unique_ptr<S3Client>> S3Client::create(RuntimeHandle runtime, S3ClientConfig config,
                                                   Clock* clock) {
  http::HttpClientOptions options;
  // The transport takes whole milliseconds: 500 µs truncates to 0 ms and is raised to 1 ms.
  options.connect_timeout =
      std::max(std::chrono::milliseconds(1),
               std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout));
  options.tls = config.tls;
  // Chosen before `runtime` is moved into the transport's creation below.
  Clock& timers = clock != nullptr ? *clock : runtime.clock();
  auto http = http::HttpClient::create(std::move(runtime), std::move(options));
  if (!http) return std::move(http).error();
  return std::unique_ptr<S3Client>(
      new S3Client(std::move(config), std::move(http).value(), timers));
}

std::string S3Client::debug() const {
  std::string endpoint = "None";
  if (config_.endpoint_override) {
    // The debug form names the override's scheme, host and port, or "None".
    endpoint = fmt::format("Some(\"{}://{}:{}\")", config_.endpoint_override->scheme,
                           config_.endpoint_override->host, config_.endpoint_override->port);
  }
  return fmt::format(
      "S3Client {{ region: \"{}\", fips_endpoint: {}, max_attempts: {}, initial_backoff: {}, "
      "max_backoff: {}, connect_timeout: {}, attempt_timeout: {}, operation_timeout: {}, "
      "endpoint_override: {}, credentials: {} }}",
      config_.region, config_.use_fips_endpoint, config_.max_attempts,
      span_text(config_.initial_backoff), span_text(config_.max_backoff),
      span_text(config_.connect_timeout), span_text(config_.attempt_timeout),
      span_text(config_.operation_timeout), endpoint, config_.credentials.debug());
}

Task<Result<PutObjectOutput, SharedS3Error>> S3Client::put_object(std::string bucket,
                                                                  std::string key,
                                                                  uint64_t content_length,
                                                                  bytes::Stream body) const {
  // Rewound before its length is compared, and before any attempt reads it.
  body.reset();
  if (content_length != body.len()) {
    co_return make_error(S3Error::Kind::Construction,
                         fmt::format("content length {} differs from the body's {} bytes",
                                     content_length, body.len()));
  }
  if (bucket.empty()) co_return make_error(S3Error::Kind::Construction, "empty bucket name");

  std::string scheme = "https";
  std::string base_host;
  std::string port;
  if (config_.endpoint_override) {
    scheme = config_.endpoint_override->scheme;
    base_host = config_.endpoint_override->host;
    // An override's port is always put into the host, even 443, so the Host header and signature
    // carry it; the regional endpoint gets no port.
    port = fmt::format(":{}", config_.endpoint_override->port);
  } else {
    auto host = regional_endpoint_host(config_.region, config_.use_fips_endpoint);
    if (!host) {
      co_return make_error(S3Error::Kind::Construction, "cannot resolve the S3 endpoint",
                           make_error_object(host.error().message));
    }
    base_host = std::move(host).value();
  }

  Prepared prepared;
  std::string sent_path = "/";
  std::string signed_path = "/";
  if (is_virtual_host_bucket(bucket)) {
    prepared.host_header = fmt::format("{}.{}{}", bucket, base_host, port);
  } else {
    prepared.host_header = base_host + port;
    sent_path += encode_segment(bucket) + "/";
    signed_path += uri_encode(bucket, false) + "/";
  }
  append_key(key, sent_path, signed_path);
  prepared.url = fmt::format("{}://{}{}", scheme, prepared.host_header, sent_path);
  prepared.canonical_uri = std::move(signed_path);

  // Both digests are computed here, once per operation, over the stream's arrays, so retries do
  // not hash the body again.
  auto& crypto = crypto::process_module();
  auto md5 = crypto.hasher(crypto::DigestAlgorithm::Md5);
  auto sha = crypto.hasher(crypto::DigestAlgorithm::Sha256);
  if (!md5 || !sha) {
    co_return make_error(S3Error::Kind::Construction, "cannot hash the body",
                         make_error_object(std::string(crypto::kModuleErrorText)));
  }
  if (body.arrays()) {
    for (const auto& array : *body.arrays()) {
      md5.value()->update(array);
      sha.value()->update(array);
    }
  }
  // Content-MD5 is the base64 of the raw digest; the SigV4 payload hash is the hex of the SHA-256.
  prepared.content_md5 = text::base64_encode(md5.value()->finish());
  prepared.payload_hash = hex(sha.value()->finish());
  prepared.body = std::move(body);

  // This limit spans every attempt and backoff; when it elapses, the loop's result is dropped and
  // a Timeout error ends the operation.
  auto outcome = co_await timeout(*clock_, config_.operation_timeout, attempts(prepared));
  if (outcome.elapsed()) {
    co_return make_error(S3Error::Kind::Timeout,
                         fmt::format("operation timed out after {} (all attempts and backoffs)",
                                     span_text(config_.operation_timeout)));
  }
  co_return std::move(outcome).value();
}

Task<Result<PutObjectOutput, SharedS3Error>> S3Client::attempts(const Prepared& prepared) const {
  // Rebuilt on each call from the config; full jitter spreads every backoff over zero up to its
  // limit.
  UploadRetryPolicy policy;
  policy.store = Store::S3;
  policy.max_attempts = config_.max_attempts;
  policy.initial_backoff = config_.initial_backoff;
  policy.max_backoff = config_.max_backoff;
  policy.jitter = Jitter::Full;
  // Captures `prepared` by reference, which holds because put_object awaits this task before its
  // frame ends.
  const auto once = [this, &prepared](uint32_t n) { return timed_attempt(prepared, n); };
  // Maps each failure to the loop's terms: whether to try again, plus kind, status and code for
  // its log line.
  const auto classify = [](const SharedS3Error& error) {
    return AttemptFailure{.transient = is_retryable(*error),
                          .kind = error->kind_name(),
                          .status = error->status(),
                          .code = error->code()};
  };
  co_return co_await retry_upload(policy, *clock_, once, classify);
}

Task<Result<PutObjectOutput, SharedS3Error>> S3Client::timed_attempt(
    const Prepared& prepared, uint32_t attempt_number) const {
  // An elapsed attempt becomes a Timeout error, which is_retryable treats as transient, so the
  // loop may try again.
  auto outcome = co_await timeout(*clock_, config_.attempt_timeout, attempt(prepared));
  if (outcome.elapsed()) {
    co_return make_error(S3Error::Kind::Timeout,
                         fmt::format("attempt {} timed out after {}", attempt_number,
                                     span_text(config_.attempt_timeout)));
  }
  co_return std::move(outcome).value();
}

Task<Result<PutObjectOutput, SharedS3Error>> S3Client::attempt(const Prepared& prepared) const {
  // The time is read per attempt, so a retry carries a new x-amz-date and signature rather than
  // reusing an older one.
  const auto now = clock_->wall_now();
  const std::string date = amz_date(now);
  const S3Credentials& creds = config_.credentials;

  SigningRequest signing;
  signing.method = "PUT";
  signing.canonical_uri = prepared.canonical_uri;
  // These signed headers must match the ones set on the builder below, value for value, or S3
  // rejects the signature.
  signing.headers = {{"host", prepared.host_header},
                     {"content-md5", prepared.content_md5},
                     {"x-amz-content-sha256", prepared.payload_hash},
                     {"x-amz-date", date}};
  // A session token is signed and sent only when present; an empty one leaves both out.
  if (!creds.session_token.empty())
    signing.headers.emplace_back("x-amz-security-token", creds.session_token);
  signing.payload_hash = prepared.payload_hash;
  signing.region = config_.region;
  signing.service = kService;
  signing.time = now;
  auto auth = authorization(crypto::process_module(),
                            {creds.access_key_id, creds.secret_access_key}, signing);
  if (!auth) {
    co_return make_error(S3Error::Kind::Construction, "cannot sign the request",
                         make_error_object(std::string(crypto::kModuleErrorText)));
  }

  // A local stream, rewound, so each attempt reads the body from its start.
  bytes::Stream body = prepared.body;
  body.reset();
  http::HttpRequestBuilder builder(http::HttpMethod::Put, prepared.url);
  builder.header("Host", prepared.host_header)
      .header("Content-MD5", prepared.content_md5)
      .header("x-amz-content-sha256", prepared.payload_hash)
      .header("x-amz-date", date);
  if (!creds.session_token.empty())
    builder.sensitive_header("x-amz-security-token", creds.session_token);
  // Marked sensitive, like the session token, so the transport treats these values as secrets.
  builder.sensitive_header("Authorization", auth.value())
      .timeout(config_.attempt_timeout)
      .body(std::move(body));
  auto request = builder.build();
  // The signature text held here is wiped once the request has been built.
  crypto::secure_wipe(auth.value());
  if (!request) {
    co_return make_error(S3Error::Kind::Construction, "cannot build the request", request.error());
  }

  auto answer = co_await http_->send(std::move(request).value());
  if (!answer) {
    const auto& failure = answer.error();
    // A timeout is checked before the kind, so it is always reported as Timeout and retried.
    if (failure->is_timeout())
      co_return make_error(S3Error::Kind::Timeout, "attempt timed out", failure);
    switch (failure->kind()) {
      case http::HttpErrorKind::Connect:
      case http::HttpErrorKind::Send:
        co_return make_error(S3Error::Kind::Dispatch, "dispatch failure", failure);
      case http::HttpErrorKind::Body:
        co_return make_error(S3Error::Kind::Dispatch, "answer cut short", failure);
      // Any other transport failure counts as Response, which is not retried.
      default: co_return make_error(S3Error::Kind::Response, "unusable response", failure);
    }
  }
  http::HttpResponse& response = answer.value();
  const uint16_t status = response.status();
  // A 2xx answer ends the attempt without reading its body; only the ETag header is kept.
  if (status >= 200 && status < 300) {
    PutObjectOutput output;
    if (auto etag = response.header("ETag")) output.etag = std::string(*etag);
    co_return output;
  }
  auto body_bytes = response.bytes();
  if (!body_bytes) {
    const auto& failure = body_bytes.error();
    // An error body that breaks off mid-read counts as Dispatch and is retried; any other read
    // failure is Response.
    co_return make_error(failure->kind() == http::HttpErrorKind::Body ? S3Error::Kind::Dispatch
                                                                      : S3Error::Kind::Response,
                         fmt::format("error answer with status {} unreadable", status), failure);
  }
  const std::string_view text(reinterpret_cast<const char*>(body_bytes.value().data()),
                              body_bytes.value().size());
  std::string code = xml_element(text, "Code");
  std::string message = xml_element(text, "Message");
  std::string request_id = xml_element(text, "RequestId");
  // When the XML has no RequestId, the x-amz-request-id header is used; when both are missing it
  // stays empty and shows as "(none)".
  if (request_id.empty()) {
    if (auto id = response.header("x-amz-request-id")) request_id = std::string(*id);
  }
  // Example: a 503 body with <Code>SlowDown</Code> becomes a Service error with status 503 and
  // code "SlowDown", which is_retryable retries.
  co_return S3Error::service(status, std::move(code), std::move(message), std::move(request_id),
                             std::move(body_bytes).value());
}

}  // namespace orrery::platform::objstore
