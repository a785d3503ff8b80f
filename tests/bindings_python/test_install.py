"""`cmake --install` of a build without sanitizers into a fresh prefix: the
four host artefacts land where docs/python.md and docs/java.md say, stripped,
with their debug information in files of their own; the installed module
imports into /usr/bin/python3 from there and stays a few MB.

    ORRERY_CMAKE=<cmake> ORRERY_BUILD_DIR=<build dir> python3 test_install.py
"""

import glob
import os
import re
import subprocess
import tempfile
import unittest
import zipfile

MODULE_SIZE_LIMIT = 10 * 1024 * 1024
CLASSES = ["FFIBootstrap", "FFIChannel", "FFIClient", "TestUtils"]


def sections(path):
    out = subprocess.run(["readelf", "--wide", "--sections", path], capture_output=True,
                         text=True, check=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


def build_id(path):
    out = subprocess.run(["readelf", "--notes", path], capture_output=True, text=True,
                         check=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", out).group(1)


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.prefix = cls.folder.name
        done = subprocess.run([os.environ["ORRERY_CMAKE"], "--install",
                               os.environ["ORRERY_BUILD_DIR"], "--prefix", cls.prefix],
                              capture_output=True, text=True, timeout=300)
        cls.install_output = done.stdout + done.stderr
        if done.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{cls.install_output}")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def installed(self, pattern):
        found = glob.glob(os.path.join(self.prefix, pattern))
        self.assertEqual(len(found), 1, f"{pattern}: {found}\n{self.install_output}")
        return found[0]

    def binaries(self):
        return [self.installed("lib/python3/dist-packages/_python_ffi.cpython-*.so"),
                self.installed("lib/liborrery_java.so"),
                self.installed("bin/orrery-local-service")]

    def test_module_imports_from_the_prefix_and_is_small(self):
        module = self.binaries()[0]
        self.assertLess(os.path.getsize(module), MODULE_SIZE_LIMIT)
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["PYTHONPATH"] = os.path.dirname(module)
        done = subprocess.run(
            ["/usr/bin/python3", "-c",
             "import _python_ffi; print(_python_ffi.__file__); print(_python_ffi.PyClient)"],
            env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[0], module)

    def test_binaries_are_split_from_their_debug_information(self):
        for binary in self.binaries():
            with self.subTest(binary=os.path.basename(binary)):
                own = sections(binary)
                self.assertIn(".gnu_debuglink", own)
                self.assertEqual({s for s in own if s.startswith(".debug") or s == ".symtab"},
                                 set())
                identity = build_id(binary)
                debug_file = os.path.join(self.prefix, "lib", "debug", ".build-id",
                                          identity[:2], identity[2:] + ".debug")
                self.assertTrue(os.path.isfile(debug_file), debug_file)
                self.assertEqual(build_id(debug_file), identity)
                # The debug file holds what was stripped: the symbol table at least.
                self.assertIn(".symtab", sections(debug_file))

    def test_jar_holds_the_declaration_classes(self):
        jar = self.installed("share/java/orrery-java.jar")
        with zipfile.ZipFile(jar) as archive:
            names = set(archive.namelist())
        for name in CLASSES:
            self.assertIn(f"com/corvane/ingest/streaming/{name}.class", names)

    def test_a_second_install_keeps_the_debug_files(self):
        before = {path: os.path.getsize(path)
                  for path in glob.glob(os.path.join(self.prefix, "lib/debug/.build-id/*/*"))}
        self.assertEqual(len(before), 3, before)
        done = subprocess.run([os.environ["ORRERY_CMAKE"], "--install",
                               os.environ["ORRERY_BUILD_DIR"], "--prefix", self.prefix],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        after = {path: os.path.getsize(path)
                 for path in glob.glob(os.path.join(self.prefix, "lib/debug/.build-id/*/*"))}
        self.assertEqual(after, before)
        self.test_binaries_are_split_from_their_debug_information()


if __name__ == "__main__":
    unittest.main()
