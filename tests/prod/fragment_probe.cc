// A host process that delivers its rows as file fragments: starts the
// library as a host does, creates a client of the plain-HTTP service named on
// the command line (its stage reached through the https proxy of the
// environment), opens a channel, waits for one byte from the FIFO GATE (so
// that the clients of several processes start delivering together), and
// appends FRAGMENTS batches of ROWS rows, each flushed on its own and
// acknowledged before the next, so that every batch is one file on the
// stage. Then it closes the client.
//
//   orrery_fragment_probe PORT CHANNEL FRAGMENTS ROWS GATE
//
// Row r of batch f is {"channel":"CHANNEL","fragment":f,"row":r}. Exit status
// 0 when every batch was acknowledged as delivered; 1 when one was not (its
// error on standard error); 2 on a usage or set-up failure.

#include <fcntl.h>
#include <unistd.h>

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

#include "orrery.h"
#include "prod/channel/channel.h"
#include "util/message_ack_handler.h"
#include "util/runtime.h"

namespace {

using namespace std::chrono_literals;

// The outcome of each acknowledged future id.
class Acks final : public orrery::util::MessageAckHandler {
 public:
  orrery::util::Status mark_complete(std::span<const int64_t> ranges, orrery::util::Status result,
                                     std::optional<std::string>, uint16_t) override {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
      for (int64_t id = ranges[i]; id <= ranges[i + 1]; ++id) {
        outcomes_[id] = result.ok() ? std::string() : result.error().display();
      }
    }
    cv_.notify_all();
    return orrery::util::ok_status();
  }
  orrery::util::Status invalidate_all_pending_futures(orrery::util::IngestError error) override {
    std::lock_guard lock(mutex_);
    invalidated_ = error.display();
    cv_.notify_all();
    return orrery::util::ok_status();
  }
  // Empty when `id` was delivered; otherwise why not.
  std::string wait(int64_t id, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return outcomes_.contains(id) || invalidated_; })) {
      return "no acknowledgement within the time limit";
    }
    const auto it = outcomes_.find(id);
    return it != outcomes_.end() ? it->second : "invalidated: " + *invalidated_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int64_t, std::string> outcomes_;  // id -> error text, empty on success
  std::optional<std::string> invalidated_;
};

int fail(int status, std::string_view what, const std::string& why) {
  std::fprintf(stderr, "fragment probe: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               why.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    return fail(2, "usage", "orrery_fragment_probe PORT CHANNEL FRAGMENTS ROWS GATE");
  }
  const std::string port = argv[1];
  const std::string channel_name = argv[2];
  const int fragments = std::atoi(argv[3]);
  const int rows_per_fragment = std::atoi(argv[4]);
  if (fragments <= 0 || rows_per_fragment <= 0) return fail(2, "usage", "counts must be positive");

  if (auto started = orrery::setup({}); !started.ok()) return fail(2, "setup", started.error());
  const std::map<std::string, std::string> properties = {
      {"account", "acct"},
      {"authorization_type", "PAT"},
      {"personal_access_token", "pat-token"},
      {"scheme", "http"},
      {"host", "127.0.0.1"},
      {"port", port},
      {"enable_telemetry_reporting", "false"},
      {"mgmt_retry_initial_backoff_seconds", "0"},
      {"data_retry_initial_backoff_seconds", "0"},
      {"max_buffered_kb_for_rowset_mode", "0"},  // every batch as a file fragment
  };
  auto made = orrery::new_client_internal(
      orrery::util::ClientIdentifier::create("db", "sch", "pipe", "client"), "", properties, false);
  if (!made.ok()) return fail(2, "new client", made.error().display());
  const std::shared_ptr<orrery::prod::IngestClient> client = made.value().client;
  auto runtime = orrery::util::runtime::get_handle().value();
  auto acks = std::make_shared<Acks>();
  auto opened = runtime.block_on(client->open_channel(channel_name, std::nullopt, acks, false));
  if (!opened.ok()) return fail(2, "open channel", opened.error().display());
  const std::shared_ptr<orrery::prod::channel::Channel> channel = opened.value().channel;

  const int gate = ::open(argv[5], O_RDONLY | O_CLOEXEC);
  char go = 0;
  if (gate < 0 || ::read(gate, &go, 1) != 1) return fail(2, "gate", argv[5]);
  ::close(gate);

  int status = 0;
  for (int f = 0; f < fragments && status == 0; ++f) {
    // Rows apart by line feeds; the library ends the append's last row.
    std::string text;
    for (int r = 0; r < rows_per_fragment; ++r) {
      if (r > 0) text += '\n';
      text += R"({"channel":")" + channel_name + R"(","fragment":)" + std::to_string(f) +
              R"(,"row":)" + std::to_string(r) + "}";
    }
    const int64_t id = f + 1;
    const std::string start = std::to_string(f * rows_per_fragment);
    const std::string end = std::to_string((f + 1) * rows_per_fragment);
    auto appended = channel->append_bytes(orrery::util::ByteArray(text.begin(), text.end()),
                                          rows_per_fragment, start, end, id);
    if (!appended.ok()) {
      status = fail(1, "append", appended.error().display());
      break;
    }
    (void)channel->initiate_flush();
    if (auto why = acks->wait(id, 120s); !why.empty()) {
      status = fail(1, "batch " + std::to_string(f), why);
    }
  }
  auto closed = runtime.block_on(client->close_client(status == 0, std::nullopt));
  if (!closed.ok() && status == 0) status = fail(1, "close", closed.error().display());
  return status;
}
