"""The library's allocator inside a Python host.

Loads the core library (as the probe shared object) into this interpreter
with ctypes and checks that byte buffers go through the library's private
jemalloc, whose statistics grow while 64 MB of payload is held and shrink
after it is released, and that the host's malloc is left alone.

    python3 allocator_host_test.py path/to/liborrery_allocator_host_probe.so
"""

import ctypes
import resource
import sys
import time
import unittest

MB = 1 << 20
FIELDS = ("allocated", "active", "metadata", "resident", "mapped", "retained")


class AllocatorInPythonHost(unittest.TestCase):
    lib = None

    @classmethod
    def setUpClass(cls):
        cls.lib = ctypes.CDLL(sys.argv[1])
        cls.lib.orrery_probe_hold.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
        cls.lib.orrery_probe_allocator_stats.argtypes = [ctypes.POINTER(ctypes.c_uint64)]
        cls.lib.orrery_probe_set_decay_ms.argtypes = [ctypes.c_int64]

    def stats(self):
        out = (ctypes.c_uint64 * 6)()
        self.lib.orrery_probe_allocator_stats(out)
        return dict(zip(FIELDS, out))

    def test_statistics_follow_held_payload(self):
        self.assertEqual(self.lib.orrery_probe_bytes_use_jemalloc(), 1)
        before = self.stats()
        for name in FIELDS[:5]:
            self.assertGreater(before[name], 0, name)
        # 64 MB of payload as 16 buffers of 4 MB (a batch's worth of rows).
        self.lib.orrery_probe_hold(16, 4 * MB)
        held = self.stats()
        # Less what the rest of the process freed meanwhile (a few KB of
        # the previous test's leftovers at most).
        for name in ("allocated", "active", "resident", "mapped"):
            self.assertGreaterEqual(held[name] - before[name], 64 * MB - 256 * 1024,
                                    f"{name}: {before[name]} -> {held[name]}")
        self.lib.orrery_probe_release()
        released = self.stats()
        for name in ("allocated", "active"):
            self.assertLessEqual(released[name], before[name] + MB,
                                 f"{name}: {held[name]} -> {released[name]}")
        # Held again: the freed memory is reused, nothing new is mapped.
        self.lib.orrery_probe_hold(16, 4 * MB)
        again = self.stats()
        self.assertLessEqual(again["mapped"], held["mapped"] + 4 * MB)
        self.lib.orrery_probe_release()

    def faults_while_holding(self, count, size):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        self.lib.orrery_probe_hold(count, size)
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before

    def test_freed_pages_reused_without_faults_then_returned_when_idle(self):
        # Blocks of 8 MB and more (joined batches, compressed frames), and
        # 1 KiB rows whose freed pages coalesce into ranges that large:
        # jemalloc on its own hands such ranges straight back to the kernel
        # (or leaves them unused), and every fresh buffer faulted its pages
        # in again.
        for count, size in ((2, 16 * MB), (32768, 1025)):
            with self.subTest(count=count, size=size):
                # jemalloc returns dirty pages gradually over the decay
                # time, not all at its end: a round slowed down by a loaded
                # machine finds part of them gone. Up to three rounds; with
                # jemalloc's own settings every round faults all its pages.
                for _ in range(3):
                    self.lib.orrery_probe_hold(count, size)
                    self.lib.orrery_probe_release()
                    kept = self.stats()
                    faults = self.faults_while_holding(count, size)
                    self.lib.orrery_probe_release()
                    if faults < 500:
                        break
                # Fresh pages: 8192 and 10240 faults.
                self.assertLess(faults, 500, "freed pages were not reused")
                self.assertLessEqual(self.stats()["mapped"], kept["mapped"] + MB)
        self.lib.orrery_probe_hold(2, 16 * MB)
        self.lib.orrery_probe_release()
        held_again = self.stats()

        # Idle: pages kept longer than the decay time go back at the next
        # tick (a short decay time here, instead of the second it lasts).
        self.assertEqual(self.lib.orrery_probe_set_decay_ms(20), 1)
        try:
            deadline = time.monotonic() + 5
            while True:
                self.lib.orrery_probe_decay_unused_pages()
                idle = self.stats()
                if idle["resident"] + 30 * MB <= held_again["resident"]:
                    break
                self.assertLess(time.monotonic(), deadline,
                                f"resident stays at {idle['resident']} bytes")
                time.sleep(0.02)
            # Counted as returned, not only as unused.
            self.assertGreaterEqual(idle["retained"], held_again["retained"] + 30 * MB)
        finally:
            self.lib.orrery_probe_set_decay_ms(1000)

    def test_host_malloc_is_not_replaced(self):
        # The host's own allocations stay on its malloc: jemalloc sees none.
        libc = ctypes.CDLL("libc.so.6")
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        libc.free.argtypes = [ctypes.c_void_p]
        before = self.stats()
        block = libc.malloc(32 * MB)
        self.assertTrue(block)
        ctypes.memset(block, 1, 32 * MB)
        during = self.stats()
        libc.free(block)
        self.assertLess(during["allocated"] - before["allocated"], MB)
        self.assertLess(during["resident"] - before["resident"], MB)
        for name in ("je_malloc", "je_mallocx", "je_mallctl", "je_malloc_conf", "mallocx",
                     "sdallocx"):
            self.assertFalse(hasattr(self.lib, name), f"{name} is exported")

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
