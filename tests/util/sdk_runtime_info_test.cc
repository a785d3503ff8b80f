/*
 * Checks the once-per-process execution environment record and the user agent built from it.
 * Before init, the agent is the unknown fallback, with an optional "(app=...)" suffix. After init,
 * it names the SDK version, the platform, the upper-cased language and the version. A second init
 * is refused, and the first record stays. ChildChecks gathers mismatches inside each EXPECT_EXIT
 * child and turns them into the exit status.
 */
#include "util/sdk_runtime_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orrery::util {
namespace {

// The record is set once per process, so every case runs in a child process
// and reports mismatches on stderr (shown by the parent when the exit code is
// not 0).
class ChildChecks {
 public:
  // Prints both values in brackets, so spacing differences in agents are visible.
  void eq(const std::string& actual, const std::string& expected, const char* what) {
    if (actual != expected) {
      ++failures_;
      std::fprintf(stderr, "%s: got [%s], want [%s]\n", what, actual.c_str(), expected.c_str());
    }
  }
  void that(bool ok, const char* what) {
    if (!ok) {
      ++failures_;
      std::fprintf(stderr, "%s: false\n", what);
    }
  }
  // stderr is flushed explicitly before std::exit, so every report reaches the parent.
  [[noreturn]] void finish() {
    std::fflush(stderr);
    std::exit(failures_ == 0 ? 0 : 1);
  }

 private:
  int failures_ = 0;
};

// The agent for java 17.0.1: after the platform in parentheses comes the upper-cased language,
// then "/" and the version.
constexpr const char* kJavaAgent = "QuillonStreamingSDK/v1.8.0 (linux unix x86_64) JAVA/17.0.1";

TEST(SdkRuntimeInfoTest, UserAgentBeforeInitIsUnknown) {
  EXPECT_EXIT(
      {
        ChildChecks c;
        c.that(ExecutionEnvironmentInfo::get() == nullptr, "no record");
        c.eq(build_user_agent(""), "QuillonStreamingSDK/unknown", "empty app");
        c.eq(build_user_agent("my app"), "QuillonStreamingSDK/unknown (app=my app)", "app");
        c.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SdkRuntimeInfoTest, UserAgentAfterInitNamesSdkPlatformAndHost) {
  EXPECT_EXIT(
      {
        ChildChecks c;
        c.that(ExecutionEnvironmentInfo::init("java", "17.0.1", true, "sdk-1").ok(), "init");
        c.eq(build_user_agent(""), kJavaAgent, "empty app");
        c.eq(build_user_agent("ingest-app"), std::string(kJavaAgent) + " (app=ingest-app)", "app");
        const ExecutionEnvironmentInfo* info = ExecutionEnvironmentInfo::get();
        c.that(info != nullptr, "record stored");
        if (info != nullptr) {
          // The record keeps the language in lower case; only the agent upper-cases it.
          c.eq(info->language, "java", "language kept as passed");
          c.eq(info->version, "17.0.1", "version");
          c.that(info->shaded, "shaded");
          c.eq(info->sdk_id, "sdk-1", "sdk id");
          c.eq(info->platform, "linux unix x86_64", "platform");
          c.eq(info->user_agent, kJavaAgent, "user agent");
        }
        c.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SdkRuntimeInfoTest, LanguageIsUpperCasedWithFullUnicodeMappingAndVersionKept) {
  struct Case {
    const char* language;
    const char* version;
    const char* agent;
  };
  // For example, "python" with "3.11.2" gives "PYTHON/3.11.2". The version is copied verbatim,
  // even with spaces and parentheses, and empty inputs still leave a bare "/".
  const Case table[] = {
      {"python", "3.11.2", "QuillonStreamingSDK/v1.8.0 (linux unix x86_64) PYTHON/3.11.2"},
      // Full mapping: one letter may become two (ß -> SS); the root locale,
      // not the process locale, decides (i -> I even under a Turkish locale).
      {"stra\xc3\x9f"
       "e",
       "1", "QuillonStreamingSDK/v1.8.0 (linux unix x86_64) STRASSE/1"},
      {"caf\xc3\xa9-i", "unknown",
       "QuillonStreamingSDK/v1.8.0 (linux unix x86_64) CAF\xc3\x89-I/unknown"},
      {"java", "17.0.1-ea+5 (x)",
       "QuillonStreamingSDK/v1.8.0 (linux unix x86_64) JAVA/17.0.1-ea+5 (x)"},
      {"", "", "QuillonStreamingSDK/v1.8.0 (linux unix x86_64) /"},
  };
  // Each row needs its own first init, so each row runs in its own child.
  for (const Case& t : table) {
    // The trace labels any failure with the row's language.
    SCOPED_TRACE(t.language);
    EXPECT_EXIT(
        {
          ChildChecks c;
          // A process locale with its own case rules must not matter.
          setenv("LC_ALL", "tr_TR.UTF-8", 1);
          setenv("LANG", "tr_TR.UTF-8", 1);
          c.that(ExecutionEnvironmentInfo::init(t.language, t.version, false, "id").ok(), "init");
          c.eq(build_user_agent(""), t.agent, "agent");
          c.finish();
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(SdkRuntimeInfoTest, SecondInitFailsAndKeepsTheFirstRecord) {
  EXPECT_EXIT(
      {
        ChildChecks c;
        c.that(ExecutionEnvironmentInfo::init("java", "17.0.1", false, "first").ok(), "first");
        const Status second = ExecutionEnvironmentInfo::init("python", "3.12", true, "second");
        c.that(!second.ok(), "second init refused");
        if (!second.ok()) {
          // error_code() returns the kind name, which is copied into a string for comparison.
          c.eq(std::string(second.error().error_code()), "Fatal", "kind");
          c.eq(second.error().display(),
               "Unexpected failure: ExecutionEnvironmentInfo can only be initialized once per "
               "process, source: None",
               "message");
        }
        c.eq(build_user_agent(""), kJavaAgent, "first agent kept");
        c.eq(ExecutionEnvironmentInfo::get()->sdk_id, "first", "first id kept");
        c.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orrery::util
