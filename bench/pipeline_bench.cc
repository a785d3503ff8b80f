// Throughput of one channel's data processor against the compression form
// it must take, on the same bytes, measured in one run with the rounds
// interleaved.
//
// The processor is fed through its input queue: every append (a buffer of
// about 1 KiB or 64 KiB of newline-delimited JSON rows, built beforehand as
// the bindings hand buffers over: exactly the rows' bytes, no spare room) is
// queued with its bytes counted in flight, then one kick wakes the processor.
// It drains batches, builds each registration (inline: joined and
// zstd-compressed; file mode: compressed and AES-256-CTR encrypted, then
// handed to an upload task whose uploader drops the bytes) and puts it on
// the output queue, which a consumer task on the same worker empties. The
// figure is the CPU time of the one runtime worker from the kick to the last
// registration: 256 MiB per case, so file mode makes four 64 MiB batches.
//
// Baseline, on the same batches (joined beforehand, outside the timing):
// one zstd level-3 frame per batch with no declared content size, the input
// handed over in slices of at most 4096 bytes, one reused context, into an
// output buffer made beforehand; for file mode AES-256-CTR in place on the
// frame as well.
//
// ratio = baseline time / processor time (1.0: no overhead). The table of
// targets follows the cases. Allocations (operator new) per append are
// counted over the processor run.
//
// usage: pipeline_bench [--smoke] [APPEND_SIZE [MODE]]
//   APPEND_SIZE, MODE  one append size (1024 or 65536) and one mode ("inline"
//                      or "file"), to run (or profile) one case alone
//   --smoke            4 MiB and one round per case, to check that it works
// Exits with 1 when the processor fails or a row does not come out of it.

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"
#include "prod/channel/data_processor.h"
#include "prod/channel/mode_selector.h"
#include "prod/cv_client/cv_contracts.h"
#include "prod/security/encryptor.h"
#include "stream_frame.h"
#include "util/base64.h"
#include "util/channel_identifier.h"
#include "util/client_identifier.h"
#include "util/runtime.h"

// The replaced operators below pair malloc with free; GCC sees the free of
// memory it believes came from the default operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace orrery;
using prod::channel::DataEntry;
using prod::channel::DataEntryInMemory;
using prod::channel::DataProcessor;
using prod::channel::RegistrationInfo;
using util::ByteArray;

std::size_t g_total_bytes = 256u << 20;
int g_rounds = 5;

// Newline-delimited JSON rows of about 225 bytes, cut into appends of about
// `append_size` bytes (whole rows, the last newline left to the processor).
std::vector<std::string> make_appends(std::size_t append_size) {
  std::mt19937_64 rng(42);
  std::vector<std::string> appends;
  std::string current;
  std::size_t total = 0;
  char row[512];
  while (total < g_total_bytes) {
    const int n = std::snprintf(
        row, sizeof row,
        "{\"event_id\":%llu,\"ts\":\"2026-01-%02dT%02d:%02d:%02d.%03dZ\",\"user\":\"user_%05u\","
        "\"country\":\"%s\",\"amount\":%u.%02u,\"status\":\"%s\",\"session\":\"%016llx\","
        "\"tags\":[\"t%u\",\"t%u\"],\"ok\":%s}",
        static_cast<unsigned long long>(rng() % 100000000), static_cast<int>(rng() % 28 + 1),
        static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60),
        static_cast<int>(rng() % 1000), static_cast<unsigned>(rng() % 50000),
        (const char*[]){"DE", "FR", "US", "JP", "BR", "IN"}[rng() % 6],
        static_cast<unsigned>(rng() % 1000), static_cast<unsigned>(rng() % 100),
        (const char*[]){"ok", "pending", "failed"}[rng() % 3],
        static_cast<unsigned long long>(rng()), static_cast<unsigned>(rng() % 20),
        static_cast<unsigned>(rng() % 20), (rng() % 2) ? "true" : "false");
    if (!current.empty()) current += '\n';
    current.append(row, static_cast<std::size_t>(n));
    if (current.size() >= append_size) {
      total += current.size() + 1;
      appends.push_back(std::move(current));
      current.clear();
    }
  }
  return appends;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Drops every fragment; the upload itself is not what is measured.
