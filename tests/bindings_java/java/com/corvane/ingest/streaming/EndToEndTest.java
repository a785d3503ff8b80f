package com.corvane.ingest.streaming;

import static com.corvane.ingest.streaming.Natives.OK_NULL;
import static com.corvane.ingest.streaming.Natives.err;
import static com.corvane.ingest.streaming.Natives.errMessage;
import static com.corvane.ingest.streaming.Natives.ok;
import static com.corvane.ingest.streaming.Natives.okObject;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.BitSet;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The natives driving a real client against the standalone local service.
 * The eight-thread flood lasts 3 s; -Dorrery.java.stress.seconds=20 runs it longer.
 */
class EndToEndTest {
  static LocalServiceProcess service;

  @BeforeAll
  static void start() throws Exception {
    assertEquals("{\"Ok\":\"\"}", Natives.bootstrapOnce());
    service = LocalServiceProcess.start();
  }

  @AfterAll
  static void stop() throws Exception {
    if (service != null) service.close();
  }

  static long newClient(String clientName, String db) {
    String answer =
        FFIClient.newClient(clientName, db, "S", "P", null, service.clientProperties(), false);
    Map<String, Object> created = okObject(answer);
    long handle = (Long) created.get("client_ref");
    assertNotEquals(0, handle);
    assertEquals(0, handle % 8);
    assertEquals("BASE64", created.get("binary_input_format"));
    assertTrue(((String) created.get("closed_error_message")).contains(clientName), answer);
    return handle;
  }

  static long okClientRef(String answer) {
    return (Long) okObject(answer).get("client_ref");
  }

  static long openChannel(long client, String name, Object callback) {
    Map<String, Object> opened = okObject(FFIClient.openChannel(client, name, null, callback, false));
    @SuppressWarnings("unchecked")
    Map<String, Object> status = (Map<String, Object>) opened.get("channel_status");
    assertEquals(name, status.get("channel_name"));
    return (Long) opened.get("channel_ref");
  }

