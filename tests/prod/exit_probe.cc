// A host that exits with the library busy: starts the library as a host
// does, creates a client of the HTTPS service named on the command line,
// streams rows into a channel, and once the first acknowledgement came (a
// pooled TLS connection is open) leaves `main` without closing anything,
// while another host thread keeps appending, transfers are on the wire and
// batches are being built. With "openssl-cleanup" it first calls OPENSSL_cleanup itself, as a
// host that initialised OpenSSL before the library, or tears it down on its
// own, would have it run at exit.
//
//   orrery_exit_probe PORT exit|openssl-cleanup   (SSL_CERT_FILE trusts the service)
//
// Exit status 0 when it got as far as leaving; 2 on a usage or set-up
// failure. A sanitizer that finds a fault at exit changes the status.

#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "orrery.h"
#include "prod/channel/channel.h"
#include "util/message_ack_handler.h"
#include "util/runtime.h"
#include "util/stream.h"

namespace {

using namespace std::chrono_literals;

class FirstAck final : public orrery::util::MessageAckHandler {
 public:
  orrery::util::Status mark_complete(std::span<const int64_t>, orrery::util::Status result,
                                     std::optional<std::string>, uint16_t) override {
    std::lock_guard lock(mutex_);
    if (result.ok()) acked_ = true;
    cv_.notify_all();
    return orrery::util::ok_status();
  }
  orrery::util::Status invalidate_all_pending_futures(orrery::util::IngestError) override {
    return orrery::util::ok_status();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return acked_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool acked_ = false;
};

// Kept to the end of the process, reachable (a host that exits leaves its
// clients open).
std::shared_ptr<orrery::prod::IngestClient>* g_client = nullptr;
std::shared_ptr<orrery::prod::channel::Channel>* g_channel = nullptr;

int fail(std::string_view what, const std::string& why) {
  std::fprintf(stderr, "exit probe: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               why.c_str());
  return 2;
}

orrery::util::ByteArray rows(int count) {
  orrery::util::ByteArray out;
  for (int i = 0; i < count; ++i) {
    const std::string row = "{\"n\":" + std::to_string(i) + ",\"text\":\"abcdefghij\"}\n";
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage", "orrery_exit_probe PORT exit|openssl-cleanup");
  const std::string port = argv[1];
  const std::string mode = argv[2];
  if (mode != "exit" && mode != "openssl-cleanup") return fail("usage", "unknown mode " + mode);

  orrery::util::bootstrap_config::StartupSettings settings;
  settings.process_info_refresh_duration_ms = 50;
  if (auto started = orrery::setup(settings); !started.ok()) return fail("setup", started.error());

  const std::map<std::string, std::string> properties = {
      {"account", "acct"},
      {"authorization_type", "PAT"},
      {"personal_access_token", "pat-token"},
      {"scheme", "https"},
      {"host", "127.0.0.1"},
      {"port", port},
      {"enable_telemetry_reporting", "false"},
  };
  auto made = orrery::new_client_internal(
      orrery::util::ClientIdentifier::create("db", "sch", "pipe", "exit-probe"), "", properties,
      false);
  if (!made.ok()) return fail("new client", made.error().display());
  g_client = new std::shared_ptr<orrery::prod::IngestClient>(made.value().client);
  auto runtime = orrery::util::runtime::get_handle().value();
  auto acks = std::make_shared<FirstAck>();
  auto opened = runtime.block_on((*g_client)->open_channel(
      // Runs side by side on one service: a channel of its own.
      "exit-probe-" + std::to_string(::getpid()), std::nullopt, acks, false));
  if (!opened.ok()) return fail("open channel", opened.error().display());
  g_channel = new std::shared_ptr<orrery::prod::channel::Channel>(opened.value().channel);

  auto append = [](int count) {
    static std::atomic<int64_t> next_id{1};
    const int64_t future_id = next_id.fetch_add(1);
    const std::string token = std::to_string(future_id);
    return (*g_channel)->append_bytes(rows(count), count, token, token, future_id);
  };
  if (auto first = append(100); !first.ok()) return fail("append", first.error().display());
  (void)(*g_channel)->initiate_flush();
  if (!acks->wait(60s)) return fail("first acknowledgement", "none within 60 s");

  // A host thread keeps appending while the process leaves, so the workers
  // build (compress, encrypt) and the I/O thread sends right through the
  // exit. Its refusals (memory backpressure, a channel gone bad) are expected
  // at this point and ignored.
  std::thread([append] {
    for (;;) {
      (void)append(50);
      (void)(*g_channel)->initiate_flush();
      std::this_thread::yield();
    }
  }).detach();
  std::this_thread::sleep_for(300ms);
  if (mode == "openssl-cleanup") OPENSSL_cleanup();
  return 0;
}