class DroppingUploader final : public prod::storage::FragmentUploader {
 public:
  platform::Task<util::Result<prod::storage::FileUploadResult>> upload_bytes(util::Stream,
                                                                             bool) override {
    co_return prod::storage::FileUploadResult{"stage/f", "etag", {}, 0};
  }
  std::string_view provider_name() const override { return "bench"; }
  std::string client_text() const override { return "bench"; }
};

ByteArray pipe_key() {
  ByteArray key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pipeline_bench: %s\n", what.c_str());
  std::exit(1);
}

struct RunResult {
  double cpu_seconds;
  uint64_t allocations;
  std::size_t registrations;
  std::vector<std::size_t> batch_bytes;  // joined bytes of each batch, in order
};

platform::Task<std::optional<RegistrationInfo>> recv_one(
    platform::QueueReceiver<RegistrationInfo>& rx) {
  co_return co_await rx.recv();
}

struct Consumed {
  std::size_t registrations = 0;
  uint64_t rows = 0;
};

// Takes registrations until every row is there (or none came for 20 s);
// awaits each upload.
platform::Task<Consumed> consume(platform::QueueReceiver<RegistrationInfo>& rx,
                                 uint64_t rows_expected) {
  std::size_t count = 0;
  uint64_t rows = 0;
  while (rows < rows_expected) {
    auto waited = co_await platform::timeout(std::chrono::seconds(20), recv_one(rx));
    if (waited.elapsed() || !waited.value()) break;
    std::optional<RegistrationInfo> item = std::move(waited).value();
    ++count;
    if (auto* r = std::get_if<prod::channel::InsertRowsRegistrationInfo>(&*item)) {
      rows += r->row_count;
    } else if (auto* f = std::get_if<prod::channel::InsertFilesRegistrationInfo>(&*item)) {
      auto task = f->take_upload_task();
      auto done = co_await *task;
      if (done.is_completed() && done.value().ok()) rows += done.value()->fragment_row_count;
    }
  }
  co_return Consumed{count, rows};
}

platform::Task<double> cpu_now() { co_return thread_cpu_seconds(); }

RunResult run_processor(platform::RuntimeHandle runtime, const std::vector<std::string>& appends,
                        bool file_mode,
                        std::shared_ptr<const prod::security::Encryptor> encryptor) {
  util::Config config = util::Config::defaults();
  config.max_append_request_buffer_duration_ms = util::Duration::from_secs(3600);
  if (!file_mode) {
    // Inline batches of 4 MiB whatever is buffered.
    config.max_buffered_kb_for_rowset_mode = UINT32_MAX;
    config.target_rowset_payload_size_mb = 4;
    config.max_rowset_payload_size_mb = 255;
  }
  const util::ChannelIdentifier channel = util::ChannelIdentifier::new_from_client_identifier(
      util::ClientIdentifier::create("db", "schema", "pipe", "bench"), "ch");
  auto selector = std::make_shared<prod::channel::ModeSelector>(channel, config, runtime.clock());
  if (file_mode) (void)selector->force_file_mode();
  auto inflight = std::make_shared<std::atomic<uint64_t>>(0);
  auto [in_tx, in_rx] = platform::bounded_queue<DataEntry>(appends.size() + 1);
  auto [kick_tx, kick_rx] = platform::watch_channel(runtime.clock().now());
  auto [out_tx, out_rx] = platform::bounded_queue<RegistrationInfo>(4);
  auto [err_tx, err_rx] = util::ClientErrorSender::create_queue();
  DataProcessor processor(channel, config, selector, std::make_shared<DroppingUploader>(),
                          encryptor, false, std::move(in_rx), std::move(kick_rx), inflight,
                          std::move(out_tx), std::move(err_tx), platform::metrics::Gauge(),
                          runtime.clock());

  // The hosts' buffers, made before the clock starts.
  const auto now = std::chrono::system_clock::now();
  for (const std::string& rows : appends) {
    ByteArray copy(rows.begin(), rows.end());
    inflight->fetch_add(copy.size());
    (void)in_tx.try_send(DataEntry(
        DataEntryInMemory(1, std::move(copy), std::string("s"), std::string("e"), now, 1)));
  }
  if (!processor.start().ok()) {
    std::fprintf(stderr, "the processor did not start\n");
    std::exit(1);
  }
  const double cpu_start = runtime.block_on(cpu_now()).value();
  const uint64_t allocations_start = g_allocations.load();
  // Stamped ahead, so it is newer than the task's start whatever the clock's
  // resolution.
  kick_tx.send(runtime.clock().now() + std::chrono::seconds(1));
  const Consumed consumed = runtime.block_on(consume(out_rx, appends.size())).value();
  if (auto error = err_rx.try_recv()) die("processor failed: " + error->display());
  if (consumed.rows != appends.size()) {
    die(std::to_string(consumed.rows) + " of " + std::to_string(appends.size()) +
        " rows came out of the processor");
  }
  const double cpu_end = runtime.block_on(cpu_now()).value();
  const uint64_t allocations = g_allocations.load() - allocations_start;
  (void)processor.shutdown();
  return RunResult{cpu_end - cpu_start, allocations, consumed.registrations, {}};
}

