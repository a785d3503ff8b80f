"""What a host process does around the library besides calling it: fork a
child that never uses the library, also while a callback runs; fork workers
before `bootstrap` that each start the library and stream on their own (a
pre-fork server); fork after `bootstrap` a child that tries to use the
library; and call OpenSSL's cleanup itself. Each scenario runs in child
interpreters ("parents"), four at a time, which fork their own children and
time them from the fork to their end.

    ORRERY_LOCAL_SERVICE=<program> PYTHONPATH=<module dirs> python3 test_process_events.py

A child must end without sleeping: on a busy machine it may wait long for a
core, but the exit-time stop it must not run waits up to 5 s, and a lock
copied held from the parent blocks it for good. So each child's time asleep
(from the fork until the parent sees its end, less its time on a core and
waiting for one, as the kernel counts them) must stay under ASLEEP_LIMIT_S,
a bound that does not depend on the machine's speed, and it is killed if it has not ended
after ORRERY_FORK_CHILD_LIMIT_S (default 20 s).

ORRERY_FORK_PARENTS and ORRERY_FORK_CHILDREN raise the counts; a lower
ORRERY_FORK_CHILD_LIMIT_S also bounds each child's whole time.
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
PARENTS = int(os.environ.get("ORRERY_FORK_PARENTS", "4"))
CHILDREN = int(os.environ.get("ORRERY_FORK_CHILDREN", "3"))
CHILD_LIMIT_S = float(os.environ.get("ORRERY_FORK_CHILD_LIMIT_S", "20"))
ASLEEP_LIMIT_S = 1.0


def setUpModule():
    global SERVICE
    SERVICE = LocalService(threads=4)


def tearDownModule():
    SERVICE.stop()


def run_parents(codes, timeout=CHILDREN * CHILD_LIMIT_S + 120):
    """Runs the parents four at a time; each result, or None for one that
    did not end within `timeout`. A channel that goes to file mode uploads
    to the service's own stage, through the service: nothing leaves the
    machine."""
    env = dict(os.environ, XQ_LOG_LEVEL="error", **SERVICE.stage_environment())

    def run(code):
        try:
            return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(run, codes))


# Waits for the child `pid` (killed when still running after `limit` s) and
# reads what it wrote into the pipe of `read_end` until it closes: the
# child's exit status and that text.
REAP_AND_READ = """
def reap_and_read(pid, read_end, limit):
    killer = threading.Timer(limit, os.kill, (pid, 9))
    killer.start()
    _, status = os.waitpid(pid, 0)
    killer.cancel()
    said = b''
    while chunk := os.read(read_end, 64):
        said += chunk
    os.close(read_end)
    return [os.waitstatus_to_exitcode(status), said.decode()]
"""

# What every parent starts with. `ssl` is imported before the module when
# asked: OpenSSL then sets itself up with its own exit-time cleanup, which
# runs in every child that exits as well.
PARENT_PRELUDE = REAP_AND_READ + """
import json, os, sys, threading, time
if {import_ssl}:
    import ssl
import _python_ffi as ffi
ffi.bootstrap('3.11')
properties = {properties!r}

class Callback:
    def mark_complete(self, *args):
        pass
    def invalidate_all_pending_futures(self, *args):
        pass

def new_client(pipe):
    return ffi.PyClient('c', 'DB', 'SCH', pipe, properties=properties)

CHILD = 'child'

def fork_and_time(limit, leave='sys.exit'):
    # Forks a child that exits at once: with sys.exit (from the main thread
    # the normal way, which runs the interpreter's and the C library's exit
    # handlers; from a callback a SystemExit out of it), by running both
    # kinds of exit handlers itself ('exit handlers'), or, in a child forked
    # by a callback, by returning from the callback ('return': CHILD is
    # returned to the callback in the child, which returns at once). Returns
    # how long it took from the fork to its end and how much of that it
    # slept: neither on a core nor waiting for one (the first two figures of
    # its schedstat, read while it is ended but not yet reaped). None when it
    # was still running after `limit` (it is killed then). The wait
    # releases the GIL, so a busy thread of the parent delays the figures
    # as little as it can.
    pid = os.fork()
    if pid == 0:
        if leave == 'return':
            return CHILD
        if leave == 'exit handlers':
            import atexit, ctypes
            atexit._run_exitfuncs()
            ctypes.CDLL(None).exit(0)
        sys.exit(0)
    started = time.monotonic()
    killer = threading.Timer(limit, os.kill, (pid, 9))
    killer.start()
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    took = time.monotonic() - started
    killer.cancel()
    with open('/proc/%d/schedstat' % pid) as f:
        on_core_ns, waiting_ns = (int(n) for n in f.read().split()[:2])
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == 9:
        return None
    if os.waitstatus_to_exitcode(status) != 0:
        return 'status %d' % os.waitstatus_to_exitcode(status)
    asleep = max(0.0, took - (on_core_ns + waiting_ns) / 1e9)
    return [round(took, 3), round(asleep, 3)]
