#pragma once

// Our own Azure Blob Storage client for one container: Put Blob of a block
// blob, authorised by a shared access signature (SAS), with a Content-MD5
// that the service verifies, the service's own request time limit (the
// "timeout" query value) and the retries of the object-store clients' one
// retry loop (upload_retry.h).
//
//   auto sas = SasCredentials::parse(token);           // never quoted in an error
//   AzureContainerClient client(http, "https://acct.blob.example", "stage",
//                               std::move(sas).value(), policy, 300s);
//   auto put = co_await client.put_blob("p/7.ndjson", body, md5_base64, clock);
//   if (!put) ...put.error()->status()...               // 403: the SAS was refused
//
// Thread contract: a client is immutable once built; any number of put_blob
// calls may run at once from any task and share its HTTP client.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/bytes/stream.h"
#include "platform/http/http_client.h"
#include "platform/objstore/store_request.h"
#include "platform/objstore/upload_retry.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace orrery::platform::objstore {

// The SAS token as query pairs, each kept exactly as the service wrote it
// (already percent-encoded). Never shown.
class SasCredentials {
 public:
  // Parses "[?]k=v&k=v...": every pair has a non-empty name, well-formed
  // percent escapes and only characters a query may hold. The error
  // ("invalid SAS token: ...") never quotes the token.
  static Result<SasCredentials> parse(std::string_view token);
  // "k=v&k=v" as given.
  const std::string& query() const { return query_; }

 private:
  std::string query_;
};

struct PutBlobOutput {
  // The answer's ETag header as received (quotes included); empty when none.
  std::string etag;
};

class AzureContainerClient {
 public:
  // `service_address` is "https://{account}.{endpoint}" (or a stand-in such as
  // an emulator's "https://host:port/account"); `request_timeout` bounds each
  // attempt and is sent, in whole seconds and at least 1, as "timeout". The
  // retry policy's store is set to Azure (it names the store in log lines).
  AzureContainerClient(std::shared_ptr<const http::HttpClient> http_client,
                       std::string service_address, std::string container,
                       SasCredentials credentials, UploadRetryPolicy retry,
                       std::chrono::nanoseconds request_timeout);

  // Stores `body` as the block blob `blob_name` of the container (each
  // attempt reads the body from its start), with the given Content-MD5 in
  // Base64. Waits and time come from `clock`. The task refers to this
  // client; the caller keeps it alive until the task ends.
  Task<Result<PutBlobOutput, SharedStoreError>> put_blob(std::string blob_name, bytes::Stream body,
                                                         std::string content_md5_base64,
                                                         Clock& clock) const;

  const std::string& service_address() const { return service_address_; }
  const std::string& container() const { return container_; }

 private:
  Task<Result<PutBlobOutput, SharedStoreError>> attempt(
      const std::string& url, const bytes::Stream& body,
      const std::string& content_md5_base64) const;

  std::shared_ptr<const http::HttpClient> http_client_;
  std::string service_address_;
  std::string container_;
  SasCredentials credentials_;
  UploadRetryPolicy retry_;
  std::chrono::nanoseconds request_timeout_;
};

}  // namespace orrery::platform::objstore
