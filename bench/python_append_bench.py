"""The cost of the Python append call against the C++ append call.

One process, one client, one channel on the local service: rounds of appends
of the same NDJSON buffer, alternately through `PyChannel.append_rows` (a
Python loop) and through the core channel's `append_bytes` from C++ (a loop
in the test probe module, copying the buffer into the byte array the call
consumes, as a C++ host must). Between rounds the channel is flushed, and
only the append calls are timed. Prints the time per call of each and their
ratio for a few append sizes (the fastest of several alternating rounds of
each), then the targets it measures. The C++ host's buffer, like the
Python binding's, holds exactly the rows' bytes (no spare room); the C++
figure includes that copy.

    cmake --build --preset release --target _python_ffi_probe orrery-local-service
    ORRERY_LOCAL_SERVICE=build/release/testing/local_service/orrery-local-service \\
    PYTHONPATH=build/release/tests /usr/bin/python3 bench/python_append_bench.py [--smoke]

--smoke: one round of a few appends per size, to check that it works. Exits
with 1 when an append is not acknowledged as a success (any run).
"""

import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "bindings_python"))
from local_service_peer import LocalService  # noqa: E402

os.environ.setdefault("XQ_LOG_LEVEL", "warn")
import _python_ffi_probe as probe  # noqa: E402

ROUNDS = 41
ROUND_BYTES = 8 << 20
SMOKE = "--smoke" in sys.argv[1:]
if SMOKE:
    ROUNDS = 1
    ROUND_BYTES = 64 << 10


class Acks:
    """Counts the futures acknowledged as a success, and keeps any failure."""

    def __init__(self):
        self.lock = threading.Lock()
        self.acked = 0
        self.failures = []

    def mark_complete(self, ranges, success, *details):
        with self.lock:
            if not success:
                self.failures.append((ranges, details))
                return
            for first, last in zip(ranges[0::2], ranges[1::2]):
                self.acked += last - first + 1

    def invalidate_all_pending_futures(self, *args):
        with self.lock:
            self.failures.append(("invalidated", args))

    def wait_for(self, count, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                if self.failures or self.acked >= count:
                    break
            time.sleep(0.05)
        with self.lock:
            return self.acked == count and not self.failures


def ndjson(rows, row_bytes=None):
    """`rows` rows joined with newlines; each padded to `row_bytes` when given."""
    fields = {"event_id": 123456, "ts_ms": 1765670400000, "user_id": "user-004211",
              "session": "9f2c61a4be07d3e1", "action": "add_to_cart", "country": "DE",
              "amount": 271.5, "items": [17, 4242], "user_agent": "bench/1.0"}
    line = json.dumps(fields, separators=(",", ":")).encode()
    if row_bytes is not None:
        fields["user_agent"] += "x" * (row_bytes - len(line))
        line = json.dumps(fields, separators=(",", ":")).encode()
        assert len(line) == row_bytes
    return b"\n".join([line] * rows)


def python_round(channel, rows, num_rows, first_future, calls):
    append = channel.append_rows
    start = time.perf_counter_ns()
    for future in range(first_future, first_future + calls):
        append(rows, num_rows, future)
    return time.perf_counter_ns() - start


def print_targets(figures):
    """The targets this program measures, from this run."""
    small = min(figures)
    py_1k, cpp_1k = figures[1024]
    cpp_small = figures[small][1]
    ratio = py_1k / cpp_1k
    extra = py_1k - cpp_1k
    print("\n| measure | figure | target | met? |\n|---|---|---|---|")
    print(f"| C++ append call (with the buffer's copy) at {small}-byte rows | {cpp_small:.0f} ns "
          f"| <= 200 ns | {'yes' if cpp_small <= 200 else 'NO'} |")
    print(f"| Python append ÷ C++, 1 KiB rows | {ratio:.2f}, extra per call {extra:.0f} ns "
          f"({py_1k:.0f} ÷ {cpp_1k:.0f} ns) | <= 1.25, extra <= 110 ns | "
          f"{'yes' if ratio <= 1.25 and extra <= 110 else 'NO'} |", flush=True)


def main():
    probe.bootstrap("bench")
    with LocalService(threads=4) as service:
        # Every batch inline, however much a round appends: the stage of the
        # local service's pipe is not a real one.
        properties = service.properties(max_buffered_kb_for_rowset_mode=str(1 << 20),
                                        target_rowset_payload_size_mb="64",
                                        max_rowset_payload_size_mb="255",
                                        max_append_bytes_to_buffer=str(1 << 30))
        client = probe.PyClient("bench", "DB", "SCH", "PIPE", properties=properties)
        acks = Acks()
        channel, _ = client.open_channel("bench", acks)
        future = 1
        if SMOKE:
            print("SMOKE: one short round per size, the figures mean nothing")
        print(f"{'rows/append':>12} {'bytes':>9} {'python ns':>10} {'c++ ns':>10} {'ratio':>6} "
              f"{'extra ns':>9}")
        figures = {}
        for num_rows, row_bytes in ((1, None), (1, 1024), (10, None), (100, None),
                                    (1000, None)):
            rows = ndjson(num_rows, row_bytes)
            calls = max(50, min(2000, ROUND_BYTES // len(rows)))
            python_ns, cpp_ns = [], []
            for round_number in range(ROUNDS):
                # Alternate which goes first, so neither always meets a
                # freshly drained pipeline.
                order = (0, 1) if round_number % 2 == 0 else (1, 0)
                for which in order:
                    if which == 0:
                        python_ns.append(python_round(channel, rows, num_rows, future, calls))
                    else:
                        cpp_ns.append(probe.cpp_append_loop(channel, rows, num_rows, future,
                                                            calls))
                    future += calls
                    channel.wait_for_flush(timeout_seconds=120)
            # The fastest round of each, per call: the machine's noise (other
            # processes, the pipeline's own threads) only ever adds time.
            py = min(python_ns) / calls
            cpp = min(cpp_ns) / calls
            figures[len(rows)] = (py, cpp)
            print(f"{num_rows:>12} {len(rows):>9} {py:>10.0f} {cpp:>10.0f} {py / cpp:>6.2f} "
                  f"{py - cpp:>9.0f}", flush=True)
        print_targets(figures)
        ok = acks.wait_for(future - 1)
        channel.close()
        client.close()
        if not ok:
            print(f"python_append_bench: {acks.acked} of {future - 1} futures acknowledged, "
                  f"failures: {acks.failures[:3]}", file=sys.stderr)
            sys.exit(1)


if __name__ == "__main__":
    main()
