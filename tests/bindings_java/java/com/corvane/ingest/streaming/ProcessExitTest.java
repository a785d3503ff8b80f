package com.corvane.ingest.streaming;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * A JVM that exits while a runtime worker is inside a callback: the JVM
 * keeps that worker there for good, so the library's exit-time stop (which
 * runs when OpenSSL cleans up at exit, as it does when another library set
 * OpenSSL up first) must not wait for it. Each case is a child JVM
 * (ExitDuringCallbackMain).
 */
class ProcessExitTest {
  static LocalServiceProcess service;

  @BeforeAll
  static void start() throws Exception {
    service = LocalServiceProcess.start();
  }

  @AfterAll
  static void stop() throws Exception {
    if (service != null) service.close();
  }

  /** Seconds from the child's "exiting" to its end, its status checked to be 0. */
  static double exitSeconds(boolean opensslFirst) throws Exception {
    List<String> command = new ArrayList<>();
    command.add(ProcessHandle.current().info().command().orElse("java"));
    command.add("-Dorrery.java.library=" + System.getProperty("orrery.java.library"));
    command.add("-cp");
    command.add(System.getProperty("orrery.java.test.classpath"));
    command.add(ExitDuringCallbackMain.class.getName());
    command.add(Integer.toString(service.port()));
    if (opensslFirst) command.add(System.getProperty("orrery.java.openssl.first"));
    Process child =
        new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    BufferedReader out =
        new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
    assertEquals("exiting", out.readLine());
    long exiting = System.nanoTime();
    assertTrue(child.waitFor(60, TimeUnit.SECONDS), "the child JVM did not exit");
    double seconds = (System.nanoTime() - exiting) / 1e9;
    assertEquals(0, child.exitValue());
    return seconds;
  }

  // The stop waits up to 5 s for a thread that has not left its loop; an exit
  // that need not wait for anything ends in well under a second.
  @Test
  void anExitDuringACallbackDoesNotWaitForTheWorkerInsideIt() throws Exception {
    for (boolean opensslFirst : new boolean[] {false, true}) {
      double seconds = exitSeconds(opensslFirst);
      assertTrue(seconds < 3.0, "OpenSSL set up first: " + opensslFirst + ", " + seconds + " s");
    }
  }
}
