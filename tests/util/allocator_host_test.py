"""The library's allocator inside a Python host.

Loads the core library (as the probe shared object) into this interpreter
with ctypes and checks that byte buffers go through the library's private
jemalloc, whose statistics grow while 64 MB of payload is held and shrink
after it is released, and that the host's malloc is left alone.

    python3 allocator_host_test.py path/to/liborrery_allocator_host_probe.so
"""

import ctypes
import sys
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
        before = self.stats()
        for name in FIELDS[:5]:
            self.assertGreater(before[name], 0, name)
        # 64 MB of payload as 16 buffers of 4 MB (a batch's worth of rows).
        self.lib.orrery_probe_hold(16, 4 * MB)
        held = self.stats()
        for name in ("allocated", "active", "resident", "mapped"):
            self.assertGreaterEqual(held[name] - before[name], 64 * MB,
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
        for name in ("je_malloc", "je_mallocx", "je_mallctl", "mallocx", "sdallocx"):
            self.assertFalse(hasattr(self.lib, name), f"{name} is exported")

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
