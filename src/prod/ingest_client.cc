/*
 * Builds and runs an ingestion client. IngestClient is a thin handle that passes each call to a
 * shared InnerClient. The InnerClient holds the parts that new_client_internal builds in a fixed
 * order: the HTTP client, token sources, API clients, pipe-information manager, uploader,
 * encryptor, caches and telemetry. A background error receiver watches the client error queue. The
 * first error, or the queue closing, invalidates the client once: the error is stored, every
 * cached channel is invalidated and the background parts are stopped. Operations check validity
 * first. close_client marks the client closed, closes all channels, cleans up, then takes the
 * InnerClient out of the handle so later calls get a closed-client error.
 */
#include "prod/ingest_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/http/http_client.h"
#include "platform/logging/log.h"
#include "platform/text/debug_quote.h"
#include "prod/channel/inner_channel.h"
#include "prod/channel_cache.h"
#include "prod/channel_status_cache.h"
#include "prod/cv_client/cv_data_client.h"
#include "prod/cv_client/cv_mgmt_client.h"
#include "prod/cv_client/exponential_backoff.h"
#include "prod/cv_client/pipe_info_manager.h"
#include "prod/inner_client.h"
#include "prod/metrics/labels.h"
#include "prod/metrics/metric_factory.h"
#include "prod/metrics/telemetry_service.h"
#include "prod/security/auth_manager.h"
#include "prod/security/encryptor.h"
#include "prod/security/scoped_token_manager.h"
#include "prod/storage/file_uploader.h"
#include "util/channel_identifier.h"
#include "util/fips_init.h"
#include "util/process_info_provider.h"
#include "util/runtime.h"

