"""The build installed into a folder of a test's own, for the tests of what the install ships."""

import os
import subprocess

from harness import KORVALE

BUILD = os.path.dirname(os.path.abspath(KORVALE))


def install(prefix, destdir=None):
    """cmake --install of the build into PREFIX, under DESTDIR when given. The component name
    has cmake write a manifest of its own, not the one of the user's install."""
    env = {key: value for key, value in os.environ.items() if key != "DESTDIR"}
    if destdir:
        env["DESTDIR"] = destdir
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix, "--component",
                    "Unspecified"], env=env, check=True, stdout=subprocess.DEVNULL)
