// The local service under concurrent clients: every channel keeps its rows in
// order while other threads read the records and the channels, fragments are
// read back while other files are uploaded, and stop() ends it all. Built for
// ThreadSanitizer too.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>
#include <boost/json.hpp>

#include <atomic>
#include <thread>

#include "local_service/gcs_store.h"
#include "local_service/local_service.h"
#include "test_http.h"

namespace orrery::local_service {
namespace {

// Drives the local service from several client threads at once and checks what it kept afterwards.
// In the first test each of six threads opens its own channel and posts 25 single-row batches,
// passing each answer's continuation token into the next call, while a reader thread keeps taking
// snapshots of the service's records and channels. The second test has four threads upload
// compressed, encrypted files to the service's storage endpoint and register each one as a
// fragment, once with rows kept and once lean. stored_file builds those uploads and md5_hex their
// etags. Each test joins its writers before it stops the reader, then checks counts and rows
// before calling stop().
TEST(LocalServiceConcurrencyTest, ParallelChannelsKeepTheirRowsInOrder) {
  constexpr int kChannels = 6;
  constexpr int kCalls = 25;
  Options options;
  // Four threads are configured for the service while six clients write at once, so more clients
  // than service threads are in flight.
  options.threads = 4;
  LocalService service(options);
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  // One token is shared by every writer thread; it is issued before they start, so they only read
  // it.
  const std::string token = service.issue_scoped_token();
  const std::string pipe = service.base_url() + "/v2/streaming";

  // done is atomic because the reader polls it on its own thread while the main thread sets it
  // after the writers finish.
  std::atomic<bool> done{false};
  // The reader discards what requests() and channels() return; it exists only so that snapshot
  // reads overlap the writes for the whole run.
  std::thread reader([&] {
    while (!done) {
      (void)service.requests();
      (void)service.channels();
    }
  });

  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int c = 0; c < kChannels; ++c) {
    // c is captured by value so that each thread keeps its own channel index; everything else is
    // shared by reference and outlives the threads, which are all joined in this scope.
    writers.emplace_back([&, c] {
      // Each thread has its own client, so no connection is shared between threads.
      test::Client client;
      const std::string name = "ch" + std::to_string(c);
      const std::vector<std::string> auth{"Authorization: Bearer " + token,
                                          "X-Corvane-Authorization-Token-Type: OAUTH"};
      test::HttpRequest open;
      open.method = "PUT";
      open.url = pipe + "/databases/d/schemas/s/pipes/p/channels/" + name;
      open.headers = auth;
      open.headers.push_back("Content-Type: application/json");
      // A null offset token opens the channel fresh, and the answer's next_continuation_token must
      // go with the first rows call.
      open.body = R"({"offset_token":null,"fail_on_uncommitted_rows":true})";
      auto answer = client.send(open);
      std::string continuation =
          std::string(boost::json::parse(answer.body).at("next_continuation_token").as_string());
      // Call i sends offset token i as both start and end, with the continuation token from the
      // previous answer; for example call 3 sends startOffsetToken=3&endOffsetToken=3 and the body
      // {"i":3}. Each call waits for its answer before the next, so one channel's rows arrive in
      // order.
      for (int i = 0; i < kCalls; ++i) {
        test::HttpRequest rows;
        rows.method = "POST";
        rows.url = pipe + "/data/databases/d/schemas/s/pipes/p/channels/" + name +
                   "/rows?startOffsetToken=" + std::to_string(i) +
                   "&endOffsetToken=" + std::to_string(i) + "&continuationToken=" + continuation;
        rows.headers = auth;
        rows.headers.push_back("Content-Type: application/x-ndjson");
        rows.body = "{\"i\":" + std::to_string(i) + "}\n";
        answer = client.send(rows);
        // On the first non-200 answer the thread counts one failure and stops, because the calls
        // after it would have no fresh continuation token.
        if (answer.status != 200) {
          ++failures;
          return;
        }
        // Each answer hands out a new continuation token, and the next call must carry it.
        continuation =
            std::string(boost::json::parse(answer.body).at("next_continuation_token").as_string());
      }
    });
  }
  // Writers are joined before done is set, so the reader keeps running through every write.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);

