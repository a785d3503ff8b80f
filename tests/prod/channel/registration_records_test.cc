// Data entries and registration records: take-once payloads, the upload task
// a files record owns, and flush waiters dropped unanswered.

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "pipeline_fixture.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/sync.h"
#include "prod/channel/data_entry.h"
#include "prod/channel/registration_info.h"
#include "support/runtime_for_test.h"

namespace orrery::prod::channel::testing {
namespace {

using util::IngestError;

// The ASSERT makes this helper return early when the error is not Fatal, so the message check
// below never reads through a null get_if. A second take must carry the fixed message and no
// source error.
void expect_taken_error(const IngestError& error) {
  ASSERT_TRUE(error.is<IngestError::Fatal>()) << error.debug();
  EXPECT_EQ(error.get_if<IngestError::Fatal>()->message, "Data has already been taken");
  EXPECT_EQ(error.source(), nullptr);
}

// The rows text is 15 bytes: two 7-byte objects and the newline between them. The helper also
// reserves one spare byte, which byte_length does not count.
TEST(DataEntryTest, RowsAreTakenOnceAndTheLengthStays) {
  DataEntryInMemory entry = append("{\"a\":1}\n{\"a\":2}", 2, 7, "s", "e");
  auto first = entry.take_data();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(text(first.value()), "{\"a\":1}\n{\"a\":2}");
  auto second = entry.take_data();
  ASSERT_FALSE(second.ok());
  expect_taken_error(second.error());
  // The length, row count and future id are checked only after both takes, so they stay readable
  // once the rows have been moved out.
  EXPECT_EQ(entry.byte_length(), 15u);
  EXPECT_EQ(entry.row_count(), 2u);
  EXPECT_EQ(entry.future_id(), 7);
}

TEST(InsertRowsRegistrationInfoTest, PayloadIsTakenOnce) {
  // The payload is an optional filled in by hand. The first take moves it out, and the second
  // fails with the same Fatal error as a data entry's second take.
  InsertRowsRegistrationInfo rows;
  rows.payload.emplace(util::ByteArrays{bytes("{}\n")});
  auto first = rows.take_payload();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(joined(first.value()), "{}\n");
  auto second = rows.take_payload();
  ASSERT_FALSE(second.ok());
  expect_taken_error(second.error());
}

// An upload that never ends by itself; `gone` is set when its frame is
// destroyed (which is how an abort ends a parked task).
platform::Task<FileUploadOutcome> endless_upload(std::shared_ptr<platform::Notify> never,
                                                 std::shared_ptr<std::atomic<bool>> gone) {
  // MarkGone's destructor runs when the coroutine frame is destroyed. `never` is not notified
  // anywhere in this test, so only an abort or a release of the owning record can end the frame
  // and set the flag.
  struct MarkGone {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkGone() { flag->store(true); }
  } mark{std::move(gone)};
  co_await never->notified();
  co_return cv_client::CvFileFragmentInfo{};
}

TEST(InsertFilesRegistrationInfoTest, ReleasingTheRecordAbortsTheUploadItStillHolds) {
  auto runtime = test::ensure_global_runtime_for_test();
  auto never = std::make_shared<platform::Notify>();
  auto dropped_gone = std::make_shared<std::atomic<bool>>(false);
  auto taken_gone = std::make_shared<std::atomic<bool>>(false);

  std::optional<FileUploadTask> taken_task;
  {
    // Each record owns one endless upload. `dropped` is moved into `moved` and released when the
    // scope ends, while `taken` gives its task away first.
    RegistrationInfo dropped(InsertFilesRegistrationInfo(
        {1, 1}, {}, runtime.spawn(endless_upload(never, dropped_gone))));
    // Moving the record moves the ownership: the moved-from one aborts nothing.
    RegistrationInfo moved = std::move(dropped);
    RegistrationInfo taken(
        InsertFilesRegistrationInfo({2, 2}, {}, runtime.spawn(endless_upload(never, taken_gone))));
    // The upload task can be taken only once: the second take returns empty. A record whose task
    // was taken no longer aborts it when released.
    taken_task = std::get<InsertFilesRegistrationInfo>(taken).take_upload_task();
    ASSERT_TRUE(taken_task.has_value());
    EXPECT_FALSE(std::get<InsertFilesRegistrationInfo>(taken).take_upload_task().has_value());
    // Running the runtime to idle while `moved` still lives shows that the upload is parked, not
    // ended.
    ASSERT_TRUE(test::wait_until_idle(runtime));
    EXPECT_FALSE(dropped_gone->load());
  }
  // Once the scope has ended, both records are destroyed. `moved` aborts its upload, whose frame
  // then sets dropped_gone. The taken task stays parked and is not finished.
  ASSERT_TRUE(test::wait_until_idle(runtime));
  EXPECT_TRUE(dropped_gone->load());
  EXPECT_FALSE(taken_gone->load());
  EXPECT_FALSE(taken_task->is_finished());

  // The taken task ends only through this explicit abort, and join_blocking then reports it as
  // aborted rather than completed.
  taken_task->abort();
  auto joined_taken = taken_task->join_blocking();
  ASSERT_TRUE(joined_taken.ok());
  EXPECT_TRUE(joined_taken->is_aborted());
}

TEST(FlushWaiterTest, DroppedNotificationOrRequestClosesEveryWaiter) {
  auto runtime = test::ensure_global_runtime_for_test();
  // Three oneshot senders are dropped without sending. One sits in a FlushNotification data entry
  // and two sit in a single FlushRequest record.
  auto [entry_tx, entry_rx] = platform::oneshot<std::monostate>();
  auto [first_tx, first_rx] = platform::oneshot<std::monostate>();
  auto [second_tx, second_rx] = platform::oneshot<std::monostate>();
  {
    DataEntry entry(FlushNotification{std::move(entry_tx)});
    FlushRequest request;
    request.senders.push_back(std::move(first_tx));
    request.senders.push_back(std::move(second_tx));
    RegistrationInfo item(std::move(request));
  }
  for (FlushReceiver* rx : {&entry_rx, &first_rx, &second_rx}) {
    // block_on drives one receive per receiver. A receive that yields no value means its sender
    // was dropped, so the waiter sees the channel closed.
    auto got = runtime.block_on([](FlushReceiver* r) -> platform::Task<bool> {
      co_return (co_await r->recv()).has_value();
    }(rx));
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got.value());  // closed, no value
  }
}

}  // namespace
}  // namespace orrery::prod::channel::testing
