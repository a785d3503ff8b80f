#pragma once

// What the natives of the Java class FFIClient build from a created client.

#include "orrery.h"
#include "prod/contracts.h"
#include "util/ingest_error.h"

namespace orrery::bindings_java {

// The answer of newClient for a client that creation made: a new client
// handle (owning the client's one reference), the pipe's binary input format
// and the client-closed text. A format this binding does not know fails with
// Fatal, after the client has been closed, so that no client is left running
// with nothing referring to it. Blocks on the runtime while it closes: host
// threads only, never a runtime worker.
util::Result<prod::CoreClientCreateResult> client_create_result(NewClientResult made);

}  // namespace orrery::bindings_java
