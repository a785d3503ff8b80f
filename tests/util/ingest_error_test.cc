#include "util/ingest_error.h"

#include <gtest/gtest.h>

namespace orrery::util {
namespace {

TEST(IngestErrorTest, NotImplementedSerializesExactly) {
  IngestError e = IngestError::NotImplemented{};
  EXPECT_EQ(e.serialize(),
            R"({"error_code":"NotImplemented","message":"Method not implemented",)"
            R"("http_status_code":400,"http_status_name":"Bad Request"})");
  EXPECT_EQ(e.debug(), "NotImplemented");
}

}  // namespace
}  // namespace orrery::util
