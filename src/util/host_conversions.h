#pragma once

// Conversions between the library's error and the hosts' failures.

#include <string>

#include "util/ingest_error.h"

namespace orrery::util {

// A failure of the Java host interface (attaching a thread, a local reference
// frame) as `Fatal` "JNI error: <failure's display text>", keeping the
// failure as the source.
IngestError from_jni_error(SharedError failure);

}  // namespace orrery::util