  /** `count` rows separated by line feeds, none after the last. */
  static byte[] rows(int first, int count) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < count; i++) {
      if (i > 0) out.append('\n');
      out.append("{\"n\":").append(first + i).append('}');
    }
    return out.toString().getBytes(StandardCharsets.UTF_8);
  }

  /** Every future id named by the marks, one entry per acknowledgement. */
  static List<Long> acknowledgedIds(List<RecordingCallback.Mark> marks) {
    List<Long> ids = new ArrayList<>();
    for (RecordingCallback.Mark mark : marks) {
      assertEquals(0, mark.ranges().length % 2, Arrays.toString(mark.ranges()));
      for (int i = 0; i < mark.ranges().length; i += 2) {
        for (long id = mark.ranges()[i]; id <= mark.ranges()[i + 1]; id++) ids.add(id);
      }
    }
    return ids;
  }

  static void awaitTrue(BooleanSupplier condition, String what) throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
    while (!condition.getAsBoolean()) {
      assertTrue(System.nanoTime() < deadline, "timed out waiting for " + what);
      Thread.sleep(5);
    }
  }

  @Test
  void appendFlushAcknowledgeAndClose() throws Exception {
    long client = newClient("java-e2e", "D");
    assertEquals(Boolean.FALSE, ok(FFIClient.isClientClosed(client)));
    RecordingCallback callback = new RecordingCallback();
    long channel = openChannel(client, "c1", callback);
    assertEquals("D.S.P.c1", ok(FFIChannel.getFullyQualifiedChannelName(channel)));
    assertEquals(Boolean.FALSE, ok(FFIChannel.isChannelClosed(channel)));

    assertEquals(OK_NULL, FFIChannel.appendRows(channel, rows(0, 2), "0", "1", 2, 1));
    assertEquals(OK_NULL, FFIChannel.appendRows(channel, rows(2, 1), null, null, 1, 2));
    assertEquals(OK_NULL, FFIChannel.appendRows(channel, rows(3, 3), "3", "5", 3, 3));
    assertEquals(OK_NULL, FFIChannel.appendRows(channel, rows(6, 1), "6", "6", 1, 0));
    assertEquals(OK_NULL, FFIChannel.appendRows(channel, rows(7, 1), null, null, 1, -3));
    assertEquals(OK_NULL, FFIClient.waitForFlush(client, 30));

    awaitTrue(() -> acknowledgedIds(callback.marks).size() >= 3, "three acknowledgements");
    assertEquals(List.of(1L, 2L, 3L), new ArrayList<>(new TreeSet<>(acknowledgedIds(callback.marks))));
    assertEquals(3, acknowledgedIds(callback.marks).size(), "each id once");
    for (RecordingCallback.Mark mark : callback.marks) {
      assertEquals(OK_NULL, mark.result());
      assertNotSame(Thread.currentThread(), mark.thread());
      assertTrue(mark.retryCount() >= 0 && mark.retryCount() <= 65535);
    }
    assertTrue(callback.invalidations.isEmpty());

    Map<String, Object> status = okObject(FFIChannel.getChannelStatus(channel));
    assertEquals("c1", status.get("channel_name"));
    assertEquals("D", status.get("database_name"));
    assertEquals("SUCCESS", status.get("status_code"));
    Map<String, Object> batch =
        okObject(FFIClient.getChannelStatusBatch(client, List.of("c1", "unknown")));
    assertEquals(2, ((Map<?, ?>) batch.get("channel_statuses")).size(), batch.toString());

    // Every row arrived once, in order, the untracked appends included.
    Map<String, Object> atService = service.channel("D", "S", "P", "c1");
    List<String> expected = new ArrayList<>();
    for (int i = 0; i < 8; i++) expected.add("{\"n\":" + i + "}");
    assertEquals(expected, atService.get("rows"));

    // A refused timeout leaves the client open.
    errMessage(FFIClient.closeClient(client, true, -1), "InvalidArgument",
        "Invalid timeout_in_seconds: -1");
    errMessage(FFIChannel.closeChannel(channel, true, -1), "InvalidArgument",
        "Invalid timeout_in_seconds: -1");
    assertEquals(Boolean.FALSE, ok(FFIClient.isClientClosed(client)));
    assertEquals(Boolean.FALSE, ok(FFIChannel.isChannelClosed(channel)));

    assertEquals(OK_NULL, FFIChannel.closeChannel(channel, true, 30));
    assertEquals(Boolean.TRUE, ok(FFIChannel.isChannelClosed(channel)));
    assertEquals(OK_NULL, FFIClient.closeClient(client, true, 30));
    assertEquals(Boolean.TRUE, ok(FFIClient.isClientClosed(client)));
    // A second close of a closed client succeeds and does nothing.
    assertEquals(OK_NULL, FFIClient.closeClient(client, false, 0));

    // The getters keep answering until the handles go.
    assertEquals("java-e2e", ok(FFIClient.getClientName(client)));
    assertEquals("D", ok(FFIClient.getDBName(client)));
    assertEquals("S", ok(FFIClient.getSchemaName(client)));
    assertEquals("P", ok(FFIClient.getPipeName(client)));
    assertEquals("c1", ok(FFIChannel.getChannelName(channel)));
    assertEquals("D.S.P", ok(FFIChannel.getFullyQualifiedPipeName(channel)));
    err(FFIClient.openChannel(client, "c2", null, callback, false), "ClosedClientError");
    err(FFIChannel.appendRows(channel, rows(0, 1), null, null, 1, 9), "ClosedChannelError");

    FFIChannel.destroyChannel(channel);
    FFIClient.destroyClient(client);
    assertEquals(3, acknowledgedIds(callback.marks).size(), "no late acknowledgement");
  }

  @Test
  void clientLevelArgumentsAreCheckedOnALiveClient() {
    errMessage(FFIClient.newClient("n", "D", "S", "P", null, null, false), "InvalidArgument");
    long client = newClient("java-args", "D2");
    try {
      errMessage(FFIClient.getChannelStatusBatch(client, Arrays.asList("c1", null)), "Fatal",
          "Unable to convert item for argument channel_names");
      errMessage(FFIClient.getChannelStatusBatch(client, "c1"), "InvalidArgument",
          "unable to convert Java object to Java list");
      errMessage(FFIClient.getChannelStatusBatch(client, List.of()), "InvalidRequest",
          "empty channel names");
      errMessage(FFIClient.waitForFlush(client, -1), "InvalidArgument",
          "Invalid timeout_in_seconds: -1");
      errMessage(FFIClient.openChannel(client, null, null, null, false), "InvalidArgument",
          "Invalid argument for channel_name:");
      errMessage(FFIClient.dropChannelByName(client, null), "InvalidArgument",
          "Invalid argument for channel_name:");
      assertEquals(OK_NULL, FFIClient.initiateFlush(client));
      assertEquals(OK_NULL, FFIClient.waitForFlush(client, 0));
    } finally {
      assertEquals(OK_NULL, FFIClient.closeClient(client, true, 30));
      FFIClient.destroyClient(client);
    }
  }

  /** A callback object that only has the invalidation method. */
  static final class NoMarkComplete {
    final List<String> invalidations = new java.util.concurrent.CopyOnWriteArrayList<>();

    public void invalidateAllPendingFutures(String error) {
      invalidations.add(error);
    }
  }

  @Test
  void aCallbackWithoutMarkCompleteInvalidatesChannelAndClient() throws Exception {
    long client = newClient("java-nomark", "D3");
    NoMarkComplete callback = new NoMarkComplete();
    long channel = openChannel(client, "c1", callback);
    try {
      assertEquals(OK_NULL, FFIChannel.appendRows(channel, rows(0, 1), null, null, 1, 1));
      assertEquals(OK_NULL, FFIChannel.appendRows(channel, rows(1, 1), null, null, 1, 2));
      FFIChannel.initiateFlush(channel);
      awaitTrue(() -> !callback.invalidations.isEmpty(), "invalidateAllPendingFutures");
      String invalidation = callback.invalidations.get(0);
      assertTrue(invalidation.startsWith("{\"Err\":{"), invalidation);
      awaitTrue(
          () -> FFIChannel.appendRows(channel, rows(2, 1), null, null, 1, 3).startsWith("{\"Err\""),
          "the channel refusing appends");
      String refused = FFIChannel.appendRows(channel, rows(2, 1), null, null, 1, 3);
      assertTrue(refused.contains("Failed to invoke Java markComplete callback"), refused);
      awaitTrue(
          () -> FFIClient.openChannel(client, "c2", null, callback, false)
              .contains("InvalidClientError"),
          "the client refusing operations");
      // Invalid is not closed.
      assertEquals(Boolean.FALSE, ok(FFIChannel.isChannelClosed(channel)));
      assertEquals(Boolean.FALSE, ok(FFIClient.isClientClosed(client)));
    } finally {
      FFIClient.closeClient(client, false, 5);
      FFIChannel.destroyChannel(channel);
      FFIClient.destroyClient(client);
    }
  }

  @Test
  void aThrowingCallbackLeavesLaterNativesWorking() throws Exception {
    long client = newClient("java-throwing", "D4");
    long channel = openChannel(client, "c1", new RecordingCallback.Throwing());
    try {
      assertEquals(OK_NULL, FFIChannel.appendRows(channel, rows(0, 1), null, null, 1, 1));
      FFIChannel.initiateFlush(channel);
      // The exception stays on the worker: this thread sees answers, never a throw.
      awaitTrue(
          () -> FFIChannel.appendRows(channel, rows(1, 1), null, null, 1, 2).startsWith("{\"Err\""),
          "the failed acknowledgement to invalidate the channel");
      String refused = FFIChannel.appendRows(channel, rows(1, 1), null, null, 1, 2);
      assertTrue(refused.contains("markComplete refused"), refused);
      assertEquals("c1", ok(FFIChannel.getChannelName(channel)));
      assertEquals("java-throwing", ok(FFIClient.getClientName(client)));
      assertEquals(Boolean.FALSE, ok(FFIClient.isClientClosed(client)));
      // A fresh client in the same JVM works normally.
      long other = newClient("java-after-throw", "D4b");
      RecordingCallback recording = new RecordingCallback();
      long otherChannel = openChannel(other, "c1", recording);
      assertEquals(OK_NULL, FFIChannel.appendRows(otherChannel, rows(0, 1), null, null, 1, 7));
      assertEquals(OK_NULL, FFIChannel.waitForFlush(otherChannel, 30));
      awaitTrue(() -> !recording.marks.isEmpty(), "markComplete");
      assertEquals(List.of(7L), acknowledgedIds(recording.marks));
      assertEquals(OK_NULL, FFIClient.closeClient(other, true, 30));
      FFIChannel.destroyChannel(otherChannel);
      FFIClient.destroyClient(other);
    } finally {
      FFIClient.closeClient(client, false, 5);
      FFIChannel.destroyChannel(channel);
      FFIClient.destroyClient(client);
    }
  }

  @Test
  void invalidateChannelCallsBackOnTheCallingThreadBeforeReturning() {
    long client = newClient("java-invalidate", "D5");
    RecordingCallback callback = new RecordingCallback();
    long channel = openChannel(client, "c1", callback);
    try {
      assertEquals(OK_NULL, FFIChannel.invalidateChannel(channel, "boom"));
      assertEquals(1, callback.invalidations.size());
      RecordingCallback.Invalidation invalidation = callback.invalidations.get(0);
      assertSame(Thread.currentThread(), invalidation.thread());
      assertTrue(invalidation.error().startsWith("{\"Err\":{"), invalidation.error());
      assertTrue(invalidation.error().contains("boom"), invalidation.error());

      String refused = FFIChannel.appendRows(channel, rows(0, 1), null, null, 1, 1);
      errMessage(refused, "InvalidChannelError", "boom");
      assertEquals(Boolean.FALSE, ok(FFIChannel.isChannelClosed(channel)));
    } finally {
      FFIClient.closeClient(client, false, 5);
      FFIChannel.destroyChannel(channel);
      FFIClient.destroyClient(client);
    }
  }

  @Test
  void anExceptionOfTheHostsObjectOnTheCallingThreadIsThrownByTheNative() {
    Map<String, String> throwingMap = ThrowingCollections.mapThrowingOnEntrySet("entrySet boom");
    IllegalStateException fromMap = assertThrows(IllegalStateException.class,
        () -> FFIClient.newClient("java-map-throws", "D6", "S", "P", null, throwingMap, false));
    assertEquals("entrySet boom", fromMap.getMessage());

    long client = newClient("java-invalidate-throws", "D6");
    long channel = openChannel(client, "c1", new RecordingCallback.Throwing());
    try {
      IllegalStateException fromCallback = assertThrows(IllegalStateException.class,
          () -> FFIChannel.invalidateChannel(channel, "boom"));
      assertEquals("invalidate refused", fromCallback.getMessage());
      // The channel is invalid all the same, and the thread's next natives answer as ever.
      errMessage(FFIChannel.appendRows(channel, rows(0, 1), null, null, 1, 1),
          "InvalidChannelError", "boom");
      List<String> throwingList = ThrowingCollections.listThrowingOnGet(1, "get boom");
      UnsupportedOperationException fromList = assertThrows(UnsupportedOperationException.class,
          () -> FFIClient.getChannelStatusBatch(client, throwingList));
      assertEquals("get boom", fromList.getMessage());
      assertEquals("java-invalidate-throws", ok(FFIClient.getClientName(client)));
    } finally {
      FFIClient.closeClient(client, false, 5);
      FFIChannel.destroyChannel(channel);
      FFIClient.destroyClient(client);
    }
  }

  /**
   * Client properties for a flood of appends.
   *
   * <p>The standalone service's stages name a cloud store this machine cannot reach, and the
   * Java host has no way to point the uploader elsewhere, so every batch must go inline (with
   * the defaults a batch of 1 MiB or more goes to a file): the drain stops at a 1 MiB inline
   * target, whose rows plus bytes stay under the 4 MiB inline limit. One upload attempt: a batch that
   * went to a file anyway fails its channel at once with the upload's error, where the default
   * retries would keep the flush waiting for half an hour.
   *
   * <p>The service takes one request at a time, so on a loaded machine a rows call waits behind
   * the other channels' calls for many seconds. A client that gave up after 10 s would send the
   * call again with the same continuation token, which the service refuses as a replay of the
   * call it did accept: slow answers are waited for instead.
   */
  static Map<String, String> floodProperties() {
    Map<String, String> properties = service.clientProperties();
    properties.put("max_buffered_kb_for_rowset_mode", "1048576");
    properties.put("target_rowset_payload_size_mb", "1");
    properties.put("file_upload_max_retry_count", "1");
    properties.put("data_http_timeout_seconds", "60");
    return properties;
  }

  /**
   * Waits for the channel's flush in short waits, for as long as acknowledgements keep
   * arriving: a slow service is waited for, a pipeline that stops answering fails after
   * `stallSeconds` without a new acknowledgement. A full input queue (the flood's tail)
   * refuses the waiter; that is retried the same way.
   */
  static void waitForFlushWhileAcknowledging(
      long channel, RecordingCallback callback, long appended, long stallSeconds)
      throws Exception {
    int lastMarks = callback.marks.size();
    long lastProgress = System.nanoTime();
    while (true) {
      String answer = FFIChannel.waitForFlush(channel, 2);
      if (answer.equals(OK_NULL)) return;
      boolean saturated = answer.contains("\"ReceiverSaturated\"");
      assertTrue(saturated || answer.contains("\"ChannelWaitForFlushTimeout\""), answer);
      int marks = callback.marks.size();
      if (marks != lastMarks) {
        lastMarks = marks;
        lastProgress = System.nanoTime();
      }
      long quiet = System.nanoTime() - lastProgress;
      assertTrue(
          quiet < TimeUnit.SECONDS.toNanos(stallSeconds),
          () ->
              "no acknowledgement for " + stallSeconds + " s: " + acknowledgedIds(callback.marks).size()
                  + " of " + appended + " futures acknowledged; last answer " + answer
                  + "; channel status " + FFIChannel.getChannelStatus(channel)
                  + "; service calls " + serviceCalls());
      if (saturated) Thread.sleep(10);
    }
  }

  static String serviceCalls() {
    try {
      return "rows " + service.requestCount("insert_rows") + ", file fragments "
          + service.requestCount("insert_file_fragments");
    } catch (Exception e) {
      return "unknown (" + e + ")";
    }
  }

  /**
   * Eight threads append to eight channels as fast as they can (3 s; longer with
   * -Dorrery.java.stress.seconds, paced with -Dorrery.java.stress.pace.ms), then every
   * channel is flushed: each future is acknowledged exactly once and the service holds every
   * row. The channels stay open: the JVM must still exit cleanly at the end.
   */
  @Test
  void eightThreadsAppendToEightChannels() throws Exception {
    long seconds = Long.getLong("orrery.java.stress.seconds", 3);
    long paceMs = Long.getLong("orrery.java.stress.pace.ms", 0);
    long client = okClientRef(FFIClient.newClient("java-stress", "D6", "S", "P", null,
        floodProperties(), false));
    int threads = 8;
    List<RecordingCallback> callbacks = new ArrayList<>();
    List<Long> channels = new ArrayList<>();
    for (int t = 0; t < threads; t++) {
      RecordingCallback callback = new RecordingCallback();
      callbacks.add(callback);
      channels.add(openChannel(client, "s" + t, callback));
    }
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
    ExecutorService pool = Executors.newFixedThreadPool(threads);
    try {
      List<Future<long[]>> appended = new ArrayList<>();
      for (int t = 0; t < threads; t++) {
        long channel = channels.get(t);
        appended.add(
            pool.submit(
                () -> {
                  long futureId = 0;
                  long rowCount = 0;
                  while (System.nanoTime() < deadline) {
                    int n = 1 + (int) (futureId % 5);
                    String answer =
                        FFIChannel.appendRows(
                            channel, rows((int) rowCount, n), null, null, n, futureId + 1);
                    if (!answer.equals(OK_NULL)) {
                      // Back-pressure is the only refusal allowed here.
                      assertTrue(
                          answer.contains("MemoryThreshold") || answer.contains("ReceiverSaturated"),
                          answer);
                      Thread.sleep(1);
                      continue;
                    }
                    futureId++;
                    rowCount += n;
                    if (paceMs > 0) Thread.sleep(paceMs);
                  }
                  return new long[] {futureId, rowCount};
                }));
      }
      long[][] counts = new long[threads][];
      for (int t = 0; t < threads; t++) counts[t] = appended.get(t).get();
      long flushStart = System.nanoTime();
      for (int t = 0; t < threads; t++) {
        long futures = counts[t][0];
        RecordingCallback callback = callbacks.get(t);
        assertTrue(futures > 0, "thread " + t + " appended nothing");
        waitForFlushWhileAcknowledging(channels.get(t), callback, futures, 90);
        // Every id from 1 to the last, each exactly once, all of them accepted.
        BitSet seen = new BitSet();
        long total = 0;
        for (RecordingCallback.Mark mark : callback.marks) {
          assertEquals(OK_NULL, mark.result());
          long[] ranges = mark.ranges();
          assertEquals(0, ranges.length % 2, Arrays.toString(ranges));
          for (int i = 0; i < ranges.length; i += 2) {
            for (long id = ranges[i]; id <= ranges[i + 1]; id++) {
              assertTrue(id >= 1 && id <= futures, "unknown future " + id);
              assertFalse(seen.get((int) id), "future " + id + " acknowledged twice");
              seen.set((int) id);
              total++;
            }
          }
        }
        assertEquals(futures, total, "every future of channel s" + t + " acknowledged");
        assertEquals(counts[t][1],
            ((Number) service.channelSummary("D6", "S", "P", "s" + t).get("row_count")).longValue());
      }
      long appendedRows = 0;
      for (long[] c : counts) appendedRows += c[1];
      System.err.printf(
          "eight-thread flood: %d rows appended in %d s, all acknowledged %.1f s later%n",
          appendedRows, seconds, (System.nanoTime() - flushStart) / 1e9);
    } finally {
      pool.shutdownNow();
      assertTrue(pool.awaitTermination(30, TimeUnit.SECONDS));
    }
    for (long channel : channels) FFIChannel.destroyChannel(channel);
    FFIClient.destroyClient(client);
  }
}
