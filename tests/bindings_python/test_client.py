"""`PyClient` and `PyChannel` driven from Python against the local service:
their published signatures, the argument conversions, appends acknowledged
through the callback object, flush, status, invalidation and close, and the
rules for callbacks.

    ORRERY_LOCAL_SERVICE=<program> PYTHONPATH=<module dir> python3 test_client.py
"""

import gc
import inspect
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from local_service_peer import LocalService  # noqa: E402

os.environ.setdefault("XQ_LOG_LEVEL", "warn")
import _python_ffi  # noqa: E402
from _python_ffi import PyBinaryInputFormat, PyChannel, PyChannelStatus, PyClient  # noqa: E402

SERVICE = None
DB, SCHEMA = "DEMO_DB", "PUBLIC"


def setUpModule():
    global SERVICE
    _python_ffi.bootstrap("3.11-test")
    SERVICE = LocalService()


def tearDownModule():
    SERVICE.stop()


def error_of(raised):
    """The error object of a core failure raised as RuntimeError."""
    exception = raised.exception
    assert type(exception) is RuntimeError, type(exception)
    assert len(exception.args) == 1, exception.args
    return json.loads(exception.args[0])


def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def rows_of(*values):
    """Rows as a host hands them over, one JSON text per line with no line
    feed after the last, and their count."""
    return b"\n".join(json.dumps(v).encode() for v in values), len(values)


def covered(ranges):
    """The ids a flat list of (first, last) pairs covers."""
    ids = set()
    for first, last in zip(ranges[0::2], ranges[1::2]):
        ids.update(range(first, last + 1))
    return ids


class Recorder:
    """A callback object that records every call, its thread included."""

    def __init__(self):
        self.lock = threading.Lock()
        self.completions = []
        self.invalidations = []

    def mark_complete(self, future_ids, success, code, message, status, status_name, request_id,
                      retries):
        with self.lock:
            self.completions.append(dict(ids=future_ids, success=success, code=code,
                                         message=message, status=status,
                                         status_name=status_name, request_id=request_id,
                                         retries=retries, thread=threading.get_ident()))

    def invalidate_all_pending_futures(self, success, code, message, status, status_name):
        with self.lock:
            self.invalidations.append(dict(success=success, code=code, message=message,
                                           status=status, status_name=status_name,
                                           thread=threading.get_ident()))

    def acknowledged(self):
        with self.lock:
            ids = set()
            for completion in self.completions:
                ids |= covered(completion["ids"])
            return ids


class ClientTest(unittest.TestCase):
    """A client of its own pipe per test, closed at the end."""

    def setUp(self):
        self.pipe = "PIPE_" + uuid.uuid4().hex[:8].upper()
        self.client = PyClient("client-1", DB, SCHEMA, self.pipe,
                               properties=SERVICE.properties())
        self.addCleanup(self.close_client)

    def close_client(self):
        try:
            self.client.close(timeout_seconds=30)
        except RuntimeError:
            pass  # an invalidated client may refuse; its tasks are gone already

    def open(self, name="ch", callback=None, **kwargs):
        channel, status = self.client.open_channel(name, callback or Recorder(), **kwargs)
        return channel, status

    def service_channel(self, name):
        return SERVICE.channel(DB, SCHEMA, self.pipe, name)


