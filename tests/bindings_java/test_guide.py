"""The example of docs/java.md, compiled and run as the guide tells a reader
to: javac against orrery-java.jar, java with -Djava.library.path at the
folder of liborrery_java.so, against the standalone local service over HTTP
and over HTTPS (trusting its CA through SSL_CERT_FILE). The JVM runs under
-Xcheck:jni; any JNI warning fails the test.

    ORRERY_JAVAC=... ORRERY_JAVA=... ORRERY_JAR=<orrery-java.jar>
    ORRERY_JAVA_LIBRARY=<liborrery_java.so> ORRERY_LOCAL_SERVICE=<program> python3 test_guide.py
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bindings_python"))

from guide_examples import write_examples  # noqa: E402
from local_service_peer import LocalService  # noqa: E402

GUIDE = os.path.join(HERE, "..", "..", "docs", "java.md")
JNI_WARNING = re.compile(r"WARNING in native method|WARNING: JNI|FATAL ERROR in native method")


class GuideExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.names = write_examples(GUIDE, cls.folder.name)
        cls.jar = os.environ["ORRERY_JAR"]
        compiled = subprocess.run(
            [os.environ["ORRERY_JAVAC"], "-Xlint:all", "-Werror", "-cp", cls.jar]
            + [name for name in cls.names if name.endswith(".java")],
            cwd=cls.folder.name, capture_output=True, text=True, timeout=120)
        if compiled.returncode != 0:
            raise AssertionError(f"javac failed:\n{compiled.stdout}\n{compiled.stderr}")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def run_example(self, *arguments, **environment):
        library_dir = os.path.dirname(os.environ["ORRERY_JAVA_LIBRARY"])
        done = subprocess.run(
            [os.environ["ORRERY_JAVA"], "-Xcheck:jni", f"-Djava.library.path={library_dir}",
             "-cp", f"{self.jar}:.", "GuideExample", *arguments],
            cwd=self.folder.name, env=dict(os.environ, **environment), capture_output=True,
            text=True, timeout=180)
        output = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, output)
        self.assertIsNone(JNI_WARNING.search(output), output)
        return done.stdout

    def test_the_guide_holds_its_example(self):
        self.assertEqual(self.names, ["GuideExample.java"])

    def test_example_over_http_and_https(self):
        expected = [{"order": order, "item": item} for order in (1, 2, 3) for item in (0, 1)]
        for tls in (False, True):
            with self.subTest(tls=tls), LocalService(tls=tls) as service:
                if tls:
                    out = self.run_example(str(service.port), "https",
                                           SSL_CERT_FILE=service.ca_file)
                else:
                    out = self.run_example(str(service.port))
                self.assertIn('acknowledged: {1={"Ok":null}, 2={"Ok":null}, 3={"Ok":null}}', out)
                self.assertIn('refused: {"Err":{"error_code":"InvalidArgument"', out)
                self.assertIn('after close: {"Err":{"error_code":"ClosedChannelError"', out)
                held = service.channel("GUIDE_DB", "PUBLIC", "GUIDE_PIPE", "orders")
                self.assertEqual([json.loads(row) for row in held["rows"]], expected)

    def test_without_the_library_path_the_first_native_fails(self):
        done = subprocess.run(
            [os.environ["ORRERY_JAVA"], "-Djava.library.path=/nonexistent", "-cp",
             f"{self.jar}:.", "GuideExample", "1"],
            cwd=self.folder.name, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("UnsatisfiedLinkError", done.stderr)


if __name__ == "__main__":
    unittest.main()
