/*
 * Tests the client error queue. send returns nullopt when the error is queued, or hands the error
 * back wrapped as Full or Closed. Four errors can wait unread, every sender copy feeds the same
 * queue, and the receiver gets the queued errors in send order, its recv ending once the last
 * sender copy is released.
 */
#include "util/client_error_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runtime_for_test.h"

namespace orrery::util {
namespace {

// Numbered fatal errors let the tests compare errors through their display text.
IngestError numbered(int i) { return IngestError::fatal("error " + std::to_string(i)); }

platform::Task<std::vector<std::string>> drain(ClientErrorReceiver rx) {
  std::vector<std::string> got;
  while (auto e = co_await rx.recv()) got.push_back(e->display());
  co_return got;
}

TEST(ClientErrorSender, TheFifthWaitingErrorIsRefusedAsFullAndHandedBack) {
  auto [sender, receiver] = ClientErrorSender::create_queue();
  // No receiver reads here, so four errors wait and the fifth finds the queue full; item() returns
  // that refused error unchanged.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sender.send(numbered(i)), std::nullopt);
  auto refused = sender.send(numbered(4));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->is_full());
  EXPECT_EQ(refused->display(), "no available capacity");
  EXPECT_EQ(refused->debug(), "Full(..)");
  EXPECT_EQ(refused->item().display(), numbered(4).display());
}

TEST(ClientErrorSender, EverySendFailsAsClosedOnceTheConsumerIsGone) {
  auto [sender, receiver] = ClientErrorSender::create_queue();
  auto copy = sender;
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  for (auto* s : {&sender, &copy}) {
    auto refused = s->send(numbered(1));
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->is_closed());
    EXPECT_EQ(refused->display(), "channel closed");
    EXPECT_EQ(refused->debug(), "Closed(..)");
  }
}

TEST(ClientErrorSender, ErrorsQueuedBeforeTheLastCopyIsReleasedAreDeliveredInOrder) {
  auto runtime = test::ensure_global_runtime_for_test();
  auto [sender, receiver] = ClientErrorSender::create_queue();
  {
    auto a = sender;
    auto b = a;
    EXPECT_EQ(a.send(numbered(1)), std::nullopt);
    EXPECT_EQ(b.send(numbered(2)), std::nullopt);
    EXPECT_EQ(sender.send(numbered(3)), std::nullopt);
    // Moving sender into last releases the final copy at the end of this block; drain stops only
    // when recv returns empty, which the test expects once every copy is gone.
    auto last = std::move(sender);
  }
  auto got = runtime.block_on(drain(std::move(receiver)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), (std::vector<std::string>{numbered(1).display(), numbered(2).display(),
                                                   numbered(3).display()}));
}

}  // namespace
}  // namespace orrery::util
