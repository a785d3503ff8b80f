"""`_python_ffi.bootstrap`: process start-up once per process, from the "XQ_"
environment variables, its outcome kept for every later call. Start-up
happens once per process, so every case runs in a fresh interpreter.

    PYTHONPATH=<module dirs> python3 test_bootstrap.py
"""

import json
import os
import subprocess
import sys
import unittest

START_LINE = "Python FFI bootstrap complete with runtime version: "


def run_python(code, **env):
    """Runs `code` in a fresh interpreter; `env` is added to this one's
    environment (a None value removes the variable)."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("XQ_")}
    for key, value in env.items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, env=environment)
    return result


class Bootstrap(unittest.TestCase):
    def test_second_call_returns_the_first_outcome(self):
        result = run_python(
            "import _python_ffi\n"
            "print('first', _python_ffi.bootstrap('3.11.2-first'))\n"
            "print('second', _python_ffi.bootstrap(language_version='3.12.0-second'))\n",
            XQ_LOG_LEVEL="info")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertIn("first None", lines)
        self.assertIn("second None", lines)
        started = [line for line in lines if START_LINE in line]
        self.assertEqual(len(started), 1, result.stdout)
        self.assertIn(START_LINE + "3.11.2-first, SDK version: v1.8.0", started[0])
        self.assertIn("INFO", started[0])
        self.assertIn("core::bindings_python::python_ffi", started[0])
        self.assertNotIn("3.12.0-second", result.stdout)
        # Start-up itself ran once: one logger, one execution environment.
        self.assertEqual(sum("Logger initialized" in line for line in lines), 1, result.stdout)
        self.assertEqual(sum("SDK execution environment initialized" in line for line in lines),
                         1, result.stdout)
        self.assertIn("language=python, version=3.11.2-first", result.stdout)

    def test_failed_start_up_is_raised_on_every_call(self):
        result = run_python(
            "import json, _python_ffi\n"
            "texts = []\n"
            "for version in ('3.11', '3.11-again'):\n"
            "    try:\n"
            "        _python_ffi.bootstrap(version)\n"
            "    except RuntimeError as e:\n"
            "        texts.append(list(e.args))\n"
            "print(json.dumps(texts))\n",
            XQ_PROCESS_INFO_REFRESH_DURATION_MS="-5", XQ_LOG_LEVEL="info")
        self.assertEqual(result.returncode, 0, result.stderr)
        texts = json.loads(result.stdout.splitlines()[-1])
        self.assertEqual(len(texts), 2, result.stdout)
        self.assertEqual(len(texts[0]), 1)
        self.assertEqual(texts[0], texts[1])
        self.assertTrue(texts[0][0].startswith("Failed to initialize"), texts[0][0])
        self.assertNotIn(START_LINE, result.stdout)
        # The second call did not run start-up again.
        self.assertEqual(result.stdout.count("Logger initialized"), 1, result.stdout)

    def test_version_must_be_a_str(self):
        result = run_python(
            "import _python_ffi\n"
            "for bad in (3, None, b'3.11'):\n"
            "    try:\n"
            "        _python_ffi.bootstrap(bad)\n"
            "    except TypeError as e:\n"
            "        print('TypeError:', e)\n"
            "try:\n"
            "    _python_ffi.bootstrap()\n"
            "except TypeError as e:\n"
            "    print('missing:', e)\n"
            "print('then', _python_ffi.bootstrap('3.11.9'))\n",
            XQ_LOG_LEVEL="info")
        self.assertEqual(result.returncode, 0, result.stderr)
        refused = [line for line in result.stdout.splitlines() if line.startswith("TypeError:")]
        self.assertEqual(len(refused), 3, result.stdout)
        for line in refused:
            self.assertIn("language_version", line)
        self.assertIn("missing:", result.stdout)
        self.assertIn("language_version", result.stdout.split("missing:")[1].splitlines()[0])
        # The refused calls left start-up to the first call with a str.
        self.assertIn("then None", result.stdout)
        self.assertIn(START_LINE + "3.11.9,", result.stdout)

    def test_client_before_bootstrap_fails_without_a_runtime(self):
        properties = {"authorization_type": "PAT", "personal_access_token": "t",
                      "account": "a", "user": "u", "scheme": "http", "host": "127.0.0.1",
                      "port": "9"}
        result = run_python(
            "import _python_ffi\n"
            "try:\n"
            f"    _python_ffi.PyClient('c', 'db', 'sch', 'pipe', properties={properties!r})\n"
            "except RuntimeError as e:\n"
            "    print(len(e.args)); print(e.args[0])\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        count, text = result.stdout.strip().split("\n")
        self.assertEqual(count, "1")
        error = json.loads(text)
        self.assertEqual(set(error),
                         {"error_code", "message", "http_status_code", "http_status_name"})
        self.assertEqual(error["error_code"], "Fatal")
        self.assertIn("Runtime is not initialized", error["message"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
