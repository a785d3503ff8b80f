// A client's close racing its own invalidation: both run the clean-up, the
// close may abort the receiver while the invalidation waits inside it, and
// neither may crash, hang or leave a task running.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client_fixture.h"
#include "prod/ingest_client.h"

namespace orrery::prod {
namespace {

using testing::ClientFixture;
using util::IngestError;

TEST_F(ClientFixture, ACloseOverlappingAnInvalidationEndsCleanly) {
  ASSERT_TRUE(test::wait_until_idle(runtime_));
  const std::size_t baseline = runtime_.num_alive_tasks();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto client = create_ok();
    ASSERT_TRUE(client);
    for (const char* name : {"c1", "c2"}) {
      auto opened = open(*client, name);
      ASSERT_TRUE(opened.ok()) << opened.error().display();
      ASSERT_TRUE(
          opened.value().channel->append_bytes(util::ByteArray{'{', '}'}, 1, "1", "1", round + 1)
              .ok());
    }
    std::shared_ptr<InnerClient> inner = client->get_inner().value();
    util::ClientErrorSender errors = inner->client_error_tx();
    inner.reset();

    std::thread invalidating([&errors] {
      (void)errors.send(IngestError(IngestError::CvApiPipeFailedOverError{
          .api_name = "insert_rows", .http_status_code = 409, .error_code = "ERR_PIPE_FAILED_OVER",
          .message = "pipe moved", .url = "", .request_id = "r", .retry_count = 0}));
    });
    util::Status closed = runtime_.block_on(client->close_client(false, std::nullopt));
    invalidating.join();
    // The close wins or meets the invalid client; either way a repeated
    // close ends with the handle empty.
    if (!closed.ok()) {
      ASSERT_TRUE(runtime_.block_on(client->close_client(false, std::nullopt)).ok());
    }
    EXPECT_FALSE(client->get_inner().ok());
  }
  // Every client's tasks are gone: the receivers, the caches' tasks, the
  // refresh tasks and the channels' pipelines.
  clients_.clear();
  EXPECT_TRUE(eventually([&] {
    return test::wait_until_idle(runtime_) && runtime_.num_alive_tasks() == baseline;
  })) << runtime_.num_alive_tasks() << " tasks alive, " << baseline << " before";
}

}  // namespace
}  // namespace orrery::prod
