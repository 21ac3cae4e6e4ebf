"""Installing as a Debian tool: make install with DESTDIR and PREFIX, uninstall, the .deb."""

import glob
import os
import subprocess
import tempfile
import unittest

from harness import KORVALE, NO_BUS, SOURCE

BUILD = os.path.dirname(os.path.abspath(KORVALE))
with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
    VERSION = next(line.split("=", 1)[1].strip() for line in cache
                   if line.startswith("CMAKE_PROJECT_VERSION:"))
EXPECTED = {
    "bin/korvale",
    "bin/korvale-view",
    "bin/korvale-mqtt",
    "lib/systemd/system/korvale-mqtt.service",
    "share/man/man1/korvale.1.gz",
    "share/man/man1/korvale-mqtt.1.gz",
    "share/man/man1/korvale-view.1.gz",
    "share/doc/korvale/copyright",
    "share/doc/korvale/changelog.gz",
}


def files_under(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


class Install(unittest.TestCase):
    def setUp(self):
        # The test installs from the same build directory as the user: keep the record of the
        # user's own install, which `make uninstall` reads.
        manifest = os.path.join(BUILD, "install_manifest.txt")
        if os.path.exists(manifest):
            with open(manifest, "rb") as f:
                saved = f.read()

            def restore():
                with open(manifest, "wb") as f:
                    f.write(saved)
            self.addCleanup(restore)

    def test_install_into_destdir_then_uninstall(self):
        with tempfile.TemporaryDirectory(prefix="korvale-destdir-") as destdir:
            env = dict(os.environ, DESTDIR=destdir)
            subprocess.run(["cmake", "--install", BUILD, "--prefix", "/opt/korvale"], env=env,
                           check=True, stdout=subprocess.DEVNULL)
            self.assertEqual(files_under(destdir), {"opt/korvale/" + f for f in EXPECTED})

            installed = os.path.join(destdir, "opt/korvale/bin/korvale")
            process = subprocess.Popen([installed], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=NO_BUS))
            first = process.stdout.readline()
            process.kill()
            process.communicate()
            self.assertRegex(first, rb'^\{.*"type":"[a-z_]+".*\}\n$')

            # A file of the user's own next to ours must survive the uninstall.
            mine = os.path.join(destdir, "opt/korvale/bin/mine")
            open(mine, "w").close()
            subprocess.run(["make", "-s", "-C", SOURCE, "uninstall", f"BUILD={BUILD}",
                            f"DESTDIR={destdir}"], check=True,
                           stdout=subprocess.DEVNULL)
            self.assertEqual(files_under(destdir), {"opt/korvale/bin/mine"})

    def test_debian_package_passes_lintian(self):
        subprocess.run(["cpack", "-G", "DEB"], cwd=BUILD, check=True, stdout=subprocess.DEVNULL)
        packages = glob.glob(os.path.join(BUILD, f"korvale_{VERSION}_*.deb"))
        self.assertEqual(len(packages), 1, packages)
        contents = subprocess.run(["dpkg-deb", "-c", packages[0]], check=True, text=True,
                                  stdout=subprocess.PIPE).stdout
        for f in EXPECTED:
            self.assertIn("./usr/" + f, contents)
        depends = subprocess.run(["dpkg-deb", "-f", packages[0], "Depends"], check=True, text=True,
                                 stdout=subprocess.PIPE).stdout
        for library in ("libsystemd0", "libnl-genl-3-200", "libicu72", "libuuid1", "libsimdjson14",
                        "libncursesw6", "libmosquitto1"):
            self.assertIn(library, depends)
        lint = subprocess.run(["lintian", "--tag-display-limit", "0", packages[0]], text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], lint.stdout)


if __name__ == "__main__":
    unittest.main()
