"""`cmake --install` of a build without sanitizers as a new user runs it: with
the default prefix /usr/local, into a staging folder (DESTDIR), one component
at a time. Each artefact lands where docs/python.md and docs/java.md say,
stripped, with its line tables in a debug file of its own that a debugger
finds by build id; the module lands where Debian's /usr/bin/python3 looks for
it and imports from there without PYTHONPATH; the runtime packages that the
guides list are exactly those whose libraries the installed files need.
The module's folder follows the prefix given at install time (a user base
gets the user site, any other prefix the documented folder), the override
folder wins, and a configuration whose interpreter names no Debian folders
warns and installs to the same folders.

    ORRERY_CMAKE=<cmake> ORRERY_BUILD_DIR=<build dir> ORRERY_INSTALL=python|java \
        python3 test_install.py

ORRERY_INSTALL=python installs the components `python` and `service`, which
need only their own targets built (a Python user's install); `java` installs
the component `java`, and everything at once.
"""

import fnmatch
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(HERE, "..", "..", "docs")
PREFIX = "/usr/local"  # cmake --install's default
HOST_PYTHON = "/usr/bin/python3"
MODULE_SIZE_LIMIT = 10 * 1024 * 1024
CLASSES = ["FFIBootstrap", "FFIChannel", "FFIClient", "TestUtils"]
MODULE = "lib/python3*/dist-packages/_python_ffi.cpython-*.so"

# What each component installs under the prefix (debug files aside).
COMPONENTS = {
    "python": [MODULE],
    "java": ["lib/liborrery_java.so", "share/java/orrery-java.jar"],
    "service": ["bin/orrery-local-service"],
}
# The libraries whose line tables are checked: an exported function of the
# project's code and the source folder its address must resolve into.
EXPORTED_FUNCTION = {
    "_python_ffi": ("PyInit__python_ffi", "src/bindings_python/"),
    "liborrery_java.so": ("Java_com_corvane_ingest_streaming_FFIChannel_appendRows",
                          "src/bindings_java/"),
}
# The guides that list each binary's runtime packages, under the marker
# `<!-- runtime packages of NAME -->`.
GUIDES = {
    "_python_ffi": ["python.md"],
    "liborrery_java.so": ["java.md"],
    "orrery-local-service": ["python.md", "java.md"],
}
RUNTIME_PACKAGES = re.compile(
    r"^<!-- runtime packages of (\S+) -->\n+    apt-get install ([^\n]*)$", re.M)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)


def without_pythonpath():
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONNOUSERSITE"] = "1"
    return env


def install(root, component=None, prefix=PREFIX, build_dir=None, env=None):
    """Installs into the staging folder root (DESTDIR), or into the prefix
    itself when root is None."""
    command = [os.environ["ORRERY_CMAKE"], "--install", build_dir or os.environ["ORRERY_BUILD_DIR"],
               "--prefix", prefix] + (["--component", component] if component else [])
    env = {k: v for k, v in (env or os.environ).items() if k != "DESTDIR"}
    if root is not None:
        env["DESTDIR"] = root
    done = run(command, env=env)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}")
    return done.stdout + done.stderr


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def programs_and_libraries(component):
    """The patterns of COMPONENTS[component] that name ELF files."""
    return [pattern for pattern in COMPONENTS[component] if not pattern.endswith(".jar")]


def key(binary):
    name = os.path.basename(binary)
    return "_python_ffi" if name.startswith("_python_ffi.") else name


