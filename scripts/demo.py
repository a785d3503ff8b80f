"""The orrery demo: a Python program streams generated NDJSON rows through the
library into a local service and checks that every row arrived.

It starts the standalone local service on a free port, bootstraps the
library, opens a client and a few channels, appends rows for a fixed time
(or up to a fixed size) while printing its progress, flushes, closes, and
prints a summary: rows appended, acknowledged and held by the service,
throughput, and the requests the service saw. It exits 1 if a single row
was lost, duplicated or refused.

    bash scripts/demo.sh                  # builds, then runs this with defaults
    python3 scripts/demo.py --module-dir DIR --service PROGRAM [--seconds 20]
        [--megabytes N] [--channels 4] [--small]
"""

import argparse
import json
import os
import platform
import random
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROWS_PER_APPEND = 1000
# Unacknowledged appends per channel: the application's own flow control,
# which keeps every batch small enough to travel inline.
MAX_PENDING_APPENDS = 8
DB, SCHEMA, PIPE = "DEMO_DB", "PUBLIC", "DEMO_PIPE"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module-dir", required=True, help="directory of _python_ffi")
    parser.add_argument("--service", required=True, help="the orrery-local-service program")
    parser.add_argument("--seconds", type=float, default=20.0, help="how long to append")
    parser.add_argument("--megabytes", type=float, default=None,
                        help="stop after this many MB (whichever comes first)")
    parser.add_argument("--channels", type=int, default=4)
    parser.add_argument("--small", action="store_true",
                        help="a quick run: 2 channels, 2 MB (what CI runs)")
    arguments = parser.parse_args()
    if arguments.small:
        arguments.channels, arguments.megabytes = 2, 2.0
    if arguments.channels < 1:
        parser.error("--channels must be at least 1")
    return arguments


class LocalService:
    """The standalone local service, on loopback, on a port it picks."""

    def __init__(self, program):
        # Its own messages go to a file, shown only if the demo fails.
        self.log = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([program, "--threads", "4"], stdout=subprocess.PIPE,
                                        stderr=self.log, text=True)
        first = self.process.stdout.readline().strip()
        if not first.startswith("PORT="):
            self.stop()
            raise SystemExit(f"the local service did not start (it printed {first!r})")
        self.port = int(first[len("PORT="):])
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def admin(self, path, **query):
        url = f"http://127.0.0.1:{self.port}/__admin/{path}"
        if query:
            url += "?" + urllib.parse.urlencode(query)
        with self.opener.open(url, timeout=30) as answer:
            return json.loads(answer.read())

    def request_count(self, endpoint=None):
        query = {"count": 0, "timeout_ms": 0}  # answers at once with the count so far
        if endpoint:
            query["endpoint"] = endpoint
        return self.admin("wait", **query)["count"]

    def rows_held(self):
        channels = [c for c in self.admin("channels") if c["pipe"] == PIPE]
        return sum(c["row_count"] for c in channels), {c["channel"]: c for c in channels}

    def stop(self, show_log=False):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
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


class ChannelFeed:
    """One channel and its acknowledgements. The callback object's methods
    run on the library's threads."""

    def __init__(self, name):
        self.name = name
        self.condition = threading.Condition()
        self.rows_of_future = {}
        self.appended_rows = 0
        self.acked_rows = 0
        self.failed = []
        self.pending = 0
        self.next_future = 1
        self.channel = None

    # --- the callback object ---
    def mark_complete(self, future_ids, success, error_code, error_message, status, status_name,
                      request_id, retry_count):
        with self.condition:
            for first, last in zip(future_ids[0::2], future_ids[1::2]):
                for future in range(first, last + 1):
                    rows = self.rows_of_future.pop(future, 0)
                    self.pending -= 1
                    if success:
                        self.acked_rows += rows
                    else:
                        self.failed.append((future, error_code, error_message))
            self.condition.notify_all()

    def invalidate_all_pending_futures(self, success, error_code, error_message, status,
                                       status_name):
        with self.condition:
            self.failed.append(("channel", error_code, error_message))
            self.pending = 0
            self.condition.notify_all()

    # --- the application side ---
    def append(self, rows, count):
        with self.condition:
            while self.pending >= MAX_PENDING_APPENDS and not self.failed:
                self.condition.wait(1.0)
            if self.failed:
                raise RuntimeError(f"channel {self.name} failed: {self.failed[0]}")
            future = self.next_future
            self.next_future += 1
            self.rows_of_future[future] = count
            self.pending += 1
        first = self.appended_rows
        try:
            self.channel.append_rows(rows, count, future, start_offset_token=str(first),
                                     end_offset_token=str(first + count))
        except RuntimeError:
            with self.condition:
                self.rows_of_future.pop(future, None)
                self.pending -= 1
            raise
        self.appended_rows += count


def human(number):
    return f"{number:,}"


