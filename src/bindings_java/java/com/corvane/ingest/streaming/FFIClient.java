package com.corvane.ingest.streaming;

/**
 * The client natives of liborrery_java.so. Each answers a JSON object whose
 * single member is "Ok" or "Err". None throws an exception of its own: an
 * exception that a method of the {@code properties} map or the
 * {@code channelNames} list throws stays pending when the native returns, so
 * the call throws it. The blocking ones must not be called from inside an
 * acknowledgement callback.
 */
public final class FFIClient {
  private FFIClient() {}

  /**
   * {"Ok":{"client_ref":...,"binary_input_format":...,"closed_error_message":...}}. A null
   * {@code properties} is an empty map.
   */
  public static native String newClient(
      String clientName,
      String dbName,
      String schemaName,
      String pipeName,
      String profileJson,
      Object properties,
      boolean isTableMode);

  /** {"Ok":{"channel_ref":...,"channel_status":{...},"closed_error_message":...}}. */
  public static native String openChannel(
      long clientPtr, String channelName, String offsetToken, Object callback, boolean isElastic);

  public static native String dropChannelByName(long clientPtr, String channelName);

  public static native String getChannelStatusBatch(long clientPtr, Object channelNames);

  public static native String initiateFlush(long clientPtr);

  public static native String waitForFlush(long clientPtr, int timeoutInSeconds);

  public static native String closeClient(
      long clientPtr, boolean waitForFlush, int timeoutInSeconds);

  /** Gives the handle up; closes nothing. */
  public static native void destroyClient(long clientPtr);

  public static native String isClientClosed(long clientPtr);

  public static native String getClientName(long clientPtr);

  public static native String getDBName(long clientPtr);

  public static native String getSchemaName(long clientPtr);

  public static native String getPipeName(long clientPtr);
}