class Signatures(unittest.TestCase):
    def test_published_signatures(self):
        cases = [
            (_python_ffi.bootstrap, "(language_version)"),
            (PyClient, "(client_name, db_name, schema_name, pipe_name, profile_json=None, "
                       "properties=None, is_table_mode=False)"),
            (PyClient.close, "($self, wait_for_flush=True, timeout_seconds=None)"),
            (PyClient.is_closed, "($self)"),
            (PyClient.initiate_flush, "($self)"),
            (PyClient.wait_for_flush, "($self, timeout_seconds=None)"),
            (PyClient.open_channel,
             "($self, channel_name, callback, offset_token=None, is_elastic=False)"),
            (PyClient.drop_channel, "($self, channel_name)"),
            (PyClient.get_channel_statuses, "($self, channel_names)"),
            (PyChannel.append_rows, "($self, rows, num_rows, future_id, start_offset_token=None, "
                                    "end_offset_token=None)"),
            (PyChannel.close, "($self, drop=False, wait_for_flush=True, timeout_seconds=None)"),
            (PyChannel.is_closed, "($self)"),
            (PyChannel.initiate_flush, "($self)"),
            (PyChannel.wait_for_flush, "($self, timeout_seconds=None)"),
            (PyChannel.get_channel_status, "($self)"),
            (PyChannel.invalidate_channel, "($self, error_msg)"),
        ]
        for function, text in cases:
            with self.subTest(function.__qualname__):
                self.assertEqual(function.__text_signature__, text)
                # The signature is all the documentation there is.
                self.assertFalse(function.__doc__)
                inspect.signature(function)  # parses
        self.assertEqual(
            str(inspect.signature(PyClient)),
            "(client_name, db_name, schema_name, pipe_name, profile_json=None, properties=None, "
            "is_table_mode=False)")

    def test_channel_has_no_constructor(self):
        with self.assertRaises(TypeError):
            PyChannel()
        self.assertIsNone(PyChannel.__text_signature__)


class Construction(unittest.TestCase):
    def test_refused_arguments_create_no_client(self):
        good = SERVICE.properties()
        cases = [
            (dict(client_name=5), TypeError, "client_name"),
            (dict(pipe_name="pipe\udc80"), UnicodeEncodeError, None),
            (dict(profile_json=b"/tmp/profile.json"), TypeError, "profile_json"),
            (dict(properties=list(good.items())), TypeError, "properties"),
            (dict(properties={**good, "port": SERVICE.port}), TypeError, "port"),
            (dict(is_table_mode=1), TypeError, "is_table_mode"),
        ]
        before = SERVICE.request_count()
        for change, error, named in cases:
            arguments = dict(client_name="c", db_name=DB, schema_name=SCHEMA, pipe_name="P",
                             properties=good)
            arguments.update(change)
            with self.subTest(change=list(change)):
                with self.assertRaises(error) as raised:
                    PyClient(**arguments)
                if named:
                    self.assertIn(named, str(raised.exception))
        self.assertEqual(SERVICE.request_count(), before)  # nothing reached the service

    def test_neither_profile_nor_properties(self):
        for profile in (None, ""):
            with self.subTest(profile=profile):
                with self.assertRaises(RuntimeError) as raised:
                    PyClient("c", DB, SCHEMA, "P", profile_json=profile)
                self.assertEqual(error_of(raised)["error_code"], "InvalidArgument")

    def test_profile_file_and_properties_merge(self):
        # The profile holds everything but the port; the property supplies it.
        profile = dict(SERVICE.properties())
        port = profile.pop("port")
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"profile-{uuid.uuid4().hex}.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        self.addCleanup(os.unlink, path)
        client = PyClient("c", DB, SCHEMA, "P", profile_json=path, properties={"port": port})
        self.assertFalse(client.is_closed())
        client.close()
        self.assertTrue(client.is_closed())


