// Throughput of payload compression and encryption against the raw libraries
// on the same bytes, measured in one run with the rounds interleaved:
//
//   compression: `Compressor::compress` over a multi-array `Stream` (which
//     allocates the frame it returns) vs raw ZSTD_compressStream2 at level 3
//     fed the same arrays (the same streamed frame, no Stream, no slices)
//     into a buffer made and touched beforehand (reused memory), so the
//     library's cost alone; raw zstd into a fresh buffer of the library's
//     allocator per call (what a fresh buffer costs, page faults included),
//     right after the previous call and after a round's pause, longer than
//     the second for which freed pages are kept;
//     and, for reference, vs one ZSTD_e_end call on the contiguous bytes
//     (zstd's one-pass best case, which a streamed frame does not reach: it
//     compresses from its own window buffer);
//   encryption: the module's AES-256-CTR vs EVP AES-256-CTR in place;
//   both: `Encryptor::encrypt_with_key` vs raw streaming zstd + EVP CTR in
//     the ready buffer.
//
// Figures are thread CPU time (best of the rounds), so that other work on the
// machine disturbs them less. ratio = raw time / our time (1.0: no overhead).
// The process-wide runtime runs the allocator's maintenance and decay tick
// as in production; at the end, resident memory is shown right after the
// last payload is dropped and after an idle second and a half.
//
// usage: crypto_compress_bench [--smoke]
//   --smoke  4 MB and 2 rounds, to check that it works
// Exits with 1 when a step fails.

#include <openssl/evp.h>
#include <zstd.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/alloc/byte_allocator.h"
#include "platform/crypto/crypto_module.h"
#include "prod/security/compressor.h"
#include "prod/security/encryptor.h"
#include "util/allocator_stats.h"
#include "util/base64.h"
#include "util/runtime.h"
#include "util/stream.h"

namespace {

using orrery::util::ByteArray;
using orrery::util::ByteArrays;

std::size_t g_payload_bytes = 64u << 20;
int g_rounds = 15;

// Newline-delimited JSON rows of about 225 bytes.
std::string make_rows(std::size_t size) {
  std::mt19937_64 rng(42);
  std::string out;
  out.reserve(size + 512);
  char row[512];
  while (out.size() < size) {
    const int n = std::snprintf(
        row, sizeof row,
        "{\"event_id\":%llu,\"ts\":\"2026-01-%02dT%02d:%02d:%02d.%03dZ\",\"user\":\"user_%05u\","
        "\"country\":\"%s\",\"amount\":%u.%02u,\"status\":\"%s\",\"session\":\"%016llx\","
        "\"tags\":[\"t%u\",\"t%u\"],\"ok\":%s}\n",
        static_cast<unsigned long long>(rng() % 100000000), static_cast<int>(rng() % 28 + 1),
        static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60),
        static_cast<int>(rng() % 1000), static_cast<unsigned>(rng() % 50000),
        (rng() % 3 == 0) ? "DE" : ((rng() % 2) ? "US" : "JP"), static_cast<unsigned>(rng() % 1000),
        static_cast<unsigned>(rng() % 100), (rng() % 5 == 0) ? "failed" : "completed",
        static_cast<unsigned long long>(rng()), static_cast<unsigned>(rng() % 20),
        static_cast<unsigned>(rng() % 20), (rng() % 2) ? "true" : "false");
    out.append(row, static_cast<std::size_t>(n));
  }
  out.resize(size);
  return out;
}

ByteArrays split(const std::string& text, std::size_t piece) {
  ByteArrays out;
  for (std::size_t off = 0; off < text.size(); off += piece) {
    const std::size_t n = std::min(piece, text.size() - off);
    out.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(off),
                     text.begin() + static_cast<std::ptrdiff_t>(off + n));
  }
  return out;
}

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

double seconds(const std::function<void()>& work) {
  const double start = thread_seconds();
  work();
  return thread_seconds() - start;
}

void check(bool ok) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed\n");
    std::exit(1);
  }
}

