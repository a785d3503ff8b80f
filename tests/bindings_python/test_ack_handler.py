"""The acknowledgement handler of Python channels, called by runtime workers.

The probe module (`_python_ffi_probe`) hands a callback object to the
binding's handler and calls it on a worker of the process-wide runtime (or on
the calling thread, as a channel's invalidation from Python does), the GIL
released meanwhile like every blocking call of the module.

    PYTHONPATH=<module dirs> python3 test_ack_handler.py
"""

import gc
import os
import subprocess
import sys
import threading
import unittest
import weakref

import _python_ffi_probe as probe


def setUpModule():
    probe.start_runtime(4)


class Recorder:
    def __init__(self):
        self.calls = []
        self.threads = []

    def mark_complete(self, *args):
        self.calls.append(("mark_complete", args))
        self.threads.append(threading.get_ident())

    def invalidate_all_pending_futures(self, *args):
        self.calls.append(("invalidate_all_pending_futures", args))
        self.threads.append(threading.get_ident())


class MarkComplete(unittest.TestCase):
    def test_success_on_a_worker(self):
        recorder = Recorder()
        self.assertIsNone(probe.mark_complete(recorder, [7, 1, 3, 2], request_id="req-1",
                                              retry_count=2))
        self.assertEqual(recorder.calls, [
            ("mark_complete", ([1, 3, 7, 7], True, None, None, None, None, "req-1", 2))])
        self.assertNotEqual(recorder.threads[0], threading.get_ident())
        probe.mark_complete(recorder, [5], retry_count=0)
        self.assertEqual(recorder.calls[1][1][6], None)  # no request id

    def test_failure_carries_the_error_attributes(self):
        recorder = Recorder()
        probe.mark_complete(recorder, [4, 5], error="retries_exhausted", request_id="req-7",
                            retry_count=3)
        (name, args), = recorder.calls
        ids, success, code, message, status, status_name, request_id, retries = args
        self.assertEqual((ids, success, code, status, status_name, request_id, retries),
                         ([4, 5], False, "HttpRetriesExhaustedError", 500,
                          "Internal Server Error", "req-7", 3))
        self.assertIsInstance(message, str)
        self.assertNotIn("{", message[:1])  # the display text, not JSON
        self.assertIn("insert_rows", message)

    def test_failing_callbacks_become_fatal_errors(self):
        class Raises:
            def mark_complete(self, *args):
                raise ValueError("boom")

        class WrongArity:
            def mark_complete(self, ids):
                pass

        class NotCallable:
            mark_complete = 5

        cases = [
            (Raises(), "ValueError: boom"),
            (object(), "AttributeError: 'object' object has no attribute 'mark_complete'"),
            (WrongArity(), "TypeError: "),
            (NotCallable(), "TypeError: 'int' object is not callable"),
        ]
        for callback, source in cases:
            for on_worker in (True, False):
                with self.subTest(callback=type(callback).__name__, on_worker=on_worker):
                    code, message, error_source = probe.mark_complete(
                        callback, [1, 2, 3, 7], on_worker=on_worker)
                    self.assertEqual(code, "Fatal")
                    self.assertIn("Failed to invoke Python mark_complete callback for futures "
                                  "in ranges [1, 3, 7, 7].", message)
                    self.assertTrue(error_source.startswith(source), error_source)
        # Nothing was left pending on this thread either.
        self.assertIsNone(sys.exc_info()[1])

    def test_many_channels_at_once(self):
        recorders = [Recorder() for _ in range(8)]
        self.assertEqual(probe.mark_complete_concurrently(recorders, 25), 0)
        for recorder in recorders:
            self.assertEqual(sorted(args[0][0] for _, args in recorder.calls), list(range(1, 26)))
            self.assertNotIn(threading.get_ident(), recorder.threads)

    def test_blocking_call_inside_the_callback_raises(self):
        seen = []

        class Blocks:
            def mark_complete(self, *args):
                try:
                    probe.block_on_runtime()
                    seen.append("returned")
                except RuntimeError as e:
                    seen.append(e.args[0])

        self.assertIsNone(probe.mark_complete(Blocks(), [1]))
        self.assertEqual(len(seen), 1)
        self.assertIn("Cannot block a runtime worker thread", seen[0])


class InvalidateAllPendingFutures(unittest.TestCase):
    def test_arguments_on_a_worker_and_on_the_calling_thread(self):
        for on_worker in (True, False):
            with self.subTest(on_worker=on_worker):
                recorder = Recorder()
                self.assertIsNone(probe.invalidate(recorder, "channel broke", on_worker=on_worker))
                (name, args), = recorder.calls
                self.assertEqual(name, "invalidate_all_pending_futures")
                self.assertEqual(args[:2], (False, "Fatal"))
                self.assertIn("channel broke", args[2])
                self.assertEqual(args[3:], (500, "Internal Server Error"))
                on_caller = recorder.threads[0] == threading.get_ident()
                self.assertEqual(on_caller, not on_worker)

    def test_missing_method_is_a_fatal_error(self):
        code, message, source = probe.invalidate(object(), "x")
        self.assertEqual(code, "Fatal")
        self.assertIn("Failed to invoke Python invalidate_all_pending_futures callback", message)
        self.assertTrue(source.startswith("AttributeError"), source)


class References(unittest.TestCase):
    def test_no_reference_kept_after_calls(self):
        recorder = Recorder()
        before = sys.getrefcount(recorder)
        for _ in range(20):
            probe.mark_complete(recorder, [1, 2])
            probe.invalidate(recorder, "x", on_worker=False)
        probe.mark_complete_concurrently([recorder], 5)
        self.assertEqual(probe.queued_references(), 0)
        self.assertEqual(sys.getrefcount(recorder), before)

    def test_release_on_a_worker_waits_for_the_module(self):
        class Callback:
            pass

        callback = Callback()
        gone = []
        ref = weakref.ref(callback, lambda _: gone.append(True))
        self.assertEqual(probe.drop_on_worker(callback), 1)
        del callback
        gc.collect()
        self.assertIsNotNone(ref())  # still held by the queue
        probe.mark_complete(Recorder(), [1])  # the module holds the GIL again
        self.assertEqual(probe.queued_references(), 0)
        self.assertIsNone(ref())
        self.assertEqual(gone, [True])


class InterpreterExit(unittest.TestCase):
    def test_exit_while_workers_call_back(self):
        # Workers keep acknowledging while the interpreter exits: the exit
        # waits for a callback in progress and no later callback runs.
        code = (
            "import sys, _python_ffi_probe as probe\n"
            "probe.start_runtime(4)\n"
            "calls, running = [], []\n"
            "class C:\n"
            "    def mark_complete(self, ids, *rest):\n"
            "        calls.append(ids[0])\n"
            "        if len(calls) == 50:\n"
            "            print('running', flush=True)\n"
            "            running.append(True)\n"
            "for _ in range(4): probe.mark_complete_in_background(C(), 1000000)\n"
            "while not running: pass\n"
            "print('exiting', flush=True)\n")
        for _ in range(5):
            result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                    timeout=60, env=dict(os.environ))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, "running\nexiting\n")
            self.assertEqual(result.stderr, "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
