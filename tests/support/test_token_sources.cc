/*
 * Scripted token source for tests: it returns a fixed token or a configured error, records every
 * refresh payload and counts cached-token and header calls, all under one mutex. With
 * rotate_on_refresh each refresh bumps a generation that both token getters append as a suffix.
 */
#include "support/test_token_sources.h"

#include <fmt/format.h>

namespace orrery::test_support {

TestTokenSource::TestTokenSource(Options options) : options_(std::move(options)) {}

util::Result<std::string> TestTokenSource::get_cached_token() {
  std::lock_guard lock(mutex_);
  ++cached_token_calls_;
  if (options_.cached_token_error) return *options_.cached_token_error;
  if (generation_ == 0) return options_.token;
  // Generation 2 of token "tok" reads "tok-2"; generation 0 gives the bare token.
  return fmt::format("{}-{}", options_.token, generation_);
}

util::AuthType TestTokenSource::get_auth_type() const { return options_.auth_type; }

platform::http::HttpRequestBuilder TestTokenSource::add_custom_headers(
    platform::http::HttpRequestBuilder request) {
  {
    std::lock_guard lock(mutex_);
    ++custom_header_calls_;
  }
  if (options_.custom_header) {
    // The header is added outside the lock; options_ is only read after construction.
    request.header(options_.custom_header->first, options_.custom_header->second);
  }
  return request;
}

platform::Task<util::Result<std::string>> TestTokenSource::refresh_token(
    prod::security::AuthRefreshTriggerPayload payload) {
  std::string token;
  {
    std::lock_guard lock(mutex_);
    // The payload is recorded before the error check, so failed refreshes are recorded too.
    payloads_.push_back(std::move(payload));
    if (options_.refresh_error) co_return *options_.refresh_error;
    if (options_.rotate_on_refresh) ++generation_;
    token = generation_ == 0 ? options_.token : fmt::format("{}-{}", options_.token, generation_);
  }
  co_return token;
}

util::Status TestTokenSource::shutdown() { return util::ok_status(); }

std::vector<prod::security::AuthRefreshTriggerPayload> TestTokenSource::refresh_payloads() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can inspect it while refreshes continue.
  return payloads_;
}

uint32_t TestTokenSource::cached_token_calls() const {
  std::lock_guard lock(mutex_);
  return cached_token_calls_;
}

uint32_t TestTokenSource::custom_header_calls() const {
  std::lock_guard lock(mutex_);
  return custom_header_calls_;
}

}  // namespace orrery::test_support
