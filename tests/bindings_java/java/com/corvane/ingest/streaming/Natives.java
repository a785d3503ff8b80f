package com.corvane.ingest.streaming;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Map;

/** Loads the libraries and runs the process start-up once per JVM. */
final class Natives {
  static final String OK_NULL = "{\"Ok\":null}";

  private static String firstBootstrap;

  private Natives() {}

  /** The answer of the first bootstrap of this JVM (made on first call). */
  static synchronized String bootstrapOnce() {
    JniProbe.load();
    if (firstBootstrap == null) firstBootstrap = bootstrap();
    return firstBootstrap;
  }

  /** The library logs to stdout at warn level, or at -Dorrery.java.log.level. */
  static String bootstrap() {
    String level = System.getProperty("orrery.java.log.level", "warn");
    return FFIBootstrap.bootstrap(
        level, "stdout", "127.0.0.1", "50000", false, 50, "17", false, false);
  }

  /** The "Ok" value of an envelope; fails the test on an "Err". */
  static Object ok(String envelope) {
    assertNotNull(envelope);
    Map<String, Object> parsed = Json.object(envelope);
    assertEquals(1, parsed.size(), envelope);
    assertTrue(parsed.containsKey("Ok"), envelope);
    return parsed.get("Ok");
  }

  @SuppressWarnings("unchecked")
  static Map<String, Object> okObject(String envelope) {
    return (Map<String, Object>) ok(envelope);
  }

  /** The error object of an "Err" envelope, checked to carry `errorCode`. */
  @SuppressWarnings("unchecked")
  static Map<String, Object> err(String envelope, String errorCode) {
    assertNotNull(envelope);
    Map<String, Object> parsed = Json.object(envelope);
    assertEquals(1, parsed.size(), envelope);
    Map<String, Object> error = (Map<String, Object>) parsed.get("Err");
    assertNotNull(error, envelope);
    assertEquals(errorCode, error.get("error_code"), envelope);
    return error;
  }

  /** Asserts an "Err" of `errorCode` whose message holds every one of `parts`. */
  static String errMessage(String envelope, String errorCode, String... parts) {
    String message = (String) err(envelope, errorCode).get("message");
    for (String part : parts) assertTrue(message.contains(part), envelope);
    return message;
  }
}
