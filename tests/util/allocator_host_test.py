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

    def stats(self):
        out = (ctypes.c_uint64 * 6)()
        self.lib.orrery_probe_allocator_stats(out)
        return dict(zip(FIELDS, out))

    def test_statistics_follow_held_payload(self):
        self.assertEqual(self.lib.orrery_probe_bytes_use_jemalloc(), 1)
        # Idle first: the pages the other tests freed go back, so that the
        # payload cannot be held in pages already counted resident.
        for _ in range(3):
            self.tick()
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

    def tick(self):
        """One pass of the runtime's unused-page tick (every half second)."""
        self.lib.orrery_probe_unused_page_tick()

    def test_freed_pages_reused_without_faults(self):
        # Blocks of 8 MB and more (joined batches, compressed frames), and
        # 1 KiB rows whose freed pages coalesce into ranges that large. The
        # second burst comes a fifth of a second after the first was freed,
        # as a busy channel's next batch would, and finds its pages: jemalloc
        # on its own hands large free ranges straight back to the kernel,
        # and on its decay clock returns half of a burst's range once the
        # range was first freed a few tenths of a second earlier.
        for count, size in ((2, 16 * MB), (32768, 1025)):
            with self.subTest(count=count, size=size):
                self.lib.orrery_probe_hold(count, size)
                self.lib.orrery_probe_release()
                time.sleep(0.2)
                kept = self.stats()
                faults = self.faults_while_holding(count, size)
                self.lib.orrery_probe_release()
                # Fresh pages: 8192 and 10240 faults.
                self.assertLess(faults, 500, "freed pages were not reused")
                self.assertLessEqual(self.stats()["mapped"], kept["mapped"] + MB)

    def test_freed_pages_returned_after_two_idle_ticks(self):
        self.lib.orrery_probe_hold(2, 16 * MB)
        self.lib.orrery_probe_release()
        freed = self.stats()
        # The tick that sees the burst and one quiet tick keep the pages: a
        # burst within the second after them still reuses them.
        self.tick()
        self.tick()
        self.assertGreaterEqual(self.stats()["resident"] + MB, freed["resident"])
        self.assertLess(self.faults_while_holding(2, 16 * MB), 500)
        self.lib.orrery_probe_release()
        self.tick()
        self.tick()
        kept = self.stats()
        self.assertGreaterEqual(kept["resident"] + MB, freed["resident"])
        # The second quiet tick after the last burst returns them, counted
        # as returned, not only as unused.
        self.tick()
        idle = self.stats()
        self.assertLessEqual(idle["resident"] + 30 * MB, kept["resident"],
                             f"resident: {kept['resident']} -> {idle['resident']}")
        self.assertGreaterEqual(idle["retained"], kept["retained"] + 30 * MB)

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