// The same frame as ours (streamed, no declared size), fed whole arrays,
// into `dst` (a buffer of at least the compression bound).
std::size_t raw_streaming_into(ZSTD_CCtx* cctx, const ByteArrays& arrays, uint8_t* dst,
                               std::size_t capacity) {
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
  ZSTD_outBuffer ob{dst, capacity, 0};
  for (const ByteArray& a : arrays) {
    ZSTD_inBuffer in{a.data(), a.size(), 0};
    while (in.pos < in.size)
      check(!ZSTD_isError(ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_continue)));
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  std::size_t left = 0;
  do {
    left = ZSTD_compressStream2(cctx, &ob, &none, ZSTD_e_end);
    check(!ZSTD_isError(left));
  } while (left != 0);
  return ob.pos;
}

// The process's resident set (VmRSS), in bytes.
uint64_t process_resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void report_memory(const char* when) {
  const auto stats = orrery::util::allocator_stats::collect_allocator_stats();
  std::printf("  %-36s jemalloc resident %6.1f MB  allocated %6.1f MB  process RSS %6.1f MB\n",
              when, static_cast<double>(stats.resident_bytes) / (1 << 20),
              static_cast<double>(stats.allocated_bytes) / (1 << 20),
              static_cast<double>(process_resident_bytes()) / (1 << 20));
}

std::size_t raw_one_pass_into(ZSTD_CCtx* cctx, const std::string& text, uint8_t* dst,
                              std::size_t capacity) {
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer ob{dst, capacity, 0};
  check(ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end) == 0);
  return ob.pos;
}

void raw_ctr(const uint8_t* key, const uint8_t* iv, uint8_t* data, std::size_t size) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  check(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv) == 1 &&
        EVP_EncryptUpdate(ctx, data, &len, data, static_cast<int>(size)) == 1);
  EVP_CIPHER_CTX_free(ctx);
}

struct Best {
  double ours = 1e9;
  double raw = 1e9;
  void add(double o, double r) {
    ours = std::min(ours, o);
    raw = std::min(raw, r);
  }
};

