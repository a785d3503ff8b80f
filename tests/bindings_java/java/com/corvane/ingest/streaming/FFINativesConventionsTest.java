package com.corvane.ingest.streaming;

import static com.corvane.ingest.streaming.Natives.err;
import static com.corvane.ingest.streaming.Natives.errMessage;
import static com.corvane.ingest.streaming.Natives.ok;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.LongFunction;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The bootstrap, client and channel natives answering the host's mistakes
 * before any client operation runs: handles, timeouts, conversions, and the
 * name getters of a channel whose internals are gone.
 */
class FFINativesConventionsTest {
  @BeforeAll
  static void start() {
    Natives.bootstrapOnce();
  }

  @Test
  void bootstrapAnswersAnEmptyStringOnceAndRefusesASecondStartUp() {
    assertEquals("{\"Ok\":\"\"}", Natives.bootstrapOnce());
    String second = Natives.bootstrap();
    String message = errMessage(second, "Fatal", "Error during setup:");
    // The start-up's own text follows the prefix directly.
    assertTrue(message.matches("(?s).*Error during setup:\\S.*"), message);
  }

  @Test
  void bootstrapNamesTheFirstMissingTextInItsOrder() {
    record Case(String level, String target, String ip, String port, String version, String arg) {}
    Case[] cases = {
      new Case(null, null, null, null, null, "log_level"),
      new Case(null, "stdout", "127.0.0.1", "1", "17", "log_level"),
      new Case("warn", null, null, "1", "17", "metrics_ip"),
      new Case("warn", null, "127.0.0.1", null, "17", "metrics_port"),
      new Case("warn", null, "127.0.0.1", "1", null, "java_version"),
      // log_target is read last.
      new Case("warn", null, "127.0.0.1", "1", "17", "log_target"),
    };
    for (Case c : cases) {
      String answer =
          FFIBootstrap.bootstrap(c.level, c.target, c.ip, c.port, false, 50, c.version, false, false);
      errMessage(answer, "InvalidArgument", "Invalid argument for " + c.arg + ":");
    }
  }

  /** Every native that takes a handle, by the argument name its errors use. */
  static Map<String, LongFunction<String>> handleNatives() {
    Map<String, LongFunction<String>> natives = new LinkedHashMap<>();
    natives.put("client openChannel", h -> FFIClient.openChannel(h, "c1", null, null, false));
    natives.put("client dropChannelByName", h -> FFIClient.dropChannelByName(h, "c1"));
    natives.put("client getChannelStatusBatch",
        h -> FFIClient.getChannelStatusBatch(h, List.of("c1")));
    natives.put("client initiateFlush", FFIClient::initiateFlush);
    natives.put("client waitForFlush", h -> FFIClient.waitForFlush(h, 1));
    natives.put("client closeClient", h -> FFIClient.closeClient(h, true, 1));
    natives.put("client isClientClosed", FFIClient::isClientClosed);
    natives.put("client getClientName", FFIClient::getClientName);
    natives.put("client getDBName", FFIClient::getDBName);
    natives.put("client getSchemaName", FFIClient::getSchemaName);
    natives.put("client getPipeName", FFIClient::getPipeName);
    natives.put("channel appendRows",
        h -> FFIChannel.appendRows(h, "{}".getBytes(), null, null, 1, 1));
    natives.put("channel initiateFlush", FFIChannel::initiateFlush);
    natives.put("channel waitForFlush", h -> FFIChannel.waitForFlush(h, 1));
    natives.put("channel getChannelStatus", FFIChannel::getChannelStatus);
    natives.put("channel invalidateChannel", h -> FFIChannel.invalidateChannel(h, "boom"));
    natives.put("channel closeChannel", h -> FFIChannel.closeChannel(h, true, 1));
    natives.put("channel isChannelClosed", FFIChannel::isChannelClosed);
    natives.put("channel getChannelName", FFIChannel::getChannelName);
    natives.put("channel getDBName", FFIChannel::getDBName);
    natives.put("channel getSchemaName", FFIChannel::getSchemaName);
    natives.put("channel getPipeName", FFIChannel::getPipeName);
    natives.put("channel getFullyQualifiedPipeName", FFIChannel::getFullyQualifiedPipeName);
    natives.put("channel getFullyQualifiedChannelName", FFIChannel::getFullyQualifiedChannelName);
    return natives;
  }

