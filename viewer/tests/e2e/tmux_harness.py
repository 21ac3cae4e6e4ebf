"""korvale-view in a real terminal: a tmux server on a private socket, one session of a fixed
size, and its screen read back with capture-pane."""

import os
import re
import subprocess
import time
import uuid

TESTS = os.environ.get("KORVALE_VIEW_TESTS", os.path.join(os.path.dirname(__file__), ".."))
VIEW = os.path.abspath(os.environ.get("KORVALE_VIEW_BIN",
                                      os.path.join(TESTS, "../../build/korvale-view")))


class Tmux:
    """One detached session running `command` (a shell command line) at width x height."""

    def __init__(self, command, width=120, height=40, env=None):
        # The shell says how the program ended and stays, so the screen can still be read.
        command += "; echo korvale-view exited with status $?; exec sleep 600"
        self.socket = f"korvale-view-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        environment = dict(os.environ)
        environment.pop("TMUX", None)
        environment.update({"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
        environment.pop("NO_COLOR", None)
        environment.update(env or {})
        self.env = environment
        self._tmux("-f", "/dev/null", "new-session", "-d", "-s", "view", "-x", str(width),
                   "-y", str(height), command)

    def _tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-u", "-L", self.socket, *args], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              check=check, timeout=30)

    def screen(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "view"] + (["-e"] if escapes else [])
        return self._tmux(*args).stdout

    def wait_for(self, pattern, timeout=10.0, escapes=False):
        """The screen once `pattern` (a regular expression) is on it; fails after `timeout`."""
        return self.wait_until(lambda text: re.search(pattern, text), timeout, escapes,
                               f"{pattern!r} not on screen")

    def wait_until(self, check, timeout=10.0, escapes=False, what="not so"):
        """The screen once `check(screen)` holds; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.screen(escapes)
            if check(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} within {timeout} s:\n{text}")
            time.sleep(0.05)

    def keys(self, *keys):
        self._tmux("send-keys", "-t", "view", *keys)

    def pane(self, field):
        return self._tmux("display-message", "-p", "-t", "view", "#{" + field + "}").stdout.strip()

    def wait_exit(self, timeout=10.0):
        """The program's exit status, once it has ended (the shell around it says so)."""
        screen = self.wait_for(r"korvale-view exited with status \d+", timeout)
        return int(re.search(r"korvale-view exited with status (\d+)", screen).group(1))

    def resize(self, width, height):
        self._tmux("resize-window", "-t", "view", "-x", str(width), "-y", str(height))

    def close(self):
        self._tmux("kill-server", check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