void report(const char* what, const Best& best, std::size_t bytes) {
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("  %-40s ours %7.1f MB/s  raw %7.1f MB/s  ratio %.3f\n", what, mb / best.ours,
              mb / best.raw, best.raw / best.ours);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") != 0) {
      std::fprintf(stderr, "usage: crypto_compress_bench [--smoke]\n");
      return 2;
    }
    g_payload_bytes = 4u << 20;
    g_rounds = 2;
  }
  namespace security = orrery::prod::security;
  namespace crypto = orrery::platform::crypto;

  // The allocator's maintenance and decay tick run as in production.
  check(orrery::util::runtime::initialize(1).ok());
  check(orrery::util::allocator_stats::start_allocator_maintenance_task().ok());

  const std::string text = make_rows(g_payload_bytes);
  crypto::CryptoModule& module = crypto::process_module();
  std::vector<uint8_t> key(32);
  std::array<uint8_t, 16> iv{};
  check(module.random_bytes(key).ok() && module.random_bytes(iv).ok());
  const std::string key_text = orrery::util::base64_encode(key);

  ZSTD_CCtx* raw_cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(raw_cctx, ZSTD_c_compressionLevel, 3);
  auto compressor = security::Compressor::create();
  check(compressor.ok());
  const security::Encryptor encryptor(65536, module);

  std::printf(
      "payload: %zu MB of NDJSON rows (~225 bytes), best of %d interleaved rounds, one "
      "thread\n",
      g_payload_bytes >> 20, g_rounds);

  // Ours allocates the frame it returns, fresh on every call, as a byte
  // buffer of the library: from its private jemalloc, which keeps freed
  // pages for reuse, so no call pays a page fault per 4 KB for memory fresh
  // from the kernel. The host's malloc policy must make no difference; both
  // are shown: glibc's defaults, and glibc tuned to keep freed memory.
  std::size_t compressed_size = 0;
  std::vector<uint8_t> ready(ZSTD_compressBound(text.size()), 1);
  auto run_all = [&](const char* policy) {
    std::printf("\n== allocator: %s\n", policy);
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{64} << 10, std::size_t{4} << 10}) {
      const ByteArrays arrays = split(text, piece);
      const auto shared = std::make_shared<const ByteArrays>(arrays);
      Best streamed;
      Best fresh_raw;
      Best fresh_after_gap;
      Best one_pass;
      long our_faults = 0;
      long fresh_faults = 0;
      long gap_faults = 0;
      Best both;
      for (int round = 0; round < g_rounds; ++round) {
        const double r = seconds([&] {
          compressed_size = raw_streaming_into(raw_cctx, arrays, ready.data(), ready.size());
        });
        const double r1 =
            seconds([&] { raw_one_pass_into(raw_cctx, text, ready.data(), ready.size()); });
        // A fresh buffer per call, twice: the first comes a round (about
        // a second and a half) after the last one of that size, the second
        // right after the first, as in a busy pipeline.
        const std::size_t bound = ZSTD_compressBound(text.size());
        long faults_before = 0;
        auto fresh_call = [&] {
          faults_before = minor_faults();
          return seconds([&] {
            auto* fresh = static_cast<uint8_t*>(orrery::platform::alloc::allocate_bytes(bound));
            raw_streaming_into(raw_cctx, arrays, fresh, bound);
            orrery::platform::alloc::deallocate_bytes(fresh, bound);
          });
        };
        const double after_gap = fresh_call();
        gap_faults += minor_faults() - faults_before;
        fresh_after_gap.add(after_gap, r);
        const double f = fresh_call();
        fresh_faults += minor_faults() - faults_before;
        fresh_raw.add(f, r);
        faults_before = minor_faults();
        const double o = seconds([&] {
          orrery::util::Stream stream(shared);
          check(compressor->compress(stream).ok());
        });
        our_faults += minor_faults() - faults_before;
        streamed.add(o, r);
        one_pass.add(o, r1);

        const double raw_both = seconds([&] {
          const std::size_t n = raw_streaming_into(raw_cctx, arrays, ready.data(), ready.size());
          raw_ctr(key.data(), iv.data(), ready.data(), n);
        });
        ByteArrays payload = arrays;  // the caller hands its batch over
        const double ours_both = seconds([&] {
          check(encryptor.encrypt_with_key(std::move(payload), key_text, "k", "d", &*compressor)
                    .ok());
        });
        both.add(ours_both, raw_both);
      }
      std::printf("\narrays of %zu KB (%zu arrays; compressed to %.1f MB, %.2fx)\n", piece >> 10,
                  arrays.size(), static_cast<double>(compressed_size) / (1 << 20),
                  static_cast<double>(text.size()) / static_cast<double>(compressed_size));
      report("compression vs raw streaming zstd-3", streamed, text.size());
      std::printf("    (page faults per compression of ours: %ld)\n", our_faults / g_rounds);
      report("raw zstd-3, fresh vs reused buffer", fresh_raw, text.size());
      std::printf("    (page faults per call with a fresh buffer: %ld)\n", fresh_faults / g_rounds);
      report("  the same, first call after a round", fresh_after_gap, text.size());
      std::printf("    (page faults per call: %ld)\n", gap_faults / g_rounds);
      report("compression vs raw one-pass zstd-3", one_pass, text.size());
      report("encrypt (zstd + CTR) vs raw streaming+EVP", both, text.size());
    }
  };
  run_all("host malloc with glibc defaults");
  // glibc's largest mmap threshold (32 MB) keeps the frames on the heap.
  check(mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1);
  run_all("host malloc keeping freed memory");

  std::vector<uint8_t> buffer(text.begin(),
                              text.begin() + static_cast<std::ptrdiff_t>(compressed_size));
  Best ctr;
  for (int round = 0; round < g_rounds * 4; ++round) {
    const double r = seconds([&] { raw_ctr(key.data(), iv.data(), buffer.data(), buffer.size()); });
    const double o = seconds([&] {
      auto aes = module.aes256_key(std::span<const uint8_t, 32>(key.data(), 32));
      check(aes.ok());
      auto enc = (*aes)->ctr_encryptor(iv);
      check(enc.ok() && (*enc)->apply_in_place(buffer).ok());
    });
    ctr.add(o, r);
  }
  std::printf("\nencryption alone, %.1f MB\n", static_cast<double>(buffer.size()) / (1 << 20));
  report("AES-256-CTR vs raw EVP AES-256-CTR", ctr, buffer.size());
  ZSTD_freeCCtx(raw_cctx);

  std::printf("\nmemory (the 64 MB of rows still held as text)\n");
  report_memory("after the last payload was dropped");
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  report_memory("after 1.6 s idle");
  return 0;
}
