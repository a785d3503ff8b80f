package com.corvane.ingest.streaming;

import java.nio.charset.StandardCharsets;
import java.util.Map;
import java.util.concurrent.CountDownLatch;

/**
 * A JVM that exits while a runtime worker is inside its markComplete: loads
 * the library (after a library that sets OpenSSL up first, when one is named),
 * streams one row to the local service, and calls System.exit from the main
 * thread once the acknowledgement's callback is running. The JVM keeps the
 * worker inside the callback from then on.
 *
 * <p>Arguments: the local service's port, then optionally the path of a
 * library to load before the JNI library. Prints "exiting" just before the
 * exit; any failure before that ends with status 2.
 */
public final class ExitDuringCallbackMain {
  private ExitDuringCallbackMain() {}

  /** Signals that markComplete was entered, then stays inside it. */
  public static final class Blocking {
    final CountDownLatch inside = new CountDownLatch(1);

    public void markComplete(long[] ranges, String result, String requestId, int retryCount)
        throws InterruptedException {
      inside.countDown();
      new CountDownLatch(1).await();
    }

    public void invalidateAllPendingFutures(String error) {}
  }

  public static void main(String[] args) throws Exception {
    if (args.length > 1) System.load(args[1]);
    System.load(System.getProperty("orrery.java.library"));
    require(
        FFIBootstrap.bootstrap("error", "stderr", "127.0.0.1", "50000", false, 50, "17", false, false),
        "{\"Ok\":\"\"}");
    Map<String, String> properties = LocalServiceProcess.clientProperties(Integer.parseInt(args[0]));
    String created = FFIClient.newClient("c", "DB", "S", "EXIT_CB", null, properties, false);
    long client = (Long) ((Map<?, ?>) ok(created)).get("client_ref");
    Blocking callback = new Blocking();
    String opened = FFIClient.openChannel(client, "ch", null, callback, false);
    long channel = (Long) ((Map<?, ?>) ok(opened)).get("channel_ref");
    byte[] row = "{\"n\":1}".getBytes(StandardCharsets.UTF_8);
    require(FFIChannel.appendRows(channel, row, "1", "1", 1, 1), Natives.OK_NULL);
    require(FFIChannel.initiateFlush(channel), Natives.OK_NULL);
    callback.inside.await();
    System.out.println("exiting");
    System.out.flush();
    System.exit(0);
  }

  private static Object ok(String envelope) {
    Map<String, Object> parsed = Json.object(envelope);
    if (!parsed.containsKey("Ok")) fail(envelope);
    return parsed.get("Ok");
  }

  private static void require(String envelope, String expected) {
    if (!expected.equals(envelope)) fail(envelope);
  }

  private static void fail(String envelope) {
    System.err.println("unexpected answer: " + envelope);
    System.exit(2);
  }
}
