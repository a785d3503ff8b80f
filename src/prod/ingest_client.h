#pragma once

// The client: its handle and assembly. For now only the rule that turns the
// account host answered by the service's host lookup into the host of every
// later management and data call.
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace orrery::prod {

// The extension of every stage object: "<path><file number>.ndjson".
inline constexpr std::string_view NDJSON = "ndjson";

// Every "_" before the first ".ingest" (a plain substring, so also the start
// of a longer label such as ".ingestion") becomes "-"; the rest, underscores
// included, is kept. A host without ".ingest" comes back unchanged.
std::string replace_underscores_in_subdomain(std::string_view host);

}  // namespace orrery::prod
