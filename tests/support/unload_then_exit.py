"""Load, unload, exit: each library given is loaded into a Python host that
set OpenSSL up first (it imported ssl, so OpenSSL runs its own cleanup when
the process exits), unloaded again with dlclose, and the host then exits
the normal way. The library gives OpenSSL a handler to call at that
cleanup, so it must stay mapped after the unload: the host must end with
status 0, not a crash at exit.

    python3 unload_then_exit.py LIBRARY...
"""

import os
import subprocess
import sys
import unittest

LIBRARIES = sys.argv[1:]

CHILD = """
import ssl
import _ctypes, ctypes, sys
path = sys.argv[1]
_ctypes.dlclose(ctypes.CDLL(path)._handle)
with open('/proc/self/maps') as maps:
    print('mapped' if any(line.rstrip().endswith(path) for line in maps) else 'unmapped',
          flush=True)
"""


class LoadUnloadExit(unittest.TestCase):
    def test_a_host_that_unloads_the_library_exits_cleanly(self):
        self.assertTrue(LIBRARIES, "name at least one library")
        for library in LIBRARIES:
            with self.subTest(library=os.path.basename(library)):
                path = os.path.realpath(library)
                result = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                self.assertEqual(result.stdout.strip(), "mapped", result.stderr[-2000:])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
