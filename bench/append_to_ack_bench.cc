// From the host's append to its acknowledgement, through the whole channel
// pipeline and the local service running as a program of its own
// (orrery-local-service --lean) on loopback.
//
// For 1 and 8 channels, rows of about 1 KiB and 64 KiB, inline (short
// buffering) and file mode (fragments compressed, AES-256-CTR encrypted,
// uploaded to the service's Google Cloud Storage store, registered, read
// back and checked by the service), one host thread per channel appends one
// row per call with a future id until the channel's share of the bytes is
// in, then waits for flush. Printed per run:
//   appends/s and MB/s   from the first append to the last acknowledgement;
//   append p50/p99       the time of one successful append call;
//   ack p50/p99          append call to acknowledgement of its future id;
//   peak RSS             the process's high-water mark during the run
//                        (reset before it through /proc/self/clear_refs).
// Beside them, on the same bytes on one core in the same process: zstd
// level 3 (one frame per 4 MiB, a reused context) and zstd + AES-256-CTR.
//
// Each configuration runs `--repeat` times (default 3); the best run counts.
// The four target ratios are printed at the end:
//   one saturated channel (file mode, 64 KiB rows) / zstd + AES-CTR  >= 0.85
//   8 channels / 1 channel (file mode, 64 KiB rows)                  >= 6
//   append-call p99                                                  <= 5 us
//   peak RSS <= 1.2 x max_append_bytes_to_buffer + 64 MB
//
// usage: append_to_ack_bench [--smoke] [--mb N] [--repeat N] [--workers N]
//   --mb N       bytes appended per configuration, in MiB (default 32)
//   --workers N  runtime worker threads (default 8)
//   --smoke      2 MiB per configuration, one run each (later flags still
//                apply), to check that it works
// Exits with 1 when an append is refused (other than pushed back), an
// acknowledgement fails, comes twice or never comes, or the client reports
// an error.

#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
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
#include "prod/security/auth_manager.h"
#include "prod/security/encryptor.h"
#include "prod/security/scoped_token_manager.h"
#include "prod/storage/file_uploader.h"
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

// The running service program, stopped by `die` too: it would outlive the
// bench (and hold its output open) otherwise.
pid_t g_service_pid = 0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "append_to_ack_bench: %s\n", what.c_str());
  if (g_service_pid > 0) {
    kill(g_service_pid, SIGTERM);
    waitpid(g_service_pid, nullptr, 0);
  }
  std::exit(1);
}

// ---- the service as a program of its own ----------------------------------

