// From the host's append to its acknowledgement, through the whole channel
// pipeline and the local service running as a program of its own
// (orrery-local-service, with --lean when it offers it) on loopback.
//
// Cases: 1 and 8 channels, rows of 1 KiB and 64 KiB, inline and file mode.
// Inline cases are configured so that every batch goes inline however far
// the host runs ahead (and buffer at most 32 MiB, eight batches, so the
// flush after the window stays short); file-mode cases send every batch as
// a compressed, AES-256-CTR encrypted fragment uploaded to the service's
// Google Cloud Storage store, registered, read back and checked by the
// service (with the default settings for one channel; eight channels buffer
// at most 128 MiB each, two batches). One host
// thread per channel appends one row per call, each call with its own
// buffer of exactly the row's bytes (as the bindings hand them over), and a
// future id. A refused (pushed back) append is tried again 200 us later
// with a new buffer built from the host's own bytes, as a binding's next
// call would: the refused call consumed the earlier one.
//
// Each case runs in a process of its own (this program, started again with
// --child), so its memory figures are its own, with the runtime's allocator
// upkeep (the unused-page tick) and the metrics recorder a process start-up
// installs. The hosts append without pause; the first batches are warm-up
// (until three acknowledgements came and 3 s passed); the steady window that
// follows lasts at least --seconds (default 10) and two acknowledgements. Then the hosts stop,
// every channel is flushed and closed. Printed per case:
//   MB/s        row bytes acknowledged in the steady window / its length (the
//               window opens and closes with an acknowledgement, so it
//               holds whole batches)
//   ratio       MB/s / the one-core baseline below (zstd-3 + AES)
//   cli ms/MB   the client's CPU time per MB acknowledged in the window: the
//               process's CPU time less the host threads' and this
//               program's main thread's own, plus the CPU time spent
//               inside the append calls
//   host busy   the host threads' CPU time / (window x threads): well below
//               100 % with no pushback, the machine starved the hosts
//   svc ms/MB   the service process's CPU time per MB (from /proc)
//   call        p50/p99/p999 of the successful append calls in the window
//   ack         p50/p99 from the append call to its acknowledgement (a
//               sample of the ids appended in the window)
//   upload      p50/p99 of the stage uploads in the window, from the
//               client's own `file_upload_latency_ms` histogram
//   RSS start / peak / after   resident memory before the first append, its
//               high-water mark until the flush, and 2 s after the close
//   cores       the cores this process may use, and the cores busy on
//               average in the window (client + service CPU time / time)
// Baselines, on 256 MiB of the same rows joined with newlines, on one core
// (thread CPU time, each 64 MiB's fastest of five rounds):
//   streaming   one zstd level-3 frame per 64 MiB, no declared content size,
//               input in slices of at most 4096 bytes, one reused context,
//               into an output buffer made beforehand, then AES-256-CTR on
//               the frame: the form the client's compressor must take, and
//               the denominator of every ratio
//   one-shot    ZSTD_compress2 per 4 MiB (size declared) + AES, for reference
//   8 threads   the streaming baseline on 8 threads at once (each its own
//               contexts and 128 MiB of rows from its own place in the pool,
//               as eight channels walk it): CPU ms/MB and MB/s per thread.
//               A reference for the eight-channel CPU per MB (what the
//               machine adds when eight threads compress at once), not a
//               denominator; measured when an eight-channel case runs
// The table of targets follows the cases.
//
// usage: append_to_ack_bench [--smoke] [--seconds N] [--warmup N] [--workers N]
//                            [--service-threads N] [--only CHANNELS,ROW,MODE]
//   --seconds N          steady window per case (default 10)
//   --warmup N           at least N seconds of warm-up (default 3)
//   --workers N          runtime worker threads (default 8)
//   --service-threads N  the service's serving threads (default 8)
//   --only 1,65536,file  run that one case
//   --smoke              a short window per case, to check that it works
// Exits with 1 when an append is refused other than pushed back, an
// acknowledgement fails, comes twice or never comes, an inline case uploads
// a file, or the client reports an error.

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/runtime/snapshot_channel.h"
#include "prod/channel/channel.h"
#include "prod/channel/inner_channel.h"
#include "prod/cv_client/cv_data_client.h"
#include "prod/cv_client/cv_mgmt_client.h"
#include "prod/cv_client/exponential_backoff.h"
#include "prod/cv_client/pipe_info_manager.h"
#include "prod/metrics/api_metrics.h"
#include "prod/metrics/metrics.h"
#include "prod/metrics/telemetry_recorder.h"
#include "prod/security/auth_manager.h"
#include "prod/security/encryptor.h"
#include "prod/security/scoped_token_manager.h"
#include "prod/storage/file_uploader.h"
#include "stream_frame.h"
#include "util/allocator_stats.h"
#include "util/backpressure_handler.h"
#include "util/base64.h"
#include "util/channel_identifier.h"
#include "util/client_error_sender.h"
#include "util/client_identifier.h"
#include "util/config.h"
#include "util/message_ack_handler.h"
#include "util/process_info_provider.h"
#include "util/runtime.h"

extern char** environ;

namespace {

using namespace orrery;
namespace cv_client = orrery::prod::cv_client;
namespace security = orrery::prod::security;
namespace storage = orrery::prod::storage;
using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The running service program, stopped by `die` too: it would outlive the
// bench (and hold its output open) otherwise. Set in the parent only.
pid_t g_service_pid = 0;
const char* g_name = "append_to_ack_bench";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", g_name, what.c_str());
  if (g_service_pid > 0) {
    kill(g_service_pid, SIGTERM);
    waitpid(g_service_pid, nullptr, 0);
  }
  std::exit(1);
}

// ---- small figures ------------------------------------------------------------

// Counts of non-negative values in log-linear buckets (32 per power of two,
// about 3 % wide): fixed memory however many values, so the bookkeeping
// does not grow the memory being measured.
class LogHistogram {
 public:
  void add(uint64_t v) {
    ++counts_[index(v)];
    ++total_;
  }
  void merge(const LogHistogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }
  uint64_t total() const { return total_; }
  // The middle of the bucket that holds the value of rank p * total.
  double percentile(double p) const {
    if (total_ == 0) return 0;
    const auto rank = static_cast<uint64_t>(std::max(1.0, p * static_cast<double>(total_)));
    uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return middle(i);
    }
    return middle(kBuckets - 1);
  }

 private:
  static constexpr std::size_t kBuckets = 64 + 58 * 32;
  static std::size_t index(uint64_t v) {
    if (v < 64) return static_cast<std::size_t>(v);
    const int e = std::bit_width(v) - 1;  // 6..63
    const auto sub = static_cast<std::size_t>((v >> (e - 5)) & 31);
    return 64 + static_cast<std::size_t>(e - 6) * 32 + sub;
  }
  static double middle(std::size_t i) {
    if (i < 64) return static_cast<double>(i);
    const int e = static_cast<int>((i - 64) / 32) + 6;
    const double sub = static_cast<double>((i - 64) % 32);
    const double width = std::ldexp(1.0, e - 5);
    return (32 + sub) * width + width / 2;
  }
  std::array<uint64_t, kBuckets> counts_{};
  uint64_t total_ = 0;
};

