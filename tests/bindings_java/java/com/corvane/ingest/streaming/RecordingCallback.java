package com.corvane.ingest.streaming;

import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;

/** A callback object that records every call, with the thread it came on; any thread. */
final class RecordingCallback {
  record Mark(long[] ranges, String result, String requestId, int retryCount, Thread thread) {}

  record Invalidation(String error, Thread thread) {}

  final List<Mark> marks = new CopyOnWriteArrayList<>();
  final List<Invalidation> invalidations = new CopyOnWriteArrayList<>();

  public void markComplete(
      long[] ranges, String result, String requestId, int retryCount) {
    marks.add(new Mark(ranges, result, requestId, retryCount, Thread.currentThread()));
  }

  public void invalidateAllPendingFutures(String error) {
    invalidations.add(new Invalidation(error, Thread.currentThread()));
  }

  /** Throws from both callbacks. */
  static final class Throwing {
    public void markComplete(long[] ranges, String result, String requestId, int retryCount) {
      throw new IllegalStateException("markComplete refused");
    }

    public void invalidateAllPendingFutures(String error) {
      throw new IllegalStateException("invalidate refused");
    }
  }

  /** Has the method names with other signatures. */
  static final class WrongSignature {
    public void markComplete(int[] ranges) {}

    public void invalidateAllPendingFutures() {}
  }
}
