"""Installing as a Debian tool: make install with DESTDIR and PREFIX and make uninstall after it,
the .deb, and a set-up for make run and make install that builds and needs no test."""

import glob
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import KORVALE, NO_BUS, SOURCE

BUILD = os.path.dirname(os.path.abspath(KORVALE))
with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
    VERSION = next(line.split("=", 1)[1].strip() for line in cache
                   if line.startswith("CMAKE_PROJECT_VERSION:"))
PROGRAMS = ["korvale", "korvale-view", "korvale-mqtt"]
EXPECTED = {
    *(f"bin/{p}" for p in PROGRAMS),
    *(f"share/man/man1/{p}.1.gz" for p in PROGRAMS),
    *(f"share/bash-completion/completions/{p}" for p in PROGRAMS),
    "lib/systemd/system/korvale.service",
    "lib/systemd/system/korvale-mqtt.service",
    "lib/systemd/system/korvale-stream.socket",
    "lib/systemd/system/korvale-geoclue-agent.service",
    "lib/sysusers.d/korvale.conf",
    "share/doc/korvale/copyright",
    "share/doc/korvale/changelog.gz",
}
# The samples, which are the user's once installed (under PREFIX/etc, or /etc for /usr).
SAMPLES = {"etc/korvale/mqtt.conf", "etc/default/korvale-mqtt"}
LOGIN = "etc/korvale/mqtt.conf"


def files_under(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def dirs_under(root):
    return {os.path.relpath(d, root) for d, _, _ in os.walk(root)} - {"."}


def make(*args, **kw):
    return subprocess.run(["make", "-s", "-C", SOURCE, f"BUILD={BUILD}", *args],
                          check=True, capture_output=True, text=True, **kw)


def no_secret(path):
    """Whether the login file sets no password: every line a comment or empty."""
    with open(path) as f:
        return all(not line.strip() or line.lstrip().startswith("#") for line in f)


class Install(unittest.TestCase):
    def setUp(self):
        # The test installs from the same build directory as the user: keep the record of the
        # user's own install, which `make uninstall` reads.
        record = os.path.join(BUILD, "installed.txt")
        if os.path.exists(record):
            with open(record, "rb") as f:
                saved = f.read()

            def restore():
                with open(record, "wb") as f:
                    f.write(saved)
            self.addCleanup(restore)
        else:
            self.addCleanup(lambda: os.path.exists(record) and os.remove(record))
        self.destdir = tempfile.mkdtemp(prefix="korvale-destdir-")
        self.addCleanup(shutil.rmtree, self.destdir)

    def install(self):
        # What make install runs once the programs are built.
        subprocess.run([os.path.join(SOURCE, "scripts/install"), BUILD, "/opt/korvale"],
                       env=dict(os.environ, DESTDIR=self.destdir), check=True,
                       stdout=subprocess.DEVNULL)

    def uninstall(self):
        return make("uninstall", f"DESTDIR={self.destdir}").stdout

    def path(self, relative):
        return os.path.join(self.destdir, "opt/korvale", relative)

    def test_install_then_uninstall(self):
        self.install()
        self.assertEqual(files_under(self.destdir), {"opt/korvale/" + f for f in EXPECTED | SAMPLES})
        mode = stat.S_IMODE(os.stat(self.path(LOGIN)).st_mode)
        self.assertEqual(mode, 0o600, "the login sample is for its owner alone")
        self.assertTrue(no_secret(self.path(LOGIN)), "the login sample holds no password")

        process = subprocess.Popen([self.path("bin/korvale")], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=NO_BUS))
        first = process.stdout.readline()
        process.kill()
        process.communicate()
        self.assertRegex(first, rb'^\{.*"type":"[a-z_]+".*\}\n$')

        self.uninstall()
        self.assertEqual(dirs_under(self.destdir), set(), "every directory the install made goes")

    def test_uninstall_leaves_what_is_not_its_own(self):
        # A directory that was there before (empty, even), a file of the user's own next to
        # ours, and a sample the user has changed all stay.
        os.makedirs(self.path("share/man/man1"))
        self.install()
        with open(self.path("bin/mine"), "w"):
            pass
        with open(self.path("etc/default/korvale-mqtt"), "a") as f:
            f.write("KORVALE_MQTT_ARGS=--broker mqtts://broker.lan\n")
        # Installing again keeps the changed sample and still knows the directories it made.
        self.install()
        with open(self.path("etc/default/korvale-mqtt")) as f:
            self.assertIn("broker.lan", f.read())

        out = self.uninstall()
        self.assertIn("kept", out)
        self.assertEqual(files_under(self.destdir),
                         {"opt/korvale/bin/mine", "opt/korvale/etc/default/korvale-mqtt"})
        self.assertEqual(dirs_under(self.destdir),
                         {"opt", "opt/korvale", "opt/korvale/bin", "opt/korvale/etc",
                          "opt/korvale/etc/default", "opt/korvale/share",
                          "opt/korvale/share/man", "opt/korvale/share/man/man1"})

    def test_debian_package(self):
        subprocess.run(["cpack", "-G", "DEB"], cwd=BUILD, check=True, stdout=subprocess.DEVNULL)
        packages = glob.glob(os.path.join(BUILD, f"korvale_{VERSION}_*.deb"))
        self.assertEqual(len(packages), 1, packages)
        listing = subprocess.run(["dpkg-deb", "-c", packages[0]], check=True, text=True,
                                 stdout=subprocess.PIPE).stdout
        modes = {line.split()[-1][2:]: line.split()[0] for line in listing.splitlines()}
        for f in EXPECTED:
            self.assertIn("usr/" + f, modes)
        for f in SAMPLES:
            self.assertIn(f, modes)
        self.assertEqual(modes[LOGIN], "-rw-------")

        control = tempfile.mkdtemp(prefix="korvale-control-")
        self.addCleanup(shutil.rmtree, control)
        subprocess.run(["dpkg-deb", "-e", packages[0], control], check=True)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(set(f.read().split()), {"/" + f for f in SAMPLES})
        with open(os.path.join(control, "postinst")) as f:
            self.assertIn("systemd-sysusers korvale.conf", f.read())
        extracted = tempfile.mkdtemp(prefix="korvale-deb-")
        self.addCleanup(shutil.rmtree, extracted)
        subprocess.run(["dpkg-deb", "-x", packages[0], extracted], check=True)
        self.assertTrue(no_secret(os.path.join(extracted, LOGIN)))
        with open(os.path.join(extracted, "usr/lib/systemd/system/korvale-mqtt.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/bin/korvale-mqtt ", unit)
        self.assertIn("LoadCredential=mqtt.conf:/etc/korvale/mqtt.conf", unit)

        depends = subprocess.run(["dpkg-deb", "-f", packages[0], "Depends"], check=True, text=True,
                                 stdout=subprocess.PIPE).stdout
        for library in ("libsystemd0", "libnl-genl-3-200", "libicu72", "libuuid1", "libsimdjson14",
                        "libncursesw6", "libmosquitto1"):
            self.assertIn(library, depends)
        lint = subprocess.run(["lintian", "--tag-display-limit", "0", packages[0]], text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], lint.stdout)


