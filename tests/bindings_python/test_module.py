"""The module `_python_ffi` as a shared object and as a Python module, the
argument conversions, and core errors as Python exceptions.

    PYTHONPATH=<module dirs> python3 test_module.py
"""

import importlib
import json
import os
import subprocess
import sys
import unittest

import _python_ffi
import _python_ffi_probe as probe


def run_python(code):
    """Runs `code` in a fresh interpreter with this one's module path."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ))


class SharedObject(unittest.TestCase):
    path = _python_ffi.__file__

    def test_file_name(self):
        self.assertEqual(os.path.basename(self.path), "_python_ffi.cpython-311-x86_64-linux-gnu.so")

    def test_exports_only_the_init_function(self):
        out = subprocess.run(["nm", "-D", "--defined-only", self.path], check=True,
                             capture_output=True, text=True).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        self.assertEqual(symbols, ["PyInit__python_ffi"])

    def test_does_not_link_libpython(self):
        out = subprocess.run(["readelf", "-d", self.path], check=True,
                             capture_output=True, text=True).stdout
        needed = [line for line in out.splitlines() if "(NEEDED)" in line]
        self.assertTrue(needed)
        self.assertFalse([line for line in needed if "libpython" in line], needed)


class Module(unittest.TestCase):
    def test_contents_in_order(self):
        members = [name for name in vars(_python_ffi) if not name.startswith("__")]
        self.assertEqual(members, ["bootstrap", "PyClient", "PyBinaryInputFormat", "PyChannel",
                                   "PyChannelStatus"])
        self.assertIsNone(_python_ffi.__doc__)
        self.assertEqual(_python_ffi.PyBinaryInputFormat.__module__, "_python_ffi")

    def test_import_starts_no_thread(self):
        result = run_python(
            "import os\n"
            "before = len(os.listdir('/proc/self/task'))\n"
            "import _python_ffi\n"
            "print(before, len(os.listdir('/proc/self/task')))\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        before, after = result.stdout.split()
        self.assertEqual(before, after)

    def test_other_interpreters_are_refused(self):
        # Whichever interpreter imports the module first owns it.
        result = run_python(
            "import _python_ffi, _xxsubinterpreters as interpreters\n"
            "sub = interpreters.create()\n"
            "interpreters.run_string(sub, 'import _python_ffi')\n"
            "print('imported by both')\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("ImportError", result.stderr)
        self.assertNotIn("imported by both", result.stdout)
        result = run_python(
            "import _xxsubinterpreters as interpreters\n"
            "sub = interpreters.create()\n"
            "interpreters.run_string(sub, 'import _python_ffi')\n"
            "try:\n"
            "    import _python_ffi\n"
            "except ImportError as e:\n"
            "    print('refused:', e)\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("refused: _python_ffi is already loaded by another interpreter",
                      result.stdout)

    def test_reimport_gives_the_same_module(self):
        module = _python_ffi
        del sys.modules["_python_ffi"]
        self.assertIs(importlib.import_module("_python_ffi"), module)

    def test_reimport_gives_the_same_classes(self):
        cls = _python_ffi.PyBinaryInputFormat
        del sys.modules["_python_ffi"]
        again = importlib.import_module("_python_ffi")
        self.assertIs(again.PyBinaryInputFormat, cls)
        self.assertIs(again.PyBinaryInputFormat.HEX, cls.HEX)


class ErrorMapping(unittest.TestCase):
    def test_core_errors_raise_runtime_error_with_json(self):
        for kind, code, status, name in [
                ("retries_exhausted", "HttpRetriesExhaustedError", 500, "Internal Server Error"),
                ("closed_channel", "ClosedChannelError", 409, "Conflict"),
                ("some failure", "Fatal", 500, "Internal Server Error")]:
            with self.subTest(kind):
                with self.assertRaises(RuntimeError) as raised:
                    probe.raise_error(kind)
                self.assertIs(type(raised.exception), RuntimeError)
                self.assertEqual(len(raised.exception.args), 1)
                error = json.loads(raised.exception.args[0])
                self.assertEqual(set(error),
                                 {"error_code", "message", "http_status_code", "http_status_name"})
                self.assertEqual(error["error_code"], code)
                self.assertEqual(error["http_status_code"], status)
                self.assertEqual(error["http_status_name"], name)
                self.assertNotIn("\n", raised.exception.args[0])  # compact

    def test_blocking_call_without_runtime_raises_display_text(self):
        result = run_python(
            "import _python_ffi_probe as probe\n"
            "try:\n"
            "    probe.block_on_runtime()\n"
            "except RuntimeError as e:\n"
            "    print(len(e.args)); print(e.args[0])\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        count, text = result.stdout.strip().split("\n")
        self.assertEqual(count, "1")
        self.assertEqual(text, "Unexpected failure: Runtime is not initialized, source: None")


class ArgumentConversion(unittest.TestCase):
    def test_accepted(self):
        class Text(str):
            pass

        class Bytes(bytes):
            pass

        class Names(list):
            pass

        class Props(dict):
            pass

        class Index:
            def __index__(self):
                return 7

        cases = [
            ("text", "caf\u00e9", "caf\u00e9"),
            ("text", Text("sub"), "sub"),
            ("optional_text", None, None),
            ("flag", True, True),
            ("flag", False, False),
            ("i64", -(2 ** 63), -(2 ** 63)),
            ("i64", 2 ** 63 - 1, 2 ** 63 - 1),
            ("i64", True, 1),
            ("i64", Index(), 7),
            ("optional_u64", None, None),
            ("optional_u64", 0, 0),
            ("optional_u64", 2 ** 64 - 1, 2 ** 64 - 1),
            ("bytes", b"{\"a\":1}\n", b"{\"a\":1}\n"),
            ("bytes", Bytes(b"x"), b"x"),
            ("text_list", ["a", "b"], ["a", "b"]),
            ("text_list", Names(["c"]), ["c"]),
            ("text_map", {"k": "v"}, {"k": "v"}),
            ("text_map", Props(k="v"), {"k": "v"}),
        ]
        for kind, value, expected in cases:
            with self.subTest(kind=kind, value=value):
                self.assertEqual(probe.convert(kind, value), expected)

    def test_refused(self):
        cases = [
            ("text", 5, TypeError),
            ("text", b"bytes", TypeError),
            ("text", "\udc80", UnicodeEncodeError),
            ("flag", 1, TypeError),
            ("flag", None, TypeError),
            ("i64", 1.0, TypeError),
            ("i64", "1", TypeError),
            ("i64", 2 ** 63, OverflowError),
            ("optional_u64", -1, OverflowError),
            ("optional_u64", 2 ** 64, OverflowError),
            ("optional_u64", 1.5, TypeError),
            ("bytes", bytearray(b"x"), TypeError),
            ("bytes", memoryview(b"x"), TypeError),
            ("bytes", "x", TypeError),
            ("text_list", ("a",), TypeError),
            ("text_list", ["a", 1], TypeError),
            ("text_map", [("k", "v")], TypeError),
            ("text_map", {"k": 5}, TypeError),
            ("text_map", {5: "v"}, TypeError),
        ]
        for kind, value, error in cases:
            with self.subTest(kind=kind, value=value):
                with self.assertRaises(error) as raised:
                    probe.convert(kind, value)
                if error is not UnicodeEncodeError:
                    self.assertIn("argument 'value'", str(raised.exception))

    def test_secret_values_stay_out_of_messages(self):
        with self.assertRaises(TypeError) as raised:
            probe.convert("text_map", {"private_key": b"secret-bytes"})
        self.assertIn("private_key", str(raised.exception))
        self.assertNotIn("secret", str(raised.exception).replace("private_key", ""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
