package com.corvane.ingest.streaming;

/** The test-log hooks of the native library (liborrery_java.so). */
public final class TestUtils {
  private TestUtils() {}

  public static native String getTestLog();

  public static native void clearTestLog();
}
