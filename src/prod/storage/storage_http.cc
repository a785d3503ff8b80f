#include "prod/storage/storage_http.h"

#include <algorithm>

#include "util/fips_init.h"
#include "util/runtime.h"
#include "util/urls.h"

namespace orrery::prod::storage {

util::Result<std::shared_ptr<const platform::http::HttpClient>> make_storage_http_client() {
  auto runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  auto tls = util::fips_init::create_fips_tls_config();
  if (!tls.ok()) return std::move(tls).error();
  platform::http::HttpClientOptions options;
  options.tls.configurer = std::move(tls).value();
  auto client = platform::http::HttpClient::create(runtime.value(), std::move(options));
  if (!client.ok()) return util::IngestError(client.error());
  return std::shared_ptr<const platform::http::HttpClient>(std::move(client).value());
}

platform::Clock& clock_or_runtime(platform::Clock* clock) {
  if (clock != nullptr) return *clock;
  auto runtime = util::runtime::get_handle();
  // Uploads run on the runtime, so there always is one.
  if (runtime.ok()) return runtime.value().clock();
  return platform::detail::current_clock();
}

util::Duration RetrySettings::backoff(uint32_t retry) const {
  util::Duration delay = initial_backoff;
  for (uint32_t i = 1; i < retry && delay < max_backoff; ++i) {
    delay = delay.checked_mul(2).value_or(util::Duration::max());
  }
  return std::min(delay, max_backoff);
}

bool is_transient_status(uint16_t status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool is_transient_transport(const platform::http::HttpError& error) {
  using platform::http::HttpErrorKind;
  switch (error.kind()) {
    case HttpErrorKind::Connect:
    case HttpErrorKind::Send:
    case HttpErrorKind::Body:
      return true;
    default:
      return false;
  }
}

namespace {
bool is_short_token(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}
}  // namespace

std::string status_text(uint16_t status, std::optional<std::string_view> code) {
  std::string text = "HTTP status " + std::to_string(status) + " " +
                     std::string(util::http_status_reason(status));
  if (code && is_short_token(*code)) {
    text += ", error code ";
    text += *code;
  }
  return text;
}

std::string encode_object_path(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!segment.empty()) out += util::Urls::encode_component(segment);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace orrery::prod::storage
