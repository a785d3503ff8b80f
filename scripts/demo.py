"""The orrery demo: streams generated NDJSON rows from Python through the
library into a local service and checks that every row arrived.

It starts the local service on a free port, opens a client and a few
channels, appends rows for a while (or up to a size) while printing its
progress, flushes, closes and prints a summary: rows appended, acknowledged
and held by the service, the end-to-end throughput and the requests the
service saw. Batches travel inline or as file fragments through the service's
own stage, as the library's default thresholds choose.

Every ending prints the summary:
  0    every appended row was acknowledged and is held by the service once
  1    a row was lost, the service refused a batch, a channel became invalid
       or the local service stopped
  130  Ctrl-C: appends stop, what was appended is flushed, and the summary
       says "interrupted" (a second Ctrl-C quits at once)
"""

import argparse
import ctypes
import json
import os
import platform
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROWS_PER_APPEND = 1000
# Unacknowledged appends per channel (about 7 MB): the application's own flow
# control, which bounds the memory the library holds for the demo.
MAX_PENDING_APPENDS = 32
DB, SCHEMA, PIPE = "DEMO_DB", "PUBLIC", "DEMO_PIPE"
# How long the ending may take: flushing after Ctrl-C, closing after a failure.
FLUSH_SECONDS = 10
CLOSE_SECONDS = 3

EXIT_OK, EXIT_FAILED, EXIT_INTERRUPTED = 0, 1, 130


