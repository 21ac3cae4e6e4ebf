"""The sensor's systemd units as installed: systemd-analyze verify finds nothing, the security
review rates each service 3.0 or better and every exception it still counts is named, with its
reason, in a comment of the unit; korvale alone holds a capability, CAP_NET_ADMIN, under the
packaged system user that its GeoClue agent shares; every command is an absolute path, no
shell."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from installed import install

AGENT = "/usr/libexec/geoclue-2.0/demos/agent"
UNITS = ["korvale.service", "korvale-mqtt.service", "korvale-geoclue-agent.service",
         "korvale-stream.socket"]
SERVICES = [unit for unit in UNITS if unit.endswith(".service")]
WORST_EXPOSURE = 3.0


def parse_unit(path):
    """{section: {key: [values]}}; comments as a list of lines under the key None."""
    sections, section, comments = {}, None, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                comments.append(line)
            elif line.startswith("["):
                section = sections.setdefault(line.strip("[]"), {})
            elif "=" in line:
                key, _, value = line.partition("=")
                section.setdefault(key, []).append(value)
    sections[None] = comments
    return sections


class Units(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Installed under a prefix of its own, without DESTDIR, so that every path the units
        # name is where they say.
        cls.prefix = tempfile.mkdtemp(prefix="korvale-units-")
        install(cls.prefix)
        cls.dir = os.path.join(cls.prefix, "lib/systemd/system")
        cls.units = {unit: parse_unit(os.path.join(cls.dir, unit)) for unit in UNITS}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix)

    def test_verify_finds_nothing(self):
        env = dict(os.environ, MANPATH=os.path.join(self.prefix, "share/man") + ":")
        result = subprocess.run(["systemd-analyze", "verify", "--man=yes",
                                 *(os.path.join(self.dir, unit) for unit in UNITS)],
                                env=env, capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_security_review(self):
        for unit in SERVICES:
            path = os.path.join(self.dir, unit)
            text = subprocess.run(["systemd-analyze", "security", "--offline=yes", path],
                                  capture_output=True, text=True).stdout
            level = re.search(r"Overall exposure level for \S+: (\d+\.\d)", text)
            self.assertIsNotNone(level, unit + ": " + text[-500:])
            self.assertLessEqual(float(level.group(1)), WORST_EXPOSURE, unit + ": " + text)

            review = json.loads(subprocess.run(
                ["systemd-analyze", "security", "--offline=yes", "--json=short", path],
                capture_output=True, text=True, check=True).stdout)
            counted = [e["name"] for e in review if e["exposure"] and float(e["exposure"]) > 0]
            comments = self.units[unit][None]
            unexplained = [name for name in counted
                           if not any(line.startswith(f"# {name}: ") for line in comments)]
            self.assertEqual(unexplained, [], f"{unit}: exceptions without a '# NAME: why' line")

    def test_commands_are_absolute_paths_of_the_programs(self):
        programs = {"korvale.service": os.path.join(self.prefix, "bin/korvale"),
                    "korvale-mqtt.service": os.path.join(self.prefix, "bin/korvale-mqtt"),
                    "korvale-geoclue-agent.service": AGENT}
        for unit, program in programs.items():
            commands = [value for key, values in self.units[unit]["Service"].items()
                        if key.startswith("Exec") for value in values]
            self.assertEqual([c.split()[0] for c in commands], [program], unit)

    def test_privileges(self):
        service = {unit: self.units[unit]["Service"] for unit in SERVICES}
        with open(os.path.join(self.prefix, "lib/sysusers.d/korvale.conf")) as f:
            users = [line.split()[1] for line in f if line.startswith("u ")]
        cases = [
            # unit, User=, AmbientCapabilities=, CapabilityBoundingSet=
            ("korvale.service", users, ["CAP_NET_ADMIN"], ["CAP_NET_ADMIN"]),
            ("korvale-geoclue-agent.service", users, None, [""]),
            ("korvale-mqtt.service", None, None, [""]),
        ]
        for unit, user, ambient, bounding in cases:
            self.assertEqual(service[unit].get("User"), user, unit)
            self.assertEqual(service[unit].get("AmbientCapabilities"), ambient, unit)
            self.assertEqual(service[unit].get("CapabilityBoundingSet"), bounding, unit)
            self.assertEqual(service[unit].get("NoNewPrivileges"), ["yes"], unit)
        self.assertEqual(service["korvale-mqtt.service"].get("DynamicUser"), ["yes"])


if __name__ == "__main__":
    unittest.main()
