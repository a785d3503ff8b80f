"""The standalone local service as a peer of the Python tests.

Starts `orrery-local-service` (its path in ORRERY_LOCAL_SERVICE) on a port of
its own choosing, talks to its admin API, and gives the client properties
that point at it. Every test that starts one stops it.
"""

import json
import os
import ssl
import subprocess
import urllib.parse
import urllib.request


class LocalService:
    """With `tls`, it serves HTTPS only, with a certificate of a CA made at
    start-up whose PEM file is `ca_file`."""

    def __init__(self, threads=2, tls=False):
        program = os.environ.get("ORRERY_LOCAL_SERVICE")
        if not program or not os.access(program, os.X_OK):
            raise RuntimeError("ORRERY_LOCAL_SERVICE must name the orrery-local-service program")
        self._process = subprocess.Popen([program, "--threads", str(threads)]
                                         + (["--tls"] if tls else []),
                                         stdout=subprocess.PIPE, text=True)
        first = self._process.stdout.readline().strip()
        if not first.startswith("PORT="):
            self.stop()
            raise RuntimeError(f"orrery-local-service did not print its port: {first!r}")
        self.port = int(first[len("PORT="):])
        # The second line names the CA of the service's own stage, which also
        # signs its certificate when it serves HTTPS.
        second = self._process.stdout.readline().strip()
        if not second.startswith("CA_FILE="):
            self.stop()
            raise RuntimeError(f"orrery-local-service did not print its CA file: {second!r}")
        self.ca_file = second[len("CA_FILE="):]
        self.scheme = "https" if tls else "http"
        handlers = [urllib.request.ProxyHandler({})]
        if tls:
            handlers.append(urllib.request.HTTPSHandler(
                context=ssl.create_default_context(cafile=self.ca_file)))
        # Loopback only: a proxy from the environment must never see these calls.
        self._opener = urllib.request.build_opener(*handlers)

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
            self._process.wait(timeout=30)
        self._process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def admin(self, method, path, body=None, **query):
        url = f"{self.scheme}://127.0.0.1:{self.port}/__admin/{path}"
        if query:
            url += "?" + urllib.parse.urlencode(query)
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(url, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with self._opener.open(request, timeout=30) as answer:
            return json.loads(answer.read() or b"null")

    def script(self, endpoint, answer, times=1):
        return self.admin("POST", "script", {"endpoint": endpoint, "answer": answer,
                                             "times": times})

    def channel(self, db, schema, pipe, channel):
        return self.admin("GET", "channel", database=db, schema=schema, pipe=pipe,
                          channel=channel)

    def request_count(self, endpoint=None):
        # A wait for zero requests answers at once with the count so far.
        query = {"count": 0, "timeout_ms": 0}
        if endpoint:
            query["endpoint"] = endpoint
        return self.admin("GET", "wait", **query)["count"]

    def stage_environment(self):
        """The environment through which the library reaches the service's
        own stage: the service as https proxy, its CA as the trusted roots."""
        return {"https_proxy": f"http://127.0.0.1:{self.port}", "SSL_CERT_FILE": self.ca_file}

    def properties(self, **overrides):
        """Client properties for this service: a programmatic access token
        (the service accepts any non-empty one), no waiting between retries,
        and inline delivery for every batch a test makes."""
        properties = {
            "authorization_type": "PAT",
            "personal_access_token": "test-access-token",
            "account": "localaccount",
            "user": "tester",
            "scheme": "http",
            "host": "127.0.0.1",
            "port": str(self.port),
            "mgmt_retry_initial_backoff_seconds": "0",
            "data_retry_initial_backoff_seconds": "0",
            "max_append_request_buffer_duration_ms": "20",
        }
        properties.update(overrides)
        return properties
