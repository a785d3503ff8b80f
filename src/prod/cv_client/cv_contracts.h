#pragma once

// JSON records exchanged with the service: the channel and data records, the
// pipe information with its stage locations and credentials, and telemetry.
//
// Read records expose `json_schema()`, so `platform::json::parse<T>(body)`
// reads them whole: unknown keys are skipped, a repeated known key fails with
// "duplicate field `k`", the first absent required key in declaration order
// fails with "missing field `k`", numbers are strict unless a member says
// otherwise, and every failure names its position. No failure quotes a text
// it read, except the name of an unsupported binary input format (no secret,
// and the user needs it to choose an upgrade). Read records also accept a
// JSON array of their values in declaration order; the service never sends
// that form.
//
// Written records write compact JSON with keys in declaration order and every
// key present (an absent optional text as null) unless a record says
// otherwise. Records sent to the service implement
// `util::SharedError write_json(JsonWriter&) const`, which fails only for a
// text that is not valid UTF-8 (the output is then unusable).
//
// All records are plain values: built by one task, copied or moved freely,
// never shared or locked. A copy is a deep copy.
//
// This header gathers the records of every API; each API's records also
// have a header of their own.

#include "prod/cv_client/cv_channel_contracts.h"
#include "prod/cv_client/cv_pipe_info_contracts.h"
#include "prod/cv_client/cv_telemetry_contracts.h"