class Conversions(ClientTest):
    def test_refused_arguments_reach_nothing(self):
        channel, _ = self.open()
        rows, count = rows_of({"a": 1})
        cases = [
            (lambda: self.client.close(timeout_seconds=-1), OverflowError, "timeout_seconds"),
            (lambda: self.client.close(wait_for_flush=1), TypeError, "wait_for_flush"),
            (lambda: self.client.wait_for_flush(timeout_seconds=1.5), TypeError,
             "timeout_seconds"),
            (lambda: self.client.get_channel_statuses(("ch",)), TypeError, "channel_names"),
            (lambda: self.client.get_channel_statuses(["ch", 5]), TypeError, "channel_names"),
            (lambda: self.client.open_channel(b"ch", Recorder()), TypeError, "channel_name"),
            (lambda: self.client.open_channel("x", Recorder(), is_elastic=0), TypeError,
             "is_elastic"),
            (lambda: self.client.drop_channel(None), TypeError, "channel_name"),
            (lambda: channel.append_rows(bytearray(rows), count, 1), TypeError, "rows"),
            (lambda: channel.append_rows(memoryview(rows), count, 1), TypeError, "rows"),
            (lambda: channel.append_rows(rows, count), TypeError, "future_id"),
            (lambda: channel.append_rows(rows, 1.0, 1), TypeError, "num_rows"),
            (lambda: channel.append_rows(rows, 2 ** 63, 1), OverflowError, "num_rows"),
            (lambda: channel.append_rows(rows, count, 1, start_offset_token=1), TypeError,
             "start_offset_token"),
            (lambda: channel.append_rows(rows, count, 1, end_offset_token="\ud800"),
             UnicodeEncodeError, None),
            (lambda: channel.close(timeout_seconds=-1), OverflowError, "timeout_seconds"),
            (lambda: channel.close(drop="yes"), TypeError, "drop"),
            (lambda: channel.wait_for_flush(-1), OverflowError, "timeout_seconds"),
            (lambda: channel.invalidate_channel(5), TypeError, "error_msg"),
            (lambda: channel.append_rows(rows, count, 1, unknown=2), TypeError, "unknown"),
            (lambda: channel.append_rows(rows, count, 1, rows=rows), TypeError, "rows"),
            (lambda: channel.append_rows(rows, count, 1, None, None, None), TypeError,
             "at most 5"),
            (lambda: channel.append_rows(rows=rows, num_rows=count), TypeError, "future_id"),
        ]
        for index, (call, error, named) in enumerate(cases):
            with self.subTest(case=index, error=error.__name__, named=named):
                with self.assertRaises(error) as raised:
                    call()
                if named:
                    self.assertIn(named, str(raised.exception))
        # Nothing was appended, closed or invalidated on the way.
        self.assertFalse(self.client.is_closed())
        self.assertFalse(channel.is_closed())
        channel.append_rows(rows, count, 1)
        channel.wait_for_flush(timeout_seconds=30)
        self.assertEqual(self.service_channel("ch")["row_count"], 1)

    def test_future_ids_below_one_are_refused(self):
        channel, _ = self.open()
        rows, count = rows_of({"a": 1})
        for future_id in (0, -5):
            with self.subTest(future_id=future_id):
                with self.assertRaises(RuntimeError) as raised:
                    channel.append_rows(rows, count, future_id)
                self.assertIn("invalid_future_id", json.dumps(error_of(raised)))
        channel.append_rows(rows, count, None)  # not tracked, admitted
        channel.wait_for_flush()
        self.assertEqual(self.service_channel("ch")["row_count"], 1)