class LeanSetup(unittest.TestCase):
    """make run and make install: the build list alone, and nothing of the tests built."""

    def test_install_and_run_build_only_the_programs(self):
        fresh = tempfile.mkdtemp(prefix="korvale-lean-")
        self.addCleanup(shutil.rmtree, fresh)
        for target in ("install", "run", "deb"):
            commands = subprocess.run(["make", "-n", "-C", SOURCE, target, f"BUILD={fresh}"],
                                      check=True, capture_output=True, text=True).stdout
            setups = re.findall(r"^scripts/setup (.*)$", commands, re.M)
            builds = re.findall(r"^cmake --build .*$", commands, re.M)
            self.assertEqual(setups, ["build deb" if target == "deb" else "build"], target)
            self.assertEqual(len(builds), 1, commands)
            self.assertTrue(builds[0].endswith("--target programs"), builds[0])
            self.assertIn("-DKORVALE_TESTS=OFF -DKORVALE_BENCH=OFF", commands.replace("\\\n", ""))

    def test_build_list_covers_a_build_without_tests(self):
        # A build directory as make install makes it: configured without tests, it looks for
        # nothing that only the tests use, and every header, library and tool it found comes
        # from a package of the build list.
        fresh = tempfile.mkdtemp(prefix="korvale-lean-")
        self.addCleanup(shutil.rmtree, fresh)
        subprocess.run(["cmake", "-S", SOURCE, "-B", fresh, "-DKORVALE_TESTS=OFF",
                        "-DKORVALE_BENCH=OFF"], check=True, capture_output=True)
        with open(os.path.join(fresh, "CMakeCache.txt")) as f:
            cache = f.read()
        for test_only in ("GTest", "benchmark_DIR", "nlohmann_json_DIR", "MOSQUITTO_BROKER"):
            self.assertNotIn(test_only, cache)
        # What it found: the regular files the cache names (compilers, libraries, CMake
        # package files), the packages' CMake files and pkg-config files, and the tools it runs.
        found = set()
        for key, value in re.findall(r"^([A-Za-z0-9_]+):[A-Z]+=(/\S+)$", cache, re.M):
            if value.startswith(fresh) or (key.startswith("CMAKE_") and "COMPILER" not in key):
                continue
            if key.endswith("_DIR"):
                found.update(glob.glob(os.path.join(value, "*onfig.cmake")))
            elif os.path.isfile(value):
                found.add(value)
        for module in re.findall(r"^__pkg_config_arguments_\w+:INTERNAL=(.*)$", cache, re.M):
            for name in module.split(";"):
                if name not in ("REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH",
                                "NO_CMAKE_ENVIRONMENT_PATH"):
                    found.add(subprocess.run(["pkg-config", "--path", name], check=True,
                                             capture_output=True, text=True).stdout.strip())
        for tool in ("cmake", "make", "pkg-config", "gzip"):
            found.add(shutil.which(tool))
        self.assertGreater(len(found), 10, found)

        listed = set(subprocess.run([os.path.join(SOURCE, "scripts/setup"), "--print", "build"],
                                    check=True, capture_output=True, text=True).stdout.split())
        brought = set(subprocess.run(
            ["apt-cache", "depends", "--recurse", "--installed", "--no-recommends",
             "--no-suggests", "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances",
             *listed], check=True, capture_output=True, text=True).stdout.split())
        missing = {}
        for path in sorted(found):
            owner = subprocess.run(["dpkg", "-S", os.path.realpath(path)], capture_output=True,
                                   text=True)
            packages = {p.strip().split(":")[0] for p in owner.stdout.split(": ")[0].split(",")}
            if owner.returncode == 0 and not packages & brought:
                missing[path] = packages
        self.assertEqual(missing, {}, "files the build uses from packages outside the build list")


if __name__ == "__main__":
    unittest.main()