"""


def check_children(test, results):
    """Every parent ended and printed the figures of its children, each of
    which ended without sleeping."""
    hung = 0
    slowest = most_asleep = 0.0
    for parent, result in enumerate(results):
        with test.subTest(parent=parent):
            test.assertIsNotNone(result, "the parent did not end")
            test.assertEqual(result.returncode, 0, result.stderr[-2000:])
            children = json.loads(result.stdout.splitlines()[-1])
            test.assertEqual(len(children), CHILDREN, result.stdout)
            for child, figures in enumerate(children):
                hung += figures is None
                test.assertIsInstance(figures, list,
                                      f"child {child}: {figures} (None: still running after "
                                      f"{CHILD_LIMIT_S} s)")
                took, asleep = figures
                slowest = max(slowest, took)
                most_asleep = max(most_asleep, asleep)
                test.assertLess(asleep, ASLEEP_LIMIT_S,
                                f"child {child} slept {asleep} s of the {took} s it took")
    print(f"{type(test).__name__}: {PARENTS} x {CHILDREN} children, slowest {slowest:.3f} s, "
          f"most asleep {most_asleep:.3f} s, {hung} hung", file=sys.stderr)


class ForkedChildrenEndAtOnce(unittest.TestCase):
    """A child forked from a host that started the library, and that never
    uses it, ends as fast as one of a host that never loaded it: the parent's
    runtime threads are not in the child, so nothing may wait for them or
    for a lock they held when the parent forked."""

    # The parent is idle after bootstrap, or appends all the time from a
    # thread of its own while it forks.
    PARENT = PARENT_PRELUDE + """
if {appending}:
    client = new_client({pipe!r})
    channel, _ = client.open_channel('ch', Callback())
    appending = threading.Event()
    rows = b'\\n'.join(b'{{"n":%d,"pad":"%s"}}' % (n, b'x' * 100) for n in range(2000))
    def append():
        # Large appends, so that the runtime's workers are busy batching
        # while this thread leaves the GIL to the one that forks.
        while True:
            try:
                channel.append_rows(rows, 2000, None)
            except RuntimeError:
                pass  # a full buffer refuses an append
            appending.set()
            time.sleep(0.002)
    threading.Thread(target=append, daemon=True).start()
    appending.wait()
print(json.dumps([fork_and_time({limit}) for _ in range({children})]), flush=True)
"""

    def test_children_of_a_host_that_set_openssl_up_first(self):
        for appending in (False, True):
            with self.subTest(appending=appending):
                codes = [self.PARENT.format(import_ssl=True, appending=appending,
                                            properties=SERVICE.properties(),
                                            pipe=f"FORK_{uuid.uuid4().hex[:8].upper()}",
                                            limit=CHILD_LIMIT_S, children=CHILDREN)
                         for _ in range(PARENTS)]
                check_children(self, run_parents(codes))


class ChildForkedDuringACallbackEndsAtOnce(unittest.TestCase):
    """A child forked while a runtime worker is inside a callback inherits
    the module's count of threads inside callbacks; its exit must not wait
    for threads that stayed in the parent. The fork is made by the main
    thread while a worker waits inside the callback, or by the callback
    itself (its child's only thread is the copy of that worker): that child
    ends when the callback returns or raises SystemExit in it, as a
    process's main thread does, instead of going back into a runtime whose
    threads stayed in the parent; or it runs its exit handlers itself."""

    PARENT = PARENT_PRELUDE + """
client = new_client({pipe!r})
in_callback = threading.Semaphore(0)
release = threading.Event()
times = []

class Blocking(Callback):
    def mark_complete(self, *args):
        if {fork_in_callback}:
            figures = fork_and_time({limit}, {leave!r})
            if figures == CHILD:
                return
            times.append(figures)
        in_callback.release()
        release.wait()
        release.clear()

channel, _ = client.open_channel('ch', Blocking())
for future in range({children}):
    channel.append_rows(b'{{"a":1}}', 1, future + 1)
    channel.initiate_flush()
    in_callback.acquire()
    if not {fork_in_callback}:
        times.append(fork_and_time({limit}))
    release.set()
print(json.dumps(times), flush=True)
"""

    def test_children_forked_while_a_worker_is_inside_a_callback(self):
        # (import ssl first, fork in the callback, how the child leaves)
        cases = ((False, False, 'sys.exit'), (True, False, 'sys.exit'),
                 (True, True, 'exit handlers'), (True, True, 'return'), (False, True, 'sys.exit'))
        for import_ssl, fork_in_callback, leave in cases:
            with self.subTest(import_ssl=import_ssl, fork_in_callback=fork_in_callback,
                              leave=leave):
                codes = [self.PARENT.format(import_ssl=import_ssl, properties=SERVICE.properties(),
                                            pipe=f"FORK_CB_{uuid.uuid4().hex[:8].upper()}",
                                            fork_in_callback=fork_in_callback, leave=leave,
                                            limit=CHILD_LIMIT_S, children=CHILDREN)
                         for _ in range(PARENTS)]
                check_children(self, run_parents(codes))


class ChildOfACallbackEndsAsAProcessDoes(unittest.TestCase):
    """In a child that a callback forked, the callback's end is the end of
    the process, as a main thread's end is: its exit handlers run, and its
    status is 0 when the callback returns, the code of a SystemExit, or 1
    after the traceback of any other exception."""

    PARENT = PARENT_PRELUDE + """
import atexit
client = new_client({pipe!r})
statuses = []
done = threading.Event()

class Forking(Callback):
    def mark_complete(self, *args):
        for ending in {endings!r}:
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read_end)
                atexit.register(os.write, write_end, b'exit handlers ran')
                if ending == 'return':
                    return
                if ending == 'raise':
                    raise ValueError('raised in the child')
                sys.exit(ending)
            os.close(write_end)
            statuses.append(reap_and_read(pid, read_end, {limit}))
        done.set()