// The batches the processor makes: appends in order, cut once the bytes
// reach the cap; each batch joined with newlines.
std::vector<std::string> batches_of(const std::vector<std::string>& appends, std::size_t cap) {
  std::vector<std::string> batches;
  std::string current;
  std::size_t bytes = 0;
  for (const std::string& rows : appends) {
    current += rows;
    current += '\n';
    bytes += rows.size();
    if (bytes >= cap) {
      batches.push_back(std::move(current));
      current.clear();
      bytes = 0;
    }
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

double raw_baseline(const std::vector<std::string>& batches, bool encrypt) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  std::size_t largest = 0;
  for (const auto& b : batches) largest = std::max(largest, b.size());
  std::vector<uint8_t> out(ZSTD_compressBound(largest), 1);
  const ByteArray key = pipe_key();
  uint8_t iv[16] = {1, 2, 3};
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  const double start = thread_cpu_seconds();
  for (const std::string& batch : batches) {
    const std::size_t written = bench::compress_stream_frame(cctx, batch.data(), batch.size(), 4096,
                                                             out.data(), out.size());
    if (written == 0) die("zstd failed");
    if (encrypt) {
      int len = 0;
      EVP_EncryptInit_ex(evp, EVP_aes_256_ctr(), nullptr, key.data(), iv);
      EVP_EncryptUpdate(evp, out.data(), &len, out.data(), static_cast<int>(written));
    }
  }
  const double elapsed = thread_cpu_seconds() - start;
  EVP_CIPHER_CTX_free(evp);
  ZSTD_freeCCtx(cctx);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--smoke") {
      g_total_bytes = 4u << 20;
      g_rounds = 1;
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  if (positional.size() > 2) die("usage: pipeline_bench [--smoke] [APPEND_SIZE [MODE]]");
  const std::size_t only_size =
      positional.empty() ? 0 : std::strtoul(positional[0].c_str(), nullptr, 10);
  const std::string only_mode = positional.size() > 1 ? positional[1] : "";
  // The process-wide runtime, with one worker: the processor, its upload
  // tasks and the consumer share one core.
  if (!util::runtime::initialize(1).ok()) return 1;
  const platform::RuntimeHandle runtime = util::runtime::get_handle().value();
  auto encryptor = std::make_shared<const prod::security::Encryptor>(
      util::Config::defaults(), platform::watch_channel([] {
                                  prod::cv_client::CvPipeInfo info;
                                  info.encryption_info.pipe_key = util::base64_encode(pipe_key());
                                  info.encryption_info.pipe_key_id = "1";
                                  info.encryption_info.diversifier = "d";
                                  return info;
                                }())
                                    .second);

  // ratio: best raw time over best processor time; paired: the median of
  // the rounds' own ratios (a round's two runs see the same machine load).
  struct CaseFigures {
    double ratio;       // best baseline time / best processor time
    double paired;      // median of the rounds' own ratios
    double proc_ms_mb;  // processor CPU per MB
    double raw_ms_mb;   // baseline CPU per MB
  };
  std::map<std::pair<std::size_t, bool>, CaseFigures> figures;
  if (g_rounds == 1) std::printf("SMOKE: 4 MiB, one round per case, the figures mean nothing\n");
  std::printf("%-10s %-7s %10s %10s %8s %8s %12s %8s\n", "append", "mode", "proc MB/s", "raw MB/s",
              "ratio", "paired", "allocs/append", "batches");
  for (std::size_t append_size : {std::size_t{1024}, std::size_t{64 * 1024}}) {
    if (only_size != 0 && only_size != append_size) continue;
    const std::vector<std::string> appends = make_appends(append_size);
    std::size_t bytes = 0;
    for (const auto& a : appends) bytes += a.size() + 1;
    for (bool file_mode : {false, true}) {
      if (!only_mode.empty() && only_mode != (file_mode ? "file" : "inline")) continue;
      const std::vector<std::string> batches =
          batches_of(appends, file_mode ? (64u << 20) : (4u << 20));
      double best_proc = 1e9;
      double best_raw = 1e9;
      std::vector<double> paired;  // raw / processor of the same round
      RunResult last{};
      for (int round = 0; round < g_rounds; ++round) {
        last = run_processor(runtime, appends, file_mode, encryptor);
        const double raw = raw_baseline(batches, file_mode);
        best_proc = std::min(best_proc, last.cpu_seconds);
        best_raw = std::min(best_raw, raw);
        paired.push_back(raw / last.cpu_seconds);
      }
      std::sort(paired.begin(), paired.end());
      const double mb = static_cast<double>(bytes) / 1e6;
      std::printf("%-10zu %-7s %10.1f %10.1f %8.3f %8.3f %12.2f %8zu\n", append_size,
                  file_mode ? "file" : "inline", mb / best_proc, mb / best_raw,
                  best_raw / best_proc, paired[paired.size() / 2],
                  static_cast<double>(last.allocations) / static_cast<double>(appends.size()),
                  last.registrations);
      std::fflush(stdout);
      figures[{append_size, file_mode}] = {best_raw / best_proc, paired[paired.size() / 2],
                                           best_proc * 1e3 / mb, best_raw * 1e3 / mb};
    }
  }

  // The targets this program measures (the end-to-end ones are
  // append_to_ack_bench's), from this run.
  std::printf("\n| measure | figure | target | met? |\n|---|---|---|---|\n");
  for (std::size_t append_size : {std::size_t{64 * 1024}, std::size_t{1024}}) {
    const auto it = figures.find({append_size, true});
    if (it == figures.end()) continue;
    const CaseFigures& f = it->second;
    const char* size = append_size == 1024 ? "1 KiB" : "64 KiB";
    std::printf(
        "| one channel's processor, file mode, %s appends ÷ streaming zstd-3 + AES on "
        "one core | %.3f (paired %.3f) | >= 0.97 | %s |\n",
        size, f.ratio, f.paired, f.ratio >= 0.97 ? "yes" : "NO");
    std::printf(
        "| processor CPU per MB, file mode, %s appends ÷ streaming zstd-3 + AES CPU per "
        "MB (the processor's share of the client's) | %.3f (%.2f ÷ %.2f ms/MB) | <= "
        "1.12 | %s |\n",
        size, f.proc_ms_mb / f.raw_ms_mb, f.proc_ms_mb, f.raw_ms_mb,
        f.proc_ms_mb / f.raw_ms_mb <= 1.12 ? "yes" : "NO");
  }
  return 0;
}