def positive(kind):
    def convert(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be positive, not {text}")
        return value
    return convert


def parse_arguments(argv=None):
    # No abbreviated options: scripts/demo.sh checks the full names itself on
    # a machine without Python.
    parser = argparse.ArgumentParser(
        prog="bash scripts/demo.sh", allow_abbrev=False,
        description="Streams generated rows from Python through the library into a local "
                    "service for a while, then prints what arrived.",
        epilog="Exit status: 0 when every row arrived, 1 when a row was lost or the run "
               "failed, 130 after Ctrl-C.")
    parser.add_argument("--seconds", type=positive(float), default=20.0, metavar="N",
                        help="append for N seconds (default 20)")
    parser.add_argument("--megabytes", type=positive(float), default=None, metavar="N",
                        help="stop after N MB of rows, if that comes first")
    parser.add_argument("--channels", type=positive(int), default=None, metavar="N",
                        help="append on N channels (default 4)")
    parser.add_argument("--small", action="store_true",
                        help="a quick run: 2 channels, 2 MB (what CI runs; not with "
                             "--channels or --megabytes)")
    # Given by scripts/demo.sh, which builds both.
    parser.add_argument("--module-dir", help=argparse.SUPPRESS)
    parser.add_argument("--service", help=argparse.SUPPRESS)
    # scripts/demo.sh checks the arguments before it builds anything.
    parser.add_argument("--check-arguments", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args(argv)
    if arguments.small:
        # --small is CI's run; a size or channel count of one's own is a
        # different run, so neither is quietly replaced.
        for option in ("channels", "megabytes"):
            if getattr(arguments, option) is not None:
                parser.error(f"argument --small: not allowed with argument --{option} "
                             "(--small is 2 channels, 2 MB)")
        arguments.channels, arguments.megabytes = 2, 2.0
    elif arguments.channels is None:
        arguments.channels = 4
    if not arguments.check_arguments and not (arguments.module_dir and arguments.service):
        parser.error("--module-dir and --service are required (scripts/demo.sh passes them)")
    return arguments


def stop_with_parent():
    """In the service's process before it starts: SIGTERM when the demo ends,
    however it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    libc.prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)


class LocalService:
    """The standalone local service, on loopback, on a port it picks. It runs
    in a session of its own, so that a Ctrl-C in the terminal reaches the demo
    only; the demo stops it (and the kernel, should the demo die first)."""

    def __init__(self, program):
        # Its own messages go to a file, shown only if the demo fails.
        self.log = tempfile.TemporaryFile(mode="w+")
        # Lean: the demo streams more than the service should hold in memory.
        # It keeps no rows or bodies then, only the batches it accepted per
        # channel, which is what the summary checks.
        self.process = subprocess.Popen([program, "--lean", "--threads", "4"],
                                        stdout=subprocess.PIPE,
                                        stderr=self.log, text=True, start_new_session=True,
                                        preexec_fn=stop_with_parent)
        first, second = self.process.stdout.readline().strip(), ""
        if first.startswith("PORT="):
            second = self.process.stdout.readline().strip()
        if not (first.startswith("PORT=") and second.startswith("CA_FILE=")):
            self.stop(show_log=True)
            raise SystemExit(f"demo: the local service did not start (it printed {first!r})")
        self.port = int(first[len("PORT="):])
        self.ca_file = second[len("CA_FILE="):]
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def exit_text(self):
        """None while the service runs, else how it ended."""
        code = self.process.poll()
        if code is None:
            return None
        return f"was killed by signal {-code}" if code < 0 else f"exited with status {code}"

    def admin(self, path, **query):
        url = f"http://127.0.0.1:{self.port}/__admin/{path}"
        if query:
            url += "?" + urllib.parse.urlencode(query)
        with self.opener.open(url, timeout=5) as answer:
            return json.loads(answer.read())

    def request_count(self, endpoint=None):
        query = {"count": 0, "timeout_ms": 0}  # answers at once with the count so far
        if endpoint:
            query["endpoint"] = endpoint
        return self.admin("wait", **query)["count"]

    def accepted_batches(self):
        """Per channel of the demo's pipe, every batch the service accepted:
        (start offset token, end offset token, row count)."""
        return {c["channel"]: [(b["start_offset_token"], b["end_offset_token"], b["row_count"])
                               for b in c["batches"]]
                for c in self.admin("channels") if c["pipe"] == PIPE}

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()

    def stop(self, show_log=False):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        if show_log:
            self.log.seek(0)
            sys.stderr.write(self.log.read())
        self.log.close()


def generate_blocks(count=32):
    """A generated data set: `count` blocks of ROWS_PER_APPEND distinct
    events (about 230 bytes each), as newline-delimited JSON."""
    rng = random.Random(20261214)
    actions = ["view", "click", "add_to_cart", "purchase", "search", "logout"]
    countries = ["DE", "FR", "JP", "US", "BR", "IN", "KE", "AU"]
    blocks = []
    event_id = 0
    for _ in range(count):
        lines = []
        for _ in range(ROWS_PER_APPEND):
            event_id += 1
            lines.append(json.dumps({
                "event_id": event_id,
                "ts_ms": 1765670400000 + event_id * 7,
                "user_id": f"user-{rng.randrange(1_000_000):06d}",
                "session": f"{rng.getrandbits(64):016x}",
                "action": rng.choice(actions),
                "country": rng.choice(countries),
                "amount": round(rng.uniform(0, 500), 2),
                "items": [rng.randrange(10_000) for _ in range(rng.randrange(1, 4))],
                "user_agent": "demo/1.0 (X11; Linux x86_64)",
            }, separators=(",", ":")).encode())
        # One row per line, no line feed after the last: the library joins
        # appends with one.
        blocks.append(b"\n".join(lines))
    return blocks


class Ending:
    """Why the run stops: set once, by the first cause. Ctrl-C sets it from
    the signal handler (main thread); the callbacks from the library's
    threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.interrupted = False
        self.failure = None  # what went wrong, in a few words
        self.detail = None   # the error behind it, if any

    def fail(self, text, detail=None):
        with self.lock:
            if self.failure is None:
                self.failure, self.detail = text, detail

    def failure_line(self):
        """The one line that says what went wrong."""
        with self.lock:
            return f"demo: {self.failure}" + (f": {self.detail}" if self.detail else "")

    def reason(self):
        with self.lock:
            return self.failure or ("interrupted" if self.interrupted else None)


class ChannelFeed:
    """One channel and its acknowledgements. The callback object's methods
    run on the library's threads."""

    def __init__(self, name, ending):
        self.name = name
        self.ending = ending
        self.condition = threading.Condition()
        self.future_sizes = {}  # future id -> (rows, bytes), until acknowledged
        self.appended_rows = 0
        self.appended_bytes = 0
        self.acked_rows = 0
        self.acked_bytes = 0
        self.last_ack = None  # time.monotonic() of the latest successful acknowledgement
        self.failed_rows = 0
        self.next_future = 1
        self.channel = None

    # --- the callback object ---
    def mark_complete(self, future_ids, success, error_code, error_message, status, status_name,
                      request_id, retry_count):
        with self.condition:
            for first, last in zip(future_ids[0::2], future_ids[1::2]):
                for future in range(first, last + 1):
                    rows, size = self.future_sizes.pop(future, (0, 0))
                    if success:
                        self.acked_rows += rows
                        self.acked_bytes += size
                    else:
                        self.failed_rows += rows
            if success:
                self.last_ack = time.monotonic()
            self.condition.notify_all()
        if not success:
            self.ending.fail(f"the service refused a batch on channel {self.name}",
                             f"{error_code}: {one_line(error_message)}")

    def invalidate_all_pending_futures(self, success, error_code, error_message, status,
                                       status_name):
        with self.condition:
            self.future_sizes.clear()
            self.condition.notify_all()
        self.ending.fail(f"channel {self.name} became invalid",
                         f"{error_code}: {one_line(error_message)}")

    # --- the application side ---
    def pending(self):
        with self.condition:
            return len(self.future_sizes)

    def append(self, rows, count, should_stop):
        """Appends one block once fewer than MAX_PENDING_APPENDS are
        unacknowledged; False when the run stops first."""
        with self.condition:
            while len(self.future_sizes) >= MAX_PENDING_APPENDS:
                if should_stop():
                    return False
                self.condition.wait(0.1)
            future = self.next_future
            self.next_future += 1
            self.future_sizes[future] = (count, len(rows))
        first = self.appended_rows
        try:
            self.channel.append_rows(rows, count, future, start_offset_token=str(first),
                                     end_offset_token=str(first + count))
        except RuntimeError as error:
            with self.condition:
                self.future_sizes.pop(future, None)
            self.ending.fail(f"the library refused an append on channel {self.name}",
                             error_text(error))
            return False
        self.appended_rows += count
        self.appended_bytes += len(rows)
        return True


def tiling_problems(batches, appended):
    """What keeps one channel's accepted batches from covering the rows
    appended to it, [0, appended), each exactly once: a list of lines naming
    the ranges, empty when nothing was lost or accepted twice.

    `batches` are (start offset token, end offset token, row count): the
    demo's offset tokens are row offsets, a batch spanning [start, end).
    Counting rows alone would pass a lost batch plus a duplicated one of the
    same size."""
    problems, ranges = [], []
    for start_token, end_token, rows in batches:
        try:
            start, end = int(start_token), int(end_token)
        except ValueError:
            problems.append(f"a batch with offset tokens {start_token!r} to {end_token!r}")
            continue
        if end - start != rows or rows <= 0:
            problems.append(f"the batch of rows [{start}, {end}) holds {rows} rows")
        else:
            ranges.append((start, end))
    covered = 0  # every row below it is accepted
    for start, end in sorted(ranges):
        if start > covered:
            problems.append(f"rows [{covered}, {start}) missing")
        elif start < covered:
            problems.append(f"rows [{start}, {min(end, covered)}) accepted twice")
        covered = max(covered, end)
    if covered < appended:
        problems.append(f"rows [{covered}, {appended}) missing")
    elif covered > appended:
        problems.append(f"rows [{appended}, {covered}) accepted but never appended")
    return problems


def one_line(text):
    return " ".join(str(text).split())


def error_text(error):
    """A core failure (RuntimeError with the error's JSON) as one line."""
    try:
        detail = json.loads(error.args[0])
        return f"{detail['error_code']}: {one_line(detail['message'])}"
    except (ValueError, KeyError, TypeError, IndexError):
        return one_line(error)


def human(number):
    return f"{number:,}"


def client_properties(port):
    return {
        "authorization_type": "PAT",
        # The local service accepts any programmatic access token.
        "personal_access_token": "demo-access-token",
        "account": "demo",
        "user": "demo",
        "scheme": "http",
        "host": "127.0.0.1",
        "port": str(port),
        # Short retries: a service that stops answering ends the run within
        # seconds instead of the default hours.
        "mgmt_retry_initial_backoff_seconds": "1",
        "mgmt_retry_max_backoff_seconds": "1",
        "mgmt_retry_total_backoff_seconds": "3",
        "mgmt_http_timeout_seconds": "10",
        "data_retry_initial_backoff_seconds": "1",
        "data_retry_max_backoff_seconds": "1",
        "data_retry_total_backoff_seconds": "3",
        "data_http_timeout_seconds": "10",
        "file_upload_initial_backoff_seconds": "1",
        "file_upload_max_backoff_seconds": "1",
        "file_upload_total_backoff_seconds": "3",
        "file_upload_max_retry_count": "3",
        "per_file_upload_timeout_seconds": "10",
        "telemetry_flush_timeout_seconds": "2",
    }


def main():
    arguments = parse_arguments()
    if arguments.check_arguments:
        return EXIT_OK
    ending = Ending()
    service = None

    def on_interrupt(signum, frame):
        if ending.interrupted:
            # The second Ctrl-C: no flush, no summary.
            if service is not None:
                service.kill()
            os.write(1, b"\ndemo: interrupted again: quitting without the summary\n")
            os._exit(EXIT_INTERRUPTED)
        ending.interrupted = True
        os.write(1, b"\ndemo: interrupted: appends stop; flushing what was appended "
                    b"(Ctrl-C again quits at once)\n")

    signal.signal(signal.SIGINT, on_interrupt)
    sys.path.insert(0, os.path.abspath(arguments.module_dir))
    os.environ.setdefault("XQ_LOG_LEVEL", "warn")
    import _python_ffi

    print("Generating the data set ...", flush=True)
    blocks = generate_blocks()
    service = LocalService(arguments.service)
    # The service is also the https proxy through which the library reaches
    # the stage of the file fragments, under a certificate of its own CA.
    os.environ["https_proxy"] = f"http://127.0.0.1:{service.port}"
    os.environ["SSL_CERT_FILE"] = service.ca_file
    for name in ("HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY"):
        os.environ.pop(name, None)
    os.environ["no_proxy"] = "127.0.0.1,localhost"
    outcome = EXIT_FAILED
    try:
        outcome = Run(arguments, _python_ffi, service, blocks, ending).run()
    except RuntimeError as error:
        print(f"demo: {ending.reason() or 'the library failed'}: {error_text(error)}", flush=True)
    except KeyboardInterrupt:
        # A blocking call of the library that gives way to Ctrl-C, before
        # anything was appended.
        print("demo: interrupted before the first append", flush=True)
        outcome = EXIT_INTERRUPTED
    finally:
        service.stop(show_log=outcome == EXIT_FAILED)
    return outcome


class Run:
    def __init__(self, arguments, ffi, service, blocks, ending):
        self.arguments = arguments
        self.ffi = ffi
        self.service = service
        self.blocks = blocks
        self.ending = ending
        self.feeds = []
        self.started = None
        self.interactive = sys.stdout.isatty()

    def should_stop(self):
        if self.ending.failure is None:
            exit_text = self.service.exit_text()
            if exit_text is not None:
                self.ending.fail(f"the local service {exit_text}")
        return self.ending.reason() is not None

    def run(self):
        self.ffi.bootstrap(platform.python_version())
        client = self.ffi.PyClient("demo-client", DB, SCHEMA, PIPE,
                                   properties=client_properties(self.service.port))
        self.feeds = [ChannelFeed(f"events-{i}", self.ending)
                      for i in range(self.arguments.channels)]
        for feed in self.feeds:
            feed.channel, _status = client.open_channel(feed.name, feed)
        limit = (f"up to {self.arguments.megabytes:g} MB or {self.arguments.seconds:g} s"
                 if self.arguments.megabytes else f"{self.arguments.seconds:g} s")
        print(f"Local service (pid {self.service.process.pid}) on 127.0.0.1:{self.service.port}; "
              f"client {client.client_name} on {DB}.{SCHEMA}.{PIPE}; {len(self.feeds)} channels; "
              f"{limit}", flush=True)

        self.append_until_done()
        failure = self.ending.failure
        if failure is not None:
            self.say(self.ending.failure_line())
        self.finish(client, flush=failure is None)
        self.progress(final=True)
        return self.summary()

    def append_until_done(self):
        limit_bytes = self.arguments.megabytes * 1e6 if self.arguments.megabytes else None
        self.started = time.monotonic()
        last_report = self.started
        block = 0
        while not self.should_stop():
            feed = self.feeds[block % len(self.feeds)]
            rows = self.blocks[block % len(self.blocks)]
            block += 1
            if not feed.append(rows, ROWS_PER_APPEND, self.should_stop):
                break
            now = time.monotonic()
            appended = sum(f.appended_bytes for f in self.feeds)
            if (limit_bytes is not None and appended >= limit_bytes) or \
                    now - self.started >= self.arguments.seconds:
                break
            if now - last_report >= (0.5 if self.interactive else 2.0):
                last_report = now
                self.progress()

    def finish(self, client, flush):
        """Flushes (unless the run failed) and closes, on a thread of its own
        so that this one keeps answering Ctrl-C and watching the service; gives
        up after the time limit."""
        failures = []

        def close_all():
            try:
                if flush:
                    client.initiate_flush()
                    client.wait_for_flush(timeout_seconds=FLUSH_SECONDS)
                for feed in self.feeds:
                    feed.channel.close(wait_for_flush=flush, timeout_seconds=CLOSE_SECONDS)
                client.close(wait_for_flush=flush, timeout_seconds=CLOSE_SECONDS)
            except RuntimeError as error:
                failures.append(error)

        closer = threading.Thread(target=close_all, name="demo-close", daemon=True)
        closer.start()
        allowed = FLUSH_SECONDS + 2 * CLOSE_SECONDS if flush else 2 * CLOSE_SECONDS
        deadline = time.monotonic() + allowed
        failed_before = self.ending.failure is not None
        while closer.is_alive() and time.monotonic() < deadline:
            closer.join(0.1)
            self.should_stop()  # names a service that ended as the failure
        if closer.is_alive():
            self.ending.fail(f"flush and close did not end within {allowed} s")
        elif failures:
            self.ending.fail("flush or close failed", error_text(failures[0]))
        if not failed_before and self.ending.failure is not None:
            self.say(self.ending.failure_line())

    def say(self, line):
        """A line of its own, also after a progress line still being
        rewritten on a terminal."""
        print(("\n" if self.interactive else "") + line, flush=True)

    def progress(self, final=False):
        rows = sum(f.appended_rows for f in self.feeds)
        acked = sum(f.acked_rows for f in self.feeds)
        megabytes = sum(f.appended_bytes for f in self.feeds) / 1e6
        line = (f"  rows appended {human(rows):>12}  {megabytes:10,.1f} MB  "
                f"acknowledged {human(acked):>12}")
        if self.interactive:
            print("\r" + line, end="\n" if final else "", flush=True)
        elif not final:
            print(line, flush=True)

    def summary(self):
        feeds = self.feeds
        appended = sum(f.appended_rows for f in feeds)
        acked = sum(f.acked_rows for f in feeds)
        appended_mb = sum(f.appended_bytes for f in feeds) / 1e6
        acked_mb = sum(f.acked_bytes for f in feeds) / 1e6
        reason = self.ending.reason()
        service_gone = self.service.exit_text()
        held = batches = requests = None
        if service_gone is None:
            try:
                batches = self.service.accepted_batches()
                held = sum(rows for channel in batches.values() for _s, _e, rows in channel)
                requests = (self.service.request_count(),
                            self.service.request_count("insert_rows"),
                            self.service.request_count("insert_file_fragments"))
            except OSError:
                service_gone = "did not answer"

        title = "Summary" if reason is None else (
            "Summary (interrupted)" if reason == "interrupted" else "Summary (failed)")
        print()
        print(title)
        print(f"  channels                 {len(feeds)}")
        print(f"  rows appended            {human(appended)} ({appended_mb:,.1f} MB)")
        print(f"  rows acknowledged        {human(acked)}")
        print(f"  rows the service holds   "
              + (human(held) if held is not None else f"unknown: the local service {service_gone}"))
        last_ack = max((f.last_ack for f in feeds if f.last_ack is not None), default=None)
        if last_ack is not None and last_ack > self.started:
            seconds = last_ack - self.started
            print(f"  end to end               {acked_mb / seconds:,.1f} MB/s, "
                  f"{acked / seconds:,.0f} rows/s (first append to last acknowledgement, "
                  f"{seconds:.1f} s)")
        if requests is not None:
            print(f"  requests the service saw {human(requests[0])} ({human(requests[1])} rows "
                  f"calls, {human(requests[2])} file-fragment calls)")

        if reason not in (None, "interrupted"):
            failed = sum(f.failed_rows for f in feeds)
            print(f"  lost or unacknowledged   {human(appended - acked)} rows "
                  f"({human(failed)} refused)")
            print(f"  failed: {reason}")
            return EXIT_FAILED
        problems = [] if batches is None else [
            f"channel {f.name}: {problem}"
            for f in feeds for problem in tiling_problems(batches.get(f.name, []), f.appended_rows)]
        if batches is None or appended != acked or problems:
            print(f"  ROWS LOST OR DUPLICATED: appended {appended}, acknowledged {acked}, "
                  f"held {held}")
            for problem in problems:
                print(f"    {problem}")
            return EXIT_FAILED
        print("  nothing lost: every appended row was acknowledged and is held by the service "
              "exactly once")
        return EXIT_INTERRUPTED if reason == "interrupted" else EXIT_OK


if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    sys.stderr.flush()
    # No interpreter shutdown: a thread may still be inside the library
    # after a failed close.
    os._exit(code)
