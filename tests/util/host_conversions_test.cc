/*
 * Checks how IngestError meets its two hosts. A JNI failure object becomes a Fatal error that
 * keeps that same object as its source. serialize produces the text handed to Python: a JSON
 * object whose four members mirror error_code, display, status and status_name.
 */
#include "util/host_conversions.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace orrery::util {
namespace {

TEST(HostConversionsTest, JniFailureBecomesFatalKeepingTheFailureAsSource) {
  SharedError failure = make_error_object("thread detached", "JniCall(ThreadDetached)");
  IngestError e = from_jni_error(failure);
  const auto* fatal = e.get_if<IngestError::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->message, "JNI error: thread detached");
  EXPECT_EQ(fatal->source, failure);  // the same object, not a copy of its text
  // rfind with position 0 can only match at the very start, so this checks that the display text
  // begins with the prefix; the source's own debug text only has to appear somewhere in it, as
  // checked next.
  EXPECT_EQ(e.display().rfind("Unexpected failure: JNI error: thread detached", 0), 0u)
      << e.display();
  EXPECT_NE(e.display().find("JniCall(ThreadDetached)"), std::string::npos) << e.display();
}

TEST(HostConversionsTest, PythonTextIsTheErrorsJsonObject) {
  // These samples carry quotes, backslashes, control characters and non-ASCII bytes, so any broken
  // escaping in serialize shows up as a parse failure.
  const IngestError errors[] = {
      IngestError::fatal("quote \" backslash \\ newline \n tab \t"),
      IngestError::ConfigError{"max_client_lag", "ümlaut\x01", "must be a number"},
      IngestError::NotImplemented{},
  };
  for (const auto& error : errors) {
    const std::string text = error.serialize();
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(text, ec);
    ASSERT_FALSE(ec) << text;
    ASSERT_TRUE(parsed.is_object()) << text;
    const auto& obj = parsed.as_object();
    EXPECT_EQ(obj.size(), 4u) << text;
    EXPECT_EQ(obj.at("error_code").as_string(), error.error_code());
    EXPECT_EQ(obj.at("message").as_string(), error.display());
    EXPECT_EQ(obj.at("http_status_code").as_int64(), error.status());
    EXPECT_EQ(obj.at("http_status_name").as_string(), error.status_name());
  }
}

}  // namespace
}  // namespace orrery::util
