#pragma once

// The byte arrays and the seekable byte stream of the library: the platform's
// types (the HTTP transport reads request bodies from a Stream), under the
// names the rest of the code uses.

#include "platform/bytes/stream.h"

namespace orrery::util {

using platform::bytes::ByteArray;
using platform::bytes::ByteArrays;
using platform::bytes::SharedByteArrays;
using platform::bytes::Stream;
using platform::bytes::StreamError;
using platform::bytes::ZeroCopyRead;

}  // namespace orrery::util
