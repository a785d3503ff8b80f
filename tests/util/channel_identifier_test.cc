/*
 * Tests that a channel identifier copies the client's four names plus its own channel name and
 * renders all five joined by dots, the same through to_string and fmt formatting. The client's
 * UUID stays out of the text and out of equality, so only the names decide whether two channel
 * identifiers match.
 */
#include "util/channel_identifier.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orrery::util {
namespace {

TEST(ChannelIdentifierTest, TakesTheClientsFourNamesAndTheChannelName) {
  const ClientIdentifier client = ClientIdentifier::create("DB", "SCHEMA", "PIPE", "client-1");
  const ChannelIdentifier channel = ChannelIdentifier::new_from_client_identifier(client, "ch.1");
  EXPECT_EQ(channel.db_name(), "DB");
  EXPECT_EQ(channel.schema_name(), "SCHEMA");
  EXPECT_EQ(channel.pipe_name(), "PIPE");
  EXPECT_EQ(channel.client_name(), "client-1");
  EXPECT_EQ(channel.channel_name(), "ch.1");
  EXPECT_EQ(channel.to_string(), "DB.SCHEMA.PIPE.client-1.ch.1");
  EXPECT_EQ(fmt::format("channel={}", channel), "channel=DB.SCHEMA.PIPE.client-1.ch.1");
  EXPECT_EQ(channel.to_string().find(client.client_uuid()), std::string::npos);
}

// Five empty names give four dots: an empty part leaves nothing between its separators.
TEST(ChannelIdentifierTest, EmptyNamesGiveAdjacentDots) {
  const ClientIdentifier client = ClientIdentifier::create("", "", "", "");
  EXPECT_EQ(ChannelIdentifier::new_from_client_identifier(client, "").to_string(), "....");
}

TEST(ChannelIdentifierTest, DoesNotCarryTheClientInstanceIdentity) {
  // Two client instances with the same names name the same channel.
  const ClientIdentifier a = ClientIdentifier::create("db", "s", "p", "c");
  const ClientIdentifier b = ClientIdentifier::create("db", "s", "p", "c");
  // Two creations with equal names differ as clients, yet give equal channel identifiers; only a
  // different channel name makes them unequal.
  ASSERT_NE(a, b);
  EXPECT_EQ(ChannelIdentifier::new_from_client_identifier(a, "ch"),
            ChannelIdentifier::new_from_client_identifier(b, "ch"));
  EXPECT_NE(ChannelIdentifier::new_from_client_identifier(a, "ch"),
            ChannelIdentifier::new_from_client_identifier(a, "ch2"));
}

}  // namespace
}  // namespace orrery::util
