"""The man page and the bash completion name every command and option the program has.

The commands and options are read from the program's own --help texts, so a command or an option
added without its documentation fails here.

Usage: docs_test.py PROGRAM DOC_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 2 else os.environ.get("TARLO_PROGRAM", "")
DOC_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TARLO_DOC_DIR", "")


def help_text(path):
    result = subprocess.run([PROGRAM, *path, "--help"], capture_output=True, text=True,
                            timeout=30, check=True)
    return result.stdout


def section(text, title):
    match = re.search(rf"^{title}:\n(.*?)(?:\n\n|\Z)", text, flags=re.M | re.S)
    return match.group(1) if match else ""


def command_tree():
    """Every command path (a tuple of names) with its options, from the --help texts."""
    tree = {}
    pending = [()]
    while pending:
        path = pending.pop()
        text = help_text(path)
        options = set(re.findall(r"^\s+(?:-\w,)?(--[a-z][a-z0-9-]*)", section(text, "Options"),
                                 flags=re.M))
        tree[path] = options - {"--help"}
        for name in re.findall(r"^  (\S+)\s", section(text, "Subcommands"), flags=re.M):
            pending.append(path + (name,))
    return tree


TREE = command_tree() if PROGRAM else {}


def completions(line):
    """What bash completion offers for the command line (the cursor at its end)."""
    script = os.path.join(DOC_DIR, "tarlo.bash")
    words = line.split(" ")
    # The functions of the bash-completion package that the script uses, reduced to what the
    # test needs: the words up to the cursor, and no file names.
    program = f"""
_init_completion() {{
    words=("${{COMP_WORDS[@]}}"); cword=$COMP_CWORD
    cur="${{COMP_WORDS[COMP_CWORD]}}"; prev="${{COMP_WORDS[COMP_CWORD-1]}}"
}}
_filedir() {{ COMPREPLY=(FILE); }}
complete() {{ :; }}
source {script!r}
COMP_WORDS=({" ".join(repr(w) for w in words)})
COMP_CWORD={len(words) - 1}
_tarlo
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    result = subprocess.run(["bash", "-c", program], capture_output=True, text=True, timeout=30,
                            check=True)
    return set(result.stdout.split())


class ManPageTest(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(DOC_DIR, "tarlo.1"), encoding="utf-8") as page:
            raw = page.read()
        # Plain text: "\-" is a hyphen, "\fB" and the like switch fonts.
        self.text = re.sub(r"\\f[BIRP]", "", raw.replace("\\-", "-"))

    def test_names_every_command_and_option(self):
        for path, options in TREE.items():
            if path:
                self.assertTrue("tarlo " + " ".join(path) in self.text, f"the man page misses {path}")
            for option in options:
                self.assertTrue(option in self.text, f"the man page misses {path}: {option}")

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_formats_without_warnings(self):
        result = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(DOC_DIR, "tarlo.1")],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")


class CompletionTest(unittest.TestCase):
    def test_offers_the_commands(self):
        top = {path[0] for path in TREE if len(path) == 1}
        self.assertEqual(completions("tarlo "), top)
        for path in TREE:
            children = {p[len(path)] for p in TREE if len(p) == len(path) + 1 and p[:-1] == path}
            if path and children:
                self.assertLessEqual(children, completions("tarlo " + " ".join(path) + " "), path)

    def test_offers_every_option_of_each_command(self):
        for path, options in TREE.items():
            offered = completions(" ".join(("tarlo",) + path + ("--",)))
            self.assertLessEqual(options, offered, path)

    def test_completes_values_it_knows(self):
        self.assertEqual(completions("tarlo emulator --auto a"), {"approve"})
        self.assertEqual(completions("tarlo jwt --key-file "), {"FILE"})
        self.assertEqual(completions("tarlo login --base-url "), set())


if __name__ == "__main__":
    unittest.main()
