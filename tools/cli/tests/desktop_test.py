#!/usr/bin/env python3
"""The way back on a real desktop: the `tarlo` program with the real xdg-utils in a desktop of
the test's own (a temporary HOME and XDG folders, no desktop environment, no session bus, a
dummy DISPLAY so that the generic xdg-open routes schemes to their handlers).

The wallet application is a stand-in script registered as the handler of tarlo-wallet:
addresses. Started by the real xdg-open with the library's deep link, it decides the request at
the wallet service emulator and runs the real xdg-open on the redirect URI, as a wallet app would;
the desktop then starts the registered `tarlo open-url`. Every wait is bounded.

The program is given by the environment variable TARLO_PROGRAM.
Usage: desktop_test.py [TestClass...]
"""
import collections
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_test import PROGRAM, TIMEOUT, Emulator, http, wait_until  # noqa: E402

CLIENT_ID = "desk.test.app"
BUNDLE_ID = "com.example.desk"
SCHEME = "tarlodesk"
ENTRY = BUNDLE_ID + ".tarlo-redirect.desktop"

WALLET_STAND_IN = r'''#!/usr/bin/env python3
# A wallet application: shows the request (logs the deep link), lets its user decide at the
# wallet service, and sends the user back by opening the redirect URI with xdg-open.
import json, os, subprocess, sys, urllib.parse, urllib.request
link = sys.argv[1]
with open(os.environ["TARLO_TEST_WALLET_LOG"], "a") as log:
    log.write(link + "\n")
if os.environ.get("TARLO_TEST_WALLET_MODE") == "hold":
    sys.exit(0)  # the user stays in the wallet for now
query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(link).query))
request = urllib.request.Request(
    os.environ["TARLO_TEST_EMULATOR"] + "/control/requests/" + query["request_id"] + "/decision",
    data=json.dumps({"decision": os.environ.get("TARLO_TEST_WALLET_MODE", "approve")}).encode(),
    method="POST")
urllib.request.urlopen(request, timeout=10).read()
back = query["redirect_uri"] + "?request_id=" + query["request_id"]
sys.exit(subprocess.run(["xdg-open", back]).returncode)
'''