class EndToEnd(ClientTest):
    def test_acknowledged_on_a_runtime_thread(self):
        recorder = Recorder()
        channel, status = self.open("events", recorder)
        self.assertIsInstance(channel, PyChannel)
        self.assertIsInstance(status, PyChannelStatus)
        self.assertEqual(status.channel_name, "events")
        self.assertIsNone(status.latest_committed_offset_token)
        appended = []
        for future_id in (1, 2, 3, None, 7):
            rows, count = rows_of({"id": future_id, "n": len(appended)},
                                  {"id": future_id, "n": len(appended) + 1})
            appended += [json.loads(line) for line in rows.splitlines()]
            channel.append_rows(rows, count, future_id, start_offset_token=str(len(appended) - 1),
                                end_offset_token=str(len(appended)))
        channel.wait_for_flush(timeout_seconds=30)
        self.assertTrue(wait_until(lambda: recorder.acknowledged() == {1, 2, 3, 7}),
                        recorder.completions)
        for completion in recorder.completions:
            self.assertTrue(completion["success"])
            self.assertEqual((completion["code"], completion["message"], completion["status"],
                              completion["status_name"]), (None, None, None, None))
            self.assertIsInstance(completion["retries"], int)
            self.assertNotEqual(completion["thread"], threading.main_thread().ident)
        self.assertEqual(recorder.invalidations, [])
        # The service holds every row once, in order.
        held = self.service_channel("events")
        self.assertEqual([json.loads(row) for row in held["rows"]], appended)
        self.assertEqual(held["status"]["last_committed_offset_token"], str(len(appended)))
        statuses = self.client.get_channel_statuses(["events"])
        self.assertEqual(list(statuses), ["events"])
        self.assertIsInstance(statuses["events"], PyChannelStatus)
        # Statuses come from the client's cache, refreshed every second.
        self.assertTrue(wait_until(lambda: self.client.get_channel_statuses(
            ["events"])["events"].rows_inserted == len(appended)))
        own = channel.get_channel_status()
        self.assertIsInstance(own, PyChannelStatus)
        self.assertEqual(own.channel_name, "events")

    def test_wait_for_flush_releases_the_gil(self):
        channel, _ = self.open()
        # The service answers the rows call only after half a second.
        SERVICE.script("insert_rows", {"action": "real", "delay_ms": 500})
        rows, count = rows_of({"a": 1})
        channel.append_rows(rows, count, 1)
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.001)

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            started = time.monotonic()
            channel.wait_for_flush(timeout_seconds=30)
            ended = time.monotonic()
        finally:
            stop.set()
            ticker.join()
        self.assertGreaterEqual(ended - started, 0.4)
        during = [t for t in ticks if started < t < ended]
        self.assertGreater(len(during), 20, "no other Python thread ran during wait_for_flush")

    def test_closed_objects_keep_their_attributes(self):
        channel, _ = self.open("keep")
        rows, count = rows_of({"a": 1}, {"a": 2})
        channel.append_rows(rows, count, 1)
        channel.close()
        self.assertTrue(channel.is_closed())
        self.assertIsNone(channel.close())  # a closed channel closes again quietly
        with self.assertRaises(RuntimeError) as raised:
            channel.append_rows(rows, count, 2)
        self.assertEqual(error_of(raised)["error_code"], "ClosedChannelError")
        self.assertEqual((channel.channel_name, channel.db_name, channel.schema_name,
                          channel.pipe_name), ("keep", DB, SCHEMA, self.pipe))
        self.assertEqual(self.service_channel("keep")["row_count"], 2)
        self.assertFalse(self.service_channel("keep")["dropped"])

        self.client.close(timeout_seconds=0)
        self.assertTrue(self.client.is_closed())
        self.assertIsNone(self.client.close())
        with self.assertRaises(RuntimeError) as raised:
            self.client.open_channel("again", Recorder())
        self.assertEqual(error_of(raised)["error_code"], "ClosedClientError")
        self.assertEqual((self.client.client_name, self.client.db_name, self.client.schema_name,
                          self.client.pipe_name), ("client-1", DB, SCHEMA, self.pipe))
        fmt = self.client.binary_input_format
        self.assertEqual(fmt, PyBinaryInputFormat.BASE64)
        self.assertIsNot(fmt, PyBinaryInputFormat.BASE64)

    def test_close_with_drop_and_drop_by_name(self):
        channel, _ = self.open("dropped")
        channel.close(drop=True)
        self.assertTrue(self.service_channel("dropped")["dropped"])
        self.open("by-name")
        self.client.drop_channel("by-name")
        self.assertTrue(self.service_channel("by-name")["dropped"])

    def test_close_that_failed_part_way_is_not_reported_as_closed(self):
        channel, _ = self.open("stuck")
        # The service refuses the drop: the close fails after marking the
        # channel closed, and keeps its internals.
        SERVICE.script("drop_channel", {"action": "respond", "status": 400,
                                        "body": '{"code":"ERR_REFUSED","message":"no"}'})
        with self.assertRaises(RuntimeError):
            channel.close(drop=True)
        self.assertFalse(channel.is_closed())
        # A repeated close runs the close again; it reports success only
        # with the channel really closed.
        self.assertIsNone(channel.close())
        self.assertTrue(channel.is_closed())
        self.assertEqual(self.service_channel("stuck")["open_count"], 1)

    def test_client_close_closes_open_channels(self):
        first, _ = self.open("one")
        second, _ = self.open("two")
        for channel in (first, second):
            rows, count = rows_of({"c": channel.channel_name})
            channel.append_rows(rows, count, 1)
        self.client.close()
        for channel in (first, second):
            self.assertTrue(channel.is_closed())
            self.assertIsNone(channel.close())
            self.assertEqual(self.service_channel(channel.channel_name)["row_count"], 1)


