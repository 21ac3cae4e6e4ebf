"""bash completion of korvale, korvale-view and korvale-mqtt, as installed: bash-completion
loads it from the install's share/bash-completion/completions on the first Tab after each
program's name, then the function is called with COMP_WORDS as bash would set them. Every
option the programs document (their --help, korvale's manual) can be completed."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import KORVALE, SOURCE
from installed import install

BUILD = os.path.dirname(os.path.abspath(KORVALE))
PROGRAMS = ["korvale", "korvale-view", "korvale-mqtt"]
LOADER = "/usr/share/bash-completion/bash_completion"

# words (the last is the one being completed), then what is offered.
CASES = [
    (["korvale", ""], ["--export-irks", "--id-key", "--irk-file", "--out"]),
    (["korvale", "--o"], ["--out"]),
    (["korvale", "--out", "sc"], ["scan.jsonl"]),
    (["korvale", "--out=sc"], ["--out=scan.jsonl"]),
    # bash splits --out=sc at the '=' by default.
    (["korvale", "--out", "=", "sc"], ["scan.jsonl"]),
    (["korvale", "--out", "=", ""], ["reader.conf", "scan.jsonl", "spool"]),
    (["korvale", "--export-irks", "--i"], ["--id-key", "--irk-file"]),
    (["korvale", "scan.jsonl"], []),
    (["korvale-view", ""], ["reader.conf", "scan.jsonl", "spool"]),
    (["korvale-view", "--s"], ["--summary"]),
    (["korvale-view", "-"], ["--cafile", "--config", "--filter", "--for", "--help", "--mqtt",
                             "--summary", "--topic", "--version", "-V", "-f", "-h", "-s", "-t"]),
    (["korvale-view", "--mqtt", "mq"], ["mqtt://", "mqtts://"]),
    (["korvale-view", "--for", ""], []),
    (["korvale-view", "--config", "r"], ["reader.conf"]),
    (["korvale-mqtt", "--spool-dir", ""], ["spool"]),
    (["korvale-mqtt", "--spool-size", ""], []),
    (["korvale-mqtt", "--rooms", "s"], ["scan.jsonl", "spool"]),
    (["korvale-mqtt", "--", "--r"], []),
    (["korvale-mqtt", "--r"], ["--rooms", "--rooms-file"]),
    (["/usr/bin/korvale-mqtt", "--broker=mqtts"], ["--broker=mqtts://"]),
]


def documented_options(program):
    """The long options a program documents: in --help, or for korvale (which prints nothing)
    in its manual's OPTIONS."""
    if program == "korvale":
        with open(os.path.join(SOURCE, "man/korvale.1")) as f:
            section = f.read().split(".SH OPTIONS", 1)[1].split(".SH ", 1)[0]
        # A hyphen is "\-" in the manual's source, inside a name too (\-\-id\-key).
        return {name.replace("\\-", "-")
                for name in re.findall(r"\\-\\-([a-z](?:[a-z]|\\-[a-z])*)", section)}
    out = subprocess.run([os.path.join(BUILD, program), "--help"], capture_output=True,
                         text=True, check=True).stdout
    # The lines that start with options, up to their description.
    heads = [re.split(r"\s{2,}", line.strip())[0] for line in out.splitlines()
             if line.strip().startswith("-")]
    return set(re.findall(r"--([a-z][a-z-]*)", " ".join(heads)))


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="korvale-completion-")
        install(cls.prefix)
        cls.cwd = tempfile.mkdtemp(prefix="korvale-completion-cwd-")
        for name in ("scan.jsonl", "reader.conf"):
            open(os.path.join(cls.cwd, name), "w").close()
        os.mkdir(os.path.join(cls.cwd, "spool"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix)
        shutil.rmtree(cls.cwd)

    def complete(self, words):
        """COMPREPLY, sorted, after bash-completion has loaded the program's completion."""
        script = f"""
            source {LOADER}
            _completion_loader {words[0]}
            COMP_WORDS=({' '.join(f"'{w}'" for w in words)})
            COMP_CWORD={len(words) - 1}
            registered=$(complete -p {os.path.basename(words[0])})
            function=${{registered#*-F }}; function=${{function%% *}}
            "$function" {words[0]} "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
            printf '%s\\n' "${{COMPREPLY[@]}}"
        """
        env = dict(os.environ, XDG_DATA_DIRS=os.path.join(self.prefix, "share"),
                   BASH_COMPLETION_USER_DIR=os.path.join(self.cwd, "none"))
        result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], cwd=self.cwd,
                                env=env, capture_output=True, text=True)
        self.assertEqual(result.stderr, "", words)
        return sorted(line for line in result.stdout.splitlines() if line)

    def test_cases(self):
        for words, offered in CASES:
            self.assertEqual(self.complete(words), sorted(offered), words)

    def test_every_documented_option(self):
        for program in PROGRAMS:
            offered = {o[2:] for o in self.complete([program, "--"])}
            missing = documented_options(program) - offered
            self.assertEqual(missing, set(), program)


if __name__ == "__main__":
    unittest.main()
