/*
 * Tests that a client identifier keeps its four names as given and renders them joined by dots,
 * with no quoting or escaping. Each create draws a random version 4 UUID that stays out of the
 * text but counts in equality, so equal names do not make equal identifiers, while a copy does.
 */
#include "util/client_identifier.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace orrery::util {
namespace {

TEST(ClientIdentifierTest, TextFormJoinsTheFourNamesUnchanged) {
  struct Case {
    std::string db, schema, pipe, client, text;
  };
  const std::vector<Case> table = {
      {"DB", "SCHEMA", "PIPE", "client-1", "DB.SCHEMA.PIPE.client-1"},
      // Names are not quoted: a dot inside a name reads like a separator.
      {"a.b", "c", "p", "n", "a.b.c.p.n"},
      {"a", "b.c", "p", "n", "a.b.c.p.n"},
      {"", "", "", "", "..."},
      {" db ", "sch\xc3\xa9ma", "\"p\"", "", " db .sch\xc3\xa9ma.\"p\"."},
  };
  for (const Case& c : table) {
    const ClientIdentifier id = ClientIdentifier::create(c.db, c.schema, c.pipe, c.client);
    EXPECT_EQ(id.to_string(), c.text);
    EXPECT_EQ(fmt::format("client={}", id), "client=" + c.text);
    EXPECT_EQ(id.db_name(), c.db);
    EXPECT_EQ(id.schema_name(), c.schema);
    EXPECT_EQ(id.pipe_name(), c.pipe);
    EXPECT_EQ(id.client_name(), c.client);
    EXPECT_EQ(id.to_string().find(id.client_uuid()), std::string::npos);
  }
}

TEST(ClientIdentifierTest, EachInstanceGetsItsOwnRandomV4Uuid) {
  // The pattern requires lowercase hex, the version nibble 4 and a variant nibble of 8, 9, a or b;
  // 200 creations must also give 200 distinct values.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const ClientIdentifier id = ClientIdentifier::create("db", "s", "p", "c");
    ASSERT_TRUE(std::regex_match(id.client_uuid(), v4)) << id.client_uuid();
    seen.insert(id.client_uuid());
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ClientIdentifierTest, SameNamesDifferByUuidAndACopyKeepsIt) {
  const ClientIdentifier a = ClientIdentifier::create("db", "s", "p", "c");
  const ClientIdentifier b = ClientIdentifier::create("db", "s", "p", "c");
  EXPECT_EQ(a.to_string(), b.to_string());
  EXPECT_NE(a.client_uuid(), b.client_uuid());
  EXPECT_NE(a, b);

  // A copy keeps the UUID and so compares equal, unlike a fresh create with the same names.
  const ClientIdentifier copy = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy, a);
  EXPECT_EQ(copy.client_uuid(), a.client_uuid());
}

}  // namespace
}  // namespace orrery::util