channel, _ = client.open_channel('ch', Forking())
channel.append_rows(b'{{"a":1}}', 1, 1)
channel.initiate_flush()
done.wait()
print(json.dumps(statuses), flush=True)
"""

    def test_status_and_exit_handlers_of_each_ending(self):
        # (how the callback ends in the child, the child's status)
        endings = (('return', 0), (0, 0), (3, 3), ('raise', 1))
        code = self.PARENT.format(import_ssl=True, properties=SERVICE.properties(),
                                  pipe=f"FORK_END_{uuid.uuid4().hex[:8].upper()}",
                                  endings=[ending for ending, _ in endings], limit=CHILD_LIMIT_S)
        [result] = run_parents([code])
        self.assertIsNotNone(result, "the parent did not end")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        statuses = json.loads(result.stdout.splitlines()[-1])
        self.assertEqual(len(statuses), len(endings), result.stdout)
        for (ending, expected), (status, said) in zip(endings, statuses):
            with self.subTest(ending=ending):
                # -9: still running at the limit.
                self.assertEqual(status, expected, result.stderr[-2000:])
                self.assertEqual(said, "exit handlers ran")
        # The other exception's traceback, on the child's standard error.
        self.assertIn("ValueError: raised in the child", result.stderr)


class WorkersForkedBeforeBootstrapStreamOnTheirOwn(unittest.TestCase):
    """A pre-fork server: the parent imports the module and never calls
    `bootstrap`; each worker it forks calls `bootstrap`, streams on a client
    of its own and leaves with `sys.exit` while an acknowledgement callback
    is still running on one of its runtime's workers. The worker's exit
    waits for that callback to return, then ends with status 0, as the same
    worker does without the fork."""

    PARENT = REAP_AND_READ + """
import json, os, sys, threading, time
if {import_ssl}:
    import ssl
import _python_ffi as ffi
properties = {properties!r}

def worker(pipe, report):
    ffi.bootstrap('3.11')
    client = ffi.PyClient('c', 'DB', 'SCH', pipe, properties=properties)
    in_callback = threading.Event()

    class Slow:
        def mark_complete(self, *args):
            in_callback.set()
            # Short: the callback ends while the interpreter would be
            # finalising, were its exit not waiting for it.
            time.sleep(0.05)
            os.write(report, b'returned')
        def invalidate_all_pending_futures(self, *args):
            pass

    channel, _ = client.open_channel('ch', Slow())
    channel.append_rows(b'{{"a":1}}', 1, 1)
    channel.initiate_flush()
    in_callback.wait()
    sys.exit(0)

workers = []
for n in range({children}):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        worker('{pipe}_%d' % n, write_end)
    os.close(write_end)
    workers.append(reap_and_read(pid, read_end, {limit}))
