package com.corvane.ingest.streaming;

/**
 * The channel natives of liborrery_java.so. Each answers a JSON object whose
 * single member is "Ok" or "Err". None throws an exception of its own; one that
 * the callback object throws on the calling thread stays pending when the
 * native returns (see invalidateChannel). The blocking ones must not be called
 * from inside an acknowledgement callback.
 */
public final class FFIChannel {
  private FFIChannel() {}

  /**
   * A future id of 0 or less appends without tracking. A null {@code rows} answers a Fatal error
   * ("Failed to convert JNI byte array: ..."); null offset tokens mean none.
   */
  public static native String appendRows(
      long channelPtr,
      byte[] rows,
      String startOffsetToken,
      String endOffsetToken,
      long numRows,
      long futureId);

  public static native String initiateFlush(long channelPtr);

  public static native String waitForFlush(long channelPtr, int timeoutInSeconds);

  public static native String getChannelStatus(long channelPtr);

  /**
   * Fails the pending futures through the callback on the calling thread. When its
   * invalidateAllPendingFutures throws, the channel is invalidated all the same and the call
   * throws that exception.
   */
  public static native String invalidateChannel(long channelPtr, String errorMsg);

  public static native String closeChannel(
      long channelPtr, boolean waitForFlush, int timeoutInSeconds);

  /** Gives the handle up; closes nothing. */
  public static native void destroyChannel(long channelPtr);

  public static native String isChannelClosed(long channelPtr);

  public static native String getChannelName(long channelPtr);

  public static native String getDBName(long channelPtr);

  public static native String getSchemaName(long channelPtr);

  public static native String getPipeName(long channelPtr);

  public static native String getFullyQualifiedPipeName(long channelPtr);

  public static native String getFullyQualifiedChannelName(long channelPtr);
}