double proc_status_mib(pid_t pid, const char* field) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::stod(line.substr(n + 1)) / 1024.0;
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// User + system CPU seconds of a process, from /proc/PID/stat.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int allowed_cores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  return CPU_COUNT(&cpus);
}

// ---- the service as a program of its own ----------------------------------

// Starts `args` with its standard output on a pipe; the pipe's read end.
int spawn_with_output(const std::vector<std::string>& args, pid_t* pid) {
  int out[2];
  if (pipe(out) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    die("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  return out[0];
}

std::string program_output(const std::vector<std::string>& args) {
  pid_t pid = 0;
  const int out = spawn_with_output(args, &pid);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(args[0] + " " + (args.size() > 1 ? args[1] : "") + " failed");
  }
  return text;
}

class ServiceProcess {
 public:
  ServiceProcess(int threads, bool lean) {
    std::vector<std::string> args = {ORRERY_LOCAL_SERVICE_PROGRAM, "--threads",
                                     std::to_string(threads)};
    if (lean) args.emplace_back("--lean");
    const int out = spawn_with_output(args, &pid_);
    g_service_pid = pid_;
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    close(out);
    if (line.rfind("PORT=", 0) != 0) die("the service printed no port: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  ~ServiceProcess() {
    g_service_pid = 0;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // One admin call over a fresh connection; the status code.
  int admin(const std::string& method, const std::string& path, const std::string& body) const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      die("cannot reach the service");
    }
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Content-Type: application/json\r\nConnection: close\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
      if (n <= 0) die("admin write failed");
      sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    close(fd);
    if (answer.size() < 12) die("no admin answer");
    return std::stoi(answer.substr(9, 3));
  }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

// ---- rows -------------------------------------------------------------------

// A pool of 8 MiB of JSON rows of `row_size` bytes, words drawn at random,
// so the bytes compress about as real rows do and no row repeats within
// zstd's window.
std::vector<std::string> make_rows(std::size_t row_size) {
  static const char* kWords[] = {"alpha",  "bravo",    "charlie", "delta",  "echo",    "foxtrot",
                                 "golf",   "hotel",    "india",   "juliet", "kilo",    "lima",
                                 "mike",   "november", "oscar",   "papa",   "quebec",  "romeo",
                                 "sierra", "tango",    "uniform", "victor", "whiskey", "xray"};
  std::mt19937_64 random(42);
  std::vector<std::string> rows;
  const std::size_t count = std::max<std::size_t>(8, (8u << 20) / row_size);
  for (std::size_t r = 0; r < count; ++r) {
    std::string row = "{\"id\":" + std::to_string(r) +
                      ",\"ts\":" + std::to_string(1700000000000 + random() % 100000000) +
                      ",\"text\":\"";
    while (row.size() + 2 < row_size) {
      row += kWords[random() % std::size(kWords)];
      row += random() % 3 == 0 ? std::to_string(random() % 100000) : " ";
    }
    row.resize(row_size - 2);
    row += "\"}";
    rows.push_back(std::move(row));
  }
  return rows;
}

// The row of channel `c`'s append number `i` (from 0). Each channel walks the
// whole pool (7919 is a prime that divides no pool size), from its own place:
// a channel that cycled through a part of the pool smaller than the
// compressor's window would compress far better and faster than the
// baseline's bytes, and its figures would mean nothing.
const std::string& row_of(const std::vector<std::string>& pool, int channels, int c,
                          std::size_t i) {
  const std::size_t start =
      static_cast<std::size_t>(c) * (pool.size() / static_cast<std::size_t>(channels));
  return pool[(start + (i + 1) * 7919) % pool.size()];
}

// ---- baselines --------------------------------------------------------------

struct Baseline {
  double streaming_zstd_mb_s = 0;
  double streaming_mb_s = 0;  // + AES: the ratios' denominator
  double oneshot_mb_s = 0;    // one-shot 4 MiB frames + AES
};

// Each 64 MiB of the bytes is measured in every round and its fastest round
// counts: on a crowded machine another process only ever adds time.
Baseline measure_baseline(const std::vector<std::string>& pool, std::size_t total, int rounds) {
  std::string joined;
  joined.reserve(total + pool[0].size() + 1);
  for (std::size_t i = 0; joined.size() < total; ++i) {
    joined += row_of(pool, 1, 0, i);
    joined += '\n';
  }
  constexpr std::size_t kStreamFrame = 64u << 20;
  constexpr std::size_t kOneShotFrame = 4u << 20;
  constexpr std::size_t kSlice = 4096;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  std::string out(ZSTD_compressBound(kStreamFrame), '\1');
  unsigned char key[32];
  unsigned char iv[16];
  std::memset(key, 7, sizeof key);
  std::memset(iv, 9, sizeof iv);
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  auto encrypt = [&](std::size_t n) {
    int length = 0;
    EVP_EncryptInit_ex(evp, EVP_aes_256_ctr(), nullptr, key, iv);
    EVP_EncryptUpdate(evp, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(n));
  };
  const std::size_t frames = (joined.size() + kStreamFrame - 1) / kStreamFrame;
  std::vector<double> zstd_s(frames, 1e9);
  std::vector<double> streaming_s(frames, 1e9);
  std::vector<double> oneshot_s(frames, 1e9);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t at = f * kStreamFrame;
      const std::size_t end = std::min(joined.size(), at + kStreamFrame);
      const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      const std::size_t written =
          bench::compress_stream_frame(cctx, joined.data() + at, end - at, kSlice,
                                       reinterpret_cast<uint8_t*>(out.data()), out.size());
      if (written == 0) die("zstd failed");
      const double t1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      encrypt(written);
      const double t2 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      for (std::size_t o = at; o < end; o += kOneShotFrame) {
        const std::size_t written = ZSTD_compress2(cctx, out.data(), out.size(), joined.data() + o,
                                                   std::min(kOneShotFrame, end - o));
        if (ZSTD_isError(written)) die("zstd failed");
        encrypt(written);
      }
      const double t3 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      zstd_s[f] = std::min(zstd_s[f], t1 - t0);
      streaming_s[f] = std::min(streaming_s[f], t2 - t0);
      oneshot_s[f] = std::min(oneshot_s[f], t3 - t2);
    }
  }
  EVP_CIPHER_CTX_free(evp);
  ZSTD_freeCCtx(cctx);
  auto sum = [](const std::vector<double>& v) {
    double total = 0;
    for (double x : v) total += x;
    return total;
  };
  const double mb = static_cast<double>(joined.size()) / 1e6;
  return {mb / sum(zstd_s), mb / sum(streaming_s), mb / sum(oneshot_s)};
}