def main():
    arguments = parse_arguments()
    sys.path.insert(0, os.path.abspath(arguments.module_dir))
    os.environ.setdefault("XQ_LOG_LEVEL", "warn")
    import _python_ffi

    print("Generating the data set ...", flush=True)
    blocks = generate_blocks()
    block_rows = ROWS_PER_APPEND
    service = LocalService(arguments.service)
    outcome = 1
    try:
        outcome = run(arguments, _python_ffi, service, blocks, block_rows)
        return outcome
    finally:
        service.stop(show_log=outcome != 0)


def run(arguments, ffi, service, blocks, block_rows):
    ffi.bootstrap(platform.python_version())
    properties = {
        "authorization_type": "PAT",
        # The local service accepts any programmatic access token.
        "personal_access_token": "demo-access-token",
        "account": "demo",
        "user": "demo",
        "scheme": "http",
        "host": "127.0.0.1",
        "port": str(service.port),
        "max_append_request_buffer_duration_ms": "20",
        "max_buffered_kb_for_rowset_mode": "4000",
    }
    client = ffi.PyClient("demo-client", DB, SCHEMA, PIPE, properties=properties)
    feeds = [ChannelFeed(f"events-{i}") for i in range(arguments.channels)]
    for feed in feeds:
        feed.channel, _status = client.open_channel(feed.name, feed)
    print(f"Local service on 127.0.0.1:{service.port}; client {client.client_name} on "
          f"{DB}.{SCHEMA}.{PIPE}; {len(feeds)} channels; "
          + (f"up to {arguments.megabytes:g} MB" if arguments.megabytes else
             f"{arguments.seconds:g} s"), flush=True)

    limit_bytes = arguments.megabytes * 1e6 if arguments.megabytes else None
    interactive = sys.stdout.isatty()
    appended_bytes = 0
    started = time.monotonic()
    last_report = started
    block = 0
    stop = False
    while not stop:
        for feed in feeds:
            rows = blocks[block % len(blocks)]
            block += 1
            feed.append(rows, block_rows)
            appended_bytes += len(rows)
            now = time.monotonic()
            elapsed = now - started
            if (limit_bytes is not None and appended_bytes >= limit_bytes) or \
                    elapsed >= arguments.seconds:
                stop = True
                break
            if now - last_report >= (0.5 if interactive else 2.0):
                last_report = now
                progress(feeds, appended_bytes, elapsed, interactive)
    append_seconds = time.monotonic() - started

    client.initiate_flush()
    client.wait_for_flush(timeout_seconds=120)
    for feed in feeds:
        feed.channel.close()
    client.close(timeout_seconds=120)
    total_seconds = time.monotonic() - started
    progress(feeds, appended_bytes, total_seconds, interactive, final=True)

    appended = sum(f.appended_rows for f in feeds)
    acked = sum(f.acked_rows for f in feeds)
    failed = [failure for f in feeds for failure in f.failed]
    held, per_channel = service.rows_held()
    per_channel_ok = all(per_channel.get(f.name, {}).get("row_count") == f.appended_rows
                         for f in feeds)
    requests = service.request_count()
    rows_calls = service.request_count("insert_rows")
    megabytes = appended_bytes / 1e6

    print()
    print("Summary")
    print(f"  channels                 {len(feeds)}")
    print(f"  rows appended            {human(appended)}")
    print(f"  rows acknowledged        {human(acked)}")
    print(f"  rows the service holds   {human(held)}")
    print(f"  data appended            {megabytes:,.1f} MB in {append_seconds:.1f} s "
          f"({megabytes / append_seconds:,.1f} MB/s, {appended / append_seconds:,.0f} rows/s)")
    print(f"  end to end               {megabytes / total_seconds:,.1f} MB/s including the "
          f"final flush and close ({total_seconds:.1f} s)")
    print(f"  requests the service saw {human(requests)} ({human(rows_calls)} rows calls)")
    if failed or not (appended == acked == held) or not per_channel_ok:
        print(f"  ROWS LOST OR DUPLICATED: appended {appended}, acknowledged {acked}, "
              f"held {held}; failures: {failed[:5]}")
        return 1
    print("  nothing lost: every appended row was acknowledged and is held by the service "
          "exactly once")
    return 0


def progress(feeds, appended_bytes, elapsed, interactive, final=False):
    rows = sum(f.appended_rows for f in feeds)
    acked = sum(f.acked_rows for f in feeds)
    megabytes = appended_bytes / 1e6
    line = (f"  rows {human(rows):>12}  {megabytes:10,.1f} MB  "
            f"{megabytes / max(elapsed, 1e-9):8,.1f} MB/s  acknowledged {human(acked):>12}")
    if interactive:
        print("\r" + line, end="\n" if final else "", flush=True)
    else:
        print(line, flush=True)


if __name__ == "__main__":
    sys.exit(main())
