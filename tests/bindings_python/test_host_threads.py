"""Python threads and signals around calls that release the GIL: a daemon
thread inside a call while the interpreter exits, and Ctrl-C (or any signal
handler that raises) during a blocking call. Each case runs in child
interpreters, since both end or interrupt a whole interpreter.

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


class ExitDuringACallbackWhileAThreadCallsIn(unittest.TestCase):
    """The exit hook waits, with the GIL released, for a callback in progress
    and then takes the GIL back; a thread that holds the GIL meanwhile passes
    the closed gate (a failed open_channel gives back its callback's
    reference). The hook must not hold the gate's lock while it waits for the
    GIL, or the two wait for each other for good."""

    # Children of the scenario, four at a time; each ends within 30 s or
    # counts as hung. The hang this guards against took about one child in
    # six on two cores; ORRERY_EXIT_DURING_CALLBACK_RUNS=240 looks harder.
    RUNS = int(os.environ.get("ORRERY_EXIT_DURING_CALLBACK_RUNS", "32"))

    CHILD = CHILD_PRELUDE + """
client = new_client({pipe!r})
closed = ffi.PyClient('closed', 'DB', 'SCH', {pipe!r}, properties=properties)
closed.close()
in_callback = threading.Event()

class Slow(Callback):
    def mark_complete(self, *args):
        in_callback.set()
        time.sleep(0.3)

channel, _ = client.open_channel('ch', Slow())

def keep_opening():
    while True:
        try:
            closed.open_channel('ch', Callback())
        except RuntimeError:
            pass  # the client is closed: every call fails at once

