#include "platform/http/curl_engine.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/crypto/openssl_process.h"
#include "platform/logging/log.h"
#include "platform/runtime/asio_runtime.h"

namespace orrery::platform::http::detail {
namespace {

constexpr const char* kLogTarget = "core::platform::http";

// Idle connections the pool keeps (each closes after the idle timeout). Without
// a fixed size curl shrinks its cache to four per running transfer, so a burst
// of HTTP/1.1 requests would lose its connections as soon as the load drops.
constexpr long kMaxPooledConnections = 256;

namespace asio = boost::asio;

Status global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] {
    // curl initialises OpenSSL; it must be set up for exit before.
    crypto::prepare_openssl_for_process_exit();
    code = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (code != CURLE_OK) {
    return Error(fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(code)));
  }
  return ok_status();
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads a stream body without joining its arrays; rewinds for curl when a
// request must be sent again on a new connection.
struct StreamCursor {
  bytes::SharedByteArrays arrays;
  std::size_t start_index = 0;
  std::size_t start_position = 0;
  std::size_t index = 0;
  std::size_t position = 0;

  std::size_t read(char* out, std::size_t capacity) {
    std::size_t copied = 0;
    while (copied < capacity && arrays && index < arrays->size()) {
      const auto& array = (*arrays)[index];
      if (position >= array.size()) {
        ++index;
        position = 0;
        continue;
      }
      const std::size_t n = std::min(array.size() - position, capacity - copied);
      std::memcpy(out + copied, array.data() + position, n);
      copied += n;
      position += n;
    }
    return copied;
  }

  bool seek(uint64_t offset) {
    index = start_index;
    position = start_position;
    while (arrays && index < arrays->size()) {
      const auto& array = (*arrays)[index];
      const uint64_t left = array.size() > position ? array.size() - position : 0;
      if (offset <= left) {
        position += static_cast<std::size_t>(offset);
        return true;
      }
      offset -= left;
      ++index;
      position = 0;
    }
    return offset == 0;
  }
};

struct SocketWatch {
  SocketWatch(const asio::any_io_executor& executor, curl_socket_t socket)
      : fd(socket), descriptor(executor) {}
  curl_socket_t fd;
  // Watches curl's socket without owning it: released, never closed.
  asio::posix::stream_descriptor descriptor;
  int want = 0;  // CURL_POLL_* last asked for by curl
  bool read_armed = false;
  bool write_armed = false;
  // False once curl said CURL_POLL_REMOVE; waits still queued then do nothing.
  bool active = true;
};

}  // namespace