class DesktopSandbox(unittest.TestCase):
    """A desktop of the test's own, with the wallet stand-in registered, and an emulator."""

    @classmethod
    def setUpClass(cls):
        cls.emulator = Emulator("--auto", "none")

    @classmethod
    def tearDownClass(cls):
        cls.emulator.close()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tarlo-desktop-")
        self.addCleanup(shutil.rmtree, self.root, True)
        paths = {name: os.path.join(self.root, name)
                 for name in ("home", "data", "config", "state", "runtime", "tmp", "bin")}
        for name, path in paths.items():
            os.mkdir(path, 0o700)
        self.paths = paths
        self.wallet_log = os.path.join(self.root, "wallet.log")
        env = {key: value for key, value in os.environ.items()
               if key not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "KDE_FULL_SESSION",
                              "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                              "DESKTOP_SESSION", "XDG_MENU_PREFIX", "BROWSER", "XDG_DATA_DIRS",
                              "XDG_CONFIG_DIRS")}
        env.update(HOME=paths["home"], XDG_DATA_HOME=paths["data"],
                   XDG_CONFIG_HOME=paths["config"], XDG_STATE_HOME=paths["state"],
                   XDG_RUNTIME_DIR=paths["runtime"], TMPDIR=paths["tmp"],
                   XDG_CURRENT_DESKTOP="X-Generic", DISPLAY=":tarlo-test",
                   # Nothing of the machine's own desktop: only the test's entries.
                   XDG_DATA_DIRS=os.path.join(self.root, "no-system-data"),
                   XDG_CONFIG_DIRS=os.path.join(self.root, "no-system-config"),
                   TARLO_TEST_EMULATOR=self.emulator.base, TARLO_TEST_WALLET_LOG=self.wallet_log,
                   TARLO_TEST_WALLET_MODE="approve", TARLO_BASE_URL=self.emulator.base)
        self.env = env
        self.install_wallet()

    def install_wallet(self):
        script = os.path.join(self.paths["bin"], "wallet-stand-in")
        with open(script, "w") as f:
            f.write(WALLET_STAND_IN)
        os.chmod(script, stat.S_IRWXU)
        applications = os.path.join(self.paths["data"], "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "wallet-stand-in.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Wallet\nExec=%s %%u\n"
                    "NoDisplay=true\nMimeType=x-scheme-handler/tarlo-wallet;\n" % script)
        self.tool("xdg-mime", "default", "wallet-stand-in.desktop", "x-scheme-handler/tarlo-wallet")

    def tool(self, *args, check=True):
        process = subprocess.run(list(args), env=self.env, capture_output=True, text=True,
                                 timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        if check:
            self.assertEqual(process.returncode, 0, process.stdout + process.stderr)
        return process

    def tarlo(self, *args, program=PROGRAM):
        return self.tool(program, *args, check=False)

    def identity(self):
        return ["--client-id", CLIENT_ID, "--bundle-id", BUNDLE_ID]

    def wallet_args(self):
        return ["--base-url", self.emulator.base, *self.identity()]

    def start(self, *args, env=None):
        process = subprocess.Popen([PROGRAM, *args], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=env or self.env)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def deep_links(self):
        if not os.path.exists(self.wallet_log):
            return []
        with open(self.wallet_log) as f:
            return f.read().splitlines()

    def query_default(self, scheme=SCHEME):
        return self.tool("xdg-mime", "query", "default", "x-scheme-handler/" + scheme).stdout.strip()

    def entry(self):
        with open(os.path.join(self.paths["data"], "applications", ENTRY)) as f:
            return f.read()


class DesktopTest(DesktopSandbox):
    """The `tarlo` program's register-scheme, unregister-scheme, open-url, login and sign."""

    def test_register_query_unregister(self):
        done = self.tarlo("register-scheme", *self.identity())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("✓ %s: addresses are handled by %s" % (SCHEME, ENTRY), done.stdout)
        program = os.path.realpath(PROGRAM)
        self.assertIn("Exec=%s open-url %%u\n" % program, self.entry())
        self.assertIn("MimeType=x-scheme-handler/%s;\n" % SCHEME, self.entry())
        self.assertEqual(self.query_default(), ENTRY)
        self.assertEqual(self.tarlo("register-scheme", "--check", *self.identity()).returncode, 0)
        self.tool("desktop-file-validate", os.path.join(self.paths["data"], "applications", ENTRY))

        gone = self.tarlo("unregister-scheme", *self.identity())
        self.assertEqual(gone.returncode, 0, gone.stdout + gone.stderr)
        self.assertIn("is removed", gone.stdout)
        self.assertNotEqual(self.query_default(), ENTRY)
        check = self.tarlo("register-scheme", "--check", *self.identity())
        self.assertEqual(check.returncode, 1)
        self.assertIn("this bundle's entry is not installed", check.stdout)
        again = self.tarlo("unregister-scheme", *self.identity())
        self.assertEqual(again.returncode, 0)
        self.assertIn("was not registered", again.stdout)
        # The wallet's registration is untouched.
        self.assertEqual(self.query_default("tarlo-wallet"), "wallet-stand-in.desktop")

    def test_a_symlinked_mimeapps_list_stays_a_link(self):
        # A dotfile manager's link, and another application's default for the scheme.
        with open(os.path.join(self.paths["data"], "applications", "other.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n")
        self.tool("xdg-mime", "default", "other.desktop", "x-scheme-handler/" + SCHEME)
        dotfiles = os.path.join(self.root, "dotfiles")
        os.mkdir(dotfiles)
        listed = os.path.join(self.paths["config"], "mimeapps.list")
        shutil.move(listed, os.path.join(dotfiles, "mimeapps.list"))
        os.symlink("../dotfiles/mimeapps.list", listed)

        done = self.tarlo("register-scheme", *self.identity())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(os.readlink(listed), "../dotfiles/mimeapps.list")
        self.assertEqual(self.query_default(), ENTRY)

        gone = self.tarlo("unregister-scheme", *self.identity())
        self.assertEqual(gone.returncode, 0, gone.stdout + gone.stderr)
        self.assertEqual(os.readlink(listed), "../dotfiles/mimeapps.list")
        self.assertEqual(self.query_default(), "other.desktop")
        self.assertEqual(self.query_default("tarlo-wallet"), "wallet-stand-in.desktop")

    def test_the_entry_quotes_a_path_with_spaces_and_quotes(self):
        folder = os.path.join(self.root, 'my "tools"', "it's here")
        os.makedirs(folder)
        copy = os.path.join(folder, "tarlo")
        shutil.copy2(PROGRAM, copy)
        done = self.tarlo("register-scheme", *self.identity(), program=copy)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        exec_line = re.search(r"^Exec=(.*)$", self.entry(), re.M).group(1)
        self.assertEqual(exec_line, '"%s" open-url %%u' % copy.replace('"', '\\\\"'))
        self.assertEqual(desktop_exec_arguments(exec_line), [copy, "open-url", "%u"])
        self.tool("desktop-file-validate", os.path.join(self.paths["data"], "applications", ENTRY))

    def test_a_program_path_with_a_percent_sign_is_refused(self):
        # GLib's launcher would look the escaped path ("50%%") up and refuse the entry.
        folder = os.path.join(self.root, "50% off")
        os.makedirs(folder)
        copy = os.path.join(folder, "tarlo")
        shutil.copy2(PROGRAM, copy)
        done = self.tarlo("register-scheme", *self.identity(), program=copy)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("the program's path %s holds a \"%%\"" % copy, done.stderr)
        self.assertEqual(os.listdir(os.path.join(self.paths["data"], "applications")),
                         ["wallet-stand-in.desktop"])
        self.assertEqual(self.query_default(), "")

    def test_a_scheme_that_cannot_be_registered(self):
        done = self.tarlo("register-scheme", "--client-id", "my app.example", "--bundle-id",
                          BUNDLE_ID)
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot be a URL scheme", done.stderr)
        self.assertEqual(os.listdir(os.path.join(self.paths["data"], "applications")),
                         ["wallet-stand-in.desktop"])

    def test_login_and_sign_through_the_desktop(self):
        self.assertEqual(self.tarlo("register-scheme", *self.identity()).returncode, 0)
        cases = [
            ("login", [], "✓ account: TarloUser"),
            ("sign", ["--query", "Pay 5 EUR"], "✓ signed: AuthResultReponse: status confirm"),
        ]
        for command, extra, success in cases:
            with self.subTest(command):
                before = len(self.deep_links())
                # Standard input is /dev/null, as from a desktop launcher: the program waits on
                # the channel alone.
                waiting = self.start(command, *extra, *self.wallet_args())
                out, err = waiting.communicate(timeout=TIMEOUT)
                self.assertEqual(waiting.returncode, 0, out + err)
                self.assertIn(success, out)
                # The request id the wallet sends back is shown by fingerprint only.
                self.assertRegex(err, r"tarlo open-url: %s://%s/?\?request_id=<id [0-9a-f]{8}> → "
                                      r"the round trip goes on" % (SCHEME, re.escape(BUNDLE_ID)))
                links = self.deep_links()[before:]
                self.assertEqual(len(links), 1, links)
                self.assertIn("redirect_uri=%s://%s" % (SCHEME, BUNDLE_ID), links[0])

    def test_a_temporary_folder_taken_by_another_user_is_passed_by(self):
        # No runtime folder, and /tmp/tarlo-<uid> made first by someone else (as root here: a
        # folder given to another uid; as a user: one open to everybody).
        del self.env["XDG_RUNTIME_DIR"]
        taken = os.path.join(self.paths["tmp"], "tarlo-%d" % os.getuid())
        os.mkdir(taken, 0o700)
        if os.getuid() == 0:
            os.chown(taken, 12345, 12345)
        else:
            os.chmod(taken, 0o777)
        self.assertEqual(self.tarlo("register-scheme", *self.identity()).returncode, 0)
        login = self.start("login", *self.wallet_args())
        out, err = login.communicate(timeout=TIMEOUT)
        self.assertEqual(login.returncode, 0, out + err)
        self.assertIn("✓ logged in", out)
        self.assertNotIn("cannot reach this program", err)
        self.assertRegex(err, r"tarlo open-url: %s://%s/?\?request_id=<id [0-9a-f]{8}> → the round trip goes on"
                         % (SCHEME, re.escape(BUNDLE_ID)))
        self.assertTrue(os.path.isdir(os.path.join(self.paths["state"], "tarlo", "redirect")))
        self.assertEqual(os.listdir(taken), [])

    def test_addresses_before_the_hand_off_do_not_pile_up(self):
        # A wallet service that takes the registration and never answers: the login stays
        # before the hand-off while addresses flood its channel.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        base = "http://127.0.0.1:%d" % silent.getsockname()[1]
        login = self.start("login", "--base-url", base, *self.identity(),
                           env=unquarantined(self.env))
        # Its registration arrives once it listens on the channel.
        silent.settimeout(TIMEOUT)
        held, _ = silent.accept()
        self.addCleanup(held.close)
        channel = os.path.join(self.paths["runtime"], "tarlo", BUNDLE_ID + ".redirect.sock")
        before = peak_memory_kib(login.pid)
        address = "%s://%s/?request_id=%s" % (SCHEME, BUNDLE_ID, "a" * 16000)
        answers = collections.Counter(forward_raw(channel, address) for _ in range(1000))
        growth = peak_memory_kib(login.pid) - before
        login.send_signal(signal.SIGTERM)
        out, err = login.communicate(timeout=TIMEOUT)
        # One is kept for the hand-off; the others are not "accepted", and not kept either.
        self.assertEqual(answers, {"accepted\n": 1, "ignored\n": 999}, err)
        self.assertLess(growth, 8 * 1024, "KiB more at the peak")
        self.assertIn("tarlo open-url: an address arrived already before the wallet was opened; "
                      "further ones until then are ignored", err)
        self.assertEqual(self.deep_links(), [])

    def test_a_line_longer_than_an_address_on_standard_input_is_skipped(self):
        self.assertEqual(self.tarlo("register-scheme", *self.identity()).returncode, 0)
        held = dict(self.env, TARLO_TEST_WALLET_MODE="hold")
        with open(os.path.join(self.root, "out"), "w+") as out, \
                open(os.path.join(self.root, "err"), "w+") as err:
            login = subprocess.Popen([PROGRAM, "login", "--timeout", "60", *self.wallet_args()],
                                     stdin=subprocess.PIPE, stdout=out, stderr=err,
                                     env=unquarantined(held))
            self.addCleanup(lambda: login.poll() is None and login.kill())
            wait_until(lambda: self.deep_links(), what="the wallet to be opened")
            before = peak_memory_kib(login.pid)
            # 16 MiB with no line end (it arrives in pieces), then a short line after it.
            login.stdin.write(b"x" * (16 << 20) + b"\nprobe\n")
            login.stdin.flush()
            wait_until(lambda: "probe is not the redirect URI" in read_file(err.name),
                       timeout=TIMEOUT, what="the line after the long one")
            growth = peak_memory_kib(login.pid) - before
            # The user approves; the redirect comes back through the desktop.
            self.tool(os.path.join(self.paths["bin"], "wallet-stand-in"), self.deep_links()[-1],
                      check=False)
            login.stdin.close()
            login.wait(timeout=TIMEOUT)
            output, errors = read_file(out.name), read_file(err.name)
        self.assertEqual(login.returncode, 0, output + errors[:2000])
        self.assertIn("✓ logged in", output)
        self.assertNotIn("x" * 17000, errors)
        self.assertIn("standard input: a line longer than 16 KiB is no address; it is skipped",
                      errors)
        self.assertLess(growth, 8 * 1024, "KiB more at the peak")

    def test_a_login_killed_before_takes_no_redirect_from_the_next(self):
        self.assertEqual(self.tarlo("register-scheme", *self.identity()).returncode, 0)
        held = dict(self.env, TARLO_TEST_WALLET_MODE="hold")
        crashed = self.start("login", *self.wallet_args(), env=held)
        wait_until(lambda: self.deep_links(), what="the wallet to be opened")
        crashed.send_signal(signal.SIGKILL)
        crashed.communicate(timeout=TIMEOUT)
        # Its socket stays behind; the next login takes the channel over.
        login = self.start("login", *self.wallet_args())
        out, err = login.communicate(timeout=TIMEOUT)
        self.assertEqual(login.returncode, 0, out + err)
        self.assertIn("✓ logged in", out)
        self.assertNotIn("cannot reach this program", err)

    def test_a_closed_login_or_sign_is_finished_by_resume(self):
        self.assertEqual(self.tarlo("register-scheme", *self.identity()).returncode, 0)
        journal = os.path.join(self.paths["state"], "tarlo", "pending", BUNDLE_ID + ".json")
        wallet = os.path.join(self.paths["bin"], "wallet-stand-in")
        cases = [
            ("login", [], ["✓ logged in", "✓ account: TarloUser"]),
            ("sign", ["--query", "Pay 5 EUR"], ["✓ signed: AuthResultReponse: status confirm"]),
        ]
        for command, extra, successes in cases:
            with self.subTest(command):
                before = len(self.deep_links())
                held = dict(self.env, TARLO_TEST_WALLET_MODE="hold")
                closed = self.start(command, *extra, *self.wallet_args(), env=held)
                wait_until(lambda: len(self.deep_links()) > before, what="the wallet to be opened")
                link = self.deep_links()[-1]
                closed.send_signal(signal.SIGKILL)
                closed.communicate(timeout=TIMEOUT)
                self.assertEqual(stat.S_IMODE(os.stat(journal).st_mode), 0o600)
                with open(journal) as f:
                    kept = f.read()
                self.assertNotIn("Pay 5 EUR", kept)
                # The user approves in the wallet, which sends the redirect through the real
                # xdg-open: the registered `tarlo open-url` finds nobody waiting.
                self.tool(wallet, link, check=False)
                resumed = self.tarlo("resume", *self.wallet_args())
                self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
                for success in successes:
                    self.assertIn(success, resumed.stdout)
                self.assertFalse(os.path.exists(journal))
                again = self.tarlo("resume", *self.wallet_args())
                self.assertEqual(again.returncode, 1, again.stdout + again.stderr)
                self.assertIn("nothing resumed: TarloError.illegalState (7)", again.stderr)
                self.assertIn("no round trip of %s is pending" % BUNDLE_ID,
                              again.stdout + again.stderr)

    def test_a_resume_before_the_wallet_decided_waits_for_the_return(self):
        self.assertEqual(self.tarlo("register-scheme", *self.identity()).returncode, 0)
        journal = os.path.join(self.paths["state"], "tarlo", "pending", BUNDLE_ID + ".json")
        held = dict(self.env, TARLO_TEST_WALLET_MODE="hold")
        closed = self.start("login", *self.wallet_args(), env=held)
        wait_until(lambda: self.deep_links(), what="the wallet to be opened")
        link = self.deep_links()[-1]
        closed.send_signal(signal.SIGKILL)
        closed.communicate(timeout=TIMEOUT)
        # The wallet has not decided: the resume says so, waits, and its time runs out on the
        # wallet, not on the service; the entry stays for a later resume.
        early = self.tarlo("resume", "--timeout", "2", *self.wallet_args())
        self.assertEqual(early.returncode, 1, early.stdout + early.stderr)
        self.assertIn("the wallet has not decided yet (status prepare): still waiting",
                      early.stderr)
        self.assertIn("The wallet did not answer in time.", early.stderr)
        self.assertTrue(os.path.exists(journal))
        # A resume that hears the same, then gets the wallet's return on standard input.
        with open(os.path.join(self.root, "err"), "w+") as err:
            resumed = subprocess.Popen([PROGRAM, "resume", "--timeout", "60", *self.wallet_args()],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                       text=True, env=self.env)
            self.addCleanup(lambda: resumed.poll() is None and resumed.kill())
            wait_until(lambda: "has not decided yet" in read_file(err.name),
                       what="the resume to hear that the wallet has not decided")
            # The user approves; the desktop's redirect finds nobody listening, and the user
            # pastes the address.
            self.tool(os.path.join(self.paths["bin"], "wallet-stand-in"), link, check=False)
            out, _ = resumed.communicate(
                "%s://%s/?request_id=back\n" % (SCHEME, BUNDLE_ID), timeout=TIMEOUT)
            errors = read_file(err.name)
        self.assertEqual(resumed.returncode, 0, out + errors)
        self.assertIn("✓ logged in", out)
        self.assertIn("→ the round trip goes on", errors)
        self.assertFalse(os.path.exists(journal))

    def test_no_journal_leaves_nothing_to_resume(self):
        held = dict(self.env, TARLO_TEST_WALLET_MODE="hold")
        closed = self.start("login", "--no-journal", *self.wallet_args(), env=held)
        wait_until(lambda: self.deep_links(), what="the wallet to be opened")
        closed.send_signal(signal.SIGKILL)
        closed.communicate(timeout=TIMEOUT)
        self.assertFalse(os.path.exists(os.path.join(self.paths["state"], "tarlo", "pending",
                                                     BUNDLE_ID + ".json")))
        resumed = self.tarlo("resume", *self.wallet_args())
        self.assertEqual(resumed.returncode, 1, resumed.stdout + resumed.stderr)
        self.assertIn("nothing resumed", resumed.stderr)

    def test_closed_input_and_no_channel_gives_up_at_once(self):
        os.mkdir(os.path.join(self.paths["runtime"], "tarlo"), 0o755)  # open to others: refused
        os.chmod(os.path.join(self.paths["runtime"], "tarlo"), 0o755)
        self.env["TARLO_TEST_WALLET_MODE"] = "hold"
        started = time.monotonic()
        login = self.start("login", *self.wallet_args(), "--timeout", "120")
        out, err = login.communicate(timeout=TIMEOUT)
        self.assertEqual(login.returncode, 1, out + err)
        self.assertIn("`tarlo open-url` cannot reach this program", err)
        self.assertIn("login failed: nothing can bring the wallet's answer back: standard input is "
                      "closed and `tarlo open-url` cannot reach this program "
                      "(TarloError.userCanceled (4))", err)
        self.assertEqual(out, "")
        self.assertLess(time.monotonic() - started, 60)


class DesktopHostTest(DesktopSandbox):
    """The examples' desktop hosts, through the C face and the C++ face: register, listen, and
    log in with the redirect coming back through the real xdg-open."""

    HOSTS = [("C face", "tarlodesktophost", "com.example.desktophost"),
             ("C++ face", "tarlodesktopcpp", "com.example.desktopcpp")]

    def hosts(self):
        paths = os.environ.get("TARLO_DESKTOP_HOSTS", "").split(":")
        if len(paths) != 2 or not all(os.path.exists(p) for p in paths):
            self.skipTest("the example desktop hosts are not built")
        return [(name, path, scheme, bundle)
                for (name, scheme, bundle), path in zip(self.HOSTS, paths)]

    def test_register_listen_and_log_in(self):
        for name, host, scheme, bundle in self.hosts():
            with self.subTest(name):
                registered = self.tool(host, "register")
                self.assertIn("registered", registered.stdout)
                self.assertEqual(self.query_default(scheme), bundle + ".tarlo-redirect.desktop")
                login = subprocess.Popen([host, "login"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, env=self.env)
                self.addCleanup(lambda: login.poll() is None and login.kill())
                out, err = login.communicate(timeout=TIMEOUT)
                self.assertEqual(login.returncode, 0, out + err)
                self.assertIn("logged in as 0x", out)
                self.assertIn("redirect_uri=%s://%s" % (scheme, bundle), self.deep_links()[-1])

    def test_a_closed_login_is_finished_by_resume(self):
        wallet = os.path.join(self.paths["bin"], "wallet-stand-in")
        for name, host, scheme, bundle in self.hosts():
            with self.subTest(name):
                self.assertIn("registered", self.tool(host, "register").stdout)
                before = len(self.deep_links())
                held = dict(self.env, TARLO_TEST_WALLET_MODE="hold")
                closed = subprocess.Popen([host, "login"],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True, env=held)
                self.addCleanup(lambda: closed.poll() is None and closed.kill())
                wait_until(lambda: len(self.deep_links()) > before, what="the wallet to be opened")
                link = self.deep_links()[-1]
                closed.send_signal(signal.SIGKILL)
                closed.communicate(timeout=TIMEOUT)
                # The user approves; the redirect finds nobody waiting, and a new process of
                # the host finishes the login, once.
                self.tool(wallet, link, check=False)
                resumed = self.tool(host, "resume", check=False)
                self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
                self.assertIn("logged in as 0x", resumed.stdout)
                again = self.tool(host, "resume", check=False)
                self.assertEqual(again.returncode, 1, again.stdout + again.stderr)

    def test_login_registers_the_scheme_itself(self):
        # No `register` first: the login's start-up makes the program the scheme's handler, and
        # the process the desktop starts with the redirect hands it over.
        for name, host, scheme, bundle in self.hosts():
            with self.subTest(name):
                login = subprocess.Popen([host, "login"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, env=self.env)
                self.addCleanup(lambda: login.poll() is None and login.kill())
                out, err = login.communicate(timeout=TIMEOUT)
                self.assertEqual(login.returncode, 0, out + err)
                self.assertIn("logged in as 0x", out)
                self.assertEqual(self.query_default(scheme), bundle + ".tarlo-redirect.desktop")

    def test_a_moved_program_is_registered_again(self):
        for name, host, scheme, bundle in self.hosts():
            with self.subTest(name):
                self.assertIn("registered", self.tool(host, "register").stdout)
                moved = os.path.join(self.paths["bin"], "moved " + os.path.basename(host))
                shutil.copy(host, moved)
                self.assertIn("registered", self.tool(moved, "register").stdout)
                entry = os.path.join(self.paths["data"], "applications",
                                     bundle + ".tarlo-redirect.desktop")
                exec_line = [line for line in read_file(entry).splitlines()
                             if line.startswith("Exec=")][0]
                self.assertEqual(desktop_exec_arguments(exec_line[len("Exec="):]), [moved, "%u"])

    def test_a_foreign_argument_is_not_forwarded(self):
        # Nothing listens: an argument that only holds the redirect URI, or another host's, is
        # not forwarded; the host takes it as its own (unknown) command.
        for name, host, scheme, bundle in self.hosts():
            with self.subTest(name):
                for argument in ("https://evil.example/?next=%s://%s" % (scheme, bundle),
                                 "%s://%s.evil/" % (scheme, bundle), "tarloother://" + bundle):
                    run = self.tool(host, argument, check=False)
                    self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                    self.assertIn("usage", run.stderr)

    def test_the_redirect_with_no_instance_waiting(self):
        name, host, scheme, bundle = self.hosts()[0]
        forwarded = self.tool(host, scheme + "://" + bundle + "?request_id=1", check=False)
        self.assertEqual(forwarded.returncode, 1)
        self.assertIn("no instance waits", forwarded.stderr)


def forward_raw(path, address):
    """Sends the address on the redirect channel at `path`, as a forwarder does; gives the
    answer line."""
    with socket.socket(socket.AF_UNIX) as peer:
        peer.settimeout(TIMEOUT)
        peer.connect(path)
        peer.sendall((address + "\n").encode())
        peer.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            chunk = peer.recv(64)
            if not chunk:
                return answer.decode()
            answer += chunk


def read_file(path):
    with open(path, errors="replace") as f:
        return f.read()


def unquarantined(env):
    """The environment with AddressSanitizer's quarantine of freed memory off (when the program
    is built with it), so that peak memory counts what the program holds."""
    options = [o for o in env.get("ASAN_OPTIONS", "").split(":") if o]
    return dict(env, ASAN_OPTIONS=":".join(options + ["quarantine_size_mb=0"]))


def peak_memory_kib(pid):
    """The process's peak resident memory so far (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


def desktop_exec_arguments(value):
    """The arguments of an Exec value, read as the Desktop Entry Specification says: the string
    escapes first, then the quoting. Written apart from the library's writer."""
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    unescaped, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            unescaped += escapes[value[i + 1]]
            i += 2
        else:
            unescaped += value[i]
            i += 1
    arguments, current, quoted, started, i = [], "", False, False, 0
    while i < len(unescaped):
        c = unescaped[i]
        if quoted:
            if c == "\\" and i + 1 < len(unescaped) and unescaped[i + 1] in '"`$\\':
                current += unescaped[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                current += c
        elif c == '"':
            quoted, started = True, True
        elif c == " ":
            if started:
                arguments.append(current)
            current, started = "", False
        else:
            current += c
            started = True
        i += 1
    if started:
        arguments.append(current)
    return [a.replace("%%", "%") if a != "%u" else a for a in arguments]


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
