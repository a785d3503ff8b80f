/*
 * Tests the Java binding's data-type helpers directly: conversion between the JVM's modified UTF-8
 * and standard UTF-8, the Ok/Err JSON envelope, the encoding and checking of integer handles, the
 * deferred release of handle references on a runtime, and timeout conversion. Most tests are
 * table-driven. The release tests pair a ManualClock with a one-thread Runtime, so that the moment
 * a deferred drop fires is controlled by advancing the clock and waiting for the runtime to go
 * idle.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "bindings_java/data_types/envelope.h"
#include "bindings_java/data_types/modified_utf8.h"
#include "bindings_java/data_types/native_values.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "prod/contracts.h"
#include "support/runtime_for_test.h"
#include "util/runtime.h"

namespace orrery::bindings_java::data_types {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(ModifiedUtf8, DecodesJvmBytesToUtf8) {
  struct Case {
    std::string jvm;
    std::string utf8;
  };
  // UTF-8 for U+FFFD, the replacement character expected wherever input bytes cannot be read.
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Modified UTF-8 writes U+0000 as C0 80 and a supplementary character as two three-byte
  // surrogate halves. For example, ED A0 BD is 0xD83D and ED B8 80 is 0xDE00, giving 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600, written in UTF-8 as F0 9F 98 80. ED 9F BF is 0xD7FF, just
  // below the surrogate range, so it passes through unchanged.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xBC\xE6\x97\xA5", "\xC3\xBC\xE6\x97\xA5"},  // ü 日
      {"a\xC0\x80"s + "b", "a\0b"s},                     // U+0000
      {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},  // U+1F600 as a surrogate pair
      {"\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},                  // U+D7FF, below the surrogates
      // Not modified UTF-8: the whole text is read as UTF-8, lossily.
      {"x\xED\xA0\x80y", "x" + r + r + r + "y"},  // lone high half
      {"\xED\xB0\x80", r + r + r},                // lone low half
      {"\xED\xA0\xBD\xC0\x80\xED\xA0\x80", r + r + r + r + r + r + r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte form: plain UTF-8
      {"a\0b"s, "a\0b"s},                        // raw NUL
      {"\xE0\x80\x80", r + r + r},               // overlong
      {"\xC3", r},                               // cut short
  };
  // PrintToString shows the input bytes escaped, so a failing case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(from_modified_utf8(c.jvm), c.utf8) << testing::PrintToString(c.jvm);
  }
}

TEST(ModifiedUtf8, EncodesUtf8ForTheJvm) {
  struct Case {
    std::string utf8;
    std::string jvm;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Encoding turns NUL into C0 80 and each four-byte character into two three-byte surrogate
  // halves. Invalid input becomes replacements as the cases show: a cut-short F0 9F 98 gives one,
  // a UTF-8-encoded surrogate gives three.
  const Case cases[] = {
      {"", ""},
      {"{\"Ok\":null}", "{\"Ok\":null}"},
      {"a\0b"s, "a\xC0\x80"s + "b"},
      {"\0"s, "\xC0\x80"},
      {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xED\xA0\x80\xED\xB0\x80\xED\xAF\xBF\xED\xBF\xBF"},
      {"\xC3\xBC\xEF\xBF\xBF", "\xC3\xBC\xEF\xBF\xBF"},
      // Invalid UTF-8 never reaches the JVM.
      {"a\xFF"s + "b", "a" + r + "b"},
      {"\xED\xA0\x80", r + r + r},
      {"\xF0\x9F\x98", r},
  };
  for (const auto& c : cases) {
    const std::string jvm = to_modified_utf8(c.utf8);
    EXPECT_EQ(jvm, c.jvm) << testing::PrintToString(c.utf8);
    // The output may never contain a zero byte, because modified UTF-8 strings passed through JNI
    // end at the first NUL.
    EXPECT_EQ(jvm.find('\0'), std::string::npos);
  }
}

TEST(ModifiedUtf8, EveryCodePointSurvivesTheRoundTrip) {
  // Every scalar value in the BMP and a stride through the planes above.
  std::string all;
  // A plain UTF-8 encoder that uses one to four bytes, chosen by the thresholds 0x80, 0x800 and
  // 0x10000.
  auto append = [&](char32_t cp) {
    if (cp < 0x80) {
      all += static_cast<char>(cp);
    } else if (cp < 0x800) {
      all += static_cast<char>(0xC0 | (cp >> 6));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      all += static_cast<char>(0xE0 | (cp >> 12));
      all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      all += static_cast<char>(0xF0 | (cp >> 18));
      all += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  // Surrogates are skipped because they are not scalar values, and their UTF-8 form is invalid
  // input that would be replaced rather than kept.
  for (char32_t cp = 0; cp < 0x10000; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) append(cp);
  }
  // A stride of 97 ends at 0x10FFFA (0x10000 + 97 × 10810), so the last code point is appended
  // separately.
  for (char32_t cp = 0x10000; cp <= 0x10FFFF; cp += 97) append(cp);
  append(0x10FFFF);
  EXPECT_EQ(from_modified_utf8(to_modified_utf8(all)), all);
}

TEST(Envelope, OneMemberObjects) {
  EXPECT_EQ(envelope_text(Status()), R"({"Ok":null})");
  EXPECT_EQ(envelope_text(Result<std::string>(std::string())), R"({"Ok":""})");
  EXPECT_EQ(envelope_text(Result<std::string>("D.S.P\"\n\0"s)), R"({"Ok":"D.S.P\"\n\u0000"})");
  EXPECT_EQ(envelope_text(Result<bool>(true)), R"({"Ok":true})");
  EXPECT_EQ(envelope_text(Result<bool>(false)), R"({"Ok":false})");
  EXPECT_EQ(envelope_text(Result<prod::CoreChannelStatusBatch>(prod::CoreChannelStatusBatch{})),
            R"({"Ok":{"channel_statuses":{}}})");
  const IngestError error =
      IngestError::InvalidArgument{"client_ptr", "Null pointer received from wrapper", nullptr};
  EXPECT_EQ(envelope_text(Status(error)), R"({"Err":)" + error.serialize() + "}");
  EXPECT_EQ(envelope_text(Result<bool>(error)), R"({"Err":)" + error.serialize() + "}");
}

// As the table shows, zero is refused as a null pointer; a nonzero value that is negative or not a
// multiple of 8 is refused as invalid; positive multiples of 8 are accepted. The error names the
// argument and has no source.
TEST(Handles, CheckedBeforeUse) {
  struct Case {
    int64_t handle;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {0, "Null pointer received from wrapper"},
      {12, "Invalid pointer received from wrapper"},
      {1, "Invalid pointer received from wrapper"},
      {-8, "Invalid pointer received from wrapper"},
      {INT64_MIN, "Invalid pointer received from wrapper"},
      {8, nullptr},
      {0x7f0000001230, nullptr},
  };
  for (const auto& c : cases) {
    const Status checked = check_handle(c.handle, "channel_ptr");
    if (c.message == nullptr) {
      EXPECT_TRUE(checked.ok()) << c.handle;
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.handle;
    const auto* invalid = checked.error().get_if<IngestError::InvalidArgument>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->argument_name, "channel_ptr");
    EXPECT_EQ(invalid->message, c.message);
    EXPECT_EQ(invalid->source, nullptr);
  }
}

// The handle is the address of a heap-allocated copy of the shared_ptr, so the object's use count
// rises to 2. Deleting that box by hand drops the reference again.
TEST(Handles, HoldOneReferenceUntilReleased) {
  auto object = std::make_shared<int>(7);
  const int64_t handle = into_handle(object);
  EXPECT_NE(handle, 0);
  EXPECT_EQ(handle % 8, 0);
  EXPECT_EQ(object.use_count(), 2);
  auto* box = reinterpret_cast<std::shared_ptr<int>*>(static_cast<intptr_t>(handle));
  EXPECT_EQ(box->get(), object.get());
  delete box;
  EXPECT_EQ(object.use_count(), 1);
}

TEST(Handles, ReleasedReferenceLivesOnForTheDelay) {
  // Declared before the runtime, which destroys the task's frame on a worker.
  platform::ManualClock clock;
  // One worker thread, enough to run the deferred drop.
  auto rt = platform::Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  auto object = std::make_shared<std::string>("client");
  std::weak_ptr<std::string> weak = object;
  release_after(std::move(object), rt.value()->handle(), clock, kDeferredDropDelay);
  // Waiting for the timer to be registered first keeps the clock from being advanced before the
  // drop is even scheduled.
  ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  // One second short of the delay the object must still be alive; waiting for the runtime to go
  // idle first gives any task that was due the chance to run.
  clock.advance(kDeferredDropDelay - 1s);
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_FALSE(weak.expired());
  // The final second reaches the deadline, so the reference is dropped.
  clock.advance(1s);
  ASSERT_TRUE(test::wait_until_idle(rt.value()->handle()));
  EXPECT_TRUE(weak.expired());
}

TEST(Handles, ReleasedReferenceGoesWithARuntimeShutdown) {
  platform::ManualClock clock;
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> weak = object;
  {
    auto rt = platform::Runtime::create(1);
    ASSERT_TRUE(rt.ok());
    // The runtime is destroyed at the end of this scope with the timer still pending; the task's
    // frame goes with it, so the object is freed without the clock ever moving.
    release_after(std::move(object), rt.value()->handle(), clock, kDeferredDropDelay);
    ASSERT_TRUE(clock.wait_for_pending_timers(1, 10s));
  }
  EXPECT_TRUE(weak.expired());
}

// With no runtime to defer to, release_handle drops the reference immediately.
TEST(Handles, ReleasedAtOnceWithoutARuntime) {
  ASSERT_FALSE(util::runtime::get_handle().ok()) << "this test program starts no runtime";
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> weak = object;
  const int64_t handle = into_handle(std::move(object));
  release_handle<int>(handle);
  EXPECT_TRUE(weak.expired());
}

// Zero means no limit, a positive value becomes whole seconds, and any negative value is refused
// with a message quoting it. Unlike the handle errors, this error has a source.
TEST(Timeouts, WholeSecondsFromTheHost) {
  auto none = convert_timeout_in_secs(0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  auto limit = convert_timeout_in_secs(30);
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(limit.value(), std::optional(30s));
  for (int32_t bad : {-1, -5, INT32_MIN}) {
    auto refused = convert_timeout_in_secs(bad);
    ASSERT_FALSE(refused.ok());
    const auto* invalid = refused.error().get_if<IngestError::InvalidArgument>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->argument_name, "timeout_in_seconds");
    EXPECT_EQ(invalid->message, "Invalid timeout_in_seconds: " + std::to_string(bad));
    EXPECT_NE(invalid->source, nullptr);
  }
}

}  // namespace
}  // namespace orrery::bindings_java::data_types