// One request in flight. Owned by the engine's transfer table; touched only on
// the strand once handed over.
struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  StreamCursor cursor;
  std::shared_ptr<const TlsContextConfigurer> tls_configurer;
  std::string tls_error;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The answer as it arrives.
  uint16_t status = 0;
  bool head_complete = false;
  HeaderFields response_headers;
  std::vector<uint8_t> response_body;

  // Limits of the answer and this transport's refusal of it (null: none).
  // A refusal stops the transfer; it is the outcome whatever curl reports.
  std::size_t max_body_bytes = kDefaultMaxResponseBodyBytes;
  bool body_expected = true;  // false for HEAD
  std::size_t head_bytes = 0;
  std::optional<std::string> content_length;  // of the current head
  SharedHttpError refusal;

  TransferDone done;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // False when the answer is refused (`refusal` says why): the transfer stops.
  bool on_header_line(std::string_view line) {
    head_bytes += line.size();
    if (head_bytes > kMaxResponseHeadBytes) {
      return refuse(
          HttpErrorKind::ResponseTooLarge,
          fmt::format("the response head exceeds the {}-byte limit", kMaxResponseHeadBytes));
    }
    if (line.starts_with("HTTP/")) {
      // A new answer head: an interim 1xx answer is replaced by the final one.
      status = 0;
      head_complete = false;
      response_headers.clear();
      content_length.reset();
      const auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        uint16_t code = 0;
        for (std::size_t i = space + 1; i < space + 4; ++i) {
          const char c = line[i];
          if (c < '0' || c > '9') return true;
          code = static_cast<uint16_t>(code * 10 + (c - '0'));
        }
        status = code;
      }
      return true;
    }
    if (head_complete) return true;  // trailers
    if (trim(line).empty()) {
      if (status >= 200) {
        head_complete = true;
        if (declares_too_long_a_body()) {
          return refuse(HttpErrorKind::ResponseTooLarge,
                        fmt::format("the response declares a body longer than the {}-byte limit",
                                    max_body_bytes));
        }
      }
      return true;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !response_headers.empty()) {
      // Obsolete line folding: a continuation of the previous value.
      auto& value = response_headers.back().value;
      value += ' ';
      value += trim(line);
      return true;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    response_headers.push_back(HeaderField{std::string(trim(line.substr(0, colon))),
                                           std::string(trim(line.substr(colon + 1))), false});
    if (header_name_equals(response_headers.back().name, "Content-Length") &&
        !note_content_length(response_headers.back().value)) {
      return refuse(HttpErrorKind::InvalidResponse, "conflicting Content-Length headers");
    }
    return true;
  }

  // False when the body does not fit the limit.
  bool on_body_bytes(const char* data, std::size_t n) {
    if (n > max_body_bytes - response_body.size()) {
      return refuse(HttpErrorKind::ResponseTooLarge,
                    fmt::format("the response body exceeds the {}-byte limit", max_body_bytes));
    }
    response_body.insert(response_body.end(), reinterpret_cast<const uint8_t*>(data),
                         reinterpret_cast<const uint8_t*>(data) + n);
    return true;
  }

 private:
  bool refuse(HttpErrorKind kind, std::string detail) {
    if (!refusal) refusal = make_http_error(kind, std::move(detail));
    return false;
  }

  // Every Content-Length of one head (a field may hold a list) must give the
  // same value; false when one differs from the first.
  bool note_content_length(std::string_view value) {
    while (true) {
      const auto comma = value.find(',');
      const std::string_view member = trim(value.substr(0, comma));
      if (!content_length) {
        content_length.emplace(member);
      } else if (*content_length != member) {
        return false;
      }
      if (comma == std::string_view::npos) return true;
      value.remove_prefix(comma + 1);
    }
  }

  // Whether the final head declares a body longer than the limit (a number
  // too large for 64 bits included). A HEAD answer, a 204 and a 304 have no
  // body whatever they declare; a value that is no number is left to curl.
  bool declares_too_long_a_body() const {
    if (!content_length || !body_expected || status == 204 || status == 304) return false;
    const std::string_view digits = *content_length;
    if (digits.empty()) return false;
    uint64_t length = 0;
    bool overflow = false;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      if (length > (UINT64_MAX - 9) / 10) overflow = true;
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    return overflow || length > max_body_bytes;
  }
};

