package com.corvane.ingest.streaming;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.AbstractList;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Strings, envelopes, maps, lists, timeouts and handles across the JNI boundary. */
class ConventionsTest {
  @BeforeAll
  static void load() {
    JniProbe.load();
  }

  static String hex(byte[] bytes) {
    StringBuilder out = new StringBuilder();
    for (byte b : bytes) out.append(String.format("%02x", b & 0xff));
    return out.toString();
  }

  static void assertErr(String envelope, String errorCode, String messageStart) {
    String prefix = "{\"Err\":{\"error_code\":\"" + errorCode + "\",\"message\":\"" + messageStart;
    assertTrue(envelope.startsWith(prefix), envelope);
    assertTrue(envelope.endsWith("}}"), envelope);
  }

  @Test
  void wellFormedStringsRoundTripAndReachNativeCodeAsUtf8() {
    String[] cases = {
      "", "plain", "ümlaut é", "日本語", "\uD83D\uDE00 emoji", "a\u0000b", "\u0000",
      "\uD834\uDD1E\u0000\uD83D\uDE00", "quote \" backslash \\", "\uFFFF\u07FF\u0080\u0001",
    };
    for (String text : cases) {
      assertEquals(text, JniProbe.roundTrip(text), text);
      String expected = "{\"Ok\":\"" + hex(text.getBytes(StandardCharsets.UTF_8)) + "\"}";
      assertEquals(expected, JniProbe.utf8Hex(text), text);
    }
  }

  @Test
  void loneSurrogatesMakeTheWholeStringReadAsLossyUtf8() {
    // Modified UTF-8 that is not well formed is read as UTF-8: each invalid
    // byte run becomes U+FFFD, a surrogate pair and C0 80 included.
    String r3 = "\uFFFD\uFFFD\uFFFD";
    String[][] cases = {
      {"x\uD800y", "x" + r3 + "y"},
      {"x\uDC00y", "x" + r3 + "y"},
      {"\uDC00\uD800", r3 + r3},
      {"\uD800\u0000", r3 + "\uFFFD\uFFFD"},
      {"\uD83D\uDE00\uD800", r3 + r3 + r3},
    };
    for (String[] c : cases) {
      assertEquals(c[1], JniProbe.roundTrip(c[0]), c[0]);
    }
  }

  @Test
  void nativeTextBecomesAWellFormedJavaString() {
    String[][] cases = {
      {"", ""},
      {"00", "\u0000"},
      {"61006200", "a\u0000b\u0000"},
      {"f09f9880", "\uD83D\uDE00"},
      {"f0908080f48fbfbf", "\uD800\uDC00\uDBFF\uDFFF"},
      {"ff", "\uFFFD"},
      {"61c062", "a\uFFFDb"},
      {"eda080", "\uFFFD\uFFFD\uFFFD"},
    };
    for (String[] c : cases) {
      assertEquals(c[1], JniProbe.fromUtf8Hex(c[0]), c[0]);
    }
  }

  @Test
  void aStringArgumentMustBeANonNullString() {
    assertErr(JniProbe.utf8Hex(null), "InvalidArgument",
        "Invalid argument for text: Unable to convert JNI string to native string");
    assertErr(JniProbe.utf8Hex(Integer.valueOf(5)), "InvalidArgument",
        "Invalid argument for text: Unable to convert JNI string to native string");
  }

  @Test
  void timeouts() {
    assertEquals("{\"Ok\":\"none\"}", JniProbe.timeout(0));
    assertEquals("{\"Ok\":\"30\"}", JniProbe.timeout(30));
    assertEquals("{\"Ok\":\"2147483647\"}", JniProbe.timeout(Integer.MAX_VALUE));
    assertErr(JniProbe.timeout(-1), "InvalidArgument",
        "Invalid argument for timeout_in_seconds: Invalid timeout_in_seconds: -1.");
    assertErr(JniProbe.timeout(Integer.MIN_VALUE), "InvalidArgument",
        "Invalid argument for timeout_in_seconds: Invalid timeout_in_seconds: -2147483648.");
  }

  @Test
  void mapsOfStringsConvert() {
    assertEquals("{\"Ok\":{}}", JniProbe.convertMap(null));
    assertEquals("{\"Ok\":{}}", JniProbe.convertMap(new HashMap<String, String>()));
    Map<String, String> map = new LinkedHashMap<>();
    map.put("b", "ü\u0000");
    map.put("a", "1");
    assertEquals("{\"Ok\":{\"a\":\"1\",\"b\":\"ü\\u0000\"}}", JniProbe.convertMap(map));
    // Many entries: every local reference of an entry is released in turn.
    Map<String, String> big = new TreeMap<>();
    for (int i = 0; i < 500; i++) big.put(String.format("k%03d", i), "v" + i);
    String converted = JniProbe.convertMap(big);
    assertTrue(converted.startsWith("{\"Ok\":{\"k000\":\"v0\","), converted);
    assertTrue(converted.endsWith("\"k499\":\"v499\"}}"), converted);
  }