def sections(path):
    out = run(["readelf", "--wide", "--sections", path], check=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


def build_id(path):
    out = run(["readelf", "--notes", path], check=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", out).group(1)


def needed(path):
    out = run(["readelf", "--dynamic", path], check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", out)


def packages_of(binary):
    """{NEEDED library: the Debian package that holds the file the loader finds}."""
    found = {}
    for line in run(["ldd", binary], check=True).stdout.splitlines():
        match = re.match(r"\s*(\S+) => (/\S+)", line) or re.match(r"\s*((/\S+))", line)
        if match:
            found.setdefault(os.path.basename(match.group(1)), match.group(2))
    packages = {}
    for library in needed(binary):
        if library not in found:
            raise AssertionError(f"{binary}: the loader finds no {library}")
        path = found[library]
        # Debian's merged /usr: a file that dpkg knows as /usr/lib/... is
        # found at /lib/... and the other way round, and a soname is a link.
        candidates = []
        for p in (path, os.path.realpath(path)):
            other = p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p
            candidates += [p, other]
        for candidate in candidates:
            done = run(["dpkg", "--search", candidate])
            owners = [line.rpartition(": ")[0] for line in done.stdout.splitlines()
                      if line.rpartition(": ")[2] == candidate and not line.startswith("diversion")]
            if owners:
                packages[library] = owners[0].split(", ")[0].split(":")[0]
                break
        else:
            raise AssertionError(f"{binary}: no Debian package holds {path} ({library})")
    return packages


def listed_packages(guide):
    with open(os.path.join(DOCS, guide), encoding="utf-8") as text:
        found = RUNTIME_PACKAGES.findall(text.read())
    lists = {}
    for name, words in found:
        if name in lists:
            raise AssertionError(f"{guide}: two runtime package lists of {name}")
        lists[name] = {word for word in words.split() if not word.startswith("-")}
    return lists


def site_folders(python):
    done = run([python, "-c", "import json, site; print(json.dumps(site.getsitepackages()))"],
               env=without_pythonpath())
    if done.returncode != 0:
        raise AssertionError(f"{python}: {done.stderr}")
    return json.loads(done.stdout)


def relocated_python(root):
    """The host interpreter's own binary at root/usr/bin/python3, over its own
    standard library: its prefix is root/usr, and Debian's site rules give it
    the folders /usr/bin/python3 searches, under root."""
    version = "python%d.%d" % sys.version_info[:2]
    os.makedirs(os.path.join(root, "usr", "bin"), exist_ok=True)
    os.makedirs(os.path.join(root, "usr", "lib"), exist_ok=True)
    python = os.path.join(root, "usr", "bin", "python3")
    shutil.copy2(os.path.realpath(HOST_PYTHON), python)
    os.symlink(os.path.join("/usr/lib", version), os.path.join(root, "usr", "lib", version))
    return python


def user_environment(home, user_base=None):
    """An environment whose home (and user base, when given) is a folder of the
    test's: the real home is never touched."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONUSERBASE", "PYTHONNOUSERSITE")}
    env["HOME"] = home
    if user_base:
        env["PYTHONUSERBASE"] = user_base
    return env


def prefix_cases(folder):
    """(case, prefix, environment of install and import, PYTHONPATH the import
    needs, folder the module must land in) for prefixes that are not staged:
    a prefix of its own, and a user base, by HOME and by PYTHONUSERBASE."""
    version = "python%d.%d" % sys.version_info[:2]
    other = os.path.join(folder, "x")
    home = os.path.join(folder, "home")
    user_base = os.path.join(folder, "user-base")
    home_base = os.path.join(home, ".local")
    other_dir = os.path.join(other, "lib", version, "dist-packages")
    return [
        ("other prefix", other, user_environment(home), other_dir, other_dir),
        ("home prefix", home_base, user_environment(home), None,
         os.path.join(home_base, "lib", version, "site-packages")),
        ("user base", user_base, user_environment(home, user_base), None,
         os.path.join(user_base, "lib", version, "site-packages")),
    ]


def import_module(env, pythonpath, cwd):
    """The path of _python_ffi as /usr/bin/python3 imports it."""
    env = dict(env)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    done = run([HOST_PYTHON, "-c", "import _python_ffi\n"
                "print(_python_ffi.__file__)\nprint(_python_ffi.PyClient)"], env=env, cwd=cwd)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return done.stdout.splitlines()[0]


def configure(build_dir, *options):
    """Configures the host preset into build_dir and gives it this build's
    module, as if built there; returns configure's output."""
    source = os.path.normpath(os.path.join(HERE, "..", ".."))
    done = run([os.environ["ORRERY_CMAKE"], "--preset", "host", "-B", build_dir, *options],
               cwd=source)
    if done.returncode != 0:
        raise AssertionError(f"configure failed:\n{done.stdout}{done.stderr}")
    built = os.environ["ORRERY_BUILD_DIR"]
    for module in glob.glob(os.path.join(built, "src", "bindings_python", "_python_ffi.*.so")):
        shutil.copy2(module, os.path.join(build_dir, os.path.relpath(module, built)))
    return done.stdout + done.stderr


def python_without_debian_schemes(folder):
    """/usr/bin/python3 as a Python built elsewhere has it: no `deb_system` or
    `posix_local` scheme, `posix_prefix` by default."""
    site = os.path.join(folder, "site")
    os.makedirs(site)
    with open(os.path.join(site, "sitecustomize.py"), "w", encoding="utf-8") as out:
        out.write("import sysconfig\n"
                  "for name in ('deb_system', 'posix_local'):\n"
                  "    del sysconfig._INSTALL_SCHEMES[name]\n"
                  "sysconfig._get_preferred_schemes = lambda: {\n"
                  "    'prefix': 'posix_prefix', 'home': 'posix_home', 'user': 'posix_user'}\n"
                  "for function in (sysconfig.get_paths, sysconfig.get_path):\n"
                  "    function.__defaults__ = ('posix_prefix',) + function.__defaults__[1:]\n")
    python = os.path.join(folder, "python3")
    with open(python, "w", encoding="utf-8") as out:
        out.write(f'#!/bin/sh\nPYTHONPATH="{site}" exec {HOST_PYTHON} "$@"\n')
    os.chmod(python, 0o755)
    done = run([python, "-c", "import sysconfig; sysconfig.get_paths('deb_system')"])
    if done.returncode == 0:
        raise AssertionError(f"{python} still has Debian's schemes")
    return python


class InstallChecks:
    """What holds for every component; a subclass names the components it
    installs (COMPONENTS_INSTALLED) and its library of the project's code."""

    COMPONENTS_INSTALLED = []
    LIBRARY = None  # (component, pattern)

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        # component -> the staging folder it was installed into, alone
        cls.roots = {}
        cls.output = ""
        for component in cls.COMPONENTS_INSTALLED:
            cls.roots[component] = os.path.join(cls.folder.name, component)
            cls.output += install(cls.roots[component], component)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def installed(self, component, pattern):
        root = self.roots[component]
        found = glob.glob(os.path.join(root + PREFIX, pattern))
        self.assertEqual(len(found), 1, f"{pattern}: {found}\n{self.output}")
        return found[0]

    def binaries(self):
        """(component, installed path) of every program and library."""
        return [(component, self.installed(component, pattern))
                for component in self.roots for pattern in programs_and_libraries(component)]

    def debug_file(self, component, binary):
        identity = build_id(binary)
        return os.path.join(self.roots[component] + PREFIX, "lib", "debug", ".build-id",
                            identity[:2], identity[2:] + ".debug")

    def assert_holds_exactly(self, root, components):
        patterns = [PREFIX[1:] + "/" + p for c in components for p in COMPONENTS[c]]
        binaries = sum(len(programs_and_libraries(c)) for c in components)
        files = files_under(root)
        for pattern in patterns:
            self.assertEqual(len(fnmatch.filter(files, pattern)), 1, f"{pattern}: {files}")
        debug = fnmatch.filter(files, PREFIX[1:] + "/lib/debug/.build-id/??/*.debug")
        self.assertEqual(len(debug), binaries, files)
        self.assertEqual(len(files), len(patterns) + binaries, files)

    def test_each_component_installs_its_own_files(self):
        for component, root in self.roots.items():
            with self.subTest(component=component):
                self.assert_holds_exactly(root, [component])

    def test_binaries_are_split_from_their_debug_information(self):
        for component, binary in self.binaries():
            with self.subTest(binary=os.path.basename(binary)):
                own = sections(binary)
                self.assertIn(".gnu_debuglink", own)
                self.assertEqual({s for s in own if s.startswith(".debug") or s == ".symtab"},
                                 set())
                debug_file = self.debug_file(component, binary)
                self.assertTrue(os.path.isfile(debug_file), debug_file)
                self.assertEqual(build_id(debug_file), build_id(binary))
                self.assertTrue({".symtab", ".debug_line"} <= sections(debug_file))

    def test_a_stack_address_resolves_to_a_source_line_through_the_debug_file(self):
        component, pattern = self.LIBRARY
        library = self.installed(component, pattern)
        function, source = EXPORTED_FUNCTION[key(library)]
        symbols = run(["nm", "--dynamic", "--defined-only", library], check=True).stdout
        address = re.search(r"^([0-9a-f]+) T " + function + "$", symbols, re.M).group(1)

        def info_line(debug_dir):
            # -iex: before gdb reads the file (and looks for its debug file).
            done = run(["gdb", "-nx", "-batch", "-iex", f"set debug-file-directory {debug_dir}",
                        "-ex", f"info line *0x{address}", library])
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout + done.stderr

        # As the guides say: the debugger's debug-file-directory at P/lib/debug.
        out = info_line(os.path.join(self.roots[component] + PREFIX, "lib", "debug"))
        self.assertRegex(out, r'Line [1-9][0-9]* of "[^"]*' + re.escape(source) + r'[^"]+\.cc"')
        # The stripped file alone has no lines: they come from the debug file.
        self.assertNotRegex(info_line("/nonexistent"), r"Line [0-9]+ of")

    def test_the_guides_list_exactly_the_runtime_packages(self):
        lists = {guide: listed_packages(guide) for guide in ("python.md", "java.md")}
        for _, binary in self.binaries():
            name = key(binary)
            needs = packages_of(binary)
            wanted = set(needs.values())
            for guide in GUIDES[name]:
                with self.subTest(binary=name, guide=guide):
                    listed = lists[guide].get(name)
                    self.assertIsNotNone(listed, f"{guide} has no runtime package list of {name}")
                    self.assertEqual(
                        listed, wanted,
                        f"{guide}, {name}: missing {sorted(wanted - listed)}, not needed"
                        f" {sorted(listed - wanted)} (needed: {needs})")

    def test_a_second_install_keeps_the_debug_files(self):
        for component, root in self.roots.items():
            with self.subTest(component=component):
                pattern = os.path.join(root + PREFIX, "lib/debug/.build-id/*/*")
                before = {path: os.path.getsize(path) for path in glob.glob(pattern)}
                self.assertEqual(len(before), len(programs_and_libraries(component)))
                install(root, component)
                after = {path: os.path.getsize(path) for path in glob.glob(pattern)}
                self.assertEqual(after, before)
        self.test_binaries_are_split_from_their_debug_information()


class PythonUserInstall(InstallChecks, unittest.TestCase):
    """The components `python` and `service` alone: what a Python user
    installs, after building only their targets."""

    COMPONENTS_INSTALLED = ["python", "service"]
    LIBRARY = ("python", MODULE)

    def test_module_lands_where_python_looks_and_imports_without_pythonpath(self):
        searched = site_folders(HOST_PYTHON)
        for prefix in (PREFIX, "/usr"):
            with self.subTest(prefix=prefix):
                root = os.path.join(self.folder.name, "python-in" + prefix.replace("/", "-"))
                install(root, "python", prefix)
                modules = glob.glob(os.path.join(root + prefix, MODULE))
                self.assertEqual(len(modules), 1, files_under(root))
                module = modules[0]
                self.assertLess(os.path.getsize(module), MODULE_SIZE_LIMIT)
                # The folders /usr/bin/python3 searches for this prefix (for
                # /usr, those of /usr/local are not its own).
                own = [d for d in searched if d.startswith(prefix + "/")
                       and not (prefix == "/usr" and d.startswith(PREFIX + "/"))]
                self.assertIn(os.path.dirname(module)[len(root):], own)

                python = relocated_python(root)
                self.assertEqual(site_folders(python), [root + d for d in searched])
                done = run([python, "-c", "import _python_ffi\n"
                            "print(_python_ffi.__file__)\nprint(_python_ffi.PyClient)"],
                           env=without_pythonpath(), cwd=root)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.splitlines()[0], module)

    def assert_module_lands(self, build_dir, cases):
        for case, prefix, env, pythonpath, module_dir in cases:
            with self.subTest(case=case):
                install(None, "python", prefix, build_dir, env)
                found = glob.glob(os.path.join(prefix, "**", "_python_ffi.*.so"), recursive=True)
                self.assertEqual([os.path.dirname(module) for module in found], [module_dir],
                                 files_under(prefix))
                self.assertEqual(os.path.dirname(import_module(env, pythonpath, self.folder.name)),
                                 module_dir)

    def test_module_lands_in_the_folder_of_the_prefix_scheme(self):
        self.assert_module_lands(None, prefix_cases(os.path.join(self.folder.name, "schemes")))

    def configure_fresh(self, *options):
        """Configures the host preset (again) into one build folder of the
        class's: the compiler checks run once."""
        build_dir = os.path.join(self.folder.name, "fresh-build")
        return build_dir, configure(build_dir, *options)

    def test_the_override_folder_wins(self):
        build_dir, _ = self.configure_fresh(f"-DORRERY_HOST_PYTHON={HOST_PYTHON}",
                                            "-DORRERY_INSTALL_PYTHONDIR=python-modules")
        cases = prefix_cases(os.path.join(self.folder.name, "override"))
        self.assert_module_lands(build_dir, [
            (case, prefix, env, os.path.join(prefix, "python-modules"),
             os.path.join(prefix, "python-modules"))
            for case, prefix, env, _, _ in cases])

    def test_a_python_without_debian_schemes_configures_with_a_warning(self):
        folder = os.path.join(self.folder.name, "no-debian-schemes")
        python = python_without_debian_schemes(folder)
        build_dir, output = self.configure_fresh(f"-DORRERY_HOST_PYTHON={python}",
                                                 "-DORRERY_INSTALL_PYTHONDIR=")
        self.assertRegex(output, r"CMake Warning at cmake/Install\.cmake")
        self.assertIn(python, output)
        # The folders Debian's python3 names.
        self.assert_module_lands(build_dir, prefix_cases(folder))
        root = os.path.join(folder, "staged")
        install(root, "python", "/usr", build_dir)
        self.assertEqual(len(glob.glob(os.path.join(root, "usr/lib/python3/dist-packages",
                                                    "_python_ffi.*.so"))), 1, files_under(root))


class JavaInstall(InstallChecks, unittest.TestCase):
    """The component `java`, and a plain install of everything."""

    COMPONENTS_INSTALLED = ["java"]
    LIBRARY = ("java", "lib/liborrery_java.so")

    def test_jar_holds_the_declaration_classes(self):
        jar = self.installed("java", "share/java/orrery-java.jar")
        with zipfile.ZipFile(jar) as archive:
            names = set(archive.namelist())
        for name in CLASSES:
            self.assertIn(f"com/corvane/ingest/streaming/{name}.class", names)

    def test_a_plain_install_holds_every_component(self):
        root = os.path.join(self.folder.name, "everything")
        install(root)
        self.assert_holds_exactly(root, list(COMPONENTS))


if __name__ == "__main__":
    unittest.main(defaultTest={"python": "PythonUserInstall",
                               "java": "JavaInstall"}[os.environ["ORRERY_INSTALL"]])
