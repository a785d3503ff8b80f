package com.corvane.ingest.streaming;

/** Process start-up of the native library (liborrery_java.so); once per process. */
public final class FFIBootstrap {
  private FFIBootstrap() {}

  /** {"Ok":""} on success, {"Err":{...}} otherwise. */
  public static native String bootstrap(
      String logLevel,
      String logTarget,
      String metricsIp,
      String metricsPort,
      boolean enableMetrics,
      long processInfoRefreshDurationMs,
      String javaVersion,
      boolean shaded,
      boolean checkKubectlMemory);
}