  @Test
  void badMapsAreRefused() {
    Map<String, String> nullValue = new HashMap<>();
    nullValue.put("key", null);
    assertErr(JniProbe.convertMap(nullValue), "Fatal",
        "Unexpected failure: Unable to convert value for argument properties, source:");
    Map<String, String> nullKey = new HashMap<>();
    nullKey.put(null, "value");
    assertErr(JniProbe.convertMap(nullKey), "Fatal",
        "Unexpected failure: Unable to convert key for argument properties, source:");
    Map<String, Object> numberValue = new HashMap<>();
    numberValue.put("key", 42);
    assertErr(JniProbe.convertMap(numberValue), "Fatal",
        "Unexpected failure: Unable to convert value for argument properties, source:");
    for (Object notAMap : new Object[] {"a string", List.of("x"), new Object()}) {
      assertErr(JniProbe.convertMap(notAMap), "InvalidArgument",
          "Invalid argument for properties: Unable to convert Java object to Java map.");
    }
  }

  @Test
  void anExceptionFromTheMapIsThrownAgainWhenTheNativeReturns() {
    Map<String, String> throwing = ThrowingCollections.mapThrowingOnEntrySet("entrySet boom");
    IllegalStateException thrown =
        assertThrows(IllegalStateException.class, () -> JniProbe.convertMap(throwing));
    assertEquals("entrySet boom", thrown.getMessage());
    // The thread is usable again at once.
    assertEquals("{\"Ok\":{}}", JniProbe.convertMap(null));
  }

  @Test
  void listsOfStringsConvert() {
    assertEquals("{\"Ok\":[]}", JniProbe.convertList(new ArrayList<String>()));
    assertEquals("{\"Ok\":[\"b\",\"a\",\"b\"]}", JniProbe.convertList(Arrays.asList("b", "a", "b")));
    List<String> big = new ArrayList<>();
    for (int i = 0; i < 500; i++) big.add("c" + i);
    String converted = JniProbe.convertList(big);
    assertTrue(converted.startsWith("{\"Ok\":[\"c0\",\"c1\","), converted);
    assertTrue(converted.endsWith("\"c499\"]}"), converted);
  }

  @Test
  void badListsAreRefused() {
    assertErr(JniProbe.convertList(null), "InvalidArgument",
        "Invalid argument for channel_names: unable to convert Java object to Java list.");
    assertErr(JniProbe.convertList(new HashSet<>(List.of("a"))), "InvalidArgument",
        "Invalid argument for channel_names: unable to convert Java object to Java list.");
    assertErr(JniProbe.convertList(Arrays.asList("a", null)), "Fatal",
        "Unexpected failure: Unable to convert item for argument channel_names, source:");
    assertErr(JniProbe.convertList(Arrays.asList("a", 7)), "Fatal",
        "Unexpected failure: Unable to convert item for argument channel_names, source:");
    List<String> negative =
        new AbstractList<>() {
          @Override
          public String get(int index) {
            throw new IndexOutOfBoundsException();
          }

          @Override
          public int size() {
            return -1;
          }
        };
    assertErr(JniProbe.convertList(negative), "Fatal",
        "Unexpected failure: Invalid list size for argument channel_names, source:");
    List<String> throwing = ThrowingCollections.listThrowingOnGet(2, "get boom");
    UnsupportedOperationException thrown =
        assertThrows(UnsupportedOperationException.class, () -> JniProbe.convertList(throwing));
    assertEquals("get boom", thrown.getMessage());
  }

  @Test
  void handlesAreCheckedBeforeUse() {
    assertErr(JniProbe.handleLabel(0), "InvalidArgument",
        "Invalid argument for probe_ptr: Null pointer received from wrapper.");
    for (long bad : new long[] {12, 7, -8, Long.MIN_VALUE}) {
      assertErr(JniProbe.handleLabel(bad), "InvalidArgument",
          "Invalid argument for probe_ptr: Invalid pointer received from wrapper.");
    }
    long handle = JniProbe.newHandle("h-\uD83D\uDE00");
    assertNotEquals(0, handle);
    assertEquals(0, handle % 8);
    assertEquals("{\"Ok\":\"h-\uD83D\uDE00\"}", JniProbe.handleLabel(handle));
    // Giving up nothing is ignored.
    JniProbe.destroyHandle(0);
    JniProbe.destroyHandle(-8);
    assertEquals("{\"Ok\":\"h-\uD83D\uDE00\"}", JniProbe.handleLabel(handle));
    JniProbe.destroyHandle(handle);
  }

  @Test
  void aDestroyedHandleKeepsItsObjectAliveOnTheRuntime() {
    assertEquals("{\"Ok\":null}", JniProbe.startRuntime());
    long handle = JniProbe.newHandle("deferred");
    int live = JniProbe.liveObjects();
    JniProbe.destroyHandle(handle);
    // The reference is dropped by a task on the runtime, 120 s later; a
    // callback still running on the object cannot lose it.
    assertEquals(live, JniProbe.liveObjects());
  }

  @Test
  void theTestLogReadsEmpty() {
    assertEquals("", TestUtils.getTestLog());
    TestUtils.clearTestLog();
    assertEquals("", TestUtils.getTestLog());
  }
}
