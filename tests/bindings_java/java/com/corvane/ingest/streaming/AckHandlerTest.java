package com.corvane.ingest.streaming;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** The acknowledgement handler calling the host's callback object. */
class AckHandlerTest {
  static final String OK_NULL = "{\"Ok\":null}";

  @BeforeAll
  static void start() {
    JniProbe.load();
    assertEquals(OK_NULL, JniProbe.startRuntime());
  }

  @Test
  void markCompleteArrivesOnARuntimeWorkerAttachedAsDaemon() {
    RecordingCallback callback = new RecordingCallback();
    assertEquals(OK_NULL,
        JniProbe.markCompleteOnWorker(callback, new long[] {3, 7}, null, "req-\u00e9", 2));
    assertEquals(OK_NULL,
        JniProbe.markCompleteOnWorker(callback, new long[] {1, 1, 5, 6}, null, null, 65535));
    assertEquals(2, callback.marks.size());
    RecordingCallback.Mark first = callback.marks.get(0);
    assertArrayEquals(new long[] {3, 7}, first.ranges());
    assertEquals(OK_NULL, first.result());
    assertEquals("req-\u00e9", first.requestId());
    assertEquals(2, first.retryCount());
    assertNotSame(Thread.currentThread(), first.thread());
    assertTrue(first.thread().isDaemon());
    RecordingCallback.Mark second = callback.marks.get(1);
    assertArrayEquals(new long[] {1, 1, 5, 6}, second.ranges());
    assertNull(second.requestId());
    assertEquals(65535, second.retryCount());
  }

  @Test
  void aFailedBatchPassesTheErrorEnvelope() {
    RecordingCallback callback = new RecordingCallback();
    assertEquals(OK_NULL,
        JniProbe.markCompleteOnWorker(callback, new long[] {9, 9}, "rows refused", "r", 0));
    String result = callback.marks.get(0).result();
    assertTrue(
        result.startsWith(
            "{\"Err\":{\"error_code\":\"Fatal\",\"message\":\"Unexpected failure: rows refused"),
        result);
    assertTrue(result.contains("\"http_status_code\":"), result);
    assertTrue(result.contains("\"http_status_name\":"), result);
  }

  @Test
  void callbackFailuresOnAWorkerBecomeErrorsAndLeaveNoPendingException() {
    String prefix =
        "{\"Err\":{\"error_code\":\"Fatal\",\"message\":\"Unexpected failure: Failed to invoke Java"
            + " markComplete callback for futures in ranges [5, 6, 9, 9].";
    Object[] callbacks = {new RecordingCallback.Throwing(), new RecordingCallback.WrongSignature(),
        new Object(), null};
    String[] causes = {"markComplete refused", "NoSuchMethodError", "NoSuchMethodError",
        "callback object is null"};
    for (int i = 0; i < callbacks.length; i++) {
      String answer =
          JniProbe.markCompleteOnWorker(callbacks[i], new long[] {5, 6, 9, 9}, null, null, 1);
      assertTrue(answer.startsWith(prefix), answer);
      assertTrue(answer.contains(causes[i]), answer);
    }
    // The same worker threads serve the next callback as before.
    RecordingCallback callback = new RecordingCallback();
    assertEquals(OK_NULL, JniProbe.markCompleteOnWorker(callback, new long[] {1, 2}, null, null, 0));
    assertEquals(1, callback.marks.size());
  }

  @Test
  void invalidationOnAWorker() {
    RecordingCallback callback = new RecordingCallback();
    assertEquals(OK_NULL, JniProbe.invalidateOnWorker(callback, "channel gone"));
    RecordingCallback.Invalidation call = callback.invalidations.get(0);
    assertTrue(call.error().startsWith(
        "{\"Err\":{\"error_code\":\"Fatal\",\"message\":\"Unexpected failure: channel gone"),
        call.error());
    assertNotSame(Thread.currentThread(), call.thread());
    String failed = JniProbe.invalidateOnWorker(new RecordingCallback.Throwing(), "x");
    assertTrue(failed.startsWith("{\"Err\":{\"error_code\":\"Fatal\",\"message\":\"Unexpected failure:"
        + " Failed to invoke Java invalidateAllPendingFutures callback"), failed);
    assertTrue(failed.contains("invalidate refused"), failed);
  }

  @Test
  void invalidationOnTheHostThreadCallsBackBeforeReturning() {
    RecordingCallback callback = new RecordingCallback();
    assertEquals(OK_NULL, JniProbe.invalidateHere(callback, "boom"));
    assertEquals(1, callback.invalidations.size());
    assertSame(Thread.currentThread(), callback.invalidations.get(0).thread());
    assertTrue(callback.invalidations.get(0).error().contains("boom"));

    String nullCallback = JniProbe.invalidateHere(null, "boom");
    assertTrue(nullCallback.contains("Failed to invoke Java invalidateAllPendingFutures callback"),
        nullCallback);
  }

  @Test
  void aThrowingCallbackOnTheHostThreadRethrowsWhenTheNativeReturns() {
    IllegalStateException thrown =
        assertThrows(IllegalStateException.class,
            () -> JniProbe.invalidateHere(new RecordingCallback.Throwing(), "boom"));
    assertEquals("invalidate refused", thrown.getMessage());
    // Later natives on this thread work.
    RecordingCallback callback = new RecordingCallback();
    assertEquals(OK_NULL, JniProbe.invalidateHere(callback, "again"));
    assertEquals(1, callback.invalidations.size());
  }

  @Test
  void theHandlerReleasesItsCallbackWhenDropped() throws InterruptedException {
    RecordingCallback callback = new RecordingCallback();
    WeakReference<RecordingCallback> weak = new WeakReference<>(callback);
    assertEquals(OK_NULL, JniProbe.markCompleteOnWorker(callback, new long[] {1, 1}, null, null, 0));
    assertEquals(1, callback.marks.size());
    callback = null;
    for (int i = 0; i < 500 && weak.get() != null; i++) {
      System.gc();
      Thread.sleep(10);
    }
    assertNull(weak.get(), "the global reference to the callback object was not deleted");
  }

  @Test
  void manyHostThreadsAcknowledgeAtOnce() throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(8);
    try {
      List<RecordingCallback> callbacks = new ArrayList<>();
      List<Future<?>> done = new ArrayList<>();
      for (int t = 0; t < 8; t++) {
        RecordingCallback callback = new RecordingCallback();
        callbacks.add(callback);
        done.add(pool.submit(() -> {
          for (long id = 1; id <= 100; id++) {
            assertEquals(OK_NULL,
                JniProbe.markCompleteOnWorker(callback, new long[] {id, id}, null, null, 0));
          }
          return null;
        }));
      }
      for (Future<?> f : done) f.get(60, TimeUnit.SECONDS);
      for (RecordingCallback callback : callbacks) {
        assertEquals(100, callback.marks.size());
        for (int i = 0; i < 100; i++) {
          assertArrayEquals(new long[] {i + 1, i + 1}, callback.marks.get(i).ranges());
        }
      }
    } finally {
      pool.shutdownNow();
    }
  }
}
