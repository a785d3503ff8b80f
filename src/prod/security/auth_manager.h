#pragma once

// The factory of the token sources: the interface itself lives with the
// executor that uses it (prod/cv_client/token_source.h).

#include <memory>
#include <string>

#include "platform/runtime/task.h"
#include "prod/cv_client/token_source.h"
#include "util/ingest_result.h"

namespace orrery::platform {
class Clock;
}
namespace orrery::platform::http {
class HttpClient;
}
namespace orrery::util {
struct Config;
class ClientIdentifier;
class ClientErrorSender;
}  // namespace orrery::util
namespace orrery::prod::cv_client {
class ExponentialBackoff;
}

namespace orrery::prod::security {

using cv_client::AuthManager;
using cv_client::AuthRefreshTriggerPayload;

// The token source of the configured `authorization_type`: only that
// kind's constructor runs, and it is given only what it takes (key pair:
// the identifier and configuration; OAuth: also the HTTP client, the error
// queue and `retry_policy`, and it fetches its first token; PAT: the
// identifier and configuration; Vumo: also the error queue, and it reads its
// token files). Yields the constructor's error unchanged. Logs nothing of
// its own. The OAuth and Vumo workers wait on `clock`, which must outlive
// the manager; the overload without one uses the process-wide runtime's.
platform::Task<util::Result<std::shared_ptr<AuthManager>>> create_auth_manager(
    util::Config config, util::ClientIdentifier client_identifier,
    std::shared_ptr<const platform::http::HttpClient> http_client,
    util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy);
platform::Task<util::Result<std::shared_ptr<AuthManager>>> create_auth_manager(
    util::Config config, util::ClientIdentifier client_identifier,
    std::shared_ptr<const platform::http::HttpClient> http_client,
    util::ClientErrorSender client_error_sender, cv_client::ExponentialBackoff retry_policy,
    platform::Clock& clock);

}  // namespace orrery::prod::security
