// What newClient builds from a created client, against the local service.

#include "bindings_java/ffi_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "prod/client_fixture.h"
#include "support/runtime_for_test.h"

namespace orrery::bindings_java {
namespace {

using namespace std::chrono_literals;
using prod::IngestClient;
using util::IngestError;

class FfiClientTest : public prod::testing::ClientFixture {};

// newClient's guard for a binary input format the binding does not know
// closes the client it built before answering the error: no task of that
// client keeps running, so nothing reaches the service afterwards, however
// much time passes. A known format hands the client over open.
TEST_F(FfiClientTest, UnknownFormatGuardClosesTheClientItBuilt) {
  for (const std::string format : {"HEX", "BINARY", "utf-8", ""}) {
    SCOPED_TRACE(format);
    // A clock of each client's own (the time moved on one would put the
    // next client's credentials out of date), alive as long as the program.
    static auto* const clocks = new std::vector<std::unique_ptr<platform::ManualClock>>();
    platform::ManualClock* const clock =
        clocks->emplace_back(std::make_unique<platform::ManualClock>()).get();
    auto made = create(properties(), clock);
    ASSERT_TRUE(made.ok()) << made.error().display();
    const std::shared_ptr<IngestClient> client = made.value().first;
    auto result =
        client_create_result(NewClientResult{format, client->closed_error_message(), client});

    if (format == "HEX") {
      ASSERT_TRUE(result.ok()) << result.error().display();
      EXPECT_EQ(result.value().binary_input_format, prod::cv_client::BinaryInputFormat::HEX);
      EXPECT_TRUE(client->get_inner().ok());
      // The host's handle, given up at once.
      delete reinterpret_cast<std::shared_ptr<IngestClient>*>(result.value().client_ref);
      ASSERT_TRUE(runtime_.block_on(client->close_client(false, std::nullopt)).ok());
      continue;
    }
    ASSERT_FALSE(result.ok());
    const auto* fatal = result.error().get_if<IngestError::Fatal>();
    ASSERT_NE(fatal, nullptr) << result.error().debug();
    EXPECT_EQ(fatal->message, "Unknown binary input format from client creation: " + format);
    EXPECT_FALSE(client->get_inner().ok()) << "the client is still open";

    ASSERT_TRUE(test::wait_until_idle(runtime_));
    const std::size_t before = service_.request_count();
    for (int step = 0; step < 24; ++step) {  // two hours, in five-minute steps
      clock->advance(5min);
      ASSERT_TRUE(test::wait_until_idle(runtime_));
    }
    EXPECT_EQ(service_.request_count(), before);
  }
}

}  // namespace
}  // namespace orrery::bindings_java