print(json.dumps(workers), flush=True)
"""

    def test_workers_exit_cleanly_during_a_callback(self):
        for import_ssl in (False, True):
            with self.subTest(import_ssl=import_ssl):
                codes = [self.PARENT.format(import_ssl=import_ssl, properties=SERVICE.properties(),
                                            pipe=f"PREFORK_{uuid.uuid4().hex[:8].upper()}",
                                            limit=CHILD_LIMIT_S, children=CHILDREN)
                         for _ in range(PARENTS)]
                exited = 0
                for parent, result in enumerate(run_parents(codes)):
                    with self.subTest(parent=parent):
                        self.assertIsNotNone(result, "the parent did not end")
                        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                        workers = json.loads(result.stdout.splitlines()[-1])
                        self.assertEqual(len(workers), CHILDREN, result.stdout)
                        for worker, (status, said) in enumerate(workers):
                            # -6: SIGABRT, the interpreter finalised under
                            # the callback; -9: still running at the limit.
                            self.assertEqual(status, 0, f"worker {worker}: {result.stderr[-2000:]}")
                            self.assertEqual(said, "returned", f"worker {worker}")
                            exited += 1
                print(f"{type(self).__name__}: {exited} of {PARENTS * CHILDREN} workers exited "
                      f"with 0 after their callback returned", file=sys.stderr)


class ChildThatCannotUseTheLibraryIsToldWhy(unittest.TestCase):
    """A child forked after `bootstrap` (multiprocessing's `fork` start
    method) can't use the library, whose threads stayed in the parent: its
    first client fails at once with an error that names the fork, the
    parent's and its own process ids, and the way out."""

    PARENT = PARENT_PRELUDE + """
import multiprocessing

def first_client(queue):
    try:
        new_client({pipe!r})
        queue.put('made')
    except RuntimeError as e:
        queue.put(e.args[0])

context = multiprocessing.get_context('fork')
queue = context.Queue()
child = context.Process(target=first_client, args=(queue,))
child.start()
error = queue.get(timeout=60)
child.join()
print(json.dumps({{'error': error, 'parent': os.getpid(), 'child': child.pid,
                  'exitcode': child.exitcode}}), flush=True)
"""

    def test_first_client_of_a_forked_child(self):
        code = self.PARENT.format(import_ssl=False, properties=SERVICE.properties(),
                                  pipe=f"FORKED_{uuid.uuid4().hex[:8].upper()}")
        [result] = run_parents([code], timeout=90)
        self.assertIsNotNone(result, "the parent did not end")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        outcome = json.loads(result.stdout.splitlines()[-1])
        self.assertEqual(outcome["exitcode"], 0, outcome)
        error = json.loads(outcome["error"])
        self.assertEqual(error["error_code"], "Fatal", error)
        message = error["message"]
        for part in (f"started by process {outcome['parent']}",
                     f"({outcome['child']}) is a child forked from it, directly or not,",
                     "multiprocessing's 'spawn' start method",
                     "fork it before the library's bootstrap"):
            self.assertIn(part, message)
        self.assertNotIn("aborted before it completed", message)


class BlockingCallsAfterOpenSslCleanup(unittest.TestCase):
    """A host that calls OpenSSL's cleanup itself stops the library's
    runtime for good (it must, before OpenSSL frees what the runtime uses).
    Blocking calls then fail at once, on the main thread (which waits
    checking for signals) and on any other, instead of waiting forever."""

    PARENT = PARENT_PRELUDE + """
import ctypes
client = new_client({pipe!r})
channel, _ = client.open_channel('ch', Callback())
ctypes.CDLL('libcrypto.so.3').OPENSSL_cleanup()
outcome = {{}}
messages = {{}}

def timed(name, call):
    started = time.monotonic()
    try:
        call()
        outcome[name] = 'returned'
    except RuntimeError as e:
        outcome[name] = round(time.monotonic() - started, 3)
        try:
            messages[name] = json.loads(e.args[0])['message']
        except ValueError:
            messages[name] = e.args[0]

other = threading.Thread(target=timed, args=('other_thread', channel.wait_for_flush),
                         daemon=True)
other.start()
timed('main_thread', lambda: client.get_channel_statuses(['ch']))
other.join(10)
timed('open_channel', lambda: client.open_channel('another', Callback()))
print(json.dumps([outcome, messages]), flush=True)
"""

    def test_blocking_calls_fail_at_once(self):
        code = self.PARENT.format(import_ssl=False, properties=SERVICE.properties(),
                                  pipe=f"CLEANUP_{uuid.uuid4().hex[:8].upper()}")
        [result] = run_parents([code], timeout=60)
        self.assertIsNotNone(result, "a blocking call waited for good")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        outcome, messages = json.loads(result.stdout.splitlines()[-1])
        self.assertEqual(sorted(outcome), ["main_thread", "open_channel", "other_thread"], outcome)
        for name, took in outcome.items():
            with self.subTest(call=name):
                self.assertIsInstance(took, float, outcome)
                self.assertLess(took, 2.0, outcome)
                # The error says why, not only that a task was aborted; and
                # this host goes on after its own cleanup: it is not exiting.
                self.assertIn("The library was stopped because OpenSSL's global state was torn "
                              "down (OpenSSL's cleanup ran, at the process's exit or called by "
                              "the host)", messages[name])
                self.assertNotIn("aborted before it completed", messages[name])
                self.assertNotIn("process is exiting", messages[name])


if __name__ == "__main__":
    unittest.main()