namespace orrery::prod {

namespace {

constexpr const char* kLogTarget = "core::prod::ingest_client";

using util::IngestError;
using util::Result;
using util::Status;

// Attempts of one elastic open: a concurrent open of the same name that won
// the cache's race is picked up by the next attempt.
constexpr int kElasticOpenAttempts = 5;
// Most names one batch status query may carry.
constexpr std::size_t kMaxChannelStatusBatchNames = 1000;

// "elastic" in any ASCII letter case, exactly seven bytes.
bool is_reserved_elastic_name(std::string_view name) {
  constexpr std::string_view kReserved = "elastic";
  if (name.size() != kReserved.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only A–Z are folded; every other byte must match exactly. "ELASTIC" and "eLaStIc" match,
    // while "elastic " (eight bytes) does not.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kReserved[i]) return false;
  }
  return true;
}

// `Some(30s)` (milliseconds when not whole seconds) or `None`.
std::string debug_timeout(const std::optional<std::chrono::nanoseconds>& timeout) {
  return platform::text::debug_optional(timeout, [](const auto& t) {
    // The value is cut down to whole milliseconds first. 30 s gives "30s", 1.5 s gives "1500ms",
    // and 999 µs gives "0s".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  });
}

// Renders a debug list such as ["a", "b"], each name quoted by util::debug_quote; an empty vector
// gives "[]".
std::string debug_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::debug_quote(names[i]);
  }
  out += "]";
  return out;
}

// The error every call meets once the client is closed or the handle's InnerClient has been taken.
IngestError closed_client_error(const std::string& client_text) {
  return IngestError(IngestError::ClosedClientError{.client_identifier = client_text});
}

// The HTTP client of step 1 of the assembly, on our transport: a 30 s
// connect timeout; idle pooled connections closed after 90 s and TCP
// keep-alive at 60 s, or, with connection reuse switched off, HTTP/1.1
// only with a new connection per request (no idle connection is kept, so
// the idle timeout is moot) and no TCP keep-alive. TLS goes through the
// FIPS provider's configuration.
Result<std::shared_ptr<const platform::http::HttpClient>> build_http_client(
    const util::Config& config, const platform::RuntimeHandle& runtime) {
  platform::http::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  if (config.http11_disable_connection_reuse) {
    ORRERY_LOG_WARN(
        "http11_disable_connection_reuse is enabled: connection pooling and TCP keepalive are "
        "disabled, HTTP/1.1 only");
    options.http11_disable_connection_reuse = true;
    options.pool_idle_timeout = std::chrono::seconds(0);
    options.tcp_keepalive = std::chrono::seconds(0);
  } else {
    options.pool_idle_timeout = std::chrono::seconds(90);
    options.tcp_keepalive = std::chrono::seconds(60);
  }
  auto tls = util::fips_init::create_fips_tls_config();
  // A failing FIPS TLS setup ends the build with its own error before any transport is created.
  if (!tls.ok()) return std::move(tls).error();
  options.tls.configurer = std::move(tls).value();
  auto built = platform::http::HttpClient::create(runtime, std::move(options));
  if (!built.ok()) {
    // A transport build failure becomes a Fatal ClientBuilderFailed error that keeps the
    // underlying error as a shared source.
    return IngestError::fatal("ClientBuilderFailed",
                              util::share_error(IngestError(std::move(built).error())));
  }
  return std::shared_ptr<const platform::http::HttpClient>(std::move(built).value());
}

}  // namespace

// Replaces underscores only in the part before the first ".ingest": "a_b.ingest.x_y" gives
// "a-b.ingest.x_y". A host without ".ingest" is returned unchanged.
std::string replace_underscores_in_subdomain(std::string_view host) {
  std::string subdomain(host);
  const std::size_t match = host.find(".ingest");
  if (match == std::string_view::npos) return subdomain;
  std::replace(subdomain.begin(), subdomain.begin() + static_cast<std::ptrdiff_t>(match), '_', '-');
  return subdomain;
}

// ---------------------------------------------------------------------------
// ClientMetrics

ClientMetrics ClientMetrics::create(const util::ClientIdentifier& client_identifier) {
  namespace mf = metrics::metric_factory;
  // The open-channel error counter and all three API timing metrics carry the telemetry labels.
  // The remaining counters carry only the client labels.
  const metrics::Labels plain = metrics::Labels::new_with_client(client_identifier);
  const metrics::Labels telemetry = plain.with_telemetry();
  return ClientMetrics{
      .open_channel_error_count = mf::create_counter("open_channel_error_count", telemetry),
      .open_channel = metrics::ApiMetrics::create("open_channel", telemetry),
      .drop_channel_error_count = mf::create_counter("drop_channel_error_count", plain),
      .drop_channel = metrics::ApiMetrics::create("drop_channel", telemetry),
      .get_channel_status_error_count = mf::create_counter("get_channel_status_error_count", plain),
      .initiate_flush_count = mf::create_counter("initiate_flush_count", plain),
      .initiate_flush_error_count = mf::create_counter("initiate_flush_error_count", plain),
      .wait_for_flush_count = mf::create_counter("wait_for_flush_count", plain),
      .wait_for_flush_error_count = mf::create_counter("wait_for_flush_error_count", plain),
      .get_channel_status_batch =
          metrics::ApiMetrics::create("get_channel_status_batch", telemetry),
  };
}

// ---------------------------------------------------------------------------
// InnerClient: state and validity

InnerClient::InnerClient(Parts parts)
    : parts_(std::move(parts)), client_text_(parts_.client_identifier.to_string()) {}

InnerClient::~InnerClient() {
  // Fields in their release order; the first two are plain values.
  parts_.channel_cache.reset();
  parts_.channel_status_cache.reset();
  parts_.mgmt_client.reset();
  parts_.scoped_auth_manager.reset();
  parts_.base_auth_manager.reset();
  parts_.data_client.reset();
  parts_.file_uploader.reset();
  parts_.encryptor.reset();
  parts_.pipe_info_manager.reset();
  parts_.pipe_info_receiver.reset();
  parts_.backpressure_handler.reset();
  // invalidate_client_impl releases the stored invalidation error from its unique_ptr into this
  // atomic, so the client owns it and frees it here. The exchange leaves null behind.
  delete invalidation_error_.exchange(nullptr, std::memory_order_acq_rel);
  {
    // The receiver handle is read and written only under this mutex.
    std::lock_guard lock(error_handler_mutex_);
    error_handler_.reset();
  }
  parts_.client_error_tx.reset();
  parts_.telemetry_service.reset();
}

Status InnerClient::check_client_valid() const {
  // Closed is checked before invalid: a client that was invalidated and then closed reports the
  // closed-client error. An invalid client returns a copy of its stored InvalidClientError.
  if (is_closed_.load(std::memory_order_acquire)) return closed_client_error(client_text_);
  if (is_valid_.load(std::memory_order_acquire)) return util::ok_status();
  if (const IngestError* stored = stored_error()) return *stored;
  // A fallback for the valid flag reading false while no invalidation error is stored.
  return IngestError::fatal(
      fmt::format("No error message found for invalidate client={}", client_text_));
}

bool InnerClient::is_error_receiver_finished_ForTest() const {
  std::lock_guard lock(error_handler_mutex_);
  // True only when a handle was set and its task has ended.
  return error_handler_ && error_handler_->is_finished();
}

void InnerClient::set_error_receiver_handle(platform::JoinHandle<void> handle) {
  std::lock_guard lock(error_handler_mutex_);
  // Only the first handle is kept; a later call leaves the stored one in place.
  if (!error_handler_) error_handler_.emplace(std::move(handle));
}

// ---------------------------------------------------------------------------
// InnerClient: error receiver, invalidation, clean-up

Result<platform::JoinHandle<void>> InnerClient::start_error_receiver_task(
    std::shared_ptr<InnerClient> self, util::ClientErrorReceiver errors) {
  Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
  if (!runtime.ok()) return std::move(runtime).error();
  // The spawned task holds `self`, so the InnerClient stays alive at least until the receiver
  // ends.
  return runtime.value().spawn(run_error_receiver(std::move(self), std::move(errors)));
}

platform::Task<void> InnerClient::run_error_receiver(std::shared_ptr<InnerClient> self,
                                                     util::ClientErrorReceiver errors) {
  // Polls the queue every kErrorReceiverPeriod. A timeout with nothing received only logs at debug
  // level and polls again. The first error, or the queue closing (reported as InputChannelClosed
  // from ClientErrorReceiver), invalidates the client and ends the task, so later queued errors
  // are never read.
  for (;;) {
    platform::TimedRecv<IngestError> next =
        co_await errors.recv_timeout(kErrorReceiverPeriod, self->clock());
    if (next.item) {
      (void)co_await self->invalidate_client_impl(std::move(*next.item), true);
      co_return;
    }
    if (next.closed) {
      IngestError closed(IngestError::InputChannelClosed{
          .component = "ClientErrorReceiver", .channel_identifier = self->client_text()});
      (void)co_await self->invalidate_client_impl(std::move(closed), true);
      co_return;
    }
    ORRERY_LOG_DEBUG("ClientErrorReceiver.run: client is valid for {}", self->client_text());
  }
}

platform::Task<Status> InnerClient::invalidate_client(IngestError error) {
  // The path for callers other than the receiver: clean-up may abort the receiver task and wait
  // for it to end.
  return invalidate_client_impl(std::move(error), false);
}

platform::Task<Status> InnerClient::invalidate_client_impl(IngestError error,
                                                           bool inside_receiver) {
  // Keeps the internals alive while the invalidation runs.
  std::shared_ptr<InnerClient> self = shared_from_this();
  ORRERY_LOG_WARN("Invalidating client {} with error {}", self->client_text_, error.debug());
  // The original error becomes the shared source of the InvalidClientError. The unshared copy goes
  // on to clean-up as its reason.
  util::SharedError cause = util::share_error(error);
  auto invalid = std::make_unique<IngestError>(IngestError::InvalidClientError{
      .client_identifier = self->client_text_, .source_error = cause});
  const IngestError* expected = nullptr;
  // Only the first invalidation wins: the compare-exchange installs the new error only while none
  // is stored. A later call logs both errors, frees its own through the unique_ptr, and reports
  // success without repeating clean-up.
  if (!self->invalidation_error_.compare_exchange_strong(
          expected, invalid.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    ORRERY_LOG_WARN(
        "Client is already marked as invalid for client={}. Pre-existing error=Some({}) Ignoring "
        "new invalidation error={}",
        self->client_text_, expected->debug(), invalid->display());
    co_return util::ok_status();
  }
  // From here invalidation_error_ owns the error; the destructor frees it.
  const IngestError& stored = *invalid.release();

  if (self->parts_.telemetry_service) {
    self->parts_.telemetry_service->report_error_event(stored, std::nullopt);
  }
  // The error is stored before the flag drops. A reader that sees the flag false with acquire
  // order therefore also finds the stored error in check_client_valid.
  self->is_valid_.exchange(false, std::memory_order_acq_rel);
  // Every cached channel is invalidated with the InvalidClientError; the result is ignored.
  if (self->parts_.channel_cache) (void)self->parts_.channel_cache->invalidate_for_all(stored);
  co_await self->clean_resources_impl(std::move(error), inside_receiver);
  co_return util::ok_status();
}

platform::Task<void> InnerClient::clean_resources(IngestError reason) {
  return clean_resources_impl(std::move(reason), false);
}

platform::Task<void> InnerClient::clean_resources_impl(IngestError reason, bool inside_receiver) {
  std::shared_ptr<InnerClient> self = shared_from_this();
  // 1. Telemetry: a final report, or an abort after the flush timeout.
  if (std::shared_ptr<metrics::TelemetryService> telemetry = self->parts_.telemetry_service) {
    co_await telemetry->flush_and_shutdown();
  }
  // 2. The scoped token's refresh.
  if (self->parts_.scoped_auth_manager) {
    if (Status stopped = co_await self->parts_.scoped_auth_manager->shutdown_and_wait();
        !stopped.ok()) {
      ORRERY_LOG_WARN(
          "IngestClient.clean_resources: scoped_auth_manager shutdown failed for client={}: {}",
          self->client_text_, stopped.error().display());
    }
  }
  // 3. The pipe information's refresh.
  if (self->parts_.pipe_info_manager) co_await self->parts_.pipe_info_manager->shutdown_and_wait();
  // 4. The channel-status cache keeps the first reason for waiting lookups.
  if (std::shared_ptr<ChannelStatusCache> statuses = self->parts_.channel_status_cache) {
    co_await statuses->shutdown(std::move(reason));
  }
  // 5. The error receiver. When it runs this clean-up itself it ends right
  // after the invalidation returns, so it is left to finish.
  platform::TaskEnd receiver_end;
  {
    // The handle is inspected and aborted under the lock, but the wait below runs after the lock
    // is released.
    std::lock_guard lock(self->error_handler_mutex_);
    if (!self->error_handler_) {
      ORRERY_LOG_INFO("Error receiver task has already been shutdown when invalidating client {}",
                      self->client_text_);
    } else if (self->error_handler_->is_finished()) {
      ORRERY_LOG_INFO(
          "IngestClient.clean_resources: error_handler task already finished. client={}",
          self->client_text_);
    } else if (!inside_receiver) {
      // Aborting only requests the end; end() gives the token that wait_for_end then waits on.
      self->error_handler_->abort();
      receiver_end = self->error_handler_->end();
    }
  }
  std::string what = "IngestClient.clean_resources: error receiver of client " + self->client_text_;
  co_await platform::wait_for_end(std::move(receiver_end), std::move(what));
}

// ---------------------------------------------------------------------------
// InnerClient: channel operations

platform::Task<Result<OpenChannelOutcome>> InnerClient::open_channel_internal(
    std::string channel_name, std::optional<std::string> offset_token,
    util::SharedMessageAckHandler ack_handler, bool is_elastic) {
  std::shared_ptr<InnerClient> self = shared_from_this();
  ORRERY_LOG_INFO("Open channel from {} for channel_name = {}, offset_token = {}, is_elastic = {}",
                  self->client_text_, channel_name, offset_token.value_or(""), is_elastic);
  // Elastic channels take no offset token, and the reserved name may be opened only as elastic.
  // Both checks run before the validity check, so they fail the same way on a closed client.
  if (is_elastic && offset_token) {
    co_return IngestError(IngestError::InvalidArgument{
        .argument_name = "offset_token",
        .message = "offset_token must not be provided for elastic channels",
        .source = nullptr});
  }
  if (!is_elastic && is_reserved_elastic_name(channel_name)) {
    co_return IngestError(IngestError::ElasticChannelReservedName{.channel_name = channel_name});
  }
  if (Status valid = self->check_client_valid(); !valid.ok()) co_return std::move(valid).error();

  util::ChannelIdentifier channel_identifier = util::ChannelIdentifier::new_from_client_identifier(
      self->parts_.client_identifier, channel_name);
  // A cache hit ends the open. A plain open of a cached name fails with ChannelAlreadyExists. An
  // elastic open returns the cached channel with its current status and calls no service.
  Result<std::shared_ptr<channel::Channel>> cached = self->parts_.channel_cache->get(channel_name);
  if (!cached.ok()) co_return std::move(cached).error();
  if (std::shared_ptr<channel::Channel> existing = std::move(cached).value()) {
    if (!is_elastic) {
      co_return IngestError(IngestError::ChannelAlreadyExists{.channel_identifier = channel_name});
    }
    Result<CoreChannelStatus> status = co_await existing->get_channel_status();
    if (!status.ok()) co_return std::move(status).error();
    cv_client::CvOpenChannelResult open_result;
    open_result.channel_status = status.value().to_cv_channel_status();
    co_return OpenChannelOutcome{.channel = std::move(existing),
                                 .open_result = std::move(open_result)};
  }

  cv_client::CvOpenChannelResult open_result;
  // An elastic channel is not opened at the service. Its status is looked up with a one-name batch
  // query, and a name missing from the answer fails with ChannelNotFound. A plain channel is
  // opened with the given offset token.
  if (is_elastic) {
    std::vector<std::string> names;
    names.push_back(channel_name);
    Result<cv_client::ChannelStatusMap> statuses =
        co_await self->parts_.mgmt_client->get_channel_status_batch(
            std::move(names), self->parts_.client_metrics.get_channel_status_batch);
    if (!statuses.ok()) co_return std::move(statuses).error();
    auto found = statuses.value().find(channel_name);
    if (found == statuses.value().end()) {
      co_return IngestError(IngestError::ChannelNotFound{.channel_identifier = channel_name});
    }
    open_result.channel_status = std::move(found->second);
  } else {
    Result<cv_client::CvOpenChannelResult> opened = co_await self->parts_.mgmt_client->open_channel(
        channel_name, offset_token, self->parts_.client_metrics.open_channel);
    if (!opened.ok()) {
      ORRERY_LOG_WARN("Failed to open channel {}, err={}", channel_identifier.to_string(),
                      opened.error().display());
      co_return std::move(opened).error();
    }
    open_result = std::move(opened).value();
  }

  // The service's per-pipe override applies to channels opened from now on.
  const cv_client::CvPipeInfo pipe_info = self->parts_.pipe_info_receiver->borrow();
  util::Config channel_config =
      cv_client::with_parameter_overrides(self->parts_.config, pipe_info.parameter_overrides);

  channel::ChannelOptionsForTest channel_options;
  channel_options.clock = self->parts_.clock;
  // For an elastic channel, open_result holds only the status, so the continuation token passed
  // here is the default value.
  Result<std::shared_ptr<channel::Channel>> created = channel::Channel::create(
      channel_identifier, open_result.next_continuation_token, self->parts_.mgmt_client,
      self->parts_.data_client, self->parts_.file_uploader, self->parts_.encryptor,
      std::move(channel_config), self->parts_.channel_cache, self->parts_.channel_status_cache,
      self->parts_.backpressure_handler, *self->parts_.client_error_tx,
      self->parts_.telemetry_service, std::move(ack_handler), is_elastic, channel_options);
  if (!created.ok()) co_return std::move(created).error();
  std::shared_ptr<channel::Channel> channel = std::move(created).value();

  // Adding can lose a race with a concurrent open of the same name, or with the client closing.
  // The new channel is then invalidated with the add error. For an elastic open, either case
  // becomes ElasticChannelAlreadyCached, which IngestClient::open_channel retries so the next
  // attempt finds the cached channel.
  if (Status added = self->parts_.channel_cache->add(channel_name, channel); !added.ok()) {
    IngestError error = std::move(added).error();
    ORRERY_LOG_WARN("Failed to add channel {} to cache after creation, err={}",
                    channel_identifier.to_string(), error.display());
    (void)channel->invalidate_channel(error);
    if (is_elastic && (error.is<IngestError::ChannelAlreadyExists>() ||
                       error.is<IngestError::ClosedClientError>())) {
      co_return IngestError(IngestError::ElasticChannelAlreadyCached{.channel_name = channel_name});
    }
    co_return error;
  }
  co_return OpenChannelOutcome{.channel = std::move(channel),
                               .open_result = std::move(open_result)};
}

platform::Task<Status> InnerClient::wait_for_flush_internal(
    std::optional<std::chrono::nanoseconds> timeout) {
  std::shared_ptr<InnerClient> self = shared_from_this();
  // An invalid or closed client fails before any wait; otherwise every cached channel is waited on
  // under the one timeout.
  if (Status valid = self->check_client_valid(); !valid.ok()) co_return valid;
  co_return co_await self->parts_.channel_cache->wait_for_flush_for_all(timeout);
}

platform::Task<Status> InnerClient::drop_channel(std::string channel_name) {
  std::shared_ptr<InnerClient> self = shared_from_this();
  Status dropped = co_await self->drop_channel_internal(std::move(channel_name));
  // Failures are reported to telemetry (when it is enabled) and counted; a success counts nothing.
  if (!dropped.ok()) {
    if (self->parts_.telemetry_service) {
      self->parts_.telemetry_service->report_error_event(dropped.error(), std::nullopt);
    }
    self->parts_.client_metrics.drop_channel_error_count.increment(1);
  }
  co_return dropped;
}

platform::Task<Status> InnerClient::drop_channel_internal(std::string channel_name) {
  std::shared_ptr<InnerClient> self = shared_from_this();
  // The reserved elastic name can never be dropped; this is checked even before validity.
  if (is_reserved_elastic_name(channel_name)) {
    co_return IngestError(IngestError::CannotDropElasticChannel{.channel_name = channel_name});
  }
  if (Status valid = self->check_client_valid(); !valid.ok()) co_return valid;
  const util::ChannelIdentifier channel_identifier =
      util::ChannelIdentifier::new_from_client_identifier(self->parts_.client_identifier,
                                                          channel_name);
  Result<std::shared_ptr<channel::Channel>> cached = self->parts_.channel_cache->get(channel_name);
  if (!cached.ok()) co_return std::move(cached).error();
  // A cached channel is closed through its own close_channel. Only a name absent from the cache
  // goes to the service's drop_channel.
  if (std::shared_ptr<channel::Channel> channel = std::move(cached).value()) {
    co_return co_await channel->close_channel(false, std::nullopt, true);
  }
  Result<cv_client::CvDropChannelResult> dropped = co_await self->parts_.mgmt_client->drop_channel(
      channel_name, self->parts_.client_metrics.drop_channel);
  if (!dropped.ok()) {
    ORRERY_LOG_WARN("Failed to drop channel {}, err={}", channel_identifier.to_string(),
                    dropped.error().display());
    co_return std::move(dropped).error();
  }
  co_return util::ok_status();
}

platform::Task<Result<CoreChannelStatusBatch>> InnerClient::get_channel_status_batch(
    std::vector<std::string> channel_names) {
  std::shared_ptr<InnerClient> self = shared_from_this();
  Result<CoreChannelStatusBatch> batch =
      co_await self->get_channel_status_batch_internal(std::move(channel_names));
  // Only the error counter is touched here; the error is not reported to telemetry.
  if (!batch.ok()) self->parts_.client_metrics.get_channel_status_error_count.increment(1);
  co_return batch;
}

platform::Task<Result<CoreChannelStatusBatch>> InnerClient::get_channel_status_batch_internal(
    std::vector<std::string> channel_names) {
  std::shared_ptr<InnerClient> self = shared_from_this();
  ORRERY_LOG_INFO("Get channel status from {}, channel_names = {}", self->client_text_,
                  debug_names(channel_names));
  // Empty lists and lists over 1000 names (1001, say) are rejected as InvalidRequest before the
  // validity check.
  if (channel_names.empty()) {
    co_return IngestError(IngestError::InvalidRequest{
        .error_code = "empty_channel_names",
        .message = "empty channel names for the get_channel_status call"});
  }
  if (channel_names.size() > kMaxChannelStatusBatchNames) {
    co_return IngestError(IngestError::InvalidRequest{
        .error_code = "ERR_GET_CHANNEL_STATUS_TOO_MANY_CHANNELS",
        .message = "Number of channels exceeded get_channel_status limit"});
  }
  if (Status valid = self->check_client_valid(); !valid.ok()) co_return std::move(valid).error();
  // Statuses come from the channel-status cache, not straight from the service.
  // handle_non_existent_channels then fills in the requested names the cache did not return.
  Result<std::map<std::string, CoreChannelStatus>> found =
      co_await self->parts_.channel_status_cache->get_cached_values(channel_names);
  if (!found.ok()) co_return std::move(found).error();
  CoreChannelStatusBatch batch;
  batch.channel_statuses = std::move(found).value();
  batch.handle_non_existent_channels(channel_names);
  co_return batch;
}

platform::Task<Status> InnerClient::close_client(bool wait_for_flush,
                                                 std::optional<std::chrono::nanoseconds> timeout) {
  std::shared_ptr<InnerClient> self = shared_from_this();
  ORRERY_LOG_INFO("Closing client {} with wait_for_flush={}, timeout={}", self->client_text_,
                  wait_for_flush, debug_timeout(timeout));
  // Set first, so every operation from now on fails with the closed-client error even if closing
  // the channels fails. Such a failure returns at once and skips clean-up, which leaves the
  // InnerClient in the handle.
  self->is_closed_.exchange(true, std::memory_order_acq_rel);
  if (Status closed = co_await self->parts_.channel_cache->close_for_all(wait_for_flush, timeout);
      !closed.ok()) {
    co_return closed;
  }
  // The clean-up reason is the closed-client error, which the channel-status cache keeps for
  // lookups still waiting.
  co_await self->clean_resources_impl(closed_client_error(self->client_text_), false);
  // Nothing of the client asks these for anything any more; their tasks end
  // here rather than at the release of the internals, after the close.
  co_await self->parts_.channel_cache->stop_reporter();
  if (self->parts_.file_uploader) co_await self->parts_.file_uploader->stop_watcher();
  if (self->parts_.base_auth_manager) {
    // Fails only for a source whose refresh never started: nothing to stop.
    (void)co_await self->parts_.base_auth_manager->shutdown_and_wait();
  }
  co_return util::ok_status();
}

// ---------------------------------------------------------------------------
// IngestClient: creation

platform::Task<Result<IngestClient::Created>> IngestClient::new_from_properties(
    util::ClientIdentifier client_identifier, std::map<std::string, std::string> properties,
    bool is_table_mode) {
  Result<util::Config> config = util::PropsParser::get_config(properties);
  // A parse failure returns before new_client runs, so it counts in neither creation counter.
  if (!config.ok()) co_return std::move(config).error();
  co_return co_await new_client(std::move(client_identifier), std::move(config).value(),
                                is_table_mode);
}

platform::Task<Result<IngestClient::Created>> IngestClient::new_client(
    util::ClientIdentifier client_identifier, util::Config config, bool is_table_mode,
    ClientOptionsForTest options) {
  const metrics::Labels plain = metrics::Labels::new_with_client(client_identifier);
  const metrics::Labels telemetry = plain.with_telemetry();
  platform::metrics::Counter created =
      metrics::metric_factory::create_counter("client_create_count", plain);
  platform::metrics::Counter failed =
      metrics::metric_factory::create_counter("client_create_error_count", telemetry);
  // Each creation raises exactly one of the two counters. The error counter carries the telemetry
  // labels; the success counter carries only the client labels.
  Result<Created> outcome = co_await new_client_internal(std::move(client_identifier),
                                                         std::move(config), is_table_mode, options);
  if (outcome.ok()) {
    created.increment(1);
  } else {
    failed.increment(1);
  }
  co_return outcome;
}

platform::Task<Result<IngestClient::Created>> IngestClient::new_client_internal(
    util::ClientIdentifier client_identifier, util::Config config, bool is_table_mode,
    ClientOptionsForTest options) {
  Result<util::runtime::RuntimeHandle> runtime = util::runtime::get_handle();
  if (!runtime.ok()) co_return std::move(runtime).error();
  // The runtime's clock is used unless test options supply one. That one clock is handed to every
  // part built below, including the pipe-information refresh task, which needs its clock to
  // outlive it.
  platform::Clock& clock = options.clock != nullptr ? *options.clock : runtime.value().clock();
  const std::string client_text = client_identifier.to_string();

  // 1. The HTTP client.
  Result<std::shared_ptr<const platform::http::HttpClient>> http =
      build_http_client(config, runtime.value());
  if (!http.ok()) co_return std::move(http).error();
  std::shared_ptr<const platform::http::HttpClient> http_client = std::move(http).value();

  // 2. The client error queue.
  auto [error_tx, error_rx] = util::ClientErrorSender::create_queue();

  // 3. The management retry policy.
  const cv_client::ExponentialBackoff mgmt_backoff =
      cv_client::ExponentialBackoff::from_mgmt_config(config);

  // 4. The token source of the configured kind.
  Result<std::shared_ptr<security::AuthManager>> base = co_await security::create_auth_manager(
      config, client_identifier, http_client, error_tx, mgmt_backoff, clock);
  // Each step's failure ends creation with that step's error.
  if (!base.ok()) co_return std::move(base).error();
  std::shared_ptr<security::AuthManager> base_auth_manager = std::move(base).value();

  // 5. The data retry policy.
  const cv_client::ExponentialBackoff data_backoff =
      cv_client::ExponentialBackoff::from_data_config(config);

  // 6. The account host lookup.
  Result<std::string> account_host = co_await cv_client::CvManagementClient::get_subdomain_name(
      config, http_client, base_auth_manager, mgmt_backoff, error_tx, clock);
  // The account host lookup uses the base token source, because the scoped source built next needs
  // the resulting subdomain.
  if (!account_host.ok()) {
    ORRERY_LOG_WARN("Failed to get subdomain name for {}, err={}", client_text,
                    account_host.error().display());
    co_return std::move(account_host).error();
  }
  // Underscores before ".ingest" are hyphenated, e.g. "a_b.ingest..." becomes "a-b.ingest...".
  const std::string subdomain = replace_underscores_in_subdomain(account_host.value());
  ORRERY_LOG_INFO("Retrieved account subdomain hostname: {}", subdomain);

  // 7. The scoped-token source of every management and data call.
  Result<std::shared_ptr<security::ScopedTokenManager>> scoped =
      co_await security::ScopedTokenManager::create(base_auth_manager, config, client_identifier,
                                                    subdomain, http_client, error_tx, mgmt_backoff,
                                                    clock);
  if (!scoped.ok()) co_return std::move(scoped).error();
  std::shared_ptr<security::AuthManager> scoped_auth_manager = std::move(scoped).value();

  // 8, 9. The API clients.
  auto mgmt_client = std::make_shared<const cv_client::CvManagementClient>(
      config, client_identifier, subdomain, http_client, scoped_auth_manager, mgmt_backoff,
      error_tx, clock);
  // Both API clients share the HTTP client, the scoped token source and the error queue. The
  // management client retries with the management backoff, the data client with the data backoff.
  auto data_client = std::make_shared<const cv_client::CvDataClient>(
      config, client_identifier, subdomain, http_client, scoped_auth_manager, data_backoff,
      error_tx, clock);

  // 10. Process information.
  const util::ProcessInfoProvider* process_info = util::process_info_provider::get();
  if (process_info == nullptr) {
    co_return IngestError::fatal("process_info_provider is none after initialization");
  }
  const util::ProcessInfoReceiver process_info_rx = process_info->subscribe();

  // 11. Telemetry.
  std::shared_ptr<metrics::TelemetryService> telemetry_service;
  // Telemetry is optional. Without it telemetry_service stays null, and every later telemetry call
  // site checks for null before reporting.
  if (config.enable_telemetry_reporting) {
    Result<std::shared_ptr<metrics::TelemetryService>> telemetry =
        metrics::TelemetryService::start(mgmt_client, base_auth_manager, config, client_identifier,
                                         process_info_rx, is_table_mode, &clock);
    if (!telemetry.ok()) co_return std::move(telemetry).error();
    telemetry_service = std::move(telemetry).value();
  } else {
    ORRERY_LOG_INFO("Telemetry reporting is disabled for {}", client_identifier);
  }

  // 12. Pipe information.
  Result<std::unique_ptr<cv_client::PipeInfoManager>> pipe =
      co_await cv_client::PipeInfoManager::create(client_identifier, mgmt_client,
                                                  config.pipe_info_refresh_buffer_duration_seconds,
                                                  error_tx, clock);
  // A failed first fetch of pipe information ends creation. On success, the manager's refresh task
  // is already running.
  if (!pipe.ok()) co_return std::move(pipe).error();
  std::unique_ptr<cv_client::PipeInfoManager> pipe_info_manager = std::move(pipe).value();

  // 13. The file uploader.
  storage::FileUploaderSeams seams;
  seams.clock = &clock;
  // The uploader receives both the latest-value broadcast and the kick channel, so it can ask for
  // an early refresh.
  Result<std::shared_ptr<storage::FileUploader>> uploader = co_await storage::FileUploader::create(
      client_identifier, config, pipe_info_manager->pipe_info_rx(),
      pipe_info_manager->pipe_refresh_kicker_tx(), seams);
  if (!uploader.ok()) co_return std::move(uploader).error();
  std::shared_ptr<storage::FileUploader> file_uploader = std::move(uploader).value();

  // 14. The encryptor.
  auto encryptor =
      std::make_shared<const security::Encryptor>(config, pipe_info_manager->pipe_info_rx());

  // 15. The channel-status cache.
  Result<std::shared_ptr<ChannelStatusCache>> statuses =
      ChannelStatusCache::create(client_identifier, mgmt_client, config, error_tx, &clock);
  if (!statuses.ok()) co_return std::move(statuses).error();

  // 16. The channel cache.
  Result<std::shared_ptr<ChannelCache>> channels = ChannelCache::create(client_identifier);
  if (!channels.ok()) co_return std::move(channels).error();

  // 17. Memory backpressure.
  auto backpressure = std::make_shared<const util::BackpressureHandler>(process_info_rx, config);

  // 18. The client's metrics.
  ClientMetrics client_metrics = ClientMetrics::create(client_identifier);

  // 19. The binary input format of the pipe information current now.
  const cv_client::BinaryInputFormat binary_input_format =
      pipe_info_manager->pipe_info_rx().borrow().parameter_overrides.binary_input_format;

  // 20. The record.
  platform::WatchReceiver<cv_client::CvPipeInfo> pipe_info_receiver =
      pipe_info_manager->pipe_info_rx();
  // The InnerClient is built before the receiver starts because the receiver holds a shared
  // pointer to it. Errors queued before then wait in the queue.
  auto inner = std::make_shared<InnerClient>(InnerClient::Parts{
      .client_identifier = client_identifier,
      .config = std::move(config),
      .channel_cache = std::move(channels).value(),
      .channel_status_cache = std::move(statuses).value(),
      .mgmt_client = std::move(mgmt_client),
      .scoped_auth_manager = std::move(scoped_auth_manager),
      .base_auth_manager = std::move(base_auth_manager),
      .data_client = std::move(data_client),
      .file_uploader = std::move(file_uploader),
      .encryptor = std::move(encryptor),
      .pipe_info_manager = std::move(pipe_info_manager),
      .pipe_info_receiver = std::move(pipe_info_receiver),
      .backpressure_handler = std::move(backpressure),
      .client_error_tx = std::move(error_tx),
      .telemetry_service = std::move(telemetry_service),
      .client_metrics = std::move(client_metrics),
      .clock = &clock,
  });

  // 21. The error receiver.
  Result<platform::JoinHandle<void>> receiver =
      InnerClient::start_error_receiver_task(inner, std::move(error_rx));
  // If the spawn fails, creation returns an error and the InnerClient is released without a
  // receiver handle.
  if (!receiver.ok()) co_return std::move(receiver).error();
  inner->set_error_receiver_handle(std::move(receiver).value());

  // 22. The handle.
  auto client =
      std::make_shared<IngestClient>(std::move(client_identifier), is_table_mode, std::move(inner));
  // The handle is returned together with the binary input format read in step 19.
  co_return Created(std::move(client), binary_input_format);
}

// ---------------------------------------------------------------------------
// IngestClient: the handle

IngestClient::IngestClient(util::ClientIdentifier client_identifier, bool is_table_mode,
                           std::shared_ptr<InnerClient> inner)
    : client_identifier_(std::move(client_identifier)),
      is_table_mode_(is_table_mode),
      inner_(std::move(inner)) {}

Result<std::shared_ptr<InnerClient>> IngestClient::get_inner() const {
  // A shared lock lets calls run side by side. Each call takes its own reference, so an
  // InnerClient taken by a close stays alive for calls already under way.
  std::shared_lock lock(inner_mutex_);
  if (inner_) return inner_;
  return closed_client_error(client_identifier_.to_string());
}

Result<std::shared_ptr<InnerClient>> IngestClient::take_inner() {
  // The exclusive lock orders takes against gets. After a take, both get_inner and take_inner
  // return the closed-client error.
  std::unique_lock lock(inner_mutex_);
  if (inner_) return std::exchange(inner_, nullptr);
  return closed_client_error(client_identifier_.to_string());
}

std::string IngestClient::closed_error_message() const {
  // The display text of the closed-client error for this handle's client.
  return closed_client_error(client_identifier_.to_string()).display();
}

// ---------------------------------------------------------------------------
// IngestClient: operations

platform::Task<Result<OpenChannelOutcome>> IngestClient::open_channel(
    std::string channel_name, std::optional<std::string> offset_token,
    util::SharedMessageAckHandler ack_handler, bool is_elastic) {
  Result<std::shared_ptr<InnerClient>> got = get_inner();
  if (!got.ok()) co_return std::move(got).error();
  std::shared_ptr<InnerClient> inner = std::move(got).value();

  // Only elastic opens retry, up to five attempts in all, and only on ElasticChannelAlreadyCached.
  // A concurrent open that cached the channel first is then found by the next attempt's cache
  // lookup. Any other error ends the loop at once.
  const int attempts = is_elastic ? kElasticOpenAttempts : 1;
  std::optional<IngestError> failure;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Result<OpenChannelOutcome> opened =
        co_await inner->open_channel_internal(channel_name, offset_token, ack_handler, is_elastic);
    if (opened.ok()) co_return opened;
    IngestError error = std::move(opened).error();
    if (is_elastic && error.is<IngestError::ElasticChannelAlreadyCached>()) {
      ORRERY_LOG_INFO(
          "Elastic channel {} was concurrently created, retrying to pick up cached instance",
          channel_name);
      // If all five attempts meet the race, the last ElasticChannelAlreadyCached is the error
      // returned.
      failure.emplace(IngestError::ElasticChannelAlreadyCached{.channel_name = channel_name});
      continue;
    }
    failure.emplace(std::move(error));
    break;
  }
  // Reached only after a failure. Every pass through the loop either returns or sets `failure`,
  // and the loop always runs at least once, so `failure` is set here.
  inner->client_metrics().open_channel_error_count.increment(1);
  if (inner->telemetry_service()) {
    inner->telemetry_service()->report_error_event(*failure, std::nullopt);
  }
  co_return std::move(*failure);
}

// Runs synchronously: starts a flush on every cached channel and does not wait for it. A validity
// failure is counted but not reported to telemetry; a flush failure is both counted and reported.
Status IngestClient::initiate_flush() {
  Result<std::shared_ptr<InnerClient>> got = get_inner();
  if (!got.ok()) return std::move(got).error();
  const std::shared_ptr<InnerClient>& inner = got.value();
  if (Status valid = inner->check_client_valid(); !valid.ok()) {
    inner->client_metrics().initiate_flush_error_count.increment(1);
    return valid;
  }
  Status flushed = inner->channel_cache()->initiate_flush_for_all();
  if (!flushed.ok()) {
    if (inner->telemetry_service()) {
      inner->telemetry_service()->report_error_event(flushed.error(), std::nullopt);
    }
    inner->client_metrics().initiate_flush_error_count.increment(1);
    return flushed;
  }
  inner->client_metrics().initiate_flush_count.increment(1);
  return util::ok_status();
}

platform::Task<Status> IngestClient::wait_for_flush(
    std::optional<std::chrono::nanoseconds> timeout) {
  Result<std::shared_ptr<InnerClient>> got = get_inner();
  if (!got.ok()) co_return std::move(got).error();
  std::shared_ptr<InnerClient> inner = std::move(got).value();
  Status waited = co_await inner->wait_for_flush_internal(timeout);
  // Validity failures from wait_for_flush_internal are reported and counted exactly like flush
  // failures.
  if (!waited.ok()) {
    if (inner->telemetry_service()) {
      inner->telemetry_service()->report_error_event(waited.error(), std::nullopt);
    }
    inner->client_metrics().wait_for_flush_error_count.increment(1);
    co_return waited;
  }
  inner->client_metrics().wait_for_flush_count.increment(1);
  co_return util::ok_status();
}

platform::Task<Status> IngestClient::drop_channel(std::string channel_name) {
  Result<std::shared_ptr<InnerClient>> got = get_inner();
  if (!got.ok()) co_return std::move(got).error();
  std::shared_ptr<InnerClient> inner = std::move(got).value();
  // Metrics and telemetry for a failed drop are handled inside InnerClient::drop_channel.
  co_return co_await inner->drop_channel(std::move(channel_name));
}

platform::Task<Result<CoreChannelStatusBatch>> IngestClient::get_channel_status_batch(
    std::vector<std::string> channel_names) {
  Result<std::shared_ptr<InnerClient>> got = get_inner();
  if (!got.ok()) co_return std::move(got).error();
  std::shared_ptr<InnerClient> inner = std::move(got).value();
  co_return co_await inner->get_channel_status_batch(std::move(channel_names));
}

platform::Task<Status> IngestClient::close_client(bool wait_for_flush,
                                                  std::optional<std::chrono::nanoseconds> timeout) {
  Result<std::shared_ptr<InnerClient>> got = get_inner();
  // Closing a handle whose InnerClient is already taken succeeds and does nothing.
  if (!got.ok()) co_return util::ok_status();
  {
    // The block ends this call's own reference to the InnerClient before the take.
    std::shared_ptr<InnerClient> inner = std::move(got).value();
    Status closed = co_await inner->close_client(wait_for_flush, timeout);
    if (!closed.ok()) co_return closed;
  }
  Result<std::shared_ptr<InnerClient>> taken = take_inner();
  // If a concurrent close took the InnerClient first, this call returns the closed-client error
  // even though its own close succeeded.
  if (!taken.ok()) co_return std::move(taken).error();
  co_return util::ok_status();
}

}  // namespace orrery::prod