  // Each channel must hold exactly 25 rows, stored without the trailing newline and in the order
  // they were sent, so row i equals {"i":i}.
  for (int c = 0; c < kChannels; ++c) {
    const auto channel = service.channel({"d", "s", "p", "ch" + std::to_string(c)});
    ASSERT_TRUE(channel);
    ASSERT_EQ(channel->rows.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i)
      EXPECT_EQ(channel->rows[i], "{\"i\":" + std::to_string(i) + "}");
  }
  // Six channels times 25 calls gives 150 insert-rows requests; the PUTs that open the channels
  // are not counted under this endpoint.
  EXPECT_EQ(service.request_count(Endpoint::InsertRows), static_cast<size_t>(kChannels * kCalls));
  service.stop();
}

// A file as a client stores it: the rows compressed, then encrypted with
// AES-256-CTR under 32 x 'Z' and a zero IV.
std::string stored_file(const std::string& rows_text) {
  // ZSTD_compressBound gives the worst-case output size, so the buffer can hold any result; it is
  // then shrunk to the length ZSTD_compress returns at level 1.
  std::string compressed(ZSTD_compressBound(rows_text.size()), '\0');
  compressed.resize(
      ZSTD_compress(compressed.data(), compressed.size(), rows_text.data(), rows_text.size(), 1));
  const std::string key(32, 'Z');
  const unsigned char iv[16] = {};
  // CTR mode needs no padding, so the ciphertext is exactly as long as the compressed data and one
  // update call fills out.
  std::string out(compressed.size(), '\0');
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), iv);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(compressed.data()),
                    static_cast<int>(compressed.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Turns the MD5 digest into lowercase hex, two characters per byte with the high nibble first, so
// byte 0x3c becomes "3c" and the 16-byte digest becomes 32 characters; the test sends it as a
// fragment's file_etag.
std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += "0123456789abcdef"[digest[i] >> 4];
    out += "0123456789abcdef"[digest[i] & 15];
  }
  return out;
}

