#pragma once

// The library's root: process start-up. Loading the library starts nothing;
// the host's bootstrap runs `setup` once, before any client exists.
//
//   auto started = orrery::setup(settings);          // the Java bootstrap
//   auto started = orrery::bootstrap_from_env("python", "3.11.2");
//   if (!started.ok()) report(started.error());      // one line of text
//
// Start-up brings up, in this order, the FIPS set-up, the process-wide
// runtime (one worker named "cv" per processor core), the console logger,
// process information with its refresh and allocator maintenance tasks, the
// execution-environment record with a fresh SDK id, and metrics (the
// Prometheus exporter only when switched on). The first failing step ends it
// with its text; the steps before it stay in effect. A second start-up in one
// process fails at the runtime step.
//
// Host threads only (never a runtime worker); two concurrent calls cannot
// both succeed.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "prod/ingest_client.h"
#include "util/bootstrap_config.h"
#include "util/client_identifier.h"
#include "util/ingest_result.h"

namespace orrery {

// Success, or the text that says which step failed and why.
using SetupResult = platform::Result<void, std::string>;

SetupResult setup(const util::bootstrap_config::StartupSettings& settings);

// Start-up with the settings of the "XQ_" environment variables
// (util/bootstrap_config.h), for the Python host.
SetupResult bootstrap_from_env(std::string language, std::string version);

// What client creation hands the host.
struct NewClientResult {
  std::string binary_input_format;  // "BASE64", "HEX" or "UTF-8"
  std::string closed_error_message;
  std::shared_ptr<prod::IngestClient> client;
};

// The one creation entry of both hosts: merges the profile file's members
// (`profile_json` its path, empty for none) under the properties (a property
// wins), then blocks the calling host thread (never a runtime worker) on the
// runtime while the client is assembled. Both inputs empty: InvalidArgument;
// an unreadable or malformed profile: ConfigError, before the runtime is
// looked up.
util::Result<NewClientResult> new_client_internal(util::ClientIdentifier client_identifier,
                                                  const std::string& profile_json,
                                                  std::map<std::string, std::string> properties,
                                                  bool is_table_mode);

// `new_client_internal` for a host that waits on the runtime its own way:
// the same checks of the inputs on the calling thread, then the assembly as
// a task to run on the runtime (looked up by the caller).
util::Result<platform::Task<util::Result<NewClientResult>>> new_client_task(
    util::ClientIdentifier client_identifier, const std::string& profile_json,
    std::map<std::string, std::string> properties, bool is_table_mode);

}  // namespace orrery
