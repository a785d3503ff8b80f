#include "prod/ingest_client.h"

#include <gtest/gtest.h>

#include <string>

namespace orrery::prod {
namespace {

TEST(ReplaceUnderscoresInSubdomainTest, OnlyTheLabelsBeforeTheFirstIngestAreRewritten) {
  const struct {
    std::string host;
    std::string subdomain;
  } cases[] = {
      {"a_b.ingest.c_d", "a-b.ingest.c_d"},
      {"a_b_c", "a_b_c"},
      {".ingest.x_y", ".ingest.x_y"},
      {"a_b.ingest_x.ingest.y", "a-b.ingest_x.ingest.y"},
      {"x_y.ingestion", "x-y.ingestion"},
      {"", ""},
      {"My_Acct__1.INGEST.x", "My_Acct__1.INGEST.x"},  // the match is case-sensitive
      {"My_Acct__1.ingest", "My-Acct--1.ingest"},
      {"a_b.ingest", "a-b.ingest"},
      {"a_b-ingest.c", "a_b-ingest.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(replace_underscores_in_subdomain(c.host), c.subdomain);
  }
}

}  // namespace
}  // namespace orrery::prod
