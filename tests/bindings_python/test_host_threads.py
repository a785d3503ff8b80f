"""Python threads around calls that release the GIL: a daemon thread inside
a call while the interpreter exits. Each case runs in child interpreters,
since it ends a whole interpreter.

    ORRERY_LOCAL_SERVICE=<program> PYTHONPATH=<module dirs> python3 test_host_threads.py
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from local_service_peer import LocalService  # noqa: E402

SERVICE = None


def setUpModule():
    global SERVICE
    SERVICE = LocalService(threads=4)


def tearDownModule():
    SERVICE.stop()


def run_child(code, timeout=60):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, XQ_LOG_LEVEL="error"))


def run_children(codes):
    """Runs the children eight at a time; their results in the given order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        return list(pool.map(run_child, codes))


# What every child starts with: the module bootstrapped, the local service's
# client properties, a callback object and a maker of clients.
CHILD_PRELUDE = """
import json, os, signal, sys, threading, time
import {module} as ffi
ffi.bootstrap('3.11')
properties = {properties!r}

class Callback:
    def mark_complete(self, *args):
        pass
    def invalidate_all_pending_futures(self, *args):
        pass

def new_client(pipe, **overrides):
    return ffi.PyClient('c', 'DB', 'SCH', pipe, properties=dict(properties, **overrides))
"""


class DaemonThreadInsideACallAtExit(unittest.TestCase):
    """The interpreter ends a daemon thread that retakes the GIL while it
    finalises; a thread inside a call that released the GIL must end with
    it, not abort the process."""

    RUNS = 20

    CHILD = CHILD_PRELUDE + """
client = new_client({pipe!r})
channel, _ = client.open_channel('ch', Callback())
calls = {{
    'append_rows': lambda: channel.append_rows(b'{{"a":1}}', 1, None),
    'initiate_flush': channel.initiate_flush,
    'get_channel_status': channel.get_channel_status,
    'wait_for_flush': channel.wait_for_flush,
}}
call = calls[{method!r}]
looping = threading.Event()

def loop():
    while True:
        try:
            call()
        except RuntimeError:
            pass  # a full buffer refuses an append; the loop goes on
        looping.set()

for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
looping.wait()
time.sleep(0.02)
print('exiting', flush=True)
"""

    def test_daemon_thread_inside_a_call_at_exit_does_not_abort_the_process(self):
        methods = ["append_rows", "initiate_flush", "get_channel_status", "wait_for_flush"]
        codes = []
        for method in methods:
            for run in range(self.RUNS):
                pipe = f"EXIT_{method.upper()}_{run}_{uuid.uuid4().hex[:6].upper()}"
                codes.append(self.CHILD.format(module="_python_ffi", pipe=pipe, method=method,
                                               properties=SERVICE.properties()))
        results = run_children(codes)
        for index, result in enumerate(results):
            method = methods[index // self.RUNS]
            with self.subTest(method=method, run=index % self.RUNS):
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                # Runtime workers run on while the process exits and may log.
                self.assertTrue(result.stdout.startswith("exiting\n"), result.stdout)
                self.assertNotIn("terminate called", result.stderr)
                self.assertNotIn("Fatal Python error", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