class OwnStage(unittest.TestCase):
    """The standalone service's default stage is its own store: with the
    default client settings a batch of 1 MiB or more travels as a file
    fragment through it, and the service holds its rows."""

    def setUp(self):
        saved = {name: os.environ.get(name) for name in SERVICE.stage_environment()}
        os.environ.update(SERVICE.stage_environment())
        self.addCleanup(self.restore_environment, saved)

    @staticmethod
    def restore_environment(saved):
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value

    def test_large_batch_goes_as_a_file_fragment_with_default_settings(self):
        pipe = "PIPE_" + uuid.uuid4().hex[:8].upper()
        properties = {key: value for key, value in SERVICE.properties().items()
                      if key in ("authorization_type", "personal_access_token", "account",
                                 "user", "scheme", "host", "port")}
        client = PyClient("client-1", DB, SCHEMA, pipe, properties=properties)
        self.addCleanup(client.close, timeout_seconds=30)
        recorder = Recorder()
        channel, _ = client.open_channel("big", recorder)
        fragments_before = SERVICE.request_count("insert_file_fragments")
        rows_before = SERVICE.request_count("insert_rows")
        # A small batch inline, then one over 1 MiB.
        small, small_count = rows_of({"n": -1})
        channel.append_rows(small, small_count, 1, start_offset_token="0", end_offset_token="1")
        channel.wait_for_flush(timeout_seconds=60)
        large = [{"n": n, "pad": "x" * 200} for n in range(6000)]  # about 1.3 MB
        rows, count = rows_of(*large)
        self.assertGreater(len(rows), 1 << 20)
        channel.append_rows(rows, count, 2, start_offset_token="1", end_offset_token="6001")
        channel.wait_for_flush(timeout_seconds=60)
        self.assertTrue(wait_until(lambda: recorder.acknowledged() == {1, 2}),
                        recorder.completions)
        self.assertTrue(all(c["success"] for c in recorder.completions), recorder.completions)
        self.assertGreaterEqual(SERVICE.request_count("insert_file_fragments"),
                                fragments_before + 1)
        self.assertGreaterEqual(SERVICE.request_count("insert_rows"), rows_before + 1)
        held = SERVICE.channel(DB, SCHEMA, pipe, "big")
        self.assertEqual([json.loads(row) for row in held["rows"]], [{"n": -1}] + large)


