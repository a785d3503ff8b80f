// The forced-file-mode window on virtual time.

#include "prod/channel/mode_selector.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pipeline_fixture.h"
#include "platform/logging/log.h"
#include "platform/runtime/clock.h"

namespace orrery::prod::channel::testing {
namespace {

using namespace std::chrono_literals;
using platform::logging::CaptureForTest;
using util::IngestError;

// The window length and the flag that makes the selector ignore the instruction while still
// logging it.
util::Config with_window(util::Duration window, bool ignore = false) {
  util::Config config = util::Config::defaults();
  config.force_file_mode_seconds = window;
  config.ignore_switch_to_file_mode = ignore;
  return config;
}

TEST(ModeSelectorTest, WindowOpensForTheConfiguredTimeAndEachCallRestartsIt) {
  struct Case {
    const char* name;
    util::Duration window;
    std::chrono::seconds forced_for;  // how long the window then lasts
  };
  const Case cases[] = {
      {"default 300 s", util::Duration::from_secs(300), 300s},
      {"one second", util::Duration::from_secs(1), 1s},
      // Too long to add to the current instant: 1200 s instead, no error.
      {"u64 seconds", util::Duration::from_secs(UINT64_MAX), 1200s},
      {"beyond the clock's range", util::Duration::from_secs(uint64_t{1} << 40), 1200s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock;
    ModeSelector selector(channel_id("ch"), with_window(c.window), clock);
    EXPECT_FALSE(selector.should_force_file_mode());  // a new selector is not forced

    ASSERT_TRUE(selector.force_file_mode().ok());
    EXPECT_TRUE(selector.should_force_file_mode());
    // The window's end is exclusive: the channel is still forced 1 ms before forced_for has passed
    // and no longer forced at forced_for.
    clock.advance(c.forced_for - 1ms);
    EXPECT_TRUE(selector.should_force_file_mode());
    clock.advance(1ms);
    EXPECT_FALSE(selector.should_force_file_mode());  // at the end: not forced

    // A second call restarts from now.
    ASSERT_TRUE(selector.force_file_mode().ok());
    // Each call moves the end to now plus the window. With 300 s: the window reopens at 300 s and
    // would end at 600 s. The call at 450 s moves the end to 750 s, so the channel is still forced
    // at 749.999 s.
    clock.advance(c.forced_for / 2);
    ASSERT_TRUE(selector.force_file_mode().ok());
    clock.advance(c.forced_for - 1ms);
    EXPECT_TRUE(selector.should_force_file_mode());
  }
}

TEST(ModeSelectorTest, IgnoredInstructionOpensTheWindowButNeverForces) {
  platform::ManualClock clock;
  ModeSelector selector(channel_id("ch"), with_window(util::Duration::from_secs(300), true), clock);
  CaptureForTest capture(platform::logging::Level::Warn);
  ASSERT_TRUE(selector.force_file_mode().ok());
  // After 1.5 s of a 300 s window, the warning gives the time left: 300000 − 1500 = 298500 ms.
  clock.advance(1500ms);
  EXPECT_FALSE(selector.should_force_file_mode());
  EXPECT_EQ(capture.count("Ignoring SWITCH_TO_FILE_MODE server instruction because of config "
                          "override for 298500 ms."),
            1u);
  EXPECT_FALSE(selector.should_force_file_mode());
  EXPECT_EQ(capture.count("Ignoring SWITCH_TO_FILE_MODE"), 2u);  // on every question
  // The clock is now 301.5 s past the call, beyond the window's end, so no warning is written and
  // nothing is forced.
  clock.advance(300s);
  EXPECT_FALSE(selector.should_force_file_mode());
  EXPECT_EQ(capture.count("Ignoring SWITCH_TO_FILE_MODE"), 2u);  // not after the window
}

TEST(ModeSelectorTest, OverflowOfTheFallbackFailsAndLeavesTheWindow) {
  // A clock 1000 s before the end of its range: a 300 s window still fits;
  // a 1500 s one does not, nor does the 1200 s fallback.
  const platform::TimePoint near_end = platform::TimePoint::max() - std::chrono::seconds(1000);
  platform::ManualClock clock(near_end);
  ModeSelector fits(channel_id("ch"), with_window(util::Duration::from_secs(300)), clock);
  ASSERT_TRUE(fits.force_file_mode().ok());
  EXPECT_TRUE(fits.should_force_file_mode());

  ModeSelector overflows(channel_id("ch"), with_window(util::Duration::from_secs(1500)), clock);
  auto refused = overflows.force_file_mode();
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(refused.error().is<IngestError::NonFatal>()) << refused.error().debug();
  EXPECT_EQ(refused.error().get_if<IngestError::NonFatal>()->message,
            "Failed to calculate force file mode end time for db.schema.pipe.client.ch due to "
            "overflow");
  // The failed call leaves the window closed, as it was before.
  EXPECT_FALSE(overflows.should_force_file_mode());
}

TEST(ModeSelectorTest, UnusableLockNeverForcesAndRefusesToOpen) {
  platform::ManualClock clock;
  ModeSelector selector(channel_id("ch"), with_window(util::Duration::from_secs(300)), clock);
  ASSERT_TRUE(selector.force_file_mode().ok());
  // The window was open before the lock was poisoned, yet should_force_file_mode answers false and
  // logs at debug level.
  selector.poison_lock_ForTest();
  CaptureForTest capture(platform::logging::Level::Debug);
  EXPECT_FALSE(selector.should_force_file_mode());
  EXPECT_TRUE(
      capture.contains("Failed to acquire read lock on force_file_mode_end_time, "
                       "defaulting to not forcing file mode"));
  auto refused = selector.force_file_mode();
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(refused.error().is<IngestError::MutexLockFailed>());
  EXPECT_EQ(refused.error().get_if<IngestError::MutexLockFailed>()->resource, "mode_selector");
}

}  // namespace
}  // namespace orrery::prod::channel::testing
