"""The examples of docs/python.md, run as the guide tells a reader to run them:
each saved under its file name in one folder, run by /usr/bin/python3 with
the module on PYTHONPATH, against the standalone local service.

    ORRERY_LOCAL_SERVICE=<program> PYTHONPATH=<module dir> python3 test_guide.py
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from guide_examples import write_examples  # noqa: E402
from local_service_peer import LocalService  # noqa: E402

GUIDE = os.path.join(HERE, "..", "..", "docs", "python.md")
PIPE = ("GUIDE_DB", "PUBLIC", "GUIDE_PIPE")


class GuideExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.names = write_examples(GUIDE, cls.folder.name)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def run_example(self, name, *arguments, **environment):
        env = dict(os.environ, XQ_LOG_LEVEL="warn", **environment)
        done = subprocess.run([sys.executable, name, *arguments], cwd=self.folder.name, env=env,
                              capture_output=True, text=True, timeout=180)
        self.assertEqual(done.returncode, 0, f"{name}:\n{done.stdout}\n{done.stderr}")
        return done.stdout

    def test_the_guide_holds_every_example(self):
        self.assertEqual(self.names, ["quickstart.py", "errors.py", "metrics.py"])

    def test_quickstart_over_http_and_https(self):
        expected = [{"order": order, "item": item} for order in (1, 2, 3) for item in (0, 1)]
        for tls in (False, True):
            with self.subTest(tls=tls), LocalService(tls=tls) as service:
                if tls:
                    out = self.run_example("quickstart.py", str(service.port), "https",
                                           SSL_CERT_FILE=service.ca_file)
                else:
                    out = self.run_example("quickstart.py", str(service.port))
                self.assertIn("acknowledged: {1: None, 2: None, 3: None}", out)
                held = service.channel(*PIPE, "orders")
                self.assertEqual([json.loads(row) for row in held["rows"]], expected)
                self.assertEqual(held["status"]["last_committed_offset_token"], "6")

    def test_https_without_trusting_the_ca_fails(self):
        with LocalService(tls=True) as service:
            # The system's authorities only: the service's own CA is not among them.
            env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
            env["XQ_LOG_LEVEL"] = "error"
            # One attempt: the refused certificate would otherwise be retried for hours.
            code = ("import quickstart, _python_ffi\n"
                    "_python_ffi.bootstrap('3')\n"
                    f"p = dict(quickstart.properties({service.port}, 'https'),"
                    " mgmt_retry_total_backoff_seconds='0')\n"
                    "_python_ffi.PyClient('c', 'D', 'S', 'P', properties=p)\n")
            done = subprocess.run([sys.executable, "-c", code], cwd=self.folder.name, env=env,
                                  capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("HttpRetriesExhaustedError", done.stderr)

    def test_errors(self):
        with LocalService() as service:
            out = self.run_example("errors.py", str(service.port))
        for kind in ("HttpRetriesExhaustedError", "InvalidRequest", "TypeError", "CvApiUserError",
                     "InvalidChannelError", "ClosedChannelError", "ClosedClientError"):
            self.assertIn(kind, out)

    def test_metrics(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with LocalService() as service:
            out = self.run_example("metrics.py", str(service.port), XQ_ENABLE_METRICS="true",
                                   XQ_METRICS_PORT=str(port))
        counts = [line for line in out.splitlines() if line.startswith("append_bytes_count{")]
        self.assertEqual(len(counts), 1, out)
        self.assertTrue(counts[0].endswith(" 3"), counts)  # the three appends of quickstart.py


if __name__ == "__main__":
    unittest.main()