threading.Thread(target=keep_opening, daemon=True).start()
channel.append_rows(b'{{"a":1}}', 1, 1)
in_callback.wait()
print('exiting', flush=True)
"""

    def test_exit_while_a_callback_runs_and_a_thread_calls_in_does_not_hang(self):
        def run(run):
            pipe = f"EXIT_CALLBACK_{run}_{uuid.uuid4().hex[:6].upper()}"
            code = self.CHILD.format(module="_python_ffi", pipe=pipe,
                                     properties=SERVICE.properties())
            try:
                return run_child(code, timeout=30)
            except subprocess.TimeoutExpired:
                return None  # killed by the timeout

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(run, range(self.RUNS)))
        hung = sum(result is None for result in results)
        self.assertEqual(hung, 0, f"{hung} of {self.RUNS} children hung at exit")
        for run, result in enumerate(results):
            with self.subTest(run=run):
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                self.assertTrue(result.stdout.startswith("exiting\n"), result.stdout)
                self.assertNotIn("Fatal Python error", result.stderr)


class SignalsEndBlockingCalls(unittest.TestCase):
    """A blocking call on the main thread runs the signal handlers while it
    waits: a handler that raises aborts the operation, the call raises that
    exception at once, and the operation's tasks are gone."""

    # Each case sets `call` (the blocking call) and `after` (what the child
    # checks once the call raised) on a client of its own.
    CHILD = CHILD_PRELUDE + """
import socket
pipe = {pipe!r}
results = {{}}

class Recorder(Callback):
    def __init__(self):
        self.completions = []
    def mark_complete(self, ids, success, *rest):
        self.completions.append([ids, success] + ([] if success else list(rest[:2])))
    def invalidate_all_pending_futures(self, success, code, *rest):
        self.completions.append(['invalidated', code])

def closed_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]

class Raised(Exception):
    pass

def raise_raised(*args):
    raise Raised()

def close_quietly(client):
    try:
        client.close(wait_for_flush=False)
    except RuntimeError:
        pass  # an invalidated channel may refuse; the process ends anyway

def poll(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()

{case}

baseline = ffi.live_tasks()
sent = []
def send_signal():
    sent.append(time.monotonic())
    os.kill(os.getpid(), {signal_name})
timer = threading.Timer({delay}, send_signal)
timer.start()
try:
    call()
    results['raised'] = None
except BaseException as raised:
    results['raised'] = type(raised).__name__
    results['after_signal_s'] = time.monotonic() - sent[0]
timer.join()
results['tasks_back'] = poll(lambda: ffi.live_tasks() == baseline)
results['tasks'] = [baseline, ffi.live_tasks()]
after()
print(json.dumps(results), flush=True)
"""

    CASES = {
        # Client creation against a port nobody listens on, with the default
        # retry totals: it would retry for hours.
        "create": """
connection = {{k: properties[k] for k in ('authorization_type', 'personal_access_token',
                                         'account', 'user', 'scheme', 'host')}}
connection['port'] = str(closed_port())
def call():
    ffi.PyClient('c', 'DB', 'SCH', pipe, properties=connection)
def after():
    pass
""",
        # The service answers the rows call only after four seconds.
        "client_wait_for_flush": """
client = new_client(pipe)
recorder = Recorder()
channel, _ = client.open_channel('ch', recorder)
script_rows({{'action': 'real', 'delay_ms': 4000}})
channel.append_rows(b'{{"a":1}}', 1, 1)
call = client.wait_for_flush
def after():
    # The admitted row still travels: its future is resolved by the
    # acknowledgement of its rows call.
    poll(lambda: recorder.completions)
    results['completions'] = recorder.completions
    close_quietly(client)
""",
        "channel_wait_for_flush": """
client = new_client(pipe)
recorder = Recorder()
channel, _ = client.open_channel('ch', recorder)
script_rows({{'action': 'real', 'delay_ms': 4000}})
channel.append_rows(b'{{"a":1}}', 1, 1)
signal.signal(signal.SIGUSR1, raise_raised)
call = channel.wait_for_flush
def after():
    poll(lambda: recorder.completions)
    results['completions'] = recorder.completions
    close_quietly(client)
""",
        # A close that waits for a flush the service never answers: left as a
        # failed close, so a later close without the wait ends it.
        "client_close": """
client = new_client(pipe)
recorder = Recorder()
channel, _ = client.open_channel('ch', recorder)
script_rows({{'action': 'hang'}})
channel.append_rows(b'{{"a":1}}', 1, 1)
call = client.close
def after():
    results['closed_after_interrupt'] = client.is_closed()
    client.close(wait_for_flush=False)
    results['closed_after_retry'] = client.is_closed()
    results['completions'] = recorder.completions
""",
        "channel_close": """
client = new_client(pipe)
recorder = Recorder()
channel, _ = client.open_channel('ch', recorder)
script_rows({{'action': 'hang'}})
channel.append_rows(b'{{"a":1}}', 1, 1)
call = channel.close
def after():
    results['closed_after_interrupt'] = channel.is_closed()
    channel.close(wait_for_flush=False)
    results['closed_after_retry'] = channel.is_closed()
    results['completions'] = recorder.completions
    client.close()
""",
        # An open the service answers after 300 ms, interrupted by a handler
        # that raises only once the channel's tasks run (the open then ends
        # without another await): the open completes, and nothing will hand
        # its channel to Python.
        "open_channel": """
client = new_client(pipe)
script_open({{'action': 'real', 'delay_ms': 300}})
def raise_once_opened(*args):
    entered = time.monotonic()
    # The open's own task, and at least one of the channel's.
    poll(lambda: ffi.live_tasks() > baseline + 1)
    results['handler_s'] = time.monotonic() - entered
    raise Raised()
signal.signal(signal.SIGUSR1, raise_once_opened)
callbacks = []
def call():
    callback = Recorder()
    callbacks.append(weakref.ref(callback))
    client.open_channel('ch', callback)
def after():
    # The late channel was closed, so the name opens again, and its
    # callback object was given back.
    try:
        channel, _ = client.open_channel('ch', Recorder())
        results['reopened'] = True
    except RuntimeError as failure:
        results['reopened'] = json.loads(failure.args[0])['error_code']
    results['callback_given_back'] = callbacks[0]() is None
    client.close()
""",
        # Signals reach the main thread only: a blocking call on another
        # thread waits on until its operation ends.
        "other_thread": """
client = new_client(pipe)
channel, _ = client.open_channel('ch', Recorder())
script_rows({{'action': 'real', 'delay_ms': 2000}})
channel.append_rows(b'{{"a":1}}', 1, 1)
waited = []
def wait():
    try:
        channel.wait_for_flush()
        waited.append('flushed')
    except BaseException as raised:
        waited.append(type(raised).__name__)
waiter = threading.Thread(target=wait)
waiter.start()
def call():
    time.sleep(30)
def after():
    waiter.join()
    results['other_thread'] = waited
    client.close()
""",
    }

    # Scripts the next call of an endpoint of this child's pipe (children run
    # at once against one service).
    SCRIPT_HELPER = """
import urllib.request, weakref
def script(method, route, answer):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({{}}))
    request = urllib.request.Request(
        'http://127.0.0.1:{port}/__admin/script', method='POST',
        data=json.dumps({{'method': method, 'path': route, 'answer': answer,
                         'times': 1}}).encode(),
        headers={{'Content-Type': 'application/json'}})
    opener.open(request, timeout=30).read()
def script_rows(answer):
    script('POST', '/v2/streaming/data/databases/*/schemas/*/pipes/' + pipe + '/channels/*/rows',
           answer)
def script_open(answer):
    script('PUT', '/v2/streaming/databases/*/schemas/*/pipes/' + pipe + '/channels/*', answer)
"""

    def child(self, case, signal_name, delay):
        pipe = f"SIG_{case.upper()}_{uuid.uuid4().hex[:6].upper()}"
        body = (self.SCRIPT_HELPER + self.CASES[case]).format(port=SERVICE.port)
        return self.CHILD.format(module="_python_ffi_probe", properties=SERVICE.properties(),
                                 pipe=pipe, case=body, signal_name=signal_name, delay=delay)

    def test_a_raising_handler_aborts_the_operation(self):
        # (case, signal, seconds until it is sent, the exception raised)
        cases = [("create", "signal.SIGINT", 1.0, "KeyboardInterrupt"),
                 # Early: inside creation's first stretch of work, which has
                 # no await where the abort could land at once.
                 ("create", "signal.SIGINT", 0.05, "KeyboardInterrupt"),
                 ("client_wait_for_flush", "signal.SIGINT", 1.0, "KeyboardInterrupt"),
                 ("channel_wait_for_flush", "signal.SIGUSR1", 1.0, "Raised"),
                 ("client_close", "signal.SIGINT", 1.0, "KeyboardInterrupt"),
                 ("channel_close", "signal.SIGINT", 1.0, "KeyboardInterrupt"),
                 ("open_channel", "signal.SIGUSR1", 0.05, "Raised"),
                 ("other_thread", "signal.SIGINT", 1.0, "KeyboardInterrupt")]
        results = run_children([self.child(case, signal_name, delay)
                                for case, signal_name, delay, _ in cases])
        for (case, _, delay, raised), result in zip(cases, results):
            with self.subTest(case=case, delay=delay):
                self.assertEqual(result.returncode, 0, result.stderr[-3000:])
                outcome = json.loads(result.stdout.splitlines()[-1])
                self.assertEqual(outcome["raised"], raised, outcome)
                # Plus the time a slow handler takes itself.
                self.assertLess(outcome["after_signal_s"], 0.5 + outcome.get("handler_s", 0),
                                outcome)
                self.assertTrue(outcome["tasks_back"], outcome)
                if case.endswith("wait_for_flush"):
                    # Resolved by the acknowledgement of its rows call, not
                    # by the close. Whether the service took it is not
                    # asserted: a rows call answered after a long delay is at
                    # times refused as stale here, interrupted or not.
                    self.assertEqual(outcome["completions"][0][0], [1, 1], outcome)
                if case == "open_channel":
                    self.assertIs(outcome["reopened"], True, outcome)
                    self.assertTrue(outcome["callback_given_back"], outcome)
                if case == "other_thread":
                    self.assertEqual(outcome["other_thread"], ["flushed"], outcome)
                if case.endswith("close"):
                    self.assertFalse(outcome["closed_after_interrupt"], outcome)
                    self.assertTrue(outcome["closed_after_retry"], outcome)
                    # A close without the wait fails the pending future.
                    self.assertEqual([c[0] for c in outcome["completions"]], ["invalidated"],
                                     outcome)

    def test_a_task_ended_before_it_ran_ends_the_wait(self):
        # A runtime that shut down ends a new task without running it. On the
        # main thread, where the wait checks signals, the wait must end too.
        code = ("import _python_ffi_probe as probe\n"
                "print(probe.wait_on_shut_down_runtime(), flush=True)\n")
        try:
            result = run_child(code, timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("the wait for a task that never ran did not end")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertIn("The task was aborted before it completed", result.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
