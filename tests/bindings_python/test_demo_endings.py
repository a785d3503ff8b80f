"""The demo's endings: Ctrl-C, a batch the service refuses and a local service
that dies each end the run within seconds with the summary, the exit status
that says so and no traceback; its options are checked before anything is
installed or built; its check that every row arrived once.

    ORRERY_LOCAL_SERVICE=<program> PYTHONPATH=<module dir> python3 test_demo_endings.py
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "scripts", "demo.py")
PYTHON = "/usr/bin/python3"
ENDING_SECONDS = 10

sys.path.insert(0, os.path.dirname(DEMO))
import demo  # noqa: E402


def module_dir():
    import _python_ffi
    return os.path.dirname(_python_ffi.__file__)


class DemoRun:
    """The demo as a child process, its output collected line by line."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen(
            [PYTHON, DEMO, "--module-dir", module_dir(),
             "--service", os.environ["ORRERY_LOCAL_SERVICE"], *arguments],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.condition = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            with self.condition:
                self.lines.append(line.rstrip("\n"))
                self.condition.notify_all()

    def wait_for_line(self, pattern, timeout=60):
        """The first match of `pattern` in a line, once it is printed."""
        deadline = time.monotonic() + timeout
        with self.condition:
            while True:
                for line in self.lines:
                    if match := re.search(pattern, line):
                        return match
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise AssertionError(f"no line matching {pattern!r}:\n" + self.output())
                self.condition.wait(min(left, 0.1))

    def wait_for_exit(self, timeout):
        """The exit status and the seconds it took from now."""
        started = time.monotonic()
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the demo did not end within {timeout} s:\n" + self.output())
        self.reader.join(10)
        return code, time.monotonic() - started

    def output(self):
        return "\n".join(self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class Endings(unittest.TestCase):
    def start(self):
        """A small run long enough to be ended from outside; returns the run
        once it appends, with the service's pid and port."""
        run = DemoRun("--channels", "2", "--seconds", "120")
        self.addCleanup(run.stop)
        header = run.wait_for_line(r"Local service \(pid (\d+)\) on 127\.0\.0\.1:(\d+)")
        run.wait_for_line(r"^  rows appended ")
        return run, int(header.group(1)), int(header.group(2))

    def channels(self, port):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        url = f"http://127.0.0.1:{port}/__admin/channels?rows=true"
        with opener.open(url, timeout=10) as answer:
            return [c for c in json.loads(answer.read()) if c["pipe"] == demo.PIPE]

    def test_service_is_lean_and_reports_batches_by_offset(self):
        run, _pid, port = self.start()
        deadline = time.monotonic() + 30
        while not all(c["batches"] for c in self.channels(port)):
            self.assertLess(time.monotonic(), deadline, run.output())
            with run.condition:
                run.condition.wait(0.05)
        for channel in self.channels(port):
            self.assertEqual(channel["rows"], [], channel["channel"])
            first = channel["batches"][0]
            self.assertEqual(first["start_offset_token"], "0")
            self.assertEqual(int(first["end_offset_token"]) % demo.ROWS_PER_APPEND, 0)

    def assert_ending(self, run, expected_code, title, *texts):
        code, seconds = run.wait_for_exit(timeout=30)
        output = run.output()
        self.assertEqual(code, expected_code, output)
        self.assertLess(seconds, ENDING_SECONDS, output)
        self.assertIn("\n" + title + "\n", "\n" + output + "\n")
        for text in texts:
            self.assertIn(text, output)
        self.assertNotIn("Traceback", output)

    def test_ctrl_c_flushes_and_reports_interrupted(self):
        run, _pid, _port = self.start()
        run.process.send_signal(signal.SIGINT)
        self.assert_ending(run, 130, "Summary (interrupted)", "demo: interrupted",
                           "nothing lost: every appended row was acknowledged")

    def test_refused_batch_ends_the_run(self):
        run, _pid, port = self.start()
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        for endpoint in ("insert_rows", "insert_file_fragments"):
            body = json.dumps({"endpoint": endpoint, "answer": {
                "status": 400, "headers": {"Content-Type": "application/json"},
                "body": json.dumps({"code": "ERR_INVALID_PAYLOAD",
                                    "message": "refused by the test"})}}).encode()
            request = urllib.request.Request(f"http://127.0.0.1:{port}/__admin/script",
                                             data=body, method="POST")
            with opener.open(request, timeout=10) as answer:
                self.assertEqual(answer.status, 200)
        self.assert_ending(run, 1, "Summary (failed)", "demo: the service refused a batch on "
                           "channel events-", "lost or unacknowledged", "rows the service holds")

    def test_service_that_dies_ends_the_run(self):
        run, pid, _port = self.start()
        os.kill(pid, signal.SIGKILL)
        self.assert_ending(run, 1, "Summary (failed)",
                           "demo: the local service was killed by signal 9",
                           "rows the service holds   unknown: the local service was killed",
                           "lost or unacknowledged")


class Tiling(unittest.TestCase):
    def test_batches_tile_the_appended_rows(self):
        def batches(*ranges):
            return [(str(start), str(end), end - start) for start, end in ranges]

        cases = [
            ("every row once, in any order", batches((1000, 3000), (0, 1000), (3000, 4000)),
             4000, []),
            ("nothing appended", [], 0, []),
            ("gap", batches((0, 1000), (2000, 3000)), 3000, ["rows [1000, 2000) missing"]),
            ("overlap", batches((0, 2000), (1000, 3000)), 3000,
             ["rows [1000, 2000) accepted twice"]),
            ("short end", batches((0, 1000)), 2000, ["rows [1000, 2000) missing"]),
            ("nothing arrived", [], 2000, ["rows [0, 2000) missing"]),
            ("past the end", batches((0, 2000)), 1000,
             ["rows [1000, 2000) accepted but never appended"]),
            ("rows unlike the offsets", [("0", "1000", 999)], 1000,
             ["the batch of rows [0, 1000) holds 999 rows", "rows [0, 1000) missing"]),
            ("no offsets", [("", "", 1000)], 1000,
             ["a batch with offset tokens '' to ''", "rows [0, 1000) missing"]),
        ]
        for name, accepted, appended, expected in cases:
            with self.subTest(name):
                self.assertEqual(demo.tiling_problems(accepted, appended), expected)

    def test_lost_batch_hidden_by_a_duplicate_of_the_same_size(self):
        accepted = [("0", "1000", 1000), ("1000", "2000", 1000), ("1000", "2000", 1000)]
        # The rows add up, so counts alone pass.
        self.assertEqual(sum(rows for _s, _e, rows in accepted), 3000)
        self.assertEqual(demo.tiling_problems(accepted, 3000),
                         ["rows [1000, 2000) accepted twice", "rows [2000, 3000) missing"])


class Options(unittest.TestCase):
    def test_explicit_channels_and_megabytes_are_kept(self):
        for given, expected in (([], (4, None, 20.0)), (["--small"], (2, 2.0, 20.0)),
                                (["--small", "--seconds", "5"], (2, 2.0, 5.0)),
                                (["--channels", "3", "--megabytes", "5"], (3, 5.0, 20.0))):
            with self.subTest(given=given):
                parsed = demo.parse_arguments(given + ["--check-arguments"])
                self.assertEqual((parsed.channels, parsed.megabytes, parsed.seconds), expected)

    def demo_copies(self):
        """scripts/demo.sh as it is and as on a machine without Python, in a
        copy of the tree where installing and building record that they ran
        (and fail); returns ({name: command}, the record, the environment)."""
        root = tempfile.mkdtemp(prefix="demo-sh-")
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "scripts"))
        os.makedirs(os.path.join(root, "bin"))
        record = os.path.join(root, "ran")
        for name, program in ((os.path.join("scripts", "install-deps.sh"), "install-deps"),
                              (os.path.join("bin", "cmake"), "cmake")):
            with open(os.path.join(root, name), "w") as f:
                f.write(f"#!/bin/sh\necho {program} >> '{record}'\nexit 1\n")
            os.chmod(os.path.join(root, name), 0o755)
        shutil.copy(DEMO, os.path.join(root, "scripts"))
        with open(os.path.join(ROOT, "scripts", "demo.sh")) as f:
            script = f.read()
        self.assertEqual(script.count("python=/usr/bin/python3\n"), 1)
        commands = {}
        for name, text in (("demo.sh", script),
                           ("demo.sh without Python",
                            script.replace("python=/usr/bin/python3\n",
                                           "python=/nonexistent/python3\n"))):
            path = os.path.join(root, "scripts", name.replace(" ", "-"))
            with open(path, "w") as f:
                f.write(text)
            commands[name] = ["bash", path]
        environment = dict(os.environ, PATH=os.path.join(root, "bin") + ":" + os.environ["PATH"])
        return commands, record, environment

    def test_usage_and_refused_options(self):
        scripts, record, environment = self.demo_copies()
        for name, command in [("demo.py", [PYTHON, DEMO])] + list(scripts.items()):
            with self.subTest(command=name):
                shown = subprocess.run(command + ["--help"], capture_output=True, text=True,
                                       timeout=60, env=environment)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.startswith("usage: bash scripts/demo.sh"),
                                shown.stdout)
                for option in ("--seconds N", "--megabytes N", "--channels N", "--small"):
                    self.assertIn(option, shown.stdout)
                for internal in ("--module-dir", "--service", "--check-arguments"):
                    self.assertNotIn(internal, shown.stdout)
                for wrong, named in ((["--seconds", "0"], "argument --seconds: must be positive"),
                                     (["--seconds", "-1"], "argument --seconds: must be positive"),
                                     (["--megabytes", "-1"],
                                      "argument --megabytes: must be positive"),
                                     (["--channels", "two"], "argument --channels: not a number"),
                                     (["--channels=0"], "argument --channels: must be positive"),
                                     (["--seconds"], "argument --seconds: expected one argument"),
                                     (["--small", "--channels", "3"],
                                      "argument --small: not allowed with argument --channels"),
                                     (["--megabytes", "5", "--small"],
                                      "argument --small: not allowed with argument --megabytes"),
                                     (["--sec", "5"], "unrecognized arguments: --sec"),
                                     (["--fast"], "unrecognized arguments: --fast")):
                    refused = subprocess.run(command + wrong, capture_output=True, text=True,
                                             timeout=60, env=environment)
                    self.assertEqual(refused.returncode, 2, refused.stderr)
                    self.assertIn(named, refused.stderr)
                    self.assertNotIn("Traceback", refused.stderr)
        self.assertFalse(os.path.exists(record), "installed or built before refusing")
        # What passes the checks goes on to install (recorded, then failing).
        for name, command in scripts.items():
            with self.subTest(command=name):
                passed = subprocess.run(command + ["--small", "--seconds=5"],
                                        capture_output=True, text=True, timeout=60,
                                        env=environment)
                self.assertEqual(passed.returncode, 1, passed.stderr)
                with open(record) as f:
                    self.assertEqual(f.read(), "install-deps\n")
                os.remove(record)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
