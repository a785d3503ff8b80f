package com.corvane.ingest.streaming;

/**
 * Test-only natives (liborrery_java_probe.so) that run the binding's
 * conventions and its acknowledgement handler without a client.
 */
final class JniProbe {
  private JniProbe() {}

  /** Loads the product library and the probe once per JVM. */
  static synchronized void load() {
    if (loaded) return;
    System.load(System.getProperty("orrery.java.library"));
    System.load(System.getProperty("orrery.java.probe"));
    loaded = true;
  }

  private static boolean loaded;

  /** Java to native and back; null when the native side refused the string. */
  static native String roundTrip(String text);

  /** Envelope holding the hex of the native UTF-8 bytes of the argument. */
  static native String utf8Hex(Object text);

  /** The Java string made from native bytes given as hex. */
  static native String fromUtf8Hex(String hex);

  static native String convertMap(Object map);

  static native String convertList(Object list);

  /** Envelope: "none" for no limit, the seconds, or the timeout error. */
  static native String timeout(int seconds);

  static native long newHandle(String label);

  static native String handleLabel(long handle);

  static native void destroyHandle(long handle);

  static native int liveObjects();

  /** A channel handle whose internals are gone, as after a successful close. */
  static native long closedChannelHandle(String db, String schema, String pipe, String channel);

  static native String startRuntime();

  static native String markCompleteOnWorker(
      Object callback, long[] ranges, String errorMessage, String requestId, int retryCount);

  static native String invalidateOnWorker(Object callback, String message);

  static native String invalidateHere(Object callback, String message);
}
