#pragma once

// The benchmarks' baseline compression form: one zstd frame per input, fed in
// slices through a context the caller reuses, with no declared content size.

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orrery::bench {

// Compresses `size` bytes at `data` into `out` (at least ZSTD_compressBound(size)
// bytes) as one frame, handing zstd `slice` bytes at a time; gives the frame's
// length, or 0 when zstd fails. Resets the session of `cctx` first.
inline std::size_t compress_stream_frame(ZSTD_CCtx* cctx, const char* data, std::size_t size,
                                         std::size_t slice, uint8_t* out, std::size_t capacity) {
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
  ZSTD_outBuffer ob{out, capacity, 0};
  for (std::size_t at = 0; at < size; at += slice) {
    ZSTD_inBuffer in{data + at, std::min(slice, size - at), 0};
    while (in.pos < in.size) {
      if (ZSTD_isError(ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_continue))) return 0;
    }
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  for (std::size_t left = 1; left != 0;) {
    left = ZSTD_compressStream2(cctx, &ob, &none, ZSTD_e_end);
    if (ZSTD_isError(left)) return 0;
  }
  return ob.pos;
}

}  // namespace orrery::bench