class Callbacks(ClientTest):
    def test_blocking_call_inside_mark_complete_raises(self):
        client = self.client
        seen = []

        class Blocking(Recorder):
            def mark_complete(self, *args):
                for call in (lambda: channel.wait_for_flush(),
                             lambda: client.get_channel_statuses(["ch"]),
                             lambda: channel.close()):
                    try:
                        call()
                        seen.append("returned")
                    except RuntimeError as e:
                        seen.append(e.args[0])
                super().mark_complete(*args)

        recorder = Blocking()
        channel, _ = self.open("ch", recorder)
        rows, count = rows_of({"a": 1})
        channel.append_rows(rows, count, 1)
        self.assertTrue(wait_until(lambda: recorder.acknowledged() == {1}), seen)
        self.assertEqual(len(seen), 3)
        for text in seen:
            self.assertNotEqual(text, "returned")
        # Refused, not half-done: the channel is still open and delivers.
        self.assertFalse(channel.is_closed())
        channel.append_rows(rows, count, 2)
        channel.wait_for_flush()
        self.assertEqual(recorder.acknowledged(), {1, 2})

    def test_raising_mark_complete_invalidates_the_client(self):
        class Raising(Recorder):
            def mark_complete(self, *args):
                super().mark_complete(*args)
                raise ValueError("the host could not take the acknowledgement")

        recorder = Raising()
        channel, _ = self.open("ch", recorder)
        rows, count = rows_of({"a": 1})
        channel.append_rows(rows, count, 1)

        def client_invalid():
            try:
                self.client.initiate_flush()
                return False
            except RuntimeError as e:
                return json.loads(e.args[0])["error_code"] == "InvalidClientError"

        self.assertTrue(wait_until(client_invalid))
        self.assertTrue(wait_until(lambda: len(recorder.invalidations) >= 1))
        invalidation = recorder.invalidations[0]
        self.assertFalse(invalidation["success"])
        self.assertIsInstance(invalidation["code"], str)
        self.assertIsInstance(invalidation["status"], int)
        self.assertFalse(self.client.is_closed())  # invalid keeps its internals
        with self.assertRaises(RuntimeError):
            channel.append_rows(rows, count, 2)

    def test_invalidate_channel_calls_back_on_the_calling_thread(self):
        recorder = Recorder()
        channel, _ = self.open("ch", recorder)
        channel.invalidate_channel("stop: the host gave up")
        self.assertEqual(len(recorder.invalidations), 1)  # before the call returned
        invalidation = recorder.invalidations[0]
        self.assertEqual(invalidation["thread"], threading.get_ident())
        self.assertFalse(invalidation["success"])
        self.assertIn("stop: the host gave up", invalidation["message"])
        self.assertFalse(channel.is_closed())
        rows, count = rows_of({"a": 1})
        with self.assertRaises(RuntimeError) as raised:
            channel.append_rows(rows, count, 1)
        self.assertEqual(error_of(raised)["error_code"], "InvalidChannelError")
        channel.invalidate_channel("a second reason")  # the first one is kept
        self.assertEqual(len(recorder.invalidations), 1)

    def test_callback_without_methods_is_accepted(self):
        channel, _ = self.open("ch", object())
        rows, count = rows_of({"a": 1})
        channel.append_rows(rows, count, None)  # never acknowledged
        channel.wait_for_flush(timeout_seconds=30)
        self.assertEqual(self.service_channel("ch")["row_count"], 1)

    def test_dropping_objects_does_not_close(self):
        recorder = Recorder()
        channel, _ = self.open("ch", recorder)
        rows, count = rows_of({"a": 1})
        channel.append_rows(rows, count, 1)
        del channel
        gc.collect()
        self.assertTrue(wait_until(lambda: recorder.acknowledged() == {1}))
        # Still open: the service sees the channel's rows and the client
        # still answers for it.
        self.assertTrue(wait_until(lambda: self.client.get_channel_statuses(
            ["ch"])["ch"].rows_inserted == 1))


class FormatGuard(unittest.TestCase):
    def test_unknown_format_closes_the_client_it_built(self):
        # The probe module holds the same classes on a core of its own, so
        # it runs in a process of its own with its own start-up.
        code = (
            "import json, _python_ffi_probe as probe\n"
            "probe.bootstrap('3.11')\n"
            "out = []\n"
            "for text in ('BASE64', 'HEX', 'UTF-8', 'UTF8', 'base64', 'BINARY'):\n"
            f"    adopted, closed = probe.adopt_with_format({SERVICE.properties()!r}, text)\n"
            "    if closed is None:\n"
            "        out.append([text, repr(adopted.binary_input_format), adopted.is_closed()])\n"
            "        adopted.close()\n"
            "    else:\n"
            "        out.append([text, adopted, closed])\n"
            "print(json.dumps(out))\n")
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=60, env=dict(os.environ, XQ_LOG_LEVEL="warn"))
        self.assertEqual(result.returncode, 0, result.stderr)
        outcomes = json.loads(result.stdout.splitlines()[-1])
        self.assertEqual(outcomes[:3], [
            ["BASE64", "PyBinaryInputFormat.BASE64", False],
            ["HEX", "PyBinaryInputFormat.HEX", False],
            ["UTF-8", "PyBinaryInputFormat.UTF8", False],
        ])
        for text, message, closed in outcomes[3:]:
            with self.subTest(text=text):
                self.assertEqual(message, (
                    f"The server returned binary_input_format='{text}' which is not supported "
                    "by this SDK version. Supported formats: BASE64, HEX, UTF-8. Please upgrade "
                    f"the SDK to a version that supports '{text}', or change the pipe's binary "
                    "encoding to a supported format."))
                self.assertTrue(closed)