// The streaming baseline on `threads` threads at once, each with its own
// contexts and its own bytes: `per_thread` bytes of rows walked from the
// thread's own place in the pool, as channel `t` of as many channels walks
// it. The threads start each round together; each 64 MiB's fastest round
// counts, as above. What this costs per MB beyond the one-core figure is the
// machine's share (caches, memory bandwidth, clock) of any client that
// compresses on that many cores at once.
struct ParallelBaseline {
  double cpu_ms_per_mb = 0;    // thread CPU time per MB, over all threads
  double mb_s_per_thread = 0;  // each thread's MB / its wall time, averaged
};

ParallelBaseline measure_parallel_baseline(const std::vector<std::string>& pool, int threads,
                                           std::size_t per_thread, int rounds) {
  constexpr std::size_t kStreamFrame = 64u << 20;
  constexpr std::size_t kSlice = 4096;
  struct PerThread {
    double cpu_s = 0;
    double wall_s = 0;
    double mb = 0;
  };
  std::vector<PerThread> results(static_cast<std::size_t>(threads));
  std::barrier start(threads);
  std::atomic<bool> failed{false};
  auto work = [&](int t) {
    std::string joined;
    joined.reserve(per_thread + pool[0].size() + 1);
    for (std::size_t i = 0; joined.size() < per_thread; ++i) {
      joined += row_of(pool, threads, t, i);
      joined += '\n';
    }
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    std::string out(ZSTD_compressBound(std::min(kStreamFrame, joined.size())), '\1');
    unsigned char key[32];
    unsigned char iv[16];
    std::memset(key, 7, sizeof key);
    std::memset(iv, 9, sizeof iv);
    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    const std::size_t frames = (joined.size() + kStreamFrame - 1) / kStreamFrame;
    std::vector<double> cpu_s(frames, 1e9);
    std::vector<double> wall_s(frames, 1e9);
    for (int round = 0; round < rounds; ++round) {
      start.arrive_and_wait();
      for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t at = f * kStreamFrame;
        const std::size_t end = std::min(joined.size(), at + kStreamFrame);
        const int64_t w0 = now_ns();
        const double c0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const std::size_t written =
            bench::compress_stream_frame(cctx, joined.data() + at, end - at, kSlice,
                                         reinterpret_cast<uint8_t*>(out.data()), out.size());
        if (written == 0) failed.store(true);
        int length = 0;
        EVP_EncryptInit_ex(evp, EVP_aes_256_ctr(), nullptr, key, iv);
        EVP_EncryptUpdate(evp, reinterpret_cast<unsigned char*>(out.data()), &length,
                          reinterpret_cast<const unsigned char*>(out.data()),
                          static_cast<int>(written));
        cpu_s[f] = std::min(cpu_s[f], cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c0);
        wall_s[f] = std::min(wall_s[f], static_cast<double>(now_ns() - w0) * 1e-9);
      }
    }
    EVP_CIPHER_CTX_free(evp);
    ZSTD_freeCCtx(cctx);
    PerThread& r = results[static_cast<std::size_t>(t)];
    for (std::size_t f = 0; f < frames; ++f) {
      r.cpu_s += cpu_s[f];
      r.wall_s += wall_s[f];
    }
    r.mb = static_cast<double>(joined.size()) / 1e6;
  };
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(work, t);
  for (std::thread& thread : running) thread.join();
  if (failed.load()) die("zstd failed");
  double cpu_s = 0;
  double mb = 0;
  double mb_s = 0;
  for (const PerThread& r : results) {
    cpu_s += r.cpu_s;
    mb += r.mb;
    mb_s += r.mb / r.wall_s;
  }
  return {1e3 * cpu_s / mb, mb_s / threads};
}

// ---- the client side (in the child) ---------------------------------------

constexpr int64_t kIdStride = int64_t{1} << 40;  // channel c's ids: c * stride + 1, + 2, ...

// Keeps every acknowledged range with its time; checked after the run.
class RecordingAckHandler final : public util::MessageAckHandler {
 public:
  struct Acked {
    int64_t first;
    int64_t last;
    int64_t at_ns;
  };
  util::Status mark_complete(std::span<const int64_t> ranges, util::Status result,
                             std::optional<std::string>, uint16_t) override {
    const int64_t now = now_ns();
    if (!result.ok()) {
      std::fprintf(stderr, "%s: an acknowledgement failed: %s\n", g_name,
                   result.error().display().c_str());
      failed_.store(true);
    }
    std::lock_guard lock(mu_);
    for (std::size_t r = 0; r + 1 < ranges.size(); r += 2) {
      acked_.push_back({ranges[r], ranges[r + 1], now});
      last_.ids += static_cast<uint64_t>(ranges[r + 1] - ranges[r] + 1);
    }
    ++last_.calls;
    last_.at_ns = now;
    calls_.store(last_.calls);
    return util::ok_status();
  }
  util::Status invalidate_all_pending_futures(util::IngestError error) override {
    std::fprintf(stderr, "%s: channel invalidated: %s\n", g_name, error.display().c_str());
    failed_.store(true);
    return util::ok_status();
  }
  // The acknowledgements so far and the time of the last one.
  struct Point {
    uint64_t calls = 0;
    uint64_t ids = 0;
    int64_t at_ns = 0;
  };
  Point point() {
    std::lock_guard lock(mu_);
    return last_;
  }
  uint64_t calls() const { return calls_.load(); }
  bool failed() const { return failed_.load(); }
  std::vector<Acked> take() {
    std::lock_guard lock(mu_);
    return std::move(acked_);
  }

 private:
  std::mutex mu_;
  std::vector<Acked> acked_;  // guarded by mu_
  Point last_;                // guarded by mu_
  std::atomic<uint64_t> calls_{0};
  std::atomic<bool> failed_{false};
};

