"""The manuals and the README against what is built and installed: each manual's ENVIRONMENT
names every variable its program (or a library that speaks for it) reads, each of our files
that a FILES section names is where the package puts it, the pages render without a warning,
and the README keeps a newcomer's order."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import SOURCE
from installed import install

# Each program's sources, and the variables its libraries read on its behalf.
PROGRAMS = {
    "korvale": (["src"], {"DBUS_SYSTEM_BUS_ADDRESS", "NLCB", "NLDBG"}),
    "korvale-view": (["viewer/src"], {"TERM"}),
    "korvale-mqtt": (["mqtt/src"], set()),
}
# Of the README's sections, the ones a newcomer reads first, in the order they come.
README_ORDER = ["Start here", "What it writes", "Privileges", "Watching a survey: korvale-view",
                "A fleet: korvale-mqtt", "Install"]


def manual(program):
    with open(os.path.join(SOURCE, "man", program + ".1"), encoding="utf-8") as f:
        return f.read()


def section(text, name):
    found = re.search(rf"^\.SH {name}\n(.*?)(?=^\.SH |\Z)", text, re.M | re.S)
    return found.group(1) if found else ""


def roff_words(text):
    """The text without roff's escapes for hyphens and fonts."""
    return re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-")


def read_variables(directories):
    names = set()
    for directory in directories:
        for path in glob.glob(os.path.join(SOURCE, directory, "**/*.cpp"), recursive=True):
            if path.endswith("_test.cpp"):
                continue
            with open(path, encoding="utf-8") as f:
                names.update(re.findall(r'getenv\("([A-Z_]+)"\)', f.read()))
    return names


class Manuals(unittest.TestCase):
    def test_environment(self):
        for program, (sources, libraries) in PROGRAMS.items():
            environment = roff_words(section(manual(program), "ENVIRONMENT"))
            tags = re.findall(r"^\.BR? (.*)$", environment, re.M)
            listed = {name for tag in tags for name in re.findall(r"[A-Z][A-Z_]+", tag)}
            self.assertEqual((read_variables(sources) | libraries) - listed, set(), program)

    def test_files_are_where_the_package_puts_them(self):
        # The package's layout: an install with the prefix /usr, under a DESTDIR.
        root = tempfile.mkdtemp(prefix="korvale-layout-")
        self.addCleanup(shutil.rmtree, root)
        install("/usr", destdir=root)
        for program in PROGRAMS:
            files = roff_words(section(manual(program), "FILES"))
            named = re.findall(r"^\.I (/\S+)", files, re.M)
            ours = [p for p in named if "korvale" in p and not p.startswith(("/var/", "/run/"))]
            self.assertTrue(ours or program == "korvale-view", program)
            for path in ours:
                self.assertTrue(os.path.exists(root + path), f"{program}: {path}")

    def test_pages_render_cleanly(self):
        for program in PROGRAMS:
            result = subprocess.run(["man", "--warnings", "-l", "-E", "UTF-8",
                                     os.path.join(SOURCE, "man", program + ".1")],
                                    env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"),
                                    capture_output=True, text=True)
            self.assertEqual((result.returncode, result.stderr), (0, ""), program)

    def test_readme_order(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            headings = re.findall(r"^## (.+)$", f.read(), re.M)
        self.assertEqual([h for h in headings if h in README_ORDER], README_ORDER)


if __name__ == "__main__":
    unittest.main()
