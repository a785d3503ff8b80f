/*
 * Supplies the default answers behind RetryPolicy's overridable hooks. The base methods forward to
 * free functions. One function rewrites a service user error: 410 becomes the pipe-failed-over
 * error, and a misclassified 404 becomes a server error. Another judges which error kinds end a
 * call. A helper prints a float for the policies' debug text.
 */
#include "prod/cv_client/retry_policy.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "platform/text/ascii.h"
#include "util/config.h"

namespace orrery::prod::cv_client {

using util::IngestError;

bool RetryPolicy::is_non_retryable(const IngestError& error) const {
  return is_non_retryable_default(error);
}

IngestError RetryPolicy::transform_error(IngestError error, const util::Config& config) const {
  return transform_error_default(std::move(error), config);
}

bool is_misclassified_404(std::string_view api_name, uint16_t http_status_code,
                          std::string_view error_code, std::string_view message,
                          const util::HeaderMap& response_headers) {
  if (http_status_code != 404) return false;
  // The host lookup's 404 is a real answer: the account does not exist.
  if (api_name == "get_subdomain_name") return false;
  // With neither a service error code nor a message, the 404 carries no service error body, so it
  // counts as misclassified whatever the headers say.
  if (error_code.empty() && message.empty()) return true;
  // Without headers, or without a content-type header, nothing shows an HTML page, so the 404
  // stands as a user error.
  if (response_headers.empty()) return false;
  const auto it = response_headers.find("content-type");
  if (it == response_headers.end()) return false;
  const std::string& value = it->second;
  // A case-insensitive substring test, so "text/html; charset=utf-8" and "TEXT/HTML" both qualify.
  return platform::text::ascii_icontains(value, "html");
}

IngestError transform_error_default(IngestError error, const util::Config& config) {
  return transform_error_default(std::move(error), config.treat_misclassified_404_as_500);
}

IngestError transform_error_default(IngestError error, bool treat_misclassified_404_as_500) {
  auto* user = error.get_if<IngestError::CvApiUserError>();
  if (user == nullptr) return error;
  // 410 is checked first and regardless of the flag, so a 410 never reaches the 404 test.
  if (user->http_status_code == 410) {
    return IngestError::CvApiPipeFailedOverError{
        .api_name = std::move(user->api_name),
        .http_status_code = 410,
        .error_code = std::move(user->error_code),
        .message = std::move(user->message),
        .url = std::move(user->url),
        .request_id = std::move(user->request_id),
        .retry_count = user->retry_count,
    };
  }
  if (treat_misclassified_404_as_500 &&
      is_misclassified_404(user->api_name, user->http_status_code, user->error_code, user->message,
                           user->response_headers)) {
    IngestError::CvApiInternalServerError server;
    // The server error takes over the user error's shared service fields through their common
    // base. is_non_retryable_default does not list this kind, so the executor goes on to retry it.
    static_cast<IngestError::CvApiFields&>(server) =
        std::move(static_cast<IngestError::CvApiFields&>(*user));
    return server;
  }
  return error;
}

bool is_non_retryable_default(const IngestError& error) {
  switch (error.kind()) {
    case util::ErrorKind::CvApiUserError:
    case util::ErrorKind::CvApiPipeFailedOverError:
    case util::ErrorKind::HttpClientNonRetryableError: return true;
    default: return false;
  }
}

std::string float_debug(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The "{}" format gives the shortest text that reads back as the same float. 1e20 prints
  // "1e+20", which becomes "1e20"; 2 prints "2", which becomes "2.0"; 0.5 stays "0.5".
  std::string text = fmt::format("{}", value);
  const auto exp = text.find('e');
  if (exp != std::string::npos) {
    // "1e+20" reads "1e20".
    if (exp + 1 < text.size() && text[exp + 1] == '+') text.erase(exp + 1, 1);
    return text;
  }
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace orrery::prod::cv_client
