/*
 * Exercises the process-wide async runtime's once-only setup, where initialize stores a single
 * runtime and get_handle reads it back. Each case runs its body inside EXPECT_EXIT, and check and
 * check_eq add to the shared failures counter without stopping, so one child reports every
 * mismatch. finish then turns that count into the child's exit status, which the parent compares
 * with 0. The cases cover use before setup, a second setup, a failed build, eight racing
 * initializers, and the default worker count with the handles tasks see.
 */
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace orrery::util::runtime {
namespace {

// The runtime is set once per process: each case runs in a fresh child
// process (re-executed, so no runtime of another test is inherited) and
// exits 0 when every check held, printing what differed otherwise.
int failures = 0;

// Failures are counted rather than aborting, so later checks in the same child still run and
// print.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    ++failures;
  }
}
// Both values are bracketed so differences in leading or trailing spaces stay visible on stderr.
void check_eq(const std::string& actual, const std::string& expected) {
  check(actual == expected, "got <" + actual + "> expected <" + expected + ">");
}
// Exit status 1 makes ExitedWithCode(0) fail in the parent, which then shows the lines printed
// above.
[[noreturn]] void finish() { std::exit(failures == 0 ? 0 : 1); }

class RuntimeOnce : public ::testing::Test {
 protected:
  // The threadsafe style is the one that re-executes the binary; without it the runtime and the
  // threads of the concurrency case would share forked state.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A trivial task, used only to prove that a handle still drives work to completion.
platform::Task<bool> runs() { co_return true; }

TEST_F(RuntimeOnce, GetHandleBeforeInitializeFailsWithItsFatalError) {
  EXPECT_EXIT(
      {
        auto handle = get_handle();
        check(!handle.ok(), "a handle before initialize");
        if (!handle.ok()) {
          // The serialized form pins the error kind, the wording, "source: None" and the 500
          // mapping in one comparison.
          check_eq(handle.error().serialize(),
                   R"({"error_code":"Fatal","message":"Unexpected failure: Runtime is not )"
                   R"(initialized, source: None","http_status_code":500,)"
                   R"("http_status_name":"Internal Server Error"})");
          // A null source agrees with the "source: None" text above.
          check(handle.error().source() == nullptr, "no source");
        }
        finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeOnce, ASecondInitializeFailsAndTheFirstRuntimeKeepsServing) {
  EXPECT_EXIT(
      {
        check(initialize(2).ok(), "first initialize");
        auto second = initialize(std::nullopt);
        check(!second.ok(), "second initialize succeeded");
        if (!second.ok()) {
          // The refused call asked for the default worker count, so the later check for 2 workers
          // shows the refusal replaced nothing.
          check_eq(second.error().serialize(),
                   R"({"error_code":"Fatal","message":"Unexpected failure: Cannot )"
                   R"(double-initialize runtime, source: None","http_status_code":500,)"
                   R"("http_status_name":"Internal Server Error"})");
        }
        auto handle = get_handle();
        check(handle.ok(), "handle after initialize");
        if (handle.ok()) {
          check(handle.value().num_workers() == 2, "worker count");
          // block_on yields a result wrapping the task's value, so both ok() and the value true
          // are required.
          auto r = handle.value().block_on(runs());
          check(r.ok() && r.value(), "the first runtime runs tasks");
        }
        finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeOnce, ABuildFailureIsMappedAndStoresNothing) {
  EXPECT_EXIT(
      {
        auto failed = initialize(0);
        check(!failed.ok(), "zero workers accepted");
        if (!failed.ok()) {
          // display() gives the message text alone, and its source part carries the builder's own
          // complaint about zero workers.
          check_eq(failed.error().display(),
                   "Unexpected failure: Failed to build the async runtime, source: "
                   "Some(The number of worker threads must be at least 1)");
          // Unlike the other failures here, this one keeps the build error as its source.
          check(failed.error().source() != nullptr, "the build error is the source");
        }
        check(!get_handle().ok(), "a failed build stored a runtime");
        check(initialize(1).ok(), "initialize after a failed build");
        finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// A failed build must leave the cell empty: afterwards get_handle fails and initialize(1) still
// succeeds.
TEST_F(RuntimeOnce, ConcurrentInitializationStoresExactlyOneRuntime) {
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::vector<Status> results(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // Each thread writes only its own slot, and join happens before any read, so results
          // needs no lock.
          threads.emplace_back([&results, i] { results[i] = initialize(1); });
        }
        for (auto& t : threads) t.join();
        int ok = 0;
        for (const auto& r : results) {
          if (r.ok()) {
            ++ok;
            continue;
          }
          // A loser may report either wording: one for arriving after the store, one for building
          // concurrently and losing the store. Both are accepted.
          const std::string text = r.error().display();
          check(text == "Unexpected failure: Cannot double-initialize runtime, source: None" ||
                    text ==
                        "Unexpected failure: Runtime initialization lost the race: a concurrent "
                        "initialization stored the runtime first, source: None",
                "unexpected failure: " + text);
        }
        check(ok == 1, "successes: " + std::to_string(ok));
        check(get_handle().ok(), "a runtime is stored");
        finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeOnce, DefaultsToOneWorkerPerCoreAndTasksSeeTheRuntimeRunningThem) {
  EXPECT_EXIT(
      {
        check(initialize(std::nullopt).ok(), "initialize");
        auto global = get_handle().value();
        check(global.num_workers() == platform::Runtime::default_worker_threads(),
              "one worker per core");
        auto local = platform::Runtime::create(1);
        auto seen = local.value()->handle().block_on([]() -> platform::Task<bool> {
          auto inside = get_handle();
          // Inside a task run by a separately created runtime, get_handle must return that
          // runtime, matched by core against RuntimeHandle::current, and not the global one.
          co_return inside.ok() && inside.value().core() == RuntimeHandle::current().core();
        }());
        check(seen.ok() && seen.value(), "a task's handle is its own runtime");
        auto from_global =
            global.block_on([]() -> platform::Task<bool> { co_return get_handle().ok(); }());
        check(from_global.ok() && from_global.value(), "handle inside a global task");
        finish();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orrery::util::runtime