class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  CurlEngine(RuntimeHandle runtime, EngineSettings settings)
      : runtime_(std::move(runtime)),
        executor_(asio_io_executor(runtime_)),
        strand_(asio::make_strand(executor_)),
        timer_(executor_),
        settings_(std::move(settings)) {}

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  ~CurlEngine() {
    // No handler runs now: each holds a strong reference while it runs.
    closing_ = true;
    for (auto& [id, transfer] : transfers_) curl_multi_remove_handle(multi_, transfer->easy);
    transfers_.clear();
    // Closing the pooled connections reports their sockets as removed, which
    // releases our watches before curl closes the descriptors.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    for (auto& [fd, watch] : sockets_) release(*watch);
    sockets_.clear();
    timer_.cancel();
  }

  Status init() {
    if (auto status = global_init(); !status.ok()) return status;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return Error("libcurl: cannot create a multi handle");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
    curl_multi_setopt(
        multi_, CURLMOPT_PIPELINING,
        settings_.http11_disable_connection_reuse ? CURLPIPE_NOTHING : CURLPIPE_MULTIPLEX);
    if (!settings_.tls.ca_file.empty()) {
      ca_file_ = settings_.tls.ca_file;
      use_own_roots_ = true;
    } else {
      const char* file = std::getenv("SSL_CERT_FILE");
      const char* dir = std::getenv("SSL_CERT_DIR");
      if ((file != nullptr && *file != '\0') || (dir != nullptr && *dir != '\0')) {
        use_own_roots_ = true;
        if (file != nullptr) ca_file_ = file;
        if (dir != nullptr) ca_dir_ = dir;
      }
    }
    return ok_status();
  }

  uint64_t start(HttpRequest request, TransferDone done) {
    const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    SharedHttpError error;
    auto transfer = prepare(id, std::move(request), done, error);
    if (!transfer) {
      asio::post(strand_, [done = std::move(done), error = std::move(error)]() mutable {
        done(std::move(error));
      });
      return id;
    }
    in_flight_.fetch_add(1, std::memory_order_relaxed);
    // Weak, like every handler queued on the event loop: the engine keeps
    // the runtime's core alive, and a runtime that stops before the handler
    // runs keeps it queued, so a strong reference here would make a cycle
    // that is never freed. The sender holds the engine while it waits; once
    // it is gone, nobody waits for this transfer.
    asio::post(strand_, [weak = weak_from_this(), transfer = std::move(transfer)]() mutable {
      if (auto self = weak.lock()) self->add(std::move(transfer));
    });
    return id;
  }

  // Weak for the same reason; an engine that is gone has dropped its
  // transfers already.
  void cancel(uint64_t id) {
    asio::post(strand_, [weak = weak_from_this(), id] {
      if (auto self = weak.lock()) self->remove(id);
    });
  }

  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  enum class Direction { Read, Write };

  // --- request preparation (caller's thread) ---

  std::unique_ptr<Transfer> prepare(uint64_t id, HttpRequest request, TransferDone& done,
                                    SharedHttpError& error) {
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->request = std::move(request);
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
      error = make_http_error(HttpErrorKind::Send, "cannot create a transfer handle");
      return nullptr;
    }
    CURL* easy = t->easy;
    const HttpRequest& req = t->request;
    auto set = [&](CURLoption option, auto value) { curl_easy_setopt(easy, option, value); };

    set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    set(CURLOPT_URL, req.url().c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, t->error_buffer);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    t->max_body_bytes = settings_.max_response_body_bytes;
    t->body_expected = req.method() != HttpMethod::Head;

    // Proxies. curl reads https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY and
    // no_proxy/NO_PROXY from the environment; an https request may go through
    // such a proxy, always inside a CONNECT tunnel so that TLS runs end to end.
    // A plain-http request never goes through a proxy: the proxy would read
    // it, bearer token and all.
    if (req.url().starts_with("https://")) {
      set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else {
      set(CURLOPT_PROXY, "");
    }

    // TLS: versions and verification are fixed; only the roots and the
    // configurer vary.
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (use_own_roots_) {
      set(CURLOPT_CAINFO, ca_file_.empty() ? static_cast<const char*>(nullptr) : ca_file_.c_str());
      set(CURLOPT_CAPATH, ca_dir_.empty() ? static_cast<const char*>(nullptr) : ca_dir_.c_str());
    }
    if (settings_.tls.configurer) {
      t->tls_configurer = settings_.tls.configurer;
      set(CURLOPT_SSL_CTX_FUNCTION, &CurlEngine::ssl_ctx_callback);
      set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(t.get()));
    }

    // Connections.
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(1, settings_.connect_timeout.count())));
    if (settings_.http11_disable_connection_reuse) {
      set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      set(CURLOPT_FORBID_REUSE, 1L);
      set(CURLOPT_FRESH_CONNECT, 1L);
      set(CURLOPT_TCP_KEEPALIVE, 0L);
    } else {
      set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      // Wait for a connection that can multiplex rather than open another.
      set(CURLOPT_PIPEWAIT, 1L);
      set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.pool_idle_timeout.count()));
      if (settings_.tcp_keepalive.count() > 0) {
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.tcp_keepalive.count()));
        set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.tcp_keepalive.count()));
      } else {
        set(CURLOPT_TCP_KEEPALIVE, 0L);
      }
    }

    if (const auto limit = req.timeout()) {
      // Whole milliseconds, rounded up: a positive limit never becomes 0,
      // which curl would read as "no limit".
      const int64_t ms = std::max<int64_t>(1, (limit->count() + 999'999) / 1'000'000);
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<int64_t>(ms, LONG_MAX)));
    }

    // Method and body. Every body is sent with its exact length: no chunked
    // encoding, no "Expect: 100-continue".
    const bool has_body = !std::holds_alternative<std::monostate>(req.body());
    const HttpMethod method = req.method();
    const bool body_mode = has_body || method == HttpMethod::Post || method == HttpMethod::Put ||
                           method == HttpMethod::Patch;
    if (body_mode) {
      set(CURLOPT_POST, 1L);
      if (const auto* stream = std::get_if<bytes::Stream>(&req.body())) {
        t->cursor.arrays = stream->arrays();
        t->cursor.start_index = t->cursor.index = stream->current_array_index();
        // Whole arrays from the current one, as the stream's body contract says.
        t->cursor.start_position = t->cursor.position = 0;
        set(CURLOPT_READFUNCTION, &CurlEngine::read_callback);
        set(CURLOPT_READDATA, static_cast<void*>(t.get()));
        set(CURLOPT_SEEKFUNCTION, &CurlEngine::seek_callback);
        set(CURLOPT_SEEKDATA, static_cast<void*>(t.get()));
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_length()));
        // Payloads are MB-sized: fewer, larger reads (curl's default is 64 KiB).
        set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
      } else {
        static const char kEmpty[] = "";
        const auto* text = std::get_if<std::string>(&req.body());
        set(CURLOPT_POSTFIELDSIZE_LARGE,
            static_cast<curl_off_t>(text != nullptr ? text->size() : 0));
        set(CURLOPT_POSTFIELDS, text != nullptr ? text->data() : kEmpty);
      }
      if (method != HttpMethod::Post) set(CURLOPT_CUSTOMREQUEST, to_string(method).data());
    } else if (method == HttpMethod::Head) {
      set(CURLOPT_NOBODY, 1L);
    } else if (method == HttpMethod::Get) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, to_string(method).data());
    }

    // Headers exactly as the request holds them; curl's own defaults are
    // suppressed unless the request sets them.
    for (const auto& field : req.headers()) {
      std::string line = field.name;
      line += field.value.empty() ? ";" : ": ";
      line += field.value;
      if (!append_header(t.get(), line)) {
        error = make_http_error(HttpErrorKind::Send, "out of memory while preparing headers");
        return nullptr;
      }
    }
    const bool ok =
        (req.header("Expect") || append_header(t.get(), "Expect:")) &&
        (req.header("Accept") || append_header(t.get(), "Accept:")) &&
        (!body_mode || req.header("Content-Type") || append_header(t.get(), "Content-Type:"));
    if (!ok) {
      error = make_http_error(HttpErrorKind::Send, "out of memory while preparing headers");
      return nullptr;
    }
    set(CURLOPT_HTTPHEADER, t->header_list);

    set(CURLOPT_HEADERFUNCTION, &CurlEngine::header_callback);
    set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
    set(CURLOPT_WRITEFUNCTION, &CurlEngine::write_callback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));

    t->done = std::move(done);
    return t;
  }

  static bool append_header(Transfer* t, const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) return false;
    t->header_list = next;
    return true;
  }

  // --- strand ---

  void add(std::unique_ptr<Transfer> transfer) {
    Transfer* t = transfer.get();
    transfers_.emplace(t->id, std::move(transfer));
    const CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      auto node = transfers_.extract(t->id);
      in_flight_.fetch_sub(1, std::memory_order_relaxed);
      auto done = std::move(node.mapped()->done);
      node.mapped().reset();
      done(make_http_error(HttpErrorKind::Send,
                           fmt::format("cannot start the transfer: {}", curl_multi_strerror(rc))));
    }
  }

  void remove(uint64_t id) {
    auto node = transfers_.extract(id);
    if (node.empty()) return;
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    // Mid-transfer this closes an HTTP/1.1 connection and resets an HTTP/2 stream.
    curl_multi_remove_handle(multi_, node.mapped()->easy);
  }

  void socket_action(curl_socket_t fd, int mask) {
    int running = 0;
    const CURLMcode rc = curl_multi_socket_action(multi_, fd, mask, &running);
    if (rc != CURLM_OK) {
      ORRERY_LOG_WARN("curl_multi_socket_action failed: {}", curl_multi_strerror(rc));
    }
    drain_completed();
  }

  void drain_completed() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      char* raw = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
      auto* t = reinterpret_cast<Transfer*>(raw);
      auto node = transfers_.extract(t->id);
      curl_multi_remove_handle(multi_, easy);
      if (node.empty()) continue;
      in_flight_.fetch_sub(1, std::memory_order_relaxed);
      std::unique_ptr<Transfer> owned = std::move(node.mapped());
      auto outcome = make_outcome(*owned, code);
      auto done = std::move(owned->done);
      owned.reset();
      done(std::move(outcome));
    }
  }

  static HttpResult<HttpResponse> make_outcome(Transfer& t, CURLcode code) {
    long version_code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version_code);
    HttpVersion version = HttpVersion::Http11;
    if (version_code == CURL_HTTP_VERSION_1_0) version = HttpVersion::Http10;
    if (version_code == CURL_HTTP_VERSION_2_0) version = HttpVersion::Http2;

    if (t.refusal) {
      // This transport stopped the answer: a refused head fails the send, a
      // refused body fails the body.
      if (!t.head_complete) return t.refusal;
      return HttpResponse(t.status, version, std::move(t.response_headers), {}, t.refusal);
    }
    if (code == CURLE_OK && t.head_complete) {
      return HttpResponse(t.status, version, std::move(t.response_headers),
                          std::move(t.response_body));
    }
    if (!t.head_complete && is_header_line_too_long(t, code)) {
      return make_http_error(
          HttpErrorKind::ResponseTooLarge,
          fmt::format("a response header line exceeds the {}-byte limit", CURL_MAX_HTTP_HEADER),
          false, code);
    }
    const bool timeout = code == CURLE_OPERATION_TIMEDOUT;
    std::string detail;
    if (!t.tls_error.empty()) {
      detail = t.tls_error;
    } else if (code == CURLE_OK) {
      detail = "the connection ended without a complete answer head";
    } else if (t.error_buffer[0] != '\0') {
      detail = fmt::format("{} ({})", curl_easy_strerror(code), t.error_buffer);
    } else {
      detail = curl_easy_strerror(code);
    }
    if (t.head_complete) {
      return HttpResponse(t.status, version, std::move(t.response_headers), {},
                          make_http_error(HttpErrorKind::Body, std::move(detail), timeout, code));
    }
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    const bool connect =
        is_connect_failure(code) || (timeout && pretransfer == 0) || !t.tls_error.empty();
    return make_http_error(connect ? HttpErrorKind::Connect : HttpErrorKind::Send,
                           std::move(detail), timeout, code == CURLE_OK ? 0 : code);
  }

  // curl refuses a header line longer than CURL_MAX_HTTP_HEADER while it
  // reads the head: as "out of memory" (7.x; no detail in the error buffer)
  // or CURLE_TOO_LARGE (8.6 and later). Only an answer that has started to
  // arrive is taken for that; a real allocation failure elsewhere stays what
  // it is.
  static bool is_header_line_too_long(Transfer& t, CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
    if (code == CURLE_TOO_LARGE) return true;
#endif
    if (code != CURLE_OUT_OF_MEMORY) return false;
    curl_off_t first_byte = 0;
    curl_easy_getinfo(t.easy, CURLINFO_STARTTRANSFER_TIME_T, &first_byte);
    return first_byte > 0 || t.head_bytes > 0;
  }

  // Arms the waits curl asked for that are not pending yet.
  void arm(const std::shared_ptr<SocketWatch>& watch) {
    if (closing_ || !watch->active) return;
    if ((watch->want & CURL_POLL_IN) && !watch->read_armed) {
      watch->read_armed = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::bind_executor(strand_, [weak = weak_from_this(), watch](
                                                                    boost::system::error_code ec) {
                                     if (auto self = weak.lock())
                                       self->on_socket_ready(watch, Direction::Read, ec);
                                   }));
    }
    if ((watch->want & CURL_POLL_OUT) && !watch->write_armed) {
      watch->write_armed = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   asio::bind_executor(strand_, [weak = weak_from_this(), watch](
                                                                    boost::system::error_code ec) {
                                     if (auto self = weak.lock())
                                       self->on_socket_ready(watch, Direction::Write, ec);
                                   }));
    }
  }

  void on_socket_ready(const std::shared_ptr<SocketWatch>& watch, Direction direction,
                       boost::system::error_code ec) {
    const bool read = direction == Direction::Read;
    (read ? watch->read_armed : watch->write_armed) = false;
    if (!watch->active || closing_) return;
    // curl may have changed its mind meanwhile: then the wait is stale.
    if (!(watch->want & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    int mask = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (ec) mask |= CURL_CSELECT_ERR;
    socket_action(watch->fd, mask);
    if (!ec) arm(watch);
  }

  static void release(SocketWatch& watch) {
    watch.active = false;
    try {
      // Cancels the pending waits and deregisters the descriptor without
      // closing it: the socket is curl's.
      (void)watch.descriptor.release();
    } catch (...) {
    }
  }

  void schedule_timeout(long timeout_ms) {
    ++timer_generation_;
    if (timeout_ms < 0 || closing_) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait(asio::bind_executor(
        strand_,
        [weak = weak_from_this(), generation = timer_generation_](boost::system::error_code ec) {
          if (ec == asio::error::operation_aborted) return;
          auto self = weak.lock();
          if (!self || self->closing_ || generation != self->timer_generation_) return;
          self->socket_action(CURL_SOCKET_TIMEOUT, 0);
        }));
  }

  // --- curl callbacks (on the strand, from inside a curl call) ---

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<CurlEngine*>(userp);
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets_.end()) {
        release(*it->second);
        self->sockets_.erase(it);
      }
      return 0;
    }
    if (self->closing_) return 0;
    std::shared_ptr<SocketWatch> watch;
    if (it == self->sockets_.end()) {
      watch = std::make_shared<SocketWatch>(self->executor_, fd);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) {
        ORRERY_LOG_WARN("cannot watch a socket of the HTTP client: {}", ec.message());
        return -1;
      }
      self->sockets_.emplace(fd, watch);
    } else {
      watch = it->second;
    }
    watch->want = what;
    self->arm(watch);
    return 0;
  }

  static int timer_callback(CURLM*, long timeout_ms, void* userp) {
    static_cast<CurlEngine*>(userp)->schedule_timeout(timeout_ms);
    return 0;
  }

  // Returning less than `n` stops the transfer (CURLE_WRITE_ERROR).
  static size_t header_callback(char* data, size_t size, size_t count, void* userp) {
    const std::size_t n = size * count;
    return static_cast<Transfer*>(userp)->on_header_line(std::string_view(data, n)) ? n : 0;
  }

  static size_t write_callback(char* data, size_t size, size_t count, void* userp) {
    const std::size_t n = size * count;
    return static_cast<Transfer*>(userp)->on_body_bytes(data, n) ? n : 0;
  }

  static size_t read_callback(char* buffer, size_t size, size_t count, void* userp) {
    return static_cast<Transfer*>(userp)->cursor.read(buffer, size * count);
  }

  static int seek_callback(void* userp, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    return static_cast<Transfer*>(userp)->cursor.seek(static_cast<uint64_t>(offset))
               ? CURL_SEEKFUNC_OK
               : CURL_SEEKFUNC_FAIL;
  }

  static CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    auto status = t->tls_configurer->configure(ssl_ctx);
    // Whatever the configurer did, the peer is verified by OpenSSL's own
    // chain check: no verify callback and no certificate-verify callback
    // that could accept what the check refuses.
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
    if (!status.ok()) {
      t->tls_error = fmt::format("TLS configuration failed: {}", status.error().display());
      return CURLE_SSL_CONNECT_ERROR;
    }
    return CURLE_OK;
  }

  // Keeps the event loop (and so every asio object below) alive.
  RuntimeHandle runtime_;
  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  // Strand-only state below, except the atomics.
  asio::steady_timer timer_;
  uint64_t timer_generation_ = 0;
  EngineSettings settings_;
  std::string ca_file_;
  std::string ca_dir_;
  bool use_own_roots_ = false;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<std::size_t> in_flight_{0};
};

Result<std::shared_ptr<CurlEngine>> make_curl_engine(RuntimeHandle runtime,
                                                     EngineSettings settings) {
  auto engine = std::make_shared<CurlEngine>(std::move(runtime), std::move(settings));
  if (auto status = engine->init(); !status.ok()) return std::move(status).error();
  return engine;
}

uint64_t start_transfer(const std::shared_ptr<CurlEngine>& engine, HttpRequest request,
                        TransferDone done) {
  return engine->start(std::move(request), std::move(done));
}

void cancel_transfer(const std::shared_ptr<CurlEngine>& engine, uint64_t id) { engine->cancel(id); }

std::size_t transfers_in_flight(const CurlEngine& engine) { return engine.in_flight(); }

}  // namespace orrery::platform::http::detail
