package com.corvane.ingest.streaming;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.URI;
import java.net.URLEncoder;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * The standalone local service (orrery-local-service) on a port it picks,
 * driven through its admin API; stopped by close().
 */
final class LocalServiceProcess {
  private final Process process;
  private final int port;
  private final HttpClient http = HttpClient.newHttpClient();

  private LocalServiceProcess(Process process, int port) {
    this.process = process;
    this.port = port;
  }

  static LocalServiceProcess start() throws IOException {
    String program = System.getProperty("orrery.local.service");
    if (program == null) throw new IllegalStateException("orrery.local.service is not set");
    Process process =
        new ProcessBuilder(program, "--threads", "2")
            .redirectError(ProcessBuilder.Redirect.INHERIT)
            .start();
    BufferedReader out =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    String first = out.readLine();
    if (first == null || !first.startsWith("PORT=")) {
      process.destroyForcibly();
      throw new IOException("the local service did not print its port: " + first);
    }
    // Whatever it prints later is drained so it never blocks on a full pipe.
    Thread drain =
        new Thread(
            () -> {
              try {
                while (out.readLine() != null) {}
              } catch (IOException ignored) {
                // the process ended
              }
            },
            "local-service-output");
    drain.setDaemon(true);
    drain.start();
    return new LocalServiceProcess(process, Integer.parseInt(first.substring(5).trim()));
  }

  int port() {
    return port;
  }

  /** Client properties that reach this service with a programmatic access token, no backoff. */
  Map<String, String> clientProperties() {
    return clientProperties(port);
  }

  /** The client properties of a service on `port` (for a child JVM, which has only the port). */
  static Map<String, String> clientProperties(int port) {
    Map<String, String> properties = new HashMap<>();
    properties.put("account", "localacct");
    properties.put("authorization_type", "PAT");
    properties.put("personal_access_token", "local-pat");
    properties.put("scheme", "http");
    properties.put("host", "127.0.0.1");
    properties.put("port", Integer.toString(port));
    for (String kind : new String[] {"mgmt", "data"}) {
      properties.put(kind + "_retry_initial_backoff_seconds", "0");
      properties.put(kind + "_retry_max_backoff_seconds", "0");
      properties.put(kind + "_http_timeout_seconds", "10");
    }
    properties.put("mgmt_retry_total_backoff_seconds", "0");
    properties.put("enable_telemetry_reporting", "false");
    properties.put("max_append_request_buffer_duration_ms", "20");
    return properties;
  }

  String admin(String method, String path, String body) throws IOException, InterruptedException {
    HttpRequest.Builder request =
        HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + port + "/__admin/" + path))
            .timeout(Duration.ofSeconds(30));
    if (body == null) {
      request.method(method, HttpRequest.BodyPublishers.noBody());
    } else {
      request
          .header("Content-Type", "application/json")
          .method(method, HttpRequest.BodyPublishers.ofString(body));
    }
    HttpResponse<String> response = http.send(request.build(), HttpResponse.BodyHandlers.ofString());
    if (response.statusCode() != 200) {
      throw new IOException(method + " " + path + ": " + response.statusCode() + " " + response.body());
    }
    return response.body();
  }

  /** The service's record of one channel, with its accepted rows. */
  Map<String, Object> channel(String db, String schema, String pipe, String channel)
      throws IOException, InterruptedException {
    String query =
        "database=" + enc(db) + "&schema=" + enc(schema) + "&pipe=" + enc(pipe) + "&channel="
            + enc(channel);
    return Json.object(admin("GET", "channel?" + query, null));
  }

  /** The service's record of one channel without its rows (cheap on a large channel). */
  Map<String, Object> channelSummary(String db, String schema, String pipe, String channel)
      throws IOException, InterruptedException {
    for (Object item : (List<?>) Json.parse(admin("GET", "channels", null))) {
      @SuppressWarnings("unchecked")
      Map<String, Object> summary = (Map<String, Object>) item;
      if (db.equals(summary.get("database")) && schema.equals(summary.get("schema"))
          && pipe.equals(summary.get("pipe")) && channel.equals(summary.get("channel"))) {
        return summary;
      }
    }
    throw new IOException("the service has no channel " + channel);
  }

  /** How many requests of one API the service has recorded. */
  long requestCount(String endpoint) throws IOException, InterruptedException {
    Map<String, Object> answer =
        Json.object(admin("GET", "wait?count=0&timeout_ms=0&endpoint=" + enc(endpoint), null));
    return ((Number) answer.get("count")).longValue();
  }

  private static String enc(String text) {
    return URLEncoder.encode(text, StandardCharsets.UTF_8);
  }

  void close() throws InterruptedException {
    process.destroy();
    if (!process.waitFor(10, TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
  }
}
