/*
 * Pins down URL building. encode_component encodes a single path segment, and percent_encode takes
 * an optional set of extra plain bytes. is_bare_host_name validates hosts. The endpoint builders
 * join scheme, host and port with the encoded database, schema and pipe names of a
 * ClientIdentifier. Expected URLs are written out in full, so any change to the port, the path
 * order or the query order fails.
 */
#include "util/urls.h"

#include <gtest/gtest.h>

#include <string>

namespace orrery::util {
namespace {

// Only letters, digits, "_", "-" and "." survive; "/", "?", "~" and ":" are encoded. As a result,
// a name such as "a/../b" cannot add path segments.
TEST(UrlsTest, ComponentsKeepPlainNamesAndEncodeEverythingElse) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"MY_db-1.x", "MY_db-1.x"},
      {"", ""},
      {"a/../b?x", "a%2F..%2Fb%3Fx"},
      {"50% a+b&c=d#e", "50%25%20a%2Bb%26c%3Dd%23e"},
      {"p:q~", "p%3Aq%7E"},
      {std::string("\x00\x7f\xc3\xa9", 4), "%00%7F%C3%A9"},
      // Dot segments would be resolved away; longer runs of dots are plain names.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Urls::encode_component(c.in), c.out) << c.in;
}

TEST(UrlsTest, PercentEncodingKeepsOnlyTheBytesItIsToldAreExtraPlain) {
  // The role in a scope keeps "~"; names in URLs do not. Dots stay plain
  // here: dot segments are a concern of path components only.
  EXPECT_EQ(Urls::percent_encode("MY ROLE~a.b", "~"), "MY%20ROLE~a.b");
  // Without the extra set, "~" is encoded as %7E.
  EXPECT_EQ(Urls::percent_encode("MY ROLE~a.b"), "MY%20ROLE%7Ea.b");
  // Here ".." stays as it is, unlike in encode_component.
  EXPECT_EQ(Urls::percent_encode(".."), "..");
}

TEST(UrlsTest, BareHostNames) {
  // Dots, digits, underscores and hyphens are all accepted in a bare host.
  for (const char* host : {"localhost", "acct_1.ingest.example-1.com", "127.0.0.1"}) {
    EXPECT_TRUE(Urls::is_bare_host_name(host)) << host;
  }
  // Rejected inputs: empty, a space, a path, a port, user info, a query, a bracketed literal and a
  // trailing newline.
  for (const char* host : {"", "a b", "evil.com/x", "h:1", "u@h", "h?x", "[::1]", "h\n"}) {
    EXPECT_FALSE(Urls::is_bare_host_name(host)) << host;
  }
}

TEST(UrlsTest, EveryUrlCarriesThePortAndItsQueryInOrder) {
  const Config config;  // https, 443
  // The pipe name "pi pe" shows up as pi%20pe in every path below.
  const auto client = ClientIdentifier::create("db", "sch", "pi pe", "c");
  const std::string pipe = "/databases/db/schemas/sch/pipes/pi%20pe";
  const std::string data = "https://acct.ingest:443/v2/streaming/data" + pipe + "/channels/ch";
  // The query order is start, end, then continuation. An empty continuation token still emits
  // "continuationToken=".
  EXPECT_EQ(Urls::get_insert_rows_url(config, client, "ch", "acct.ingest", "s", "e", ""),
            data + "/rows?startOffsetToken=s&endOffsetToken=e&continuationToken=");
  EXPECT_EQ(Urls::get_insert_rows_elastic_url(config, client, "ch", "acct.ingest"), data + "/rows");
  // The token is encoded, so its "&" becomes %26 and cannot start a new parameter.
  EXPECT_EQ(Urls::get_insert_file_fragments_url(config, client, "ch", "acct.ingest", "ct&x"),
            data + "/filebuffer?continuationToken=ct%26x");
  EXPECT_EQ(Urls::get_insert_file_fragments_elastic_url(config, client, "ch", "acct.ingest"),
            data + "/filebuffer");
  // The ":pipe-info" suffix is joined straight onto the pipe segment, without encoding.
  EXPECT_EQ(Urls::get_pipe_info_url(config, client, "acct.ingest"),
            "https://acct.ingest:443/v2/streaming" + pipe + ":pipe-info");
  // The channel name is encoded as a single segment, so "c/h" becomes c%2Fh.
  EXPECT_EQ(Urls::get_channel_url(config, client, "acct.ingest", "c/h"),
            "https://acct.ingest:443/v2/streaming" + pipe + "/channels/c%2Fh");
  EXPECT_EQ(Urls::get_channel_status_batch_url(config, client, "acct.ingest"),
            "https://acct.ingest:443/v2/streaming" + pipe + ":bulk-channel-status");

  Config configured;
  configured.scheme = "http";
  configured.host = "conf.example";
  configured.port = 8080;
  // These endpoints take no account host argument and use the configured scheme, host and port
  // directly.
  EXPECT_EQ(Urls::get_subdomain_name_url(configured),
            "http://conf.example:8080/v2/streaming/hostname");
  EXPECT_EQ(Urls::get_telemetry_url(configured),
            "http://conf.example:8080/telemetry/send/sessionless");
  EXPECT_EQ(Urls::get_scoped_token_url(configured), "http://conf.example:8080/oauth/token");
}

}  // namespace
}  // namespace orrery::util