class ServiceProcess {
 public:
  ServiceProcess() {
    int out[2];
    if (pipe(out) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* program = ORRERY_LOCAL_SERVICE_PROGRAM;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("--lean"),
                    const_cast<char*>("--threads"), const_cast<char*>("4"), nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) {
      die(std::string("cannot start ") + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    g_service_pid = pid_;
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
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

// A pool of 8 MiB of JSON rows of about `row_size` bytes, words drawn at
// random, so the bytes compress about as real rows do and no row repeats
// within zstd's window.
std::vector<std::string> make_rows(std::size_t row_size) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                 "golf", "hotel", "india", "juliet", "kilo", "lima",
                                 "mike", "november", "oscar", "papa", "quebec", "romeo",
                                 "sierra", "tango", "uniform", "victor", "whiskey", "xray"};
  std::mt19937_64 random(42);
  std::vector<std::string> rows;
  const std::size_t count = std::max<std::size_t>(8, (8u << 20) / row_size);
  for (std::size_t r = 0; r < count; ++r) {
    std::string row = "{\"id\":" + std::to_string(r) + ",\"ts\":" +
                      std::to_string(1700000000000 + random() % 100000000) + ",\"text\":\"";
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

// ---- baselines --------------------------------------------------------------

struct Baseline {
  double zstd_mb_s = 0;
  double zstd_aes_mb_s = 0;
};

// zstd level 3 over `total` bytes of the pool joined with newlines, one frame
// per 4 MiB, then (second figure) the same plus AES-256-CTR on each frame.
Baseline measure_baseline(const std::vector<std::string>& rows, std::size_t total) {
  std::string joined;
  for (std::size_t i = 0; joined.size() < total; ++i) {
    joined += rows[i % rows.size()];
    joined += '\n';
  }
  constexpr std::size_t kFrame = 4u << 20;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  std::string out(ZSTD_compressBound(kFrame), '\0');
  unsigned char key[32];
  unsigned char iv[16];
  std::memset(key, 7, sizeof key);
  std::memset(iv, 9, sizeof iv);
  Baseline best;
  for (int round = 0; round < 3; ++round) {
    for (int with_aes = 0; with_aes < 2; ++with_aes) {
      const auto start = Clock::now();
      for (std::size_t at = 0; at < joined.size(); at += kFrame) {
        const std::size_t n = std::min(kFrame, joined.size() - at);
        const std::size_t written =
            ZSTD_compress2(cctx, out.data(), out.size(), joined.data() + at, n);
        if (ZSTD_isError(written)) die("zstd failed");
        if (with_aes != 0) {
          EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
          int length = 0;
          EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
          EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                            reinterpret_cast<const unsigned char*>(out.data()),
                            static_cast<int>(written));
          EVP_CIPHER_CTX_free(ctx);
        }
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double mb_s = static_cast<double>(joined.size()) / 1e6 / seconds;
      double& slot = with_aes != 0 ? best.zstd_aes_mb_s : best.zstd_mb_s;
      slot = std::max(slot, mb_s);
    }
  }
  ZSTD_freeCCtx(cctx);
  return best;
}

// ---- the client side --------------------------------------------------------

// Stamps the acknowledgement time of every future id.
class StampingAckHandler final : public util::MessageAckHandler {
 public:
  explicit StampingAckHandler(std::size_t ids) : acked_(ids + 1) {}
  util::Status mark_complete(std::span<const int64_t> ranges, util::Status result,
                             std::optional<std::string>, uint16_t) override {
    if (!result.ok()) failed_.store(true);
    const int64_t now = now_ns();
    for (std::size_t r = 0; r + 1 < ranges.size(); r += 2) {
      for (int64_t id = ranges[r]; id <= ranges[r + 1]; ++id) {
        if (id > 0 && static_cast<std::size_t>(id) < acked_.size()) {
          if (acked_[static_cast<std::size_t>(id)].exchange(now) != 0) duplicated_.store(true);
        }
      }
    }
    return util::ok_status();
  }
  util::Status invalidate_all_pending_futures(util::IngestError error) override {
    std::fprintf(stderr, "channel invalidated: %s\n", error.display().c_str());
    failed_.store(true);
    return util::ok_status();
  }
  int64_t acked_at(std::size_t id) const { return acked_[id].load(); }
  bool failed() const { return failed_.load(); }
  bool duplicated() const { return duplicated_.load(); }

 private:
  std::vector<std::atomic<int64_t>> acked_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> duplicated_{false};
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

// The client as client assembly builds it, on the service's port.
std::unique_ptr<Client> make_client(const ServiceProcess& service) {
  auto client = std::make_unique<Client>();
  util::Config& config = client->config;
  config.authorization_type = util::AuthType::PAT;
  config.personal_access_token = "bench-pat";
  config.account = "bench";
  config.user = "bench";
  config.url = "http://127.0.0.1:" + std::to_string(service.port());
  config.scheme = "http";
  config.host = "127.0.0.1";
  config.port = service.port();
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
  client->base = check(
      runtime.block_on(security::create_auth_manager(config, client->id, client->http,
                                                     *client->error_tx, mgmt_backoff, clock)),
      "token source");
  const std::string subdomain = check(
      runtime.block_on(cv_client::CvManagementClient::get_subdomain_name(
          config, client->http, client->base, mgmt_backoff, *client->error_tx, clock)),
      "host lookup");
  client->scoped = check(runtime.block_on(security::ScopedTokenManager::create(
                             client->base, config, client->id, subdomain, client->http,
                             *client->error_tx, mgmt_backoff, clock)),
                         "scoped token");
  client->mgmt = std::make_shared<cv_client::CvManagementClient>(
      config, client->id, subdomain, client->http, client->scoped, mgmt_backoff,
      *client->error_tx, clock);
  client->data = std::make_shared<cv_client::CvDataClient>(
      config, client->id, subdomain, client->http, client->scoped,
      cv_client::ExponentialBackoff::from_data_config(config), *client->error_tx, clock);
  client->pipe_info = check(runtime.block_on(cv_client::PipeInfoManager::create(
                                client->id, client->mgmt, util::Duration::from_secs(60),
                                *client->error_tx, clock)),
                            "pipe information");
  storage::FileUploaderSeams seams;
  seams.providers.gcs = {.http_client = client->http,
                         .service_address = "http://127.0.0.1:" + std::to_string(service.port()),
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

// ---- one run ----------------------------------------------------------------

struct RunConfig {
  int channels;
  std::size_t row_size;
  bool file_mode;
};

struct Figures {
  double appends_per_s = 0;
  double mb_s = 0;
  double append_p50_us = 0;
  double append_p99_us = 0;
  double ack_p50_ms = 0;
  double ack_p99_ms = 0;
  double peak_rss_mb = 0;
  uint64_t refusals = 0;  // appends pushed back (ReceiverSaturated) and tried again
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int g_run = 0;

Figures run_once(Client& client, const RunConfig& rc, const std::vector<std::string>& pool,
                 std::size_t total_bytes) {
  const std::size_t per_channel = std::max<std::size_t>(1, total_bytes / rc.row_size / rc.channels);
  const std::size_t ids = per_channel * static_cast<std::size_t>(rc.channels);
  auto acks = std::make_shared<StampingAckHandler>(ids);
  std::vector<int64_t> appended_at(ids + 1, 0);

  util::Config config = client.config;
  config.max_append_request_buffer_duration_ms = util::Duration::from_millis(rc.file_mode ? 100 : 10);
  if (rc.file_mode) config.max_buffered_kb_for_rowset_mode = 0;
  std::vector<std::shared_ptr<prod::channel::Channel>> channels;
  platform::RuntimeHandle runtime = check(util::runtime::get_handle(), "runtime");
  for (int c = 0; c < rc.channels; ++c) {
    const std::string name = "bench_" + std::to_string(++g_run) + "_" + std::to_string(c);
    auto opened = check(runtime.block_on(client.mgmt->open_channel(
                            name, std::nullopt, prod::metrics::ApiMetrics{})),
                        "open channel");
    channels.push_back(check(
        prod::channel::Channel::create(
            util::ChannelIdentifier::new_from_client_identifier(client.id, name),
            opened.next_continuation_token, client.mgmt, client.data, client.uploader,
            client.encryptor, config, nullptr, nullptr, client.backpressure, *client.error_tx,
            nullptr, acks, false),
        "channel"));
  }

  reset_peak_rss();
  std::vector<std::vector<double>> call_us(static_cast<std::size_t>(rc.channels));
  std::atomic<uint64_t> refusals{0};
  const int64_t started = now_ns();
  std::vector<std::thread> hosts;
  for (int c = 0; c < rc.channels; ++c) {
    hosts.emplace_back([&, c] {
      auto& channel = *channels[static_cast<std::size_t>(c)];
      auto& calls = call_us[static_cast<std::size_t>(c)];
      calls.reserve(per_channel);
      for (std::size_t i = 0; i < per_channel; ++i) {
        const std::size_t id = static_cast<std::size_t>(c) * per_channel + i + 1;
        const std::string& row = pool[(id * 7919) % pool.size()];
        // The host's copy of its row, with room for the separator.
        util::ByteArray bytes;
        bytes.reserve(row.size() + 1);
        bytes.assign(row.begin(), row.end());
        const std::string offset = std::to_string(i + 1);
        for (;;) {
          const int64_t before = now_ns();
          util::Status status = channel.append_bytes(std::move(bytes), 1, offset, offset,
                                                     static_cast<int64_t>(id));
          const int64_t after = now_ns();
          if (status.ok()) {
            appended_at[id] = before;
            calls.push_back(static_cast<double>(after - before) / 1e3);
            break;
          }
          if (!status.error().is<util::IngestError::ReceiverSaturated>()) {
            die("append failed: " + status.error().display());
          }
          // Pushed back: the rows come back to the host only as an error, so
          // the host makes its copy again and tries once the pipeline drains.
          refusals.fetch_add(1, std::memory_order_relaxed);
          bytes = util::ByteArray();
          bytes.reserve(row.size() + 1);
          bytes.assign(row.begin(), row.end());
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      util::Status flushed = channel.wait_for_channel_flush(std::chrono::seconds(300));
      if (!flushed.ok()) die("flush failed: " + flushed.error().display());
    });
  }
  for (auto& host : hosts) host.join();
  const int64_t ended = now_ns();

  Figures f;
  f.peak_rss_mb = peak_rss_mb();
  if (acks->failed() || acks->duplicated()) die("an acknowledgement failed or came twice");
  std::vector<double> all_calls;
  for (auto& calls : call_us) all_calls.insert(all_calls.end(), calls.begin(), calls.end());
  std::vector<double> ack_ms;
  ack_ms.reserve(ids);
  for (std::size_t id = 1; id <= ids; ++id) {
    const int64_t acked = acks->acked_at(id);
    if (acked == 0) die("future id " + std::to_string(id) + " was never acknowledged");
    ack_ms.push_back(static_cast<double>(acked - appended_at[id]) / 1e6);
  }
  const double seconds = static_cast<double>(ended - started) / 1e9;
  f.appends_per_s = static_cast<double>(ids) / seconds;
  f.mb_s = static_cast<double>(ids * rc.row_size) / 1e6 / seconds;
  f.append_p50_us = percentile(all_calls, 0.50);
  f.append_p99_us = percentile(all_calls, 0.99);
  f.ack_p50_ms = percentile(ack_ms, 0.50);
  f.ack_p99_ms = percentile(ack_ms, 0.99);
  f.refusals = refusals.load();
  for (auto& channel : channels) {
    if (auto inner = channel->get_inner(); inner.ok()) inner.value()->shutdown_tasks();
  }
  return f;
}

bool better(const Figures& a, const Figures& b) { return a.mb_s > b.mb_s; }

}  // namespace

int main(int argc, char** argv) {
  std::size_t total_mb = 32;
  int repeat = 3;
  std::size_t workers = 8;
  const char* usage = "usage: append_to_ack_bench [--smoke] [--mb N] [--repeat N] [--workers N]";
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      total_mb = 2;
      repeat = 1;
      --i;
      continue;
    }
    if (i + 1 >= argc) die(usage);
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value <= 0) die("bad value for " + arg);
    if (arg == "--mb") {
      total_mb = static_cast<std::size_t>(value);
    } else if (arg == "--repeat") {
      repeat = static_cast<int>(value);
    } else if (arg == "--workers") {
      workers = static_cast<std::size_t>(value);
    } else {
      die(usage);
    }
  }
  if (!util::runtime::initialize(workers).ok()) die("no runtime");

  ServiceProcess service;
  const std::string pipe_key = util::base64_encode(util::ByteArray(32, 0x5c));
  const std::string stage = R"({"location_type":"GCS","use_s3_regional_url":false,"location":"bench-bucket/PATH","region":"r","creds":{"GCS_ACCESS_TOKEN":"bench-stage-token"}})";
  std::string rowset = stage;
  rowset.replace(rowset.find("PATH"), 4, "rowset");
  std::string durable = stage;
  durable.replace(durable.find("PATH"), 4, "durable");
  if (service.admin("PUT", "/__admin/state",
                    "{\"pipe\":{\"pipe_key\":\"" + pipe_key +
                        "\",\"pipe_key_id\":\"1\",\"diversifier\":\"bench\","
                        "\"rowset_stage_location\":" + rowset +
                        ",\"durable_stage_location\":" + durable + "}}") != 200 ||
      service.admin("POST", "/__admin/gcs/tokens", R"({"token":"bench-stage-token"})") != 200) {
    die("the service refused the bench's settings");
  }
  auto client = make_client(service);

  const std::size_t total = total_mb << 20;
  std::printf("append_to_ack: %zu MiB per configuration, best of %d, %zu runtime workers, "
              "max_append_bytes_to_buffer %.0f MB\n",
              total_mb, repeat, workers,
              static_cast<double>(client->config.max_append_bytes_to_buffer) / 1e6);
  std::printf("%-8s %-7s %-7s %11s %9s %10s %10s %10s %10s %9s %9s %9s\n", "channels", "row",
              "mode", "appends/s", "MB/s", "call p50", "call p99", "ack p50", "ack p99",
              "peak RSS", "pushback", "vs z+aes");

  Figures one_file_64k;
  Figures eight_file_64k;
  Baseline base_64k;
  double worst_call_p99 = 0;
  double worst_rss = 0;
  for (const std::size_t row_size : {std::size_t{1024}, std::size_t{64} << 10}) {
    const auto pool = make_rows(row_size);
    const Baseline base = measure_baseline(pool, std::min<std::size_t>(total, 64u << 20));
    std::printf("  rows of %zu B: zstd-3 %.0f MB/s, zstd-3 + AES-256-CTR %.0f MB/s (one core)\n",
                row_size, base.zstd_mb_s, base.zstd_aes_mb_s);
    if (row_size != 1024) base_64k = base;
    for (const int channels : {1, 8}) {
      for (const bool file_mode : {false, true}) {
        const RunConfig rc{channels, row_size, file_mode};
        Figures best;
        for (int r = 0; r < repeat; ++r) {
          const Figures f = run_once(*client, rc, pool, total);
          if (r == 0 || better(f, best)) best = f;
        }
        worst_call_p99 = std::max(worst_call_p99, best.append_p99_us);
        worst_rss = std::max(worst_rss, best.peak_rss_mb);
        std::printf("%-8d %-7s %-7s %11.0f %9.1f %8.2fus %8.2fus %8.1fms %8.1fms %7.0fMB %9llu %9.2f\n",
                    channels, row_size == 1024 ? "1KiB" : "64KiB", file_mode ? "file" : "inline",
                    best.appends_per_s, best.mb_s, best.append_p50_us, best.append_p99_us,
                    best.ack_p50_ms, best.ack_p99_ms, best.peak_rss_mb,
                    static_cast<unsigned long long>(best.refusals),
                    best.mb_s / base.zstd_aes_mb_s);
        std::fflush(stdout);
        if (row_size != 1024 && file_mode) (channels == 1 ? one_file_64k : eight_file_64k) = best;
      }
    }
  }

  const double rss_limit =
      1.2 * static_cast<double>(client->config.max_append_bytes_to_buffer) / (1 << 20) + 64;
  std::printf("targets:\n");
  std::printf("  one channel (file, 64KiB) / zstd+AES-CTR one core: %.2f (target >= 0.85)\n",
              one_file_64k.mb_s / base_64k.zstd_aes_mb_s);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("  8 channels / 1 channel (file, 64KiB):            %.2f (target >= 6 on 8 cores; %d cores here)\n",
              eight_file_64k.mb_s / one_file_64k.mb_s, CPU_COUNT(&cpus));
  std::printf("  worst append-call p99:                           %.2f us (target <= 5 us)\n",
              worst_call_p99);
  std::printf("  worst peak RSS:                                  %.0f MB (target <= %.0f MB)\n",
              worst_rss, rss_limit);
  if (auto error = client->error_rx->try_recv()) die("the client reported: " + error->display());
  return 0;
}
