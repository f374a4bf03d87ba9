#!/usr/bin/env python3
"""`tarlo jwt` of the Windows build, run under Wine, against the Linux build's: for every form of
the table, the same exit code and the same bytes on standard output (the token, its header and
its payload), whatever the texts hold.

Environment: TARLO_LINUX_PROGRAM (the Linux `tarlo`), TARLO_WINDOWS_PROGRAM (tarlo.exe) and
TARLO_WINE (the program that runs it). Usage: windows_jwt_test.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

LINUX = os.environ.get("TARLO_LINUX_PROGRAM", "")
WINDOWS = os.environ["TARLO_WINDOWS_PROGRAM"]
WINE = os.environ.get("TARLO_WINE", "wine")
TIMEOUT = 120  # seconds for one run; Wine may make its prefix first


def run(command, args, env_key):
    env = dict(os.environ)
    env.pop("TARLO_JWT_KEY", None)
    if env_key is not None:
        env["TARLO_JWT_KEY"] = env_key
    env.setdefault("WINEDEBUG", "-all")
    process = subprocess.run(command + ["jwt", *args], stdin=subprocess.DEVNULL,
                             capture_output=True, env=env, timeout=TIMEOUT)
    return process.returncode, process.stdout


class WindowsJwtTest(unittest.TestCase):
    def test_the_windows_program_prints_what_the_linux_program_prints(self):
        with tempfile.NamedTemporaryFile("wb", suffix=".key", delete=False) as key_file:
            key_file.write("schlüssel\n".encode("utf-8"))
        self.addCleanup(os.unlink, key_file.name)
        cases = [
            ("one auth item", ["--key", "k", "--address", "0xA", "--auth", "Sign in"], None),
            ("every kind with memos",
             ["--key", "secret", "--address", "0xA/B", "--auth", "a1", "--memo", "Sign-in:blue",
              "--transaction", "0xf86c", "--message",
              "string:Example Shop:merchant,amount:12.50 EUR:total", "--memo", "Order:red"], None),
            ("escapes, colons and commas",
             ["--key", "k", "--address", "x", "--message",
              "url:https\\://x.example/a\\,b:link,time:12:30:start", "--memo", "Note: pay now:green"],
             None),
            ("unicode, quotes, slashes and backslashes",
             ["--key", "k\u00e9y", "--address", "Stra\u00dfe/\u65e5\u672c",
              "--auth", 'Gr\u00fc\u00dfe "\u2713" a/b \\ c \U0001F600',
              "--memo", "\u00dcber\\\\weisung/1:gr\u00fcn"], None),
            ("an empty text", ["--key", "k", "--address", "", "--auth", ""], None),
            ("the key from a file", ["--key-file", key_file.name, "--address", "a", "--auth", "b"],
             None),
            ("the key from the environment", ["--address", "a", "--auth", "b"], "cl\u00e9 \u2713"),
            ("a key longer than a block", ["--key", "k" * 100, "--address", "a", "--auth", "b"],
             None),
            ("no key", ["--address", "a", "--auth", "b"], None),
            ("no item", ["--key", "k", "--address", "a"], None),
            ("an empty key", ["--key", "", "--address", "a", "--auth", "b"], None),
        ]
        for name, args, env_key in cases:
            with self.subTest(name):
                linux = run([LINUX], args, env_key)
                windows = run([WINE, WINDOWS], args, env_key)
                self.assertEqual(windows[0], linux[0])
                self.assertEqual(windows[1], linux[1])
                if linux[0] == 0:
                    self.assertEqual(windows[1].count(b"\n"), 3)
                    self.assertNotIn(b"\r", windows[1])


if __name__ == "__main__":
    if not os.path.isfile(LINUX):
        print("skipped: no Linux tarlo program at %r (build the default preset first)" % LINUX)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