class InterpreterExit(unittest.TestCase):
    def test_exit_with_channels_open(self):
        code = (
            "import json, threading, _python_ffi\n"
            "_python_ffi.bootstrap('3.11')\n"
            f"client = _python_ffi.PyClient('c', 'DB', 'SCH', 'EXIT_PIPE', "
            f"properties={SERVICE.properties()!r})\n"
            "class Slow:\n"
            "    def mark_complete(self, *args):\n"
            "        threading.Event().wait(0.05)\n"
            "    def invalidate_all_pending_futures(self, *args):\n"
            "        pass\n"
            "channels = [client.open_channel(f'ch{i}', Slow())[0] for i in range(3)]\n"
            "for n in range(200):\n"
            "    for ch in channels:\n"
            "        ch.append_rows(json.dumps({'n': n}).encode(), 1, n + 1)\n"
            "print('exiting', flush=True)\n")
        environment = dict(os.environ, XQ_LOG_LEVEL="warn")
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=60, env=environment)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("exiting", result.stdout)
        self.assertNotIn("Fatal Python error", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    def test_a_cleanup_registered_before_the_import_runs_after_the_exit_hook(self):
        # `atexit` runs the last registered first. A cleanup registered after
        # the import runs before the module's exit hook and is acknowledged;
        # one registered before it runs after the hook, when no callback can
        # be called any more: its flush fails, and the error says why.
        code = (
            "import atexit, json, sys\n"
            "outcomes = {}\n"
            "def flush(name):\n"
            "    channel = channels[name]\n"
            "    channel.append_rows(b'{\"a\":1}', 1, 1)\n"
            "    try:\n"
            "        channel.wait_for_flush(timeout_seconds=30)\n"
            "        outcomes[name] = acks[name]\n"
            "    except RuntimeError as failure:\n"
            "        outcomes[name] = json.loads(failure.args[0])\n"
            "def report():\n"
            "    client.close()\n"
            "    print(json.dumps(outcomes), flush=True)\n"
            "atexit.register(report)\n"
            "atexit.register(flush, 'before_import')\n"
            "import _python_ffi\n"
            "atexit.register(flush, 'after_import')\n"
            "_python_ffi.bootstrap('3.11')\n"
            f"client = _python_ffi.PyClient('c', 'DB', 'SCH', 'ATEXIT_PIPE', "
            f"properties={SERVICE.properties()!r})\n"
            "acks = {}\n"
            "class Recorder:\n"
            "    def __init__(self, name):\n"
            "        self.name = name\n"
            "    def mark_complete(self, ids, success, *rest):\n"
            "        acks[self.name] = [ids, success]\n"
            "    def invalidate_all_pending_futures(self, *args):\n"
            "        pass\n"
            "channels = {name: client.open_channel(name, Recorder(name))[0]\n"
            "            for name in ('before_import', 'after_import')}\n")
        environment = dict(os.environ, XQ_LOG_LEVEL="error", XQ_LOG_TARGET="stderr")
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=60, env=environment)
        self.assertEqual(result.returncode, 0, result.stderr)
        outcomes = json.loads(result.stdout.splitlines()[-1])
        self.assertEqual(outcomes["after_import"], [[1, 1], True], outcomes)
        failed = outcomes["before_import"]
        self.assertEqual(failed["error_code"], "InvalidChannelError", failed)
        self.assertIn("Failed to invoke Python mark_complete callback", failed["message"])
        self.assertIn("the Python interpreter is exiting (the module's atexit hook has run), so "
                      "no callback can be called", failed["message"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