// Channels upload files and register them at once, lean or not: every
// fragment is read back and accepted, with its rows counted (and kept in
// order unless lean), while a reader takes the channels and records.
TEST(LocalServiceConcurrencyTest, ParallelChannelsRegisterFragmentsWhileOthersUpload) {
  constexpr int kChannels = 4;
  constexpr int kFiles = 6;
  // The whole scenario runs twice with a fresh service each time, first keeping rows and then
  // lean; SCOPED_TRACE labels which pass a failure came from.
  for (const bool lean : {false, true}) {
    SCOPED_TRACE(lean ? "lean" : "keeping rows");
    LocalService service({.threads = 4, .lean = lean});
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    // The pipe key and the rowset stage location are set before any thread starts. The key must be
    // the one stored_file encrypts with, and the location's bkt/rowset matches the paths the
    // writers upload to.
    service.update_settings([](ServiceSettings& s) {
      s.pipe.pipe_key_base64 = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=";  // 32 x 'Z'
      s.pipe.rowset_stage_location_json =
          R"({"location_type":"GCS","location":"bkt/rowset","region":"r","creds":{}})";
    });
    // The stage takes uploads bearing this bearer token, and every upload below sends it.
    service.gcs().accept_access_token("stage-token");
    // Settings are copied once, so the writers read the diversifier and key id from this copy.
    const auto settings = service.settings();
    const std::string token = service.issue_scoped_token();
    const std::vector<std::string> auth{"Authorization: Bearer " + token,
                                        "X-Corvane-Authorization-Token-Type: OAUTH",
                                        "Content-Type: application/json"};
    const std::string pipe = service.base_url() + "/v2/streaming";

    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        (void)service.requests();
        (void)service.channels();
      }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int c = 0; c < kChannels; ++c) {
      writers.emplace_back([&, c] {
        test::Client client;
        const std::string name = "ch" + std::to_string(c);
        test::HttpRequest open;
        open.method = "PUT";
        open.url = pipe + "/databases/d/schemas/s/pipes/p/channels/" + name;
        open.headers = auth;
        open.body = R"({"offset_token":null,"fail_on_uncommitted_rows":true})";
        std::string continuation = std::string(
            boost::json::parse(client.send(open).body).at("next_continuation_token").as_string());
        for (int f = 0; f < kFiles; ++f) {
          std::string rows_text;
          // Each file holds 3000 ndjson rows tagged with channel, file and row number, so the last
          // row of a channel can be told apart from every other row.
          for (int r = 0; r < 3000; ++r) {
            rows_text += "{\"c\":" + std::to_string(c) + ",\"f\":" + std::to_string(f) +
                         ",\"r\":" + std::to_string(r) + "}\n";
          }
          // The same bytes are uploaded and hashed for the etag, and their size fills both the
          // file and the fragment length, since each file is one fragment starting at byte 0.
          const std::string file = stored_file(rows_text);
          // Channel 2's file 5, for example, is uploaded as rowset/ch2-5 and registered as
          // bkt/rowset/ch2-5.
          const std::string path = "rowset/" + name + "-" + std::to_string(f);
          test::HttpRequest upload;
          upload.method = "POST";
          upload.url =
              service.base_url() + "/upload/storage/v1/b/bkt/o?uploadType=media&name=" + path;
          upload.headers = {"Authorization: Bearer stage-token",
                            "Content-Type: application/octet-stream"};
          upload.body = file;
          test::HttpRequest fragment;
          fragment.method = "POST";
          fragment.url = pipe + "/data/databases/d/schemas/s/pipes/p/channels/" + name +
                         "/filebuffer?continuationToken=" + continuation;
          fragment.headers = auth;
          // The fragment names the uploaded object by bucket and path and covers it whole. File
          // number f is both its start and end offset token, and it declares 3000 rows and the
          // length of the uncompressed text.
          fragment.body = boost::json::serialize(boost::json::array{
              boost::json::object{{"file_path", "bkt/" + path},
                                  {"content_type", "application/x-ndjson"},
                                  {"file_etag", md5_hex(file)},
                                  {"file_length_bytes", file.size()},
                                  {"fragment_length_bytes", file.size()},
                                  {"fragment_length_uncompressed_bytes", rows_text.size()},
                                  {"fragment_start_offset_token", std::to_string(f)},
                                  {"fragment_end_offset_token", std::to_string(f)},
                                  {"fragment_row_count", 3000},
                                  {"fragment_start_byte_offset", 0},
                                  {"diversifier", settings.pipe.diversifier},
                                  {"master_key_id", settings.pipe.pipe_key_id},
                                  {"iv_base64", "AAAAAAAAAAAAAAAAAAAAAA=="},
                                  {"encryption_version", "AES-CTR-128.1"},
                                  {"min_append_timestamp_ms", 1700000000000}}});
          // The upload is sent before the registration on the same client, so the object exists by
          // the time the fragment is registered.
          const auto uploaded = client.send(upload);
          const auto registered = client.send(fragment);
          // If either request fails, the registration body is reported and this channel stops,
          // because its continuation token would be stale.
          if (uploaded.status != 200 || registered.status != 200) {
            ADD_FAILURE() << registered.body;
            ++failures;
            return;
          }
          continuation = std::string(
              boost::json::parse(registered.body).at("next_continuation_token").as_string());
        }
      });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);

    for (int c = 0; c < kChannels; ++c) {
      const auto channel = service.channel({"d", "s", "p", "ch" + std::to_string(c)});
      ASSERT_TRUE(channel);
      // rows_inserted is 6 x 3000 = 18000 in both passes; only the pass that keeps rows stores
      // their text, ending with file 5's row 2999.
      EXPECT_EQ(channel->status.rows_inserted, kFiles * 3000);
      ASSERT_EQ(channel->rows.size(), lean ? 0u : static_cast<size_t>(kFiles * 3000));
      if (!lean) {
        EXPECT_EQ(channel->rows.back(), "{\"c\":" + std::to_string(c) + ",\"f\":" +
                                            std::to_string(kFiles - 1) + ",\"r\":2999}");
      }
    }
    // After the lean pass the store holds no objects; otherwise all 4 x 6 = 24 uploads remain.
    EXPECT_EQ(service.gcs().object_count(), lean ? 0u : static_cast<size_t>(kChannels * kFiles));
    service.stop();
  }
}

}  // namespace
}  // namespace orrery::local_service
