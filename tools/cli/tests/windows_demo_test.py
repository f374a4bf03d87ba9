#!/usr/bin/env python3
"""`tarlo demo` of the Windows build, run under Wine: the login, the account and both signings
end confirmed against the emulators in the program, as on Linux.

Environment: TARLO_WINDOWS_PROGRAM (tarlo.exe) and TARLO_WINE (the program that runs it).
Usage: windows_demo_test.py
"""
import os
import subprocess
import unittest

WINDOWS = os.environ["TARLO_WINDOWS_PROGRAM"]
WINE = os.environ.get("TARLO_WINE", "wine")
TIMEOUT = 180  # seconds for one run; Wine may make its prefix first


def run(*args):
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    process = subprocess.run([WINE, WINDOWS, "demo", "--wallet-delay-ms", "0", *args],
                             stdin=subprocess.DEVNULL, capture_output=True, env=env,
                             timeout=TIMEOUT)
    return (process.returncode, process.stdout.decode("utf-8", "replace"),
            process.stderr.decode("utf-8", "replace"))


class WindowsDemoTest(unittest.TestCase):
    def test_the_main_job_finishes(self):
        code, out, err = run()
        self.assertEqual(code, 0, out + err)
        self.assertIn("isLoginIn() → true", out)
        self.assertRegex(out, r"getCurrentUserAddress\(\) → 0x[0-9a-f]{40}")
        self.assertEqual(out.count("AuthResultReponse: status confirm"), 2)
        self.assertEqual(out.count("host: forwards the open-URL event on the main thread"), 3)
        self.assertIn("the wallet received exactly this JWT as the deep link's query item", out)
        self.assertIn('"code":"<redacted>"', out)
        self.assertNotIn("\r", out)
        self.assertTrue(
            out.rstrip().endswith("Done: logged in, account read, the query and the items signed."))

    def test_a_rejecting_user_ends_with_a_failed_round_trip(self):
        code, out, err = run("--reject")
        self.assertEqual(code, 1, out + err)
        self.assertIn("AuthResultReponse: status unknown", out)
        self.assertIn("the wallet's user rejected every request", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
