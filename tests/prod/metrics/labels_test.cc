/*
 * Tests how Labels values are built from client and channel identifiers, turned into ordered label
 * pairs by metric_factory::construct_labels, and read back from a metrics Key by
 * Labels::from_key_for_client. The helpers build one fixed client identity, so every case can be
 * compared against kClientPairs. The round-trip cases show what a key keeps: a false telemetry
 * flag is dropped, and an absent channel name comes back as an empty string. Matching a key
 * against a client compares the database, schema, pipe and client names exactly.
 */
#include "prod/metrics/labels.h"

#include <gtest/gtest.h>

#include "prod/metrics/metric_factory.h"

namespace orrery::prod::metrics {
namespace {

using platform::metrics::Key;
using platform::metrics::Label;
using Pairs = std::vector<Label>;

// The defaults give the identity db, sch, pipe, cli that kClientPairs mirrors. Tests pass other
// values to build clients that should not match, or clients with empty names.
util::ClientIdentifier client_id(std::string db = "db", std::string schema = "sch",
                                 std::string pipe = "pipe", std::string name = "cli") {
  return util::ClientIdentifier::create(std::move(db), std::move(schema), std::move(pipe),
                                        std::move(name));
}

Labels client() { return Labels::new_with_client(client_id()); }

Labels channel(std::string name) {
  return Labels::new_with_channel(
      util::ChannelIdentifier::new_from_client_identifier(client_id(), std::move(name)));
}

// These are the pairs construct_labels gives for a bare client. The channel pair is written with
// an empty value even when no channel is set.
const Pairs kClientPairs = {{"client_name", "cli"},
                            {"db_name", "db"},
                            {"schema_name", "sch"},
                            {"pipe_name", "pipe"},
                            {"channel_name", ""}};

// Extra pairs go after the five name pairs, because construct_labels writes optional labels after
// the names.
Pairs client_pairs_and(Pairs extra) {
  Pairs out = kClientPairs;
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

TEST(LabelsTest, ConstructorsCopyNamesWithTelemetryFalse) {
  const Labels c = client();
  EXPECT_EQ(c.client_name, "cli");
  EXPECT_EQ(c.db_name, "db");
  EXPECT_EQ(c.schema_name, "sch");
  EXPECT_EQ(c.pipe_name, "pipe");
  EXPECT_EQ(c.telemetry, false);
  // A Labels built from a client leaves the channel, api and stage type unset.
  EXPECT_FALSE(c.channel_name || c.api_name || c.stage_type);

  const Labels ch = channel("chan");
  EXPECT_EQ(ch.channel_name, "chan");
  Labels expected = c;
  expected.channel_name = "chan";
  // The channel constructor differs from the client one only in channel_name.
  EXPECT_EQ(ch, expected);
}

TEST(LabelsTest, ConstructLabelsGivesPairsInFixedOrder) {
  Labels with_telemetry = client();
  with_telemetry.telemetry = true;
  Labels absent_flag = client();
  // reset makes telemetry absent rather than false. The cases below show that both states omit the
  // telemetry pair, while true adds it.
  absent_flag.telemetry.reset();
  Labels everything = channel("chan");
  everything.api_name = "open_channel";
  everything.telemetry = true;
  everything = std::move(everything).with_stage_type("durable");

  const struct {
    const char* name;
    Labels labels;
    Pairs pairs;
  } cases[] = {
      {"client", client(), kClientPairs},
      {"telemetry true", with_telemetry, client_pairs_and({{"telemetry", "true"}})},
      {"telemetry absent", absent_flag, kClientPairs},
      {"stage type", client().with_stage_type("transient"),
       client_pairs_and({{"stage_type", "transient"}})},
      {"everything",
       everything,
       {{"client_name", "cli"},
        {"db_name", "db"},
        {"schema_name", "sch"},
        {"pipe_name", "pipe"},
        {"channel_name", "chan"},
        {"api_name", "open_channel"},
        {"telemetry", "true"},
        {"stage_type", "durable"}}},
  };
  // Each case carries a name, so a failed comparison reports which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(metric_factory::construct_labels(c.labels), c.pairs) << c.name;
  }
}

TEST(LabelsTest, WithStageTypeReplacesAndLeavesTheSourceUntouched) {
  const Labels base = client().with_stage_type("transient");
  // with_stage_type returns a new value and overwrites any stage type already set. Because it
  // works on a const source, that source keeps transient.
  const Labels replaced = base.with_stage_type("durable");
  EXPECT_EQ(replaced.stage_type, "durable");
  EXPECT_EQ(base.stage_type, "transient");
}

TEST(LabelsTest, FromKeyForClientReadsBackConstructedLabels) {
  Labels flagged = client();
  flagged.telemetry = true;
  // An empty api_name is still present, and the round trip must keep it as an empty string rather
  // than dropping it.
  flagged.api_name = "";
  const Labels cases[] = {client(), flagged, channel("c").with_stage_type("durable")};
  for (const auto& labels : cases) {
    const Key key("m", metric_factory::construct_labels(labels));
    auto read = Labels::from_key_for_client(key, client_id());
    ASSERT_TRUE(read.has_value());
    Labels expected = labels;
    // The key keeps no "false" flag, and the channel pair is always present.
    if (expected.telemetry == false) expected.telemetry.reset();
    if (!expected.channel_name) expected.channel_name = "";
    EXPECT_EQ(*read, expected);
  }
}

TEST(LabelsTest, FromKeyForClientRulesForOddKeys) {
  const Key repeated("m", {{"client_name", "x"},
                           {"client_name", "cli"},
                           {"telemetry", "true"},
                           {"telemetry", "True"},
                           {"unknown", "v"},
                           {"api_name", "a"}});
  // The client's other names are empty because this key has no db, schema or pipe pairs.
  auto read = Labels::from_key_for_client(repeated, client_id("", "", "", "cli"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->client_name, "cli");  // the later label wins
  // Duplicate keys are read in order, so the later "True" decides. The flag reads as false rather
  // than absent because a telemetry pair exists.
  EXPECT_EQ(read->telemetry, false);    // "True" is not "true"
  // The unknown label is ignored and does not stop the read.
  EXPECT_EQ(read->api_name, "a");
  // This key has no channel pair, so channel_name stays absent. Keys from construct_labels always
  // carry that pair.
  EXPECT_FALSE(read->channel_name.has_value());
  EXPECT_FALSE(read->stage_type.has_value());

  // A key without any name labels matches only a client whose names are empty.
  const Key bare("m");
  EXPECT_TRUE(Labels::from_key_for_client(bare, client_id("", "", "", "")).has_value());
  EXPECT_FALSE(Labels::from_key_for_client(bare, client_id("", "", "", "cli")).has_value());
}

TEST(LabelsTest, FromKeyForClientMatchesAllFourNamesButNotTheInstance) {
  const Key key("m", metric_factory::construct_labels(client()));
  // Another instance with the same four names is indistinguishable by labels.
  EXPECT_TRUE(Labels::from_key_for_client(key, client_id()).has_value());
  // Each row changes exactly one of the four names, so each name is shown to take part in the
  // match.
  const struct {
    const char *db, *schema, *pipe, *client_name;
  } others[] = {
      {"db", "sch", "pipe", "CLI"},   // client name, byte for byte
      {"db2", "sch", "pipe", "cli"},  // same client name, another database
      {"db", "sch2", "pipe", "cli"},  // ... another schema
      {"db", "sch", "pipe2", "cli"},  // ... another pipe
  };
  for (const auto& o : others) {
    // from_key_for_client returns an optional, and EXPECT_FALSE checks that it is empty.
    EXPECT_FALSE(Labels::from_key_for_client(key, client_id(o.db, o.schema, o.pipe, o.client_name)))
        << o.db << "." << o.schema << "." << o.pipe << "." << o.client_name;
  }
}

}  // namespace
}  // namespace orrery::prod::metrics
