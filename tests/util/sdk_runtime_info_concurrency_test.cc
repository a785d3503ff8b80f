/*
 * Races eight writers against four readers on the once-set execution environment record. A latch
 * releases all twelve threads together. Each writer calls init with a language, version and id
 * built from its index, and each reader keeps rebuilding the user agent until the writers are
 * joined. Atomic counters collect the outcomes, and the main thread checks them after every join.
 * The final record's agent must also agree with its own version field.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "util/sdk_runtime_info.h"

namespace orrery::util {
namespace {

// Concurrent first use of the once-cell: exactly one record wins, every other
// initializer fails, and readers only ever see the fallback or the complete
// winning record. Runs in a child process since the cell is set once per
// process.
TEST(SdkRuntimeInfoConcurrencyTest, ConcurrentInitStoresExactlyOneRecord) {
  // There is no fixture here, so the threadsafe style is set in the test body before EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kWriters = 8;
        constexpr int kReaders = 4;
        std::latch start(kWriters + kReaders);
        std::atomic<int> successes{0};
        std::atomic<int> bad_failures{0};
        std::atomic<int> bad_reads{0};
        std::atomic<bool> writers_done{false};
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
          threads.emplace_back([&, w] {
            // All twelve threads wait here, which maximizes overlap between the init calls and the
            // reads.
            start.arrive_and_wait();
            // Writer 3, for example, stores language "lang3", version "3" and id "id3", giving an
            // agent ending in "LANG3/3". Readers and the final check rely on that pairing to catch
            // a record mixed from two writers.
            const Status s = ExecutionEnvironmentInfo::init(
                "lang" + std::to_string(w), std::to_string(w), false, "id" + std::to_string(w));
            if (s.ok()) {
              successes.fetch_add(1);
            } else if (s.error().get_if<IngestError::Fatal>()->message !=
                       "ExecutionEnvironmentInfo can only be initialized once per process") {
              // Any refusal other than the once-only message counts as a bad failure.
              bad_failures.fetch_add(1);
            }
          });
        }
        for (int r = 0; r < kReaders; ++r) {
          threads.emplace_back([&] {
            start.arrive_and_wait();
            // do-while guarantees each reader at least one pass, even if every writer finished
            // before the reader started.
            do {
              const std::string agent = build_user_agent("");
              if (agent == "QuillonStreamingSDK/unknown") continue;
              const ExecutionEnvironmentInfo* info = ExecutionEnvironmentInfo::get();
              // Once an agent is visible, the record behind it is complete.
              if (info == nullptr || agent != info->user_agent ||
                  agent.find("/" + info->version) == std::string::npos ||
                  info->sdk_id != "id" + info->version) {
                // A visible agent whose record is missing, differs, or mixes versions and ids
                // means a reader saw a half-written record.
                bad_reads.fetch_add(1);
              }
            } while (!writers_done.load());
          });
        }
        for (int w = 0; w < kWriters; ++w) threads[w].join();
        writers_done.store(true);
        for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

        const ExecutionEnvironmentInfo* info = ExecutionEnvironmentInfo::get();
        const bool ok = successes.load() == 1 && bad_failures.load() == 0 &&
                        bad_reads.load() == 0 && info != nullptr &&
                        info->user_agent == "QuillonStreamingSDK/v1.8.0 (linux unix x86_64) LANG" +
                                                info->version + "/" + info->version;
        if (!ok) {
          // The counts are printed only on failure, so the parent can show which condition broke.
          std::fprintf(stderr, "successes=%d bad_failures=%d bad_reads=%d\n", successes.load(),
                       bad_failures.load(), bad_reads.load());
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orrery::util