  @Test
  void handlesAreCheckedBeforeAnythingElse() {
    Map<String, LongFunction<String>> natives = handleNatives();
    assertEquals(24, natives.size());
    for (var entry : natives.entrySet()) {
      String argument = entry.getKey().startsWith("client") ? "client_ptr" : "channel_ptr";
      errMessage(entry.getValue().apply(0), "InvalidArgument",
          "Invalid argument for " + argument + ": Null pointer received from wrapper");
      for (long bad : new long[] {12, 7, -16}) {
        errMessage(entry.getValue().apply(bad), "InvalidArgument",
            "Invalid argument for " + argument + ": Invalid pointer received from wrapper");
      }
    }
    // Giving up nothing is ignored.
    for (long nothing : new long[] {0, -8}) {
      FFIClient.destroyClient(nothing);
      FFIChannel.destroyChannel(nothing);
    }
  }

  @Test
  void newClientRefusesBadArgumentsBeforeCreatingAnything() {
    Map<String, String> nullValue = new HashMap<>();
    nullValue.put("url", null);
    errMessage(FFIClient.newClient("n", "D", "S", "P", null, nullValue, false), "Fatal",
        "Unable to convert value for argument properties");
    Map<String, String> nullKey = new HashMap<>();
    nullKey.put(null, "x");
    errMessage(FFIClient.newClient("n", "D", "S", "P", null, nullKey, false), "Fatal",
        "Unable to convert key for argument properties");
    for (Object notAMap : new Object[] {"url=x", List.of("url"), 5}) {
      errMessage(FFIClient.newClient("n", "D", "S", "P", null, notAMap, false), "InvalidArgument",
          "Invalid argument for properties: Unable to convert Java object to Java map");
    }
    String[][] names = {
      {null, "D", "S", "P", "client_name"},
      {"n", null, "S", "P", "db_name"},
      {"n", "D", null, "P", "schema_name"},
      {"n", "D", "S", null, "pipe_name"},
      {null, null, null, null, "client_name"},
    };
    for (String[] c : names) {
      errMessage(FFIClient.newClient(c[0], c[1], c[2], c[3], null, null, false),
          "InvalidArgument", "Invalid argument for " + c[4] + ":");
    }
  }

  @Test
  void channelNativesOnAClosedChannel() {
    long channel = JniProbe.closedChannelHandle("D", "S", "P", "c1");
    try {
      assertEquals("c1", ok(FFIChannel.getChannelName(channel)));
      assertEquals("D", ok(FFIChannel.getDBName(channel)));
      assertEquals("S", ok(FFIChannel.getSchemaName(channel)));
      assertEquals("P", ok(FFIChannel.getPipeName(channel)));
      assertEquals("D.S.P", ok(FFIChannel.getFullyQualifiedPipeName(channel)));
      assertEquals("D.S.P.c1", ok(FFIChannel.getFullyQualifiedChannelName(channel)));
      assertEquals(Boolean.TRUE, ok(FFIChannel.isChannelClosed(channel)));

      // Conversions fail before the channel is asked anything.
      errMessage(FFIChannel.appendRows(channel, null, null, null, 1, 1), "Fatal",
          "Failed to convert JNI byte array: ");
      errMessage(FFIChannel.appendRows(channel, "{}".getBytes(), "x", null, 1, 1),
          "ClosedChannelError");
      errMessage(FFIChannel.invalidateChannel(channel, null), "InvalidArgument",
          "Invalid argument for error_msg:");
      for (String timeoutAnswer :
          new String[] {
            FFIChannel.closeChannel(channel, true, -1), FFIChannel.waitForFlush(channel, -1),
          }) {
        errMessage(timeoutAnswer, "InvalidArgument",
            "Invalid argument for timeout_in_seconds: Invalid timeout_in_seconds: -1");
      }

      // The channel itself answers its closed error.
      String closed = "D.S.P.probe-client.c1";
      for (String answer :
          new String[] {
            FFIChannel.appendRows(channel, "{}".getBytes(), null, null, 1, 1),
            FFIChannel.appendRows(channel, "{}".getBytes(), null, null, 1, 0),
            FFIChannel.initiateFlush(channel),
            FFIChannel.invalidateChannel(channel, "boom"),
            FFIChannel.closeChannel(channel, false, 0),
          }) {
        assertTrue(((String) err(answer, "ClosedChannelError").get("message")).contains(closed),
            answer);
      }
    } finally {
      FFIChannel.destroyChannel(channel);
    }
  }

  @Test
  void namesWithSupplementaryCharactersAndNulRoundTrip() {
    String[] names = {"\uD83D\uDE00c", "a\u0000b", "日本\uD834\uDD1E", "\u0000"};
    for (String name : names) {
      long channel = JniProbe.closedChannelHandle(name, "S", "P", name);
      try {
        assertEquals(name, ok(FFIChannel.getChannelName(channel)), Arrays.toString(name.toCharArray()));
        assertEquals(name + ".S.P." + name, ok(FFIChannel.getFullyQualifiedChannelName(channel)));
      } finally {
        FFIChannel.destroyChannel(channel);
      }
    }
  }
}