struct Client {
  util::Config config;
  util::ClientIdentifier id = util::ClientIdentifier::create("db", "sch", "pipe", "bench");
  std::shared_ptr<platform::http::HttpClient> http;
  std::optional<util::ClientErrorSender> error_tx;
  std::optional<util::ClientErrorReceiver> error_rx;
  std::shared_ptr<security::AuthManager> base;
  std::shared_ptr<security::AuthManager> scoped;
  std::shared_ptr<cv_client::CvManagementClient> mgmt;
  std::shared_ptr<cv_client::CvDataClient> data;
  std::unique_ptr<cv_client::PipeInfoManager> pipe_info;
  std::shared_ptr<storage::FileUploader> uploader;
  std::shared_ptr<const security::Encryptor> encryptor;
  std::optional<platform::SnapshotSender<util::ProcessInfo>> memory_tx;
  std::shared_ptr<const util::BackpressureHandler> backpressure;
};

template <class T>
T check(util::Result<T> result, const char* what) {
  if (!result.ok()) die(std::string(what) + ": " + result.error().display());
  return std::move(result).value();
}

// The client as client assembly builds it, on the service's port. The
// memory snapshot is a roomy constant: the bench measures the pipeline, not
// the memory guard (which would refuse appends on a crowded machine).
std::unique_ptr<Client> make_client(uint16_t port) {
  auto client = std::make_unique<Client>();
  util::Config& config = client->config;
  config.authorization_type = util::AuthType::PAT;
  config.personal_access_token = "bench-pat";
  config.account = "bench";
  config.user = "bench";
  config.url = "http://127.0.0.1:" + std::to_string(port);
  config.scheme = "http";
  config.host = "127.0.0.1";
  config.port = port;
  config.enable_telemetry_reporting = false;
  platform::RuntimeHandle runtime = check(util::runtime::get_handle(), "runtime");
  platform::Clock& clock = runtime.clock();
  auto http = platform::http::HttpClient::create(runtime);
  if (!http.ok()) die("no http client");
  client->http = std::move(http).value();
  auto [tx, rx] = util::ClientErrorSender::create_queue();
  client->error_tx.emplace(std::move(tx));
  client->error_rx.emplace(std::move(rx));
  const auto mgmt_backoff = cv_client::ExponentialBackoff::from_mgmt_config(config);
  client->base =
      check(runtime.block_on(security::create_auth_manager(config, client->id, client->http,
                                                           *client->error_tx, mgmt_backoff, clock)),
            "token source");
  const std::string subdomain =
      check(runtime.block_on(cv_client::CvManagementClient::get_subdomain_name(
                config, client->http, client->base, mgmt_backoff, *client->error_tx, clock)),
            "host lookup");
  client->scoped = check(runtime.block_on(security::ScopedTokenManager::create(
                             client->base, config, client->id, subdomain, client->http,
                             *client->error_tx, mgmt_backoff, clock)),
                         "scoped token");
  client->mgmt = std::make_shared<cv_client::CvManagementClient>(
      config, client->id, subdomain, client->http, client->scoped, mgmt_backoff, *client->error_tx,
      clock);
  client->data = std::make_shared<cv_client::CvDataClient>(
      config, client->id, subdomain, client->http, client->scoped,
      cv_client::ExponentialBackoff::from_data_config(config), *client->error_tx, clock);
  client->pipe_info =
      check(runtime.block_on(cv_client::PipeInfoManager::create(
                client->id, client->mgmt, util::Duration::from_secs(60), *client->error_tx, clock)),
            "pipe information");
  storage::FileUploaderSeams seams;
  seams.providers.gcs = {.http_client = client->http,
                         .service_address = "http://127.0.0.1:" + std::to_string(port),
                         .clock = &clock};
  client->uploader = check(runtime.block_on(storage::FileUploader::create(
                               client->id, config, *client->pipe_info, seams)),
                           "file uploader");
  client->encryptor =
      std::make_shared<const security::Encryptor>(config, client->pipe_info->pipe_info_rx());
  util::ProcessInfo roomy;
  roomy.process_used_memory_bytes = uint64_t{1} << 30;
  roomy.process_total_memory_bytes = uint64_t{64} << 30;
  roomy.system_used_memory_bytes = uint64_t{1} << 30;
  roomy.system_total_memory_bytes = uint64_t{64} << 30;
  auto [memory_tx, memory_rx] = platform::snapshot_channel<util::ProcessInfo>(roomy);
  client->memory_tx.emplace(std::move(memory_tx));
  client->backpressure =
      std::make_shared<const util::BackpressureHandler>(std::move(memory_rx), config);
  return client;
}

// The client's own upload-latency histograms (one per stage), read from the
// telemetry recorder the metrics start-up installed.
std::vector<std::shared_ptr<prod::metrics::SummaryHistogram>> client_histograms(
    std::string_view name) {
  std::vector<std::shared_ptr<prod::metrics::SummaryHistogram>> found;
  if (auto recorder = prod::metrics::telemetry_recorder()) {
    for (auto& [key, cell] : recorder->histograms()) {
      if (key.name() == name) found.push_back(cell);
    }
  }
  return found;
}

uint64_t client_counter(std::string_view name) {
  uint64_t total = 0;
  if (auto recorder = prod::metrics::telemetry_recorder()) {
    for (auto& [key, cell] : recorder->counters()) {
      if (key.name() == name) total += cell->value();
    }
  }
  return total;
}

struct CaseSpec {
  int channels = 1;
  std::size_t row_size = 1024;
  bool file_mode = false;
};

struct ChildOptions {
  CaseSpec spec;
  uint16_t port = 0;
  pid_t service_pid = 0;
  int case_number = 0;
  double seconds = 10;
  double warmup = 3;
  std::size_t workers = 8;
  bool smoke = false;
};

// What one host thread leaves behind.
struct HostRecord {
  LogHistogram calls;                                // successful calls in the window, ns
  std::vector<std::pair<int64_t, int64_t>> sampled;  // (id, append time) in the window
  uint64_t refusals = 0;
  uint64_t appended = 0;
  std::atomic<int64_t> call_ns_in_window{0};  // CPU of every call in the window, refused ones too
};

