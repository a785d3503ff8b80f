#pragma once

// Conversions between the library's error and the hosts' failures.

#include <string>

#include "util/ingest_error.h"

namespace orrery::util {

// A failure of the Java host interface (attaching a thread, a local reference
// frame) as `Fatal` "JNI error: <failure's display text>", keeping the
// failure as the source.
IngestError from_jni_error(SharedError failure);

// The argument of the RuntimeError that the Python host raises for `error`:
// the error's JSON form. Consumes the error. Needs no interpreter lock; the
// binding creates the exception object itself when it raises.
std::string python_error_text(IngestError error);

}  // namespace orrery::util
