#include "prod/security/compressor.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

namespace orrery::prod::security {

namespace {

constexpr int kLevel = 3;
constexpr std::size_t kSliceLength = 4096;
// Largest input handed to zstd in one call: one block.
constexpr std::size_t kMaxWrite = std::size_t{128} * 1024;
// Smallest size of a buffer that has to grow.
constexpr std::size_t kMinGrowth = std::size_t{64} * 1024;
// Up to this input size the buffer starts at zstd's worst-case bound, so
// small payloads never grow it.
constexpr std::size_t kExactBoundLimit = std::size_t{64} * 1024;

using util::ByteArray;
using util::IngestError;

std::size_t remaining_bytes(const util::Stream& stream) {
  const util::SharedByteArrays& arrays = stream.arrays();
  if (!arrays) return 0;
  std::size_t total = 0;
  for (std::size_t i = stream.current_array_index(); i < arrays->size(); ++i) {
    total += (*arrays)[i].size();
  }
  return total > stream.current_position() ? total - stream.current_position() : 0;
}

// Payloads are mostly newline-delimited JSON, which zstd at level 3 shrinks
// four to six times: a third of the input holds the frame without growing,
// and what the frame leaves unused is never written (the buffer is not
// zeroed), so its pages need not be touched. Less compressible payloads
// double the buffer as needed.
std::size_t initial_capacity(std::size_t input) {
  if (input <= kExactBoundLimit) return ZSTD_compressBound(input);
  return input / 3;
}

// zstd makes progress with any room left, so the buffer grows only when full.
// Growing moves the bytes written so far; the new room is not zeroed.
void ensure_room(ByteArray& out, std::size_t used) {
  if (used < out.size()) return;
  out.resize(std::max(out.size() * 2, kMinGrowth));
}

// At the end when there are no arrays, or when the reading position stands at
// the end of the last array.
bool stream_closed(const util::Stream& stream) {
  const util::SharedByteArrays& arrays = stream.arrays();
  if (!arrays || arrays->empty()) return true;
  return stream.current_array_index() == arrays->size() - 1 &&
         stream.current_position() == arrays->back().size();
}

}  // namespace

struct Compressor::Impl {
  ~Impl() { ZSTD_freeCCtx(cctx); }
  ZSTD_CCtx* cctx = nullptr;
};

Compressor::Compressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;
Compressor::~Compressor() = default;

util::Result<Compressor> Compressor::create() {
  auto impl = std::make_unique<Impl>();
  impl->cctx = ZSTD_createCCtx();
  if (impl->cctx == nullptr) {
    return IngestError::fatal(ZSTD_getErrorString(ZSTD_error_memory_allocation));
  }
  const std::size_t rc = ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_compressionLevel, kLevel);
  if (ZSTD_isError(rc)) return IngestError::fatal(ZSTD_getErrorName(rc));
  return Compressor(std::move(impl));
}

util::Result<ByteArray> Compressor::compress(util::Stream& stream) {
  ZSTD_CCtx* cctx = impl_->cctx;
  // Keeps the level; drops whatever a failed earlier frame left behind.
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);

  ByteArray out(initial_capacity(remaining_bytes(stream)));
  std::size_t used = 0;

  // Slices read one after another from the same array lie side by side in
  // memory: they are handed to zstd together, up to one block's worth per
  // call. zstd buffers its input in whole blocks, so the frame is the same
  // as with one call per slice, at a fraction of the per-call cost.
  const uint8_t* pending = nullptr;
  std::size_t pending_len = 0;
  auto write_pending = [&]() -> bool {
    ZSTD_inBuffer in{pending, pending_len, 0};
    while (in.pos < in.size) {
      ensure_room(out, used);
      ZSTD_outBuffer ob{out.data(), out.size(), used};
      const std::size_t rc = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) return false;
      used = ob.pos;
    }
    pending_len = 0;
    return true;
  };

  while (auto slice = stream.read_slice(kSliceLength, true)) {
    if (slice->empty()) continue;
    if (pending_len != 0 &&
        (slice->data() != pending + pending_len || pending_len + slice->size() > kMaxWrite)) {
      if (!write_pending()) return IngestError::fatal("Unable to perform ZSTD compression");
    }
    if (pending_len == 0) pending = slice->data();
    pending_len += slice->size();
  }
  if (pending_len != 0 && !write_pending()) {
    return IngestError::fatal("Unable to perform ZSTD compression");
  }

  if (!stream_closed(stream)) return IngestError::fatal("Read bytes but stream is not closed");

  ZSTD_inBuffer none{nullptr, 0, 0};
  std::size_t left = 0;
  do {
    ensure_room(out, used);
    ZSTD_outBuffer ob{out.data(), out.size(), used};
    left = ZSTD_compressStream2(cctx, &ob, &none, ZSTD_e_end);
    if (ZSTD_isError(left)) return IngestError::fatal("Unable to finish ZSTD compression");
    used = ob.pos;
  } while (left != 0);

  // The one buffer is handed over as it is: trimming its tail would copy the
  // whole frame into a second buffer.
  out.resize(used);
  return out;
}

namespace compressor {

util::Result<ByteArray> compress(util::Stream& stream) {
  auto compressor = Compressor::create();
  if (!compressor.ok()) return std::move(compressor).error();
  return compressor->compress(stream);
}

}  // namespace compressor

}  // namespace orrery::prod::security