int run_child(const ChildOptions& o) {
  // Ends with the parent (which owns the service this one talks to).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  const CaseSpec& spec = o.spec;
  if (!util::runtime::initialize(o.workers).ok()) die("no runtime");
  // What a process start-up runs: the allocator upkeep (the unused-page tick)
  // and the metrics recorder (telemetry alone, the default).
  if (!util::allocator_stats::start_allocator_maintenance_task().ok()) die("no allocator upkeep");
  if (!prod::metrics::initialize_without_prometheus().ok()) die("no metrics");
  const auto pool = make_rows(spec.row_size);
  auto client = make_client(o.port);
  platform::RuntimeHandle runtime = check(util::runtime::get_handle(), "runtime");

  util::Config config = client->config;
  if (spec.file_mode) {
    config.max_buffered_kb_for_rowset_mode = 0;  // every batch a file fragment
  } else {
    // Every batch inline: the mode thresholds out of reach, batches of at
    // most the rowset target, so the host running ahead cannot turn them
    // into file fragments.
    config.max_buffered_kb_for_rowset_mode = UINT32_MAX;
    config.max_rowset_payload_size_mb = UINT8_MAX;
    config.max_append_request_buffer_duration_ms = util::Duration::from_millis(10);
    // Eight batches queued keep a channel saturated; more would only make
    // the flush after the window long.
    config.max_append_bytes_to_buffer = 32u << 20;
  }
  if (spec.file_mode && spec.channels > 1) {
    // Two batches per channel keep it saturated; eight channels with the
    // default would hold 2 GiB and take minutes to flush after the window.
    config.max_append_bytes_to_buffer = 128u << 20;
  }
  if (o.smoke) {
    // Small buffers, so the flush after the short window is quick.
    config.max_append_bytes_to_buffer = 8u << 20;
    config.target_buffer_file_size_mb = 2;
  }
  auto acks = std::make_shared<RecordingAckHandler>();
  std::vector<std::shared_ptr<prod::channel::Channel>> channels;
  for (int c = 0; c < spec.channels; ++c) {
    const std::string name = "bench_" + std::to_string(o.case_number) + "_" + std::to_string(c);
    auto opened = check(runtime.block_on(client->mgmt->open_channel(name, std::nullopt,
                                                                    prod::metrics::ApiMetrics{})),
                        "open channel");
    channels.push_back(
        check(prod::channel::Channel::create(
                  util::ChannelIdentifier::new_from_client_identifier(client->id, name),
                  opened.next_continuation_token, client->mgmt, client->data, client->uploader,
                  client->encryptor, config, nullptr, nullptr, client->backpressure,
                  *client->error_tx, nullptr, acks, false),
              "channel"));
  }

  const std::size_t sample_every = std::max<std::size_t>(1, 16384 / spec.row_size);
  std::vector<std::unique_ptr<HostRecord>> records;
  for (int c = 0; c < spec.channels; ++c) records.push_back(std::make_unique<HostRecord>());
  std::atomic<bool> recording{false};
  std::atomic<bool> stop{false};

  const double rss_start = proc_status_mib(0, "VmRSS:");
  reset_peak_rss();
  const int64_t started = now_ns();
  std::vector<std::thread> hosts;
  for (int c = 0; c < spec.channels; ++c) {
    hosts.emplace_back([&, c] {
      auto& channel = *channels[static_cast<std::size_t>(c)];
      HostRecord& record = *records[static_cast<std::size_t>(c)];
      std::size_t i = 0;
      for (; !stop.load(std::memory_order_relaxed); ++i) {
        const int64_t id = c * kIdStride + static_cast<int64_t>(i) + 1;
        const std::string& row = row_of(pool, spec.channels, c, i);
        bool admitted = false;
        while (!admitted) {
          // The binding's buffer: exactly the row's bytes, no spare room.
          util::ByteArray bytes(row.begin(), row.end());
          std::optional<std::string> offset = std::to_string(i + 1);
          std::optional<std::string> end_offset = offset;
          const bool in_window = recording.load(std::memory_order_relaxed);
          // The call's CPU time (read outside its wall-clock time): on a
          // crowded machine its wall time also holds preemption.
          const double cpu_before = in_window ? cpu_seconds(CLOCK_THREAD_CPUTIME_ID) : 0;
          const int64_t before = now_ns();
          util::Status status = channel.append_bytes(std::move(bytes), 1, std::move(offset),
                                                     std::move(end_offset), id);
          const int64_t after = now_ns();
          if (in_window) {
            const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
            record.call_ns_in_window.fetch_add(static_cast<int64_t>(cpu * 1e9),
                                               std::memory_order_relaxed);
          }
          if (status.ok()) {
            admitted = true;
            if (in_window) {
              record.calls.add(static_cast<uint64_t>(after - before));
              if (i % sample_every == 0) record.sampled.emplace_back(id, before);
            }
            break;
          }
          if (!status.error().is<util::IngestError::ReceiverSaturated>()) {
            die("append failed: " + status.error().display());
          }
          ++record.refusals;
          if (stop.load(std::memory_order_relaxed)) break;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!admitted) break;
      }
      record.appended = i;
      util::Status flushed = channel.wait_for_channel_flush(std::chrono::seconds(600));
      if (!flushed.ok()) die("flush failed: " + flushed.error().display());
    });
  }

  // The window runs from one acknowledgement to another, so that it holds
  // whole batches: it opens at the first one after the warm-up (the first
  // batches, three acknowledgements, and some seconds) and closes at the
  // first one after `seconds` that is at least the second in the window.
  auto seconds_since = [](int64_t t) { return static_cast<double>(now_ns() - t) / 1e9; };
  auto next_ack = [&](uint64_t after_calls) {
    while (acks->calls() <= after_calls) {
      if (acks->failed()) die("an acknowledgement failed");
      if (seconds_since(started) > 900) die("no acknowledgement came in time");
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  };
  const double warmup = o.smoke ? 0.2 : o.warmup;
  const uint64_t warm_acks = o.smoke ? 1 : 3;
  next_ack(warm_acks - 1);
  while (seconds_since(started) < warmup) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  next_ack(acks->calls());

  auto upload_histograms = client_histograms("file_upload_latency_ms");
  for (auto& h : upload_histograms) (void)h->get(true);
  std::vector<clockid_t> host_clocks;
  for (auto& host : hosts) {
    clockid_t id{};
    pthread_getcpuclockid(host.native_handle(), &id);
    host_clocks.push_back(id);
  }
  auto host_cpu = [&] {
    double total = 0;
    for (clockid_t id : host_clocks) total += cpu_seconds(id);
    return total;
  };
  const uint64_t uploads0 = client_counter("file_upload_count");
  const double process_cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double main_cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const double host_cpu0 = host_cpu() + main_cpu0;
  const double service_cpu0 = process_cpu_seconds(o.service_pid);
  const RecordingAckHandler::Point open = acks->point();
  recording.store(true);

  const double seconds = o.smoke ? 0.5 : o.seconds;
  while (seconds_since(open.at_ns) < seconds) {
    if (acks->failed()) die("an acknowledgement failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  next_ack(std::max(acks->calls(), open.calls + 1));

  recording.store(false);
  const RecordingAckHandler::Point close = acks->point();
  const double process_cpu1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double main_cpu1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const double host_cpu1 = host_cpu() + main_cpu1;
  const double service_cpu1 = process_cpu_seconds(o.service_pid);
  const uint64_t uploads1 = client_counter("file_upload_count");
  prod::metrics::SummaryHistogram uploads;
  for (auto& h : upload_histograms) (void)uploads.merge_from(*h);
  const cv_client::HistogramData upload = check(uploads.get(false), "upload histogram");

  stop.store(true);
  for (auto& host : hosts) host.join();
  const double peak_rss = proc_status_mib(0, "VmHWM:");

  // Every admitted append acknowledged exactly once, in whole runs.
  if (acks->failed()) die("an acknowledgement failed");
  std::vector<RecordingAckHandler::Acked> acked = acks->take();
  std::sort(acked.begin(), acked.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  uint64_t appended_total = 0;
  for (int c = 0; c < spec.channels; ++c) {
    int64_t next = c * kIdStride + 1;
    for (const auto& a : acked) {
      if ((a.first - 1) / kIdStride != c) continue;
      if (a.first != next || a.last < a.first) {
        die("channel " + std::to_string(c) + ": acknowledged ids skip or repeat at " +
            std::to_string(a.first - c * kIdStride));
      }
      next = a.last + 1;
    }
    const uint64_t appended = records[static_cast<std::size_t>(c)]->appended;
    appended_total += appended;
    if (next != c * kIdStride + static_cast<int64_t>(appended) + 1) {
      die("channel " + std::to_string(c) + ": " + std::to_string(next - 1 - c * kIdStride) +
          " of " + std::to_string(appended) + " appends acknowledged");
    }
  }
  if (!spec.file_mode && uploads1 != 0) die("an inline case uploaded file fragments");
  if (spec.file_mode && uploads1 - uploads0 == 0 && !o.smoke) die("no upload in the window");

  LogHistogram calls;
  LogHistogram ack_us;
  uint64_t refusals = 0;
  int64_t in_call_ns = 0;
  for (auto& record : records) {
    calls.merge(record->calls);
    refusals += record->refusals;
    in_call_ns += record->call_ns_in_window.load();
    for (const auto& [id, at] : record->sampled) {
      auto it = std::upper_bound(acked.begin(), acked.end(), id,
                                 [](int64_t v, const auto& a) { return v < a.first; });
      if (it == acked.begin() || (it - 1)->last < id) die("a sampled id was not acknowledged");
      ack_us.add(static_cast<uint64_t>(std::max<int64_t>(0, (it - 1)->at_ns - at) / 1000));
    }
  }

  // Flushed already: stop each channel's tasks and drop it (a full close
  // also wants the client's channel cache, which this assembly has not).
  for (auto& channel : channels) {
    if (auto inner = channel->take_inner(); inner.ok()) inner.value()->shutdown_tasks();
  }
  channels.clear();
  if (auto error = client->error_rx->try_recv()) die("the client reported: " + error->display());
  // The memory after close is the library's: the bench's own records of the
  // run (millions of entries at small rows) are let go first.
  std::vector<RecordingAckHandler::Acked>().swap(acked);
  for (auto& record : records) std::vector<std::pair<int64_t, int64_t>>().swap(record->sampled);
  std::this_thread::sleep_for(o.smoke ? std::chrono::milliseconds(100) : std::chrono::seconds(2));
  const double rss_after = proc_status_mib(0, "VmRSS:");

  const double main_cpu = main_cpu1 - main_cpu0;
  const double window = static_cast<double>(close.at_ns - open.at_ns) / 1e9;
  const double mb = static_cast<double>((close.ids - open.ids) * spec.row_size) / 1e6;
  const double client_cpu = (process_cpu1 - process_cpu0) - (host_cpu1 - host_cpu0) +
                            static_cast<double>(in_call_ns) / 1e9;
  const double service_cpu = service_cpu1 - service_cpu0;
  std::printf(
      "RESULT mb_s=%.3f window_s=%.3f mb=%.3f client_ms_mb=%.4f service_ms_mb=%.4f "
      "busy_cores=%.3f call_p50=%.1f call_p99=%.1f call_p999=%.1f ack_p50=%.3f ack_p99=%.3f "
      "upload_n=%llu upload_p50=%.1f upload_p99=%.1f rss_start=%.1f rss_peak=%.1f "
      "rss_after=%.1f refusals=%llu appended=%llu cores=%d host_busy=%.3f\n",
      mb / window, window, mb, mb > 0 ? client_cpu * 1e3 / mb : 0,
      mb > 0 ? service_cpu * 1e3 / mb : 0, (client_cpu + service_cpu) / window,
      calls.percentile(0.50), calls.percentile(0.99), calls.percentile(0.999),
      ack_us.percentile(0.50) / 1e3, ack_us.percentile(0.99) / 1e3,
      static_cast<unsigned long long>(upload.count), upload.median, upload.p99, rss_start, peak_rss,
      rss_after, static_cast<unsigned long long>(refusals),
      static_cast<unsigned long long>(appended_total), allowed_cores(),
      (host_cpu1 - host_cpu0 - main_cpu) / window / spec.channels);
  std::fflush(stdout);
  // The runtime is left running on purpose (its threads are never joined).
  std::_Exit(0);
}

// ---- the parent ----------------------------------------------------------------

using Result = std::map<std::string, double>;

Result run_case(const ChildOptions& o) {
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--child",
                                   std::to_string(o.spec.channels) + "," +
                                       std::to_string(o.spec.row_size) + "," +
                                       (o.spec.file_mode ? "file" : "inline"),
                                   "--port",
                                   std::to_string(o.port),
                                   "--service-pid",
                                   std::to_string(o.service_pid),
                                   "--case-number",
                                   std::to_string(o.case_number),
                                   "--seconds",
                                   std::to_string(o.seconds),
                                   "--warmup",
                                   std::to_string(o.warmup),
                                   "--workers",
                                   std::to_string(o.workers)};
  if (o.smoke) args.emplace_back("--smoke");
  const std::string text = program_output(args);
  const std::size_t at = text.find("RESULT ");
  if (at == std::string::npos) die("a case printed no result: " + text);
  Result result;
  std::istringstream fields(text.substr(at + 7));
  std::string field;
  while (fields >> field) {
    const std::size_t eq = field.find('=');
    if (eq != std::string::npos) result[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
  }
  return result;
}

bool parse_case(const std::string& text, CaseSpec& spec) {
  const std::size_t a = text.find(',');
  const std::size_t b = text.find(',', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return false;
  spec.channels = std::atoi(text.substr(0, a).c_str());
  spec.row_size = std::strtoul(text.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
  const std::string mode = text.substr(b + 1);
  spec.file_mode = mode == "file";
  return spec.channels > 0 && spec.row_size >= 64 && (mode == "file" || mode == "inline");
}

const char* met(bool ok) { return ok ? "yes" : "NO"; }

}  // namespace

int main(int argc, char** argv) {
  ChildOptions o;
  bool child = false;
  int service_threads = 8;
  std::optional<CaseSpec> only;
  const char* usage =
      "usage: append_to_ack_bench [--smoke] [--seconds N] [--warmup N] [--workers N] "
      "[--service-threads N] [--only CHANNELS,ROW,MODE]";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      o.smoke = true;
      continue;
    }
    if (i + 1 >= argc) die(usage);
    const std::string value = argv[++i];
    if (arg == "--child") {
      child = true;
      if (!parse_case(value, o.spec)) die("bad case " + value);
    } else if (arg == "--only") {
      CaseSpec spec;
      if (!parse_case(value, spec)) die("bad case " + value);
      only = spec;
    } else if (arg == "--port") {
      o.port = static_cast<uint16_t>(std::stoi(value));
    } else if (arg == "--service-pid") {
      o.service_pid = static_cast<pid_t>(std::stoi(value));
    } else if (arg == "--case-number") {
      o.case_number = std::stoi(value);
    } else if (arg == "--seconds" || arg == "--warmup") {
      const double seconds = std::strtod(value.c_str(), nullptr);
      if (seconds <= 0) die("bad value for " + arg);
      (arg == "--seconds" ? o.seconds : o.warmup) = seconds;
    } else if (arg == "--workers" || arg == "--service-threads") {
      const long n = std::strtol(value.c_str(), nullptr, 10);
      if (n <= 0) die("bad value for " + arg);
      if (arg == "--workers") {
        o.workers = static_cast<std::size_t>(n);
      } else {
        service_threads = static_cast<int>(n);
      }
    } else {
      die(usage);
    }
  }
  if (child) return run_child(o);

  // The lean path when the service program has one.
  const bool lean =
      program_output({ORRERY_LOCAL_SERVICE_PROGRAM, "--help"}).find("--lean") != std::string::npos;
  ServiceProcess service(service_threads, lean);
  const std::string pipe_key = util::base64_encode(util::ByteArray(32, 0x5c));
  const std::string stage =
      R"({"location_type":"GCS","use_s3_regional_url":false,"location":"bench-bucket/PATH","region":"r","creds":{"GCS_ACCESS_TOKEN":"bench-stage-token"}})";
  std::string rowset = stage;
  rowset.replace(rowset.find("PATH"), 4, "rowset");
  std::string durable = stage;
  durable.replace(durable.find("PATH"), 4, "durable");
  if (service.admin("PUT", "/__admin/state",
                    "{\"pipe\":{\"pipe_key\":\"" + pipe_key +
                        "\",\"pipe_key_id\":\"1\",\"diversifier\":\"bench\","
                        "\"rowset_stage_location\":" +
                        rowset + ",\"durable_stage_location\":" + durable + "}}") != 200 ||
      service.admin("POST", "/__admin/gcs/tokens", R"({"token":"bench-stage-token"})") != 200) {
    die("the service refused the bench's settings");
  }
  o.port = service.port();
  o.service_pid = service.pid();

  const util::Config defaults = util::Config::defaults();
  const double bound_mib =
      1.1 * (static_cast<double>(defaults.max_append_bytes_to_buffer) / (1 << 20) +
             2.0 * defaults.target_buffer_file_size_mb) +
      32;
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf(
      "append_to_ack: %s; warm-up >= %.1f s, then a %.1f s window per case; %zu runtime "
      "workers; service: %d threads%s; %d cores allowed; load average %.1f %.1f %.1f\n",
      o.smoke ? "SMOKE (figures mean nothing)" : "steady state", o.smoke ? 0.2 : o.warmup,
      o.smoke ? 0.5 : o.seconds, o.workers, service_threads, lean ? ", --lean" : ", not lean",
      allowed_cores(), load[0], load[1], load[2]);

  std::map<std::string, Result> results;
  std::map<std::size_t, Baseline> baselines;
  std::map<std::size_t, ParallelBaseline> parallel_baselines;
  int case_number = 0;
  for (const std::size_t row_size : {std::size_t{1024}, std::size_t{64} << 10}) {
    if (only && only->row_size != row_size) continue;
    const auto pool = make_rows(row_size);
    const Baseline base =
        measure_baseline(pool, o.smoke ? (8u << 20) : (256u << 20), o.smoke ? 1 : 5);
    baselines[row_size] = base;
    std::printf(
        "\nrows of %zu B, one core: streaming zstd-3 %.1f MB/s, streaming zstd-3 + AES %.1f "
        "MB/s (the ratios' denominator, %.2f ms/MB); one-shot 4 MiB frames + AES %.1f MB/s\n",
        row_size, base.streaming_zstd_mb_s, base.streaming_mb_s, 1e3 / base.streaming_mb_s,
        base.oneshot_mb_s);
    // The same on as many threads at once as the many-channel cases run
    // channels: a reference for their CPU per MB, not a denominator.
    constexpr int kManyChannels = 8;
    if (!only || only->channels == kManyChannels) {
      const ParallelBaseline many = measure_parallel_baseline(
          pool, kManyChannels, o.smoke ? (4u << 20) : (128u << 20), o.smoke ? 1 : 3);
      parallel_baselines[row_size] = many;
      std::printf(
          "rows of %zu B, %d threads at once: streaming zstd-3 + AES %.2f ms/MB of CPU, %.1f "
          "MB/s per thread\n",
          row_size, kManyChannels, many.cpu_ms_per_mb, many.mb_s_per_thread);
    }
    std::printf("%-3s %-6s %8s %6s %6s %6s %6s %20s %13s %11s %15s %9s %5s %9s\n", "ch", "mode",
                "MB/s", "ratio", "/1shot", "cli", "svc", "call p50/p99/p999", "ack p50/p99",
                "upload", "RSS start/peak/", "pushback", "host", "cores");
    std::printf("%-3s %-6s %8s %6s %6s %6s %6s %20s %13s %11s %15s %9s %5s %9s\n", "", "", "", "",
                "", "ms/MB", "ms/MB", "us", "ms", "p50/p99 ms", "+2s MiB", "", "busy", "busy/of");
    for (const int channels : {1, 8}) {
      for (const bool file_mode : {false, true}) {
        if (only && (only->channels != channels || only->file_mode != file_mode)) continue;
        ChildOptions c = o;
        c.spec = {channels, row_size, file_mode};
        c.case_number = ++case_number;
        const Result r = run_case(c);
        const std::string key = std::to_string(channels) + "," + std::to_string(row_size) + "," +
                                (file_mode ? "file" : "inline");
        results[key] = r;
        char upload[32] = "-";
        if (file_mode && r.at("upload_n") > 0) {
          std::snprintf(upload, sizeof upload, "%.0f/%.0f", r.at("upload_p50"), r.at("upload_p99"));
        }
        char call[48];
        std::snprintf(call, sizeof call, "%.2f/%.2f/%.2f", r.at("call_p50") / 1e3,
                      r.at("call_p99") / 1e3, r.at("call_p999") / 1e3);
        char ack[32];
        std::snprintf(ack, sizeof ack, "%.0f/%.0f", r.at("ack_p50"), r.at("ack_p99"));
        char rss[48];
        std::snprintf(rss, sizeof rss, "%.0f/%.0f/%.0f", r.at("rss_start"), r.at("rss_peak"),
                      r.at("rss_after"));
        std::printf(
            "%-3d %-6s %8.1f %6.3f %6.3f %6.2f %6.2f %20s %13s %11s %15s %9.0f %4.0f%% "
            "%5.1f/%.0f\n",
            channels, file_mode ? "file" : "inline", r.at("mb_s"),
            r.at("mb_s") / base.streaming_mb_s, r.at("mb_s") / base.oneshot_mb_s,
            r.at("client_ms_mb"), r.at("service_ms_mb"), call, ack, upload, rss, r.at("refusals"),
            r.at("host_busy") * 100, r.at("busy_cores"), r.at("cores"));
        std::fflush(stdout);
      }
    }
  }

  // The targets, from this run.
  auto have = [&](const std::string& key) { return results.count(key) != 0; };
  auto get = [&](const std::string& key, const char* field) { return results[key].at(field); };
  std::printf("\n| measure | figure | target | met? |\n|---|---|---|---|\n");
  const std::string one = "1,65536,file";
  const std::string eight = "8,65536,file";
  if (have(one)) {
    const double ratio = get(one, "mb_s") / baselines[65536].streaming_mb_s;
    std::printf(
        "| one channel, file mode, 64 KiB rows ÷ streaming zstd-3 + AES on one core | "
        "%.3f (%.1f ÷ %.1f MB/s; ÷ one-shot frames: %.3f) | >= 0.97 | %s |\n",
        ratio, get(one, "mb_s"), baselines[65536].streaming_mb_s,
        get(one, "mb_s") / baselines[65536].oneshot_mb_s, met(ratio >= 0.97));
  }
  if (have(eight)) {
    const double base_ms = 1e3 / baselines[65536].streaming_mb_s;
    const double ratio = get(eight, "client_ms_mb") / base_ms;
    char many[96] = "";
    if (parallel_baselines.count(65536) != 0) {
      std::snprintf(many, sizeof many, "; the baseline on 8 threads at once: %.2f ms/MB",
                    parallel_baselines[65536].cpu_ms_per_mb);
    }
    std::printf(
        "| client CPU per MB, 8 channels (file, 64 KiB) ÷ streaming zstd-3 + AES CPU per "
        "MB | %.3f (%.2f ÷ %.2f ms/MB; 1 channel: %.3f%s) | <= 1.12 | %s |\n",
        ratio, get(eight, "client_ms_mb"), base_ms,
        have(one) ? get(one, "client_ms_mb") / base_ms : 0.0, many, met(ratio <= 1.12));
  }
  if (have(one) && have(eight)) {
    const double ratio = get(eight, "mb_s") / get(one, "mb_s");
    std::printf(
        "| eight channels ÷ one channel (file, 64 KiB)%s | %.2f (%.1f ÷ %.1f MB/s; %d "
        "cores allowed, %.1f busy: client %.2f + service %.2f ms/MB) | >= 4.5 | %s |\n",
        lean ? ", lean service" : ", service NOT lean", ratio, get(eight, "mb_s"), get(one, "mb_s"),
        static_cast<int>(get(eight, "cores")), get(eight, "busy_cores"), get(eight, "client_ms_mb"),
        get(eight, "service_ms_mb"), met(ratio >= 4.5));
  }
  if (have(eight)) {
    std::printf(
        "| stage upload latency, 8 channels (file, 64 KiB), p50 / p99 | %.0f / %.0f ms "
        "(%.0f uploads) | p99 <= 400 ms | %s |\n",
        get(eight, "upload_p50"), get(eight, "upload_p99"), get(eight, "upload_n"),
        met(get(eight, "upload_n") > 0 && get(eight, "upload_p99") <= 400));
  }
  // The append call: the worst p99 of the one-channel cases of each row size
  // (the eight-channel ones are printed above; on a crowded machine their
  // tails mostly measure preemption).
  for (const std::size_t row_size : {std::size_t{65536}, std::size_t{1024}}) {
    double worst = -1;
    double worst_all = -1;
    for (const auto& [key, r] : results) {
      CaseSpec spec;
      (void)parse_case(key, spec);
      if (spec.row_size != row_size) continue;
      worst_all = std::max(worst_all, r.at("call_p99") / 1e3);
      if (spec.channels == 1) worst = std::max(worst, r.at("call_p99") / 1e3);
    }
    if (worst < 0) continue;
    const double target = row_size == 65536 ? 3 : 1;
    std::printf(
        "| append-call p99, %s rows, one channel (worst of inline/file) | %.2f us (all "
        "cases: %.2f us) | <= %.0f us | %s |\n",
        row_size == 65536 ? "64 KiB" : "1 KiB", worst, worst_all, target, met(worst <= target));
  }
  if (have(one)) {
    std::printf(
        "| peak RSS, one saturated channel (file, 64 KiB) | %.0f MiB (%.0f at the start) "
        "| <= 1.1 x (max_append_bytes_to_buffer + 2 x target_buffer_file_size_mb) + 32 "
        "MiB = %.0f MiB | %s |\n",
        get(one, "rss_peak"), get(one, "rss_start"), bound_mib,
        met(get(one, "rss_peak") <= bound_mib));
  }
  double worst_after = -1e9;
  std::string worst_case;
  for (const auto& [key, r] : results) {
    const double grown = r.at("rss_after") - r.at("rss_start");
    if (grown > worst_after) {
      worst_after = grown;
      worst_case = key;
    }
  }
  if (!results.empty()) {
    std::printf(
        "| memory 2 s after close, vs the start (worst case: %s) | %+.0f MiB (%.0f -> "
        "%.0f) | within 32 MiB | %s |\n",
        worst_case.c_str(), worst_after, results[worst_case].at("rss_start"),
        results[worst_case].at("rss_after"), met(worst_after <= 32));
  }
  std::printf(
      "| C++ append call at 190-byte rows; Python ÷ C++ | see python_append_bench.py | "
      "<= 200 ns; <= 1.25 | |\n");
  return 0;
}
