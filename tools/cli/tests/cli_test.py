#!/usr/bin/env python3
"""Tests of the `tarlo` program, run as a user runs it: its output and exit codes.

The program is given by the environment variable TARLO_PROGRAM. Every wait is bounded. The
JWTs are checked against an independent implementation (hmac, base64, json of the standard
library). Usage: cli_test.py [TestClass...]
"""
import base64
import hashlib
import hmac
import json
import os
import pty
import re
import select
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

PROGRAM = os.environ.get("TARLO_PROGRAM", "tarlo")
TIMEOUT = 60  # seconds for any one run of the program


def run(*args, env=None, stdin_text=None, timeout=TIMEOUT):
    """Runs the program to its end; returns (exit code, stdout, stderr)."""
    process = subprocess.run(
        [PROGRAM, *args],
        input=stdin_text,
        stdin=None if stdin_text is not None else subprocess.DEVNULL,
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )
    return process.returncode, process.stdout, process.stderr


class LineReader:
    """Lines of a child's pipe, each read with a bounded wait (no buffering behind select)."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.buffer = b""

    def line(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(left, 0))
            if not ready:
                raise AssertionError("no output within %s s" % timeout)
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise AssertionError("the output ended")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode() + "\n"

    def rest(self):
        chunks = [self.buffer]
        while True:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return b"".join(chunks).decode()
            chunks.append(chunk)


def wait_until(condition, timeout=15, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def read_terminal(controller, process):
    """What the process writes to the terminal whose controlling side is `controller`, until the
    terminal closes or the process ends (at most TIMEOUT); closes `controller`."""
    output = b""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 1)
        if ready:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the terminal closed
                break
            if not chunk:
                break
            output += chunk
        elif process.poll() is not None:
            break
    os.close(controller)
    return output


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def http(method, url, body=None, headers=None):
    """(status, parsed JSON body) of one request."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.loads(answer.read() or b"null")
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


SERVICE_HEADERS = {"Content-Type": "application/json; charset=utf-8"}


class Emulator:
    """`tarlo emulator` as a child process."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            [PROGRAM, "emulator", "--port", "0", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        self.output = LineReader(self.process.stdout)
        self.base = self.output.line().strip()
        self.port = int(self.base.rsplit(":", 1)[1])

    def set_auto(self, decision):
        status, _ = http("POST", self.base + "/control/auto", {"decision": decision})
        assert status == 200

    def register(self, client_id="cli.test.app", kind="auth"):
        status, answer = http(
            "POST",
            self.base + "/api/v2/a2a/prepare",
            {"client_id": client_id, "type": kind},
            SERVICE_HEADERS,
        )
        assert status == 200, answer
        return answer["request_id"]

    def result(self, request_id, client_id="cli.test.app"):
        return http(
            "GET",
            "%s/api/v2/a2a/result?request_id=%s&client_id=%s" % (self.base, request_id, client_id),
            headers=SERVICE_HEADERS,
        )

    def stop(self, signum=signal.SIGTERM):
        """Stops it with the signal; returns (exit code, the rest of its output)."""
        self.process.send_signal(signum)
        code = self.process.wait(timeout=15)
        return code, self.output.rest()

    def close(self):
        if self.process.poll() is None:
            self.stop()
        self.process.stdout.close()


# ------------------------------------------------------------------------------------------------


def project_version():
    """The project's version: from ctest (TARLO_VERSION), else read from the source tree's
    CMakeLists.txt, never from the program under test."""
    if "TARLO_VERSION" in os.environ:
        return os.environ["TARLO_VERSION"]
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                          "CMakeLists.txt")
    with open(source) as f:
        return re.search(r"^project\(tarlo VERSION (\d+\.\d+\.\d+)", f.read(), re.M).group(1)


class UsageTest(unittest.TestCase):
    def test_version_prints_the_library_version(self):
        code, out, _ = run("--version")
        self.assertEqual(code, 0)
        self.assertEqual(out, project_version() + "\n")

    def test_every_subcommand_has_help(self):
        cases = [
            ([], ["demo", "emulator", "jwt", "login", "sign", "open-url", "register-scheme",
                  "unregister-scheme", "whoami", "logout", "Exit codes"]),
            (["demo"], ["--reject", "--cancel", "--leave-pending", "--debug"]),
            (["emulator"], ["--port", "--https", "--auto", "/control/requests", "/control/faults"]),
            (["emulator", "decide"], ["REQUEST_ID", "DECISION"]),
            (["emulator", "requests"], ["--port", "--base-url"]),
            (["jwt"], ["--key-file", "TARLO_JWT_KEY", "visible to other users", "--memo"]),
            (["login"], ["--base-url", "--client-id", "--bundle-id", "open-url", "--remember",
                         "plain-text"]),
            (["whoami"], ["--client-id", "--bundle-id", "--remember", "--json"]),
            (["logout"], ["--client-id", "--bundle-id", "--remember"]),
            (["sign"], ["--query", "--base-url"]),
            (["open-url"], ["URL", "--bundle-id", "register-scheme", "tarlo resume"]),
            (["register-scheme"], ["--client-id", "--bundle-id", "--check", "xdg-mime",
                                   ".desktop"]),
            (["unregister-scheme"], ["--client-id", "--bundle-id", "mimeapps.list"]),
        ]
        for command, mentions in cases:
            with self.subTest(command=command):
                code, out, err = run(*command, "--help")
                self.assertEqual(code, 0, err)
                self.assertIn("Usage:", out)
                for mention in mentions:
                    self.assertIn(mention, out)

    def test_bad_usage_exits_with_2(self):
        key_file = tempfile.NamedTemporaryFile()
        cases = [
            [],
            ["frobnicate"],
            ["demo", "--reject", "--cancel"],
            ["demo", "--wallet-delay-ms", "-1"],
            ["demo", "extra"],
            ["emulator", "--auto", "maybe"],
            ["emulator", "--https"],
            ["emulator", "--cert", key_file.name],
            ["emulator", "--port", "70000"],
            ["emulator", "decide", "abc"],
            ["emulator", "decide", "abc", "maybe"],
            ["emulator", "decide", "abc", "approve", "--port", "1", "--base-url", "http://x"],
            ["jwt", "--key", "k"],
            ["jwt", "--key", "k", "--address", "0xa"],
            ["jwt", "--address", "0xa", "--auth", "a"],
            ["jwt", "--key", "k", "--key-file", key_file.name, "--address", "0xa", "--auth", "a"],
            ["jwt", "--key-file", "/nonexistent/key", "--address", "0xa", "--auth", "a"],
            ["jwt", "--key", "k", "--address", "0xa", "--memo", "m:blue", "--auth", "a"],
            ["jwt", "--key", "k", "--address", "0xa", "--auth", "a", "--memo", "no theme"],
            ["jwt", "--key", "k", "--address", "0xa", "--auth", "a", "--memo", "a:b", "--memo", "c:d"],
            ["jwt", "--key", "k", "--address", "0xa", "--message", "type:value"],
            ["jwt", "--key", "k", "--address", "0xa", "--message", "a:b:c,d:e"],
            ["jwt", "--key", "k", "--address", "0xa", "--auth", "a", "positional"],
            ["jwt", "--key", "k", "--address", "0xa", "--auth", "a", "--memo", "x:trailing\\"],
            ["login"],
            ["login", "--base-url", "not an address", "--client-id", "c.app", "--bundle-id", "b"],
            ["login", "--base-url", "ftp://127.0.0.1", "--client-id", "c.app", "--bundle-id", "b"],
            ["login", "--base-url", "http://127.0.0.1:1", "--client-id", "c.app", "--bundle-id", "b",
             "--timeout", "0"],
            ["sign", "--base-url", "http://127.0.0.1:1", "--client-id", "c.app", "--bundle-id", "b"],
            ["login", "--base-url", "http://127.0.0.1:1", "--client-id", "c.app", "--bundle-id", "b",
             "--timeout-per-request", "0"],
            ["login", "--base-url", "http://127.0.0.1:1", "--client-id", "c.app", "--bundle-id", "b",
             "--cacert", "/nonexistent/ca.pem"],
            ["open-url"],
            ["open-url", "no host here"],
            ["register-scheme"],
            ["register-scheme", "--client-id", "c.app"],
            ["register-scheme", "--client-id", "", "--bundle-id", "b"],
            ["unregister-scheme", "--bundle-id", "b"],
        ]
        env = dict(os.environ)
        for name in ("TARLO_JWT_KEY", "TARLO_BASE_URL", "TARLO_CLIENT_ID", "TARLO_BUNDLE_ID"):
            env.pop(name, None)
        for args in cases:
            with self.subTest(args=args):
                code, out, err = run(*args, env=env)
                self.assertEqual(code, 2, out + err)
                self.assertEqual(out, "", "a usage error prints nothing on standard output")
                self.assertTrue(err.strip(), "a usage error explains itself on stderr")

    def test_outside_text_in_errors_is_escaped(self):
        """Texts from the desktop (an open-url address), the environment (TARLO_BASE_URL) or the
        command line's ids reach the terminal escaped in every error."""
        hostile = "\x1b]0;pwned\x07\x1b[2J"
        # (name, command line, environment, exit code)
        cases = [
            ("open-url address", ["open-url", hostile + "nohost"], {}, 2),
            ("--base-url from the environment", ["login"],
             {"TARLO_BASE_URL": hostile + "ftp://x", "TARLO_CLIENT_ID": "c.app",
              "TARLO_BUNDLE_ID": "b"}, 2),
            ("register-scheme client id",
             ["register-scheme", "--check", "--client-id", hostile + ".app", "--bundle-id", "b"],
             {}, 1),
            ("unregister-scheme client id",
             ["unregister-scheme", "--client-id", "x" + hostile + ".app", "--bundle-id", "b"],
             {}, 1),
        ]
        env = dict(os.environ)
        for name in ("TARLO_BASE_URL", "TARLO_CLIENT_ID", "TARLO_BUNDLE_ID"):
            env.pop(name, None)
        with tempfile.TemporaryDirectory() as home:
            env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CONFIG_HOME=os.path.join(home, "config"))
            for name, args, extra, exit_code in cases:
                with self.subTest(name):
                    code, out, err = run(*args, env=dict(env, **extra))
                    self.assertEqual(code, exit_code, out + err)
                    self.assertNotRegex(out + err, "[\x00-\x09\x0b-\x1f\x7f\u0080-\u009f]")
                    self.assertIn("\\x1b]0;pwned\\x07\\x1b[2J", err)

    def test_a_bundle_id_that_cannot_be_a_host_is_named(self):
        code, out, err = run("login", "--base-url", "http://127.0.0.1:1", "--client-id", "c.app",
                             "--bundle-id", "com.example\nhost")
        self.assertEqual(code, 1, out + err)
        self.assertIn("the bundle identifier cannot be the redirect URI's host", err)
        self.assertNotIn("client id cannot", err)

    def test_usage_errors_name_what_is_wrong(self):
        # (command line, what standard error says)
        cases = [
            ([], ["tarlo: a command is required", "Usage: tarlo [OPTIONS] [SUBCOMMAND]",
                  "login"]),
            (["--bogus"], ["tarlo: unknown flag --bogus", "tarlo --help"]),
            (["login", "--bogus"], ["tarlo login: unknown flag --bogus", "tarlo login --help"]),
            (["sign", "--query", "q", "frob"], ["tarlo sign: unknown argument frob"]),
            (["frob"], ["tarlo: unknown command frob"]),
            (["frob", "login"], ["tarlo: unknown command frob"]),
            (["--bogus", "demo"], ["tarlo: unknown flag --bogus"]),
            (["demo", "--bogus"], ["tarlo demo: ", "--bogus", "tarlo demo --help"]),
            (["demo", "extra"], ["tarlo demo: ", "extra"]),
            (["emulator", "frob"], ["tarlo emulator: ", "frob"]),
            (["emulator", "decide", "abc", "maybe"], ["tarlo emulator decide: ", "maybe"]),
            (["login", "--base-url", "http://127.0.0.1:1", "--client-id", "c.app",
              "--bundle-id", "b", "--timeout", "0"], ["tarlo login: ", "--timeout"]),
            (["login", "--base-url", "ftp://127.0.0.1", "--client-id", "c.app", "--bundle-id",
              "b"], ["tarlo login: --base-url ftp://127.0.0.1: expected an http or https address",
                     "tarlo login --help"]),
            (["whoami", "--client-id", "c.app"], ["tarlo whoami: ", "--bundle-id"]),
        ]
        env = dict(os.environ)
        for name in ("TARLO_BASE_URL", "TARLO_CLIENT_ID", "TARLO_BUNDLE_ID"):
            env.pop(name, None)
        for args, mentions in cases:
            with self.subTest(args=args):
                code, out, err = run(*args, env=env)
                self.assertEqual((code, out), (2, ""), err)
                self.assertNotIn("A subcommand is required", err)
                for mention in mentions:
                    self.assertIn(mention, err)


# ------------------------------------------------------------------------------------------------


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def library_json(value):
    """JSON as the library writes it: compact, keys in order, raw UTF-8, "/" as "\\/"."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).replace("/", "\\/")


def expected_jwt(key, address, items):
    """The token of the sign form, built independently. items: (kind, text or fields, memo)."""
    hash_data, kinds, themes, memos = [], [], [], []
    for kind, content, memo in items:
        if kind == 2:
            hash_data.append({"message": [{"type": t, "value": v, "name": n} for t, v, n in content]})
        else:
            hash_data.append({"hash": content})
        kinds.append(kind)
        themes.append(memo[1] if memo else "green")
        memos.append(memo[0] if memo else "")
    form = {"address": address, "hashData": hash_data, "type": kinds}
    if any(memo for _, _, memo in items):
        form["theme"] = themes
        form["memo"] = memos
    header = '{"alg":"HS256","typ":"JWT"}'
    payload = library_json(form)
    signing_input = b64url(header.encode()) + "." + b64url(payload.encode())
    signature = hmac.new(key.encode(), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64url(signature), header, payload


class JwtTest(unittest.TestCase):
    def check(self, args, key, address, items, env=None):
        code, out, err = run("jwt", *args, env=env)
        self.assertEqual(code, 0, err)
        token, header, payload = expected_jwt(key, address, items)
        self.assertEqual(out, "%s\nheader: %s\npayload: %s\n" % (token, header, payload))

    def test_items_in_order_with_their_memos(self):
        cases = [
            ("one auth item",
             ["--auth", "Sign in, nonce 42"],
             [(1, "Sign in, nonce 42", None)]),
            ("every kind, memos on the first and the last",
             ["--auth", "a1", "--memo", "Sign-in:blue", "--transaction", "0xf86c",
              "--message", "string:Example Shop:merchant,amount:12.50 EUR:total", "--memo", "Order:red"],
             [(1, "a1", ("Sign-in", "blue")), (3, "0xf86c", None),
              (2, [("string", "Example Shop", "merchant"), ("amount", "12.50 EUR", "total")],
               ("Order", "red"))]),
            ("the order of the command line is kept",
             ["--transaction", "t1", "--auth", "a1", "--memo", "m:blue", "--transaction", "t2",
              "--auth", "a2"],
             [(3, "t1", None), (1, "a1", ("m", "blue")), (3, "t2", None), (1, "a2", None)]),
            ("colons and commas: escapes, first and last colon",
             ["--message", "url:https\\://x.example/a\\,b:link,time:12:30:start",
              "--memo", "Note: pay now:green"],
             [(2, [("url", "https://x.example/a,b", "link"), ("time", "12:30", "start")],
               ("Note: pay now", "green"))]),
            ("unicode, quotes, slashes and backslashes; texts are literal, memos unescaped",
             ["--auth", r'Grüße "✓" a/b \ c', "--memo", r"Über\\weisung/1:grün"],
             [(1, r'Grüße "✓" a/b \ c', (r"Über\weisung/1", "grün"))]),
            ("an empty text", ["--auth", ""], [(1, "", None)]),
        ]
        for name, args, items in cases:
            with self.subTest(name):
                self.check(["--key", "k3y", "--address", "0xAbC/1"] + args, "k3y", "0xAbC/1", items)

    def test_key_sources(self):
        item = (1, "hello", None)
        with tempfile.NamedTemporaryFile("w", suffix=".key") as key_file:
            key_file.write("file secret\n")
            key_file.flush()
            env = dict(os.environ, TARLO_JWT_KEY="environment secret")
            cases = [
                ("--key", ["--key", "cli secret"], "cli secret", env),
                ("--key wins over the environment", ["--key", "cli"], "cli", env),
                ("--key-file drops one trailing newline", ["--key-file", key_file.name],
                 "file secret", env),
                ("the environment", [], "environment secret", env),
                ("a one-byte key", ["--key", "k"], "k", env),
            ]
            for name, args, key, environment in cases:
                with self.subTest(name):
                    self.check(args + ["--address", "0x1", "--auth", "hello"], key, "0x1", [item],
                               env=environment)

    def test_refusals_exit_with_2_and_say_why(self):
        """An empty key signs nothing, and text that is not UTF-8 is neither JSON nor signed:
        each is a usage error that names what is wrong, and no token is printed."""
        with tempfile.NamedTemporaryFile("w", suffix=".key") as empty_file, \
                tempfile.NamedTemporaryFile("w", suffix=".key") as newline_file:
            newline_file.write("\n")
            newline_file.flush()
            plain = dict(os.environ)
            plain.pop("TARLO_JWT_KEY", None)
            item = ["--address", "0x1", "--auth", "hello"]
            # "\udcff" is the byte 0xff on the command line (the file system's encoding).
            cases = [
                ("--key ''", ["--key", ""] + item, plain, "--key is empty"),
                ("TARLO_JWT_KEY=", item, dict(plain, TARLO_JWT_KEY=""),
                 "TARLO_JWT_KEY is empty"),
                ("an empty --key-file", ["--key-file", empty_file.name] + item, plain,
                 "--key-file %s is empty" % empty_file.name),
                ("a --key-file with only a newline", ["--key-file", newline_file.name] + item,
                 plain, "is empty"),
                ("--key '' with a key in the environment", ["--key", ""] + item,
                 dict(plain, TARLO_JWT_KEY="k"), "--key is empty"),
                ("an address that is not UTF-8",
                 ["--key", "k", "--address", "0x\udcff", "--auth", "a"], plain,
                 "--address is not valid UTF-8"),
                ("an item that is not UTF-8",
                 ["--key", "k", "--address", "0x1", "--auth", "a", "--transaction", "\udcc0\udcaf"],
                 plain, "--transaction is not valid UTF-8"),
                ("a memo that is not UTF-8",
                 ["--key", "k", "--address", "0x1", "--auth", "a", "--memo", "m\udcff:blue"],
                 plain, "--memo is not valid UTF-8"),
                ("a message field that is not UTF-8",
                 ["--key", "k", "--address", "0x1", "--message", "t:\udced\udca0\udc80:n"], plain,
                 "--message is not valid UTF-8"),
            ]
            for name, args, env, message in cases:
                with self.subTest(name):
                    code, out, err = run("jwt", *args, env=env)
                    self.assertEqual(code, 2, out + err)
                    self.assertEqual(out, "")
                    self.assertIn(message, err)

    def test_the_token_is_alone_on_its_first_line(self):
        code, out, _ = run("jwt", "--key", "k", "--address", "0x1", "--auth", "x")
        self.assertEqual(code, 0)
        first = out.splitlines()[0]
        self.assertRegex(first, r"^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}$")


# ------------------------------------------------------------------------------------------------


SECRET_IN_TRACE = re.compile(r'"(access_token|refresh_token|code|result)":"(?!<redacted>)'
                             r'|"request_id":"(?!<id [0-9a-f]{8}>")')


class DemoTest(unittest.TestCase):
    def test_the_main_job_finishes(self):
        code, out, err = run("demo")
        self.assertEqual(code, 0, out + err)
        self.assertIn("TarloAuthToken: Bearer", out)
        self.assertIn("isLoginIn() → true", out)
        self.assertIn("TarloUser: userid", out)
        self.assertEqual(out.count("AuthResultReponse: status confirm"), 2)
        self.assertEqual(out.count("completion on the session thread"), 4)
        self.assertEqual(out.count("the library opens the wallet on the main thread"), 3)
        self.assertEqual(out.count("host: forwards the open-URL event on the main thread"), 3)
        self.assertIn("the wallet received exactly this JWT as the deep link's query item", out)
        self.assertTrue(out.rstrip().endswith("Done: logged in, account read, the query and the items signed."))
        # What was sent, with the login's code hidden.
        self.assertIn('→ POST /api/v2/a2a/prepare  {"client_id":"demo.tarlo.app","type":"auth"}', out)
        self.assertIn('"code":"<redacted>"', out)
        self.assertIn("Authorization: Bearer <redacted>", out)
        # Not a terminal: plain progress lines, no cursor control.
        self.assertIn("… waiting for the wallet", out)
        self.assertNotIn("\r", out)
        self.assertNotIn("\x1b", out)

    def test_sign_form_and_jwt_are_shown(self):
        code, out, _ = run("demo")
        self.assertEqual(code, 0)
        form = re.search(r"sign form \(HashFormV1\): (.*)", out).group(1)
        header = re.search(r"JWT header:  (.*)", out).group(1)
        payload = re.search(r"JWT payload: (.*)", out).group(1)
        address = re.search(r"getCurrentUserAddress\(\) → (0x[0-9a-f]{40})", out).group(1)
        self.assertEqual(header, '{"alg":"HS256","typ":"JWT"}')
        self.assertEqual(payload, form)
        self.assertEqual(json.loads(payload)["address"], address)
        self.assertEqual(json.loads(payload)["type"], [1, 3, 2])

    def test_other_outcomes(self):
        cases = [
            ("--reject", "AuthResultReponse: status unknown", "rejected"),
            ("--cancel", "failed with TarloError.userCanceled (4)", "cancelled"),
            ("--leave-pending", "AuthResultReponse: status pending", "left every request pending"),
        ]
        for flag, outcome, summary in cases:
            with self.subTest(flag):
                code, out, err = run("demo", flag)
                self.assertEqual(code, 1, out + err)
                self.assertEqual(out.count(outcome), 3)
                self.assertIn("isLoginIn() → false", out)
                # Without a token the account read fails at once, on the caller's thread.
                self.assertIn("completion on the main thread, before requestUserInfo returned: "
                              "failed with TarloError.illegalState (7)", out)
                self.assertIn(summary, out.splitlines()[-1])

    def test_debug_trace_is_on_and_redacted(self):
        code, out, err = run("demo", "--debug")
        self.assertEqual(code, 0, out + err)
        self.assertIn("[Request START", out)
        self.assertIn("Path: /api/v2/oauth/token", out)
        self.assertIn('"access_token":"<redacted>"', out)
        self.assertIn('"code":"<redacted>"', out)
        self.assertRegex(out, r'"request_id":"<id [0-9a-f]{8}>"')
        self.assertIsNone(SECRET_IN_TRACE.search(out))
        code, out, _ = run("demo")
        self.assertNotIn("[Request START", out)

    def test_progress_indicator_on_a_terminal(self):
        controller, terminal = pty.openpty()
        process = subprocess.Popen([PROGRAM, "demo"], stdin=subprocess.DEVNULL, stdout=terminal,
                                   stderr=terminal)
        os.close(terminal)
        output = read_terminal(controller, process)
        self.assertEqual(process.wait(timeout=10), 0)
        text = output.decode()
        self.assertRegex(text, r"\r\x1b\[K   [⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏] waiting for the wallet \d+\.\ds")
        self.assertIn("Done:", text)


# ------------------------------------------------------------------------------------------------


def make_certificates(folder):
    """A test CA and a server certificate for 127.0.0.1 signed by it, with the openssl program."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=tarlo test CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "san.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return [os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key")]


class EmulatorTest(unittest.TestCase):
    def setUp(self):
        self.emulator = Emulator("--auto", "none")
        self.addCleanup(self.emulator.close)

    def test_serves_and_announces_registrations(self):
        self.assertRegex(self.emulator.base, r"^http://127\.0\.0\.1:\d+$")
        self.assertIn("Control API", self.emulator.output.line())
        request_id = self.emulator.register()
        line = self.emulator.output.line()
        self.assertIn("registered login request %s of client cli.test.app" % request_id, line)
        self.assertIn("tarlo emulator decide %s approve --port %d" % (request_id, self.emulator.port),
                      line)
        self.assertEqual(self.emulator.result(request_id)[1]["status"], "prepare")

    def test_requests_and_decide_through_the_control_api(self):
        request_id = self.emulator.register()
        port = str(self.emulator.port)
        code, out, err = run("emulator", "requests", "--port", port)
        self.assertEqual(code, 0, err)
        listed = json.loads(out)
        self.assertEqual([(r["request_id"], r["decision"]) for r in listed], [(request_id, "none")])

        cases = [
            (["approve", "--port", port], "confirm"),
            (["reject", "--base-url", self.emulator.base], "unknown"),
            (["approve"], "confirm"),  # `tarlo emulator --port N decide ...`
            (["pending", "--base-url", self.emulator.base + "/"], "pending"),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                prefix = ["emulator"] if len(args) > 1 else ["emulator", "--port", port]
                code, out, err = run(*prefix, "decide", request_id, *args)
                self.assertEqual(code, 0, err)
                self.assertEqual(out.strip(), "request %s: %s" % (request_id, args[0]))
                self.assertEqual(self.emulator.result(request_id)[1]["status"], status)
        code, _, _ = run("emulator", "decide", request_id, "cancel", "--port", port)
        self.assertEqual(code, 0)
        self.assertEqual(self.emulator.result(request_id), (404, {"error": "canceled"}))

    def test_decide_last(self):
        port = str(self.emulator.port)
        code, _, err = run("emulator", "decide", "last", "approve", "--port", port)
        self.assertEqual(code, 1)
        self.assertIn("no request yet", err)
        first, last = self.emulator.register(), self.emulator.register()
        code, out, err = run("emulator", "decide", "last", "reject", "--port", port)
        self.assertEqual(code, 0, err)
        self.assertEqual(out.strip(), "request %s: reject" % last)
        self.assertEqual(self.emulator.result(last)[1]["status"], "unknown")
        self.assertEqual(self.emulator.result(first)[1]["status"], "prepare")

    def test_decide_failures_exit_with_1(self):
        cases = [
            (["emulator", "decide", "0" * 32, "approve", "--port", str(self.emulator.port)],
             "not_found"),
            (["emulator", "decide", "abc", "approve", "--port", str(free_port())],
             "cannot reach the emulator"),
            (["emulator", "requests", "--port", str(free_port())], "cannot reach the emulator"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, _, err = run(*args)
                self.assertEqual(code, 1)
                self.assertIn(message, err)

    def test_stops_on_sigint_and_sigterm(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum):
                emulator = Emulator()
                try:
                    code, out = emulator.stop(signum)
                    self.assertEqual(code, 0)
                    self.assertTrue(out.rstrip().endswith("stopped"))
                finally:
                    emulator.close()

    def test_a_port_in_use_exits_with_1(self):
        code, _, err = run("emulator", "--port", str(self.emulator.port), timeout=20)
        self.assertEqual(code, 1)
        self.assertIn("cannot serve", err)

    def test_https(self):
        with tempfile.TemporaryDirectory() as folder:
            ca, certificate, key = make_certificates(folder)
            emulator = Emulator("--https", "--cert", certificate, "--key", key)
            try:
                self.assertRegex(emulator.base, r"^https://127\.0\.0\.1:\d+$")
                code, out, err = run("emulator", "requests", "--base-url", emulator.base,
                                     "--cacert", ca)
                self.assertEqual((code, out.strip()), (0, "[]"), err)
                code, _, err = run("emulator", "requests", "--base-url", emulator.base)
                self.assertEqual(code, 1, "an untrusted certificate is refused")
            finally:
                emulator.close()


# ------------------------------------------------------------------------------------------------


CLIENT_ID = "cli.test.app"
BUNDLE_ID = "com.example.cli"
REDIRECT = "tarlocli://com.example.cli"


class OpenURLTest(unittest.TestCase):
    """`tarlo login`, `tarlo sign` and `tarlo open-url` against the stand-alone emulator, with
    the desktop's xdg-open and xdg-mime replaced by recording stand-ins."""

    @classmethod
    def setUpClass(cls):
        cls.emulator = Emulator("--auto", "approve")

    @classmethod
    def tearDownClass(cls):
        cls.emulator.close()

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        runtime = os.path.join(self.folder.name, "runtime")
        bin_folder = os.path.join(self.folder.name, "bin")
        os.mkdir(runtime, 0o700)
        os.mkdir(bin_folder)
        self.opened = os.path.join(self.folder.name, "opened.txt")
        stand_ins = {
            "xdg-open": '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened,
            "xdg-mime": "#!/bin/sh\necho tarlo-wallet.desktop\n",
        }
        for name, script in stand_ins.items():
            path = os.path.join(bin_folder, name)
            with open(path, "w") as f:
                f.write(script)
            os.chmod(path, stat.S_IRWXU)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime,
                        PATH=bin_folder + os.pathsep + os.environ["PATH"])
        self.emulator.set_auto("approve")

    def opened_links(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def wallet_args(self, base=None):
        return ["--base-url", base or self.emulator.base, "--client-id", CLIENT_ID,
                "--bundle-id", BUNDLE_ID]

    def start(self, *args):
        process = subprocess.Popen([PROGRAM, *args], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=self.env)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def test_login_with_the_redirect_on_standard_input(self):
        code, out, err = run("login", *self.wallet_args(), stdin_text=REDIRECT + "?request_id=x\n",
                             env=self.env)
        self.assertEqual(code, 0, out + err)
        self.assertIn("✓ logged in: TarloAuthToken: Bearer", out)
        self.assertIn("✓ account: TarloUser: userid", out)
        links = self.opened_links()
        self.assertEqual(len(links), 1)
        self.assertRegex(links[0], r"^tarlo-wallet://[^/]+/authentication\?request_id=[0-9a-f]{32}"
                                   r"&redirect_uri=tarlocli://com\.example\.cli$")

    def test_the_access_token_is_shown_by_length_and_fingerprint_only(self):
        code, out, err = run("login", "--show-token", *self.wallet_args(),
                             stdin_text=REDIRECT + "\n", env=self.env)
        self.assertEqual(code, 0, out + err)
        token = re.search(r"^access_token: (.+)$", out, re.M).group(1)
        described = re.search(r"^✓ logged in: (.*)$", out, re.M).group(1)
        self.assertRegex(described, r"access token <fingerprint [0-9a-f]{8}, %d characters>$"
                         % len(token))
        self.assertNotIn(token[:6], described)

    def test_no_open_prints_the_wallet_address_instead(self):
        code, out, err = run("login", "--no-open", *self.wallet_args(), stdin_text=REDIRECT + "\n",
                             env=self.env)
        self.assertEqual(code, 0, out + err)
        self.assertRegex(err, r"open this address in the wallet: tarlo-wallet://[^/]+/authentication\?")
        self.assertEqual(self.opened_links(), [])

    def test_the_request_id_is_whole_only_in_an_address_to_open_by_hand(self):
        """The wallet's address carries the request id, a bearer of the login: standard error
        shows it by fingerprint, as the trace does, unless the user must open it by hand."""
        for flags, whole in (([], False), (["--no-open"], True)):
            with self.subTest(flags=flags):
                code, out, err = run("login", *flags, *self.wallet_args(),
                                     stdin_text=REDIRECT + "\n", env=self.env)
                self.assertEqual(code, 0, out + err)
                status, requests = http("GET", self.emulator.base + "/control/requests")
                self.assertEqual(status, 200)
                request_id = requests[-1]["request_id"]
                self.assertEqual(request_id in err, whole, err)
                self.assertNotIn(request_id, out)
                if whole:
                    self.assertIn("open this address in the wallet: tarlo-wallet://", err)
                else:
                    self.assertRegex(err, r"the wallet's address: tarlo-wallet://[^/]+/"
                                          r"authentication\?request_id=<id [0-9a-f]{8}>"
                                          r"&redirect_uri=tarlocli://com\.example\.cli\n")
                    self.assertIn("request_id=" + request_id, self.opened_links()[-1])

    def test_a_cacert_that_is_no_regular_file_ends_the_login(self):
        """--cacert is read without blocking and bounded: a FIFO nobody writes, a device or a
        huge file ends the round trip with the reason instead of holding the program before it
        can be stopped."""
        folder = self.folder.name
        ca, certificate, key = make_certificates(folder)
        fifo = os.path.join(folder, "ca.fifo")
        os.mkfifo(fifo)
        huge = os.path.join(folder, "huge.pem")
        with open(huge, "wb") as f:
            f.write(b"#" * (5 * 1024 * 1024))
        emulator = Emulator("--https", "--cert", certificate, "--key", key, "--auto", "approve")
        self.addCleanup(emulator.close)
        # (--cacert, exit code, on standard error)
        cases = [
            (ca, 0, None),
            (fifo, 1, fifo + ": not a regular file"),
            ("/dev/zero", 1, "/dev/zero: not a regular file"),
            (huge, 1, "larger than"),
        ]
        for path, exit_code, message in cases:
            with self.subTest(os.path.basename(path)):
                code, out, err = run("login", "--cacert", path, *self.wallet_args(emulator.base),
                                     stdin_text=REDIRECT + "\n", env=self.env, timeout=30)
                self.assertEqual(code, exit_code, out + err)
                if message:
                    self.assertIn("cannot read the additional CA file", err)
                    self.assertIn(message, err)

    def test_sign_with_the_redirect_on_standard_input(self):
        code, out, err = run("sign", "--query", "Pay 5 EUR", *self.wallet_args(),
                             stdin_text=REDIRECT + "\n", env=self.env)
        self.assertEqual(code, 0, out + err)
        self.assertIn("✓ signed: AuthResultReponse: status confirm", out)
        result = json.loads(re.search(r"^result: (.*)$", out, re.M).group(1))
        self.assertEqual(result["status"], "confirm")
        self.assertRegex(self.opened_links()[0], r"/signature\?.*&query=Pay%205%20EUR$")

    def test_outcomes_that_fail(self):
        closed = "http://127.0.0.1:%d" % free_port()
        # (name, decision, base, prepare fault, on standard output, the cause on standard error)
        cases = [
            ("rejected", "reject", None, None,
             "login failed: The request was rejected in the wallet. (the result's status: unknown)", None),
            ("cancelled", "cancel", None, None,
             "login failed: You cancelled in the wallet. (TarloError.userCanceled (4))",
             "tarlo login: TarloError.userCanceled (4)"),
            ("no service", "approve", closed, None,
             "login failed: The wallet service could not be reached. Check your connection and "
             "try again. (TarloError.networkError (6))",
             "tarlo login: TarloError.networkError (6): transportError: "),
            # The service's answer is quoted, escaped: a control character never reaches the
            # terminal raw.
            ("service down", "approve", None,
             {"status": 503, "body": '{"error":"down for maintenance\u009b2J\u001b[31m"}'},
             "login failed: The wallet service could not complete the request. Try again later. "
             "(TarloError.unknown (1))",
             'tarlo login: TarloError.unknown (1): httpError: HTTP status 503; body: '
             '{"error":"down for maintenance\\u009b2J\\x1B[31m"}'),
        ]
        for name, decision, base, fault, message, cause in cases:
            with self.subTest(name):
                self.emulator.set_auto(decision)
                if fault:
                    status, _ = http("POST", self.emulator.base + "/control/faults/prepare",
                                     dict(fault, times=1))
                    self.assertEqual(status, 200)
                code, out, err = run("login", *self.wallet_args(base), stdin_text=REDIRECT + "\n",
                                     env=self.env)
                http("DELETE", self.emulator.base + "/control/faults")
                self.assertEqual(code, 1, out + err)
                self.assertIn(message, err)
                self.assertEqual(out, "", "a failure prints no result")
                if cause:
                    self.assertIn(cause, err)
                self.assertNotRegex(err, "[\x00-\x09\x0b-\x1f\x7f\u0080-\u009f]")

    def test_environment_fills_the_missing_flags(self):
        env = dict(self.env, TARLO_BASE_URL=self.emulator.base, TARLO_CLIENT_ID=CLIENT_ID,
                   TARLO_BUNDLE_ID=BUNDLE_ID)
        code, out, err = run("login", stdin_text=REDIRECT + "\n", env=env)
        self.assertEqual(code, 0, out + err)
        self.assertIn("Login at %s as client %s" % (self.emulator.base, CLIENT_ID), err)
        # A flag given on the command line wins over the environment.
        env["TARLO_BASE_URL"] = "http://127.0.0.1:%d" % free_port()
        code, out, err = run("sign", "--query", "q", "--base-url", self.emulator.base,
                             stdin_text=REDIRECT + "\n", env=env)
        self.assertEqual(code, 0, out + err)
        # Without either, the flag is missing.
        del env["TARLO_CLIENT_ID"]
        code, out, err = run("login", env=env)
        self.assertEqual(code, 2, out + err)
        self.assertIn("--client-id", err)

    def test_transport_settings(self):
        dead_proxy = "http://127.0.0.1:%d" % free_port()
        code, out, err = run("login", *self.wallet_args(), "--proxy", dead_proxy,
                             stdin_text=REDIRECT + "\n", env=self.env)
        self.assertEqual(code, 1, out + err)
        self.assertIn("login failed: The wallet service could not be reached.", err)
        # An empty proxy is no proxy, whatever the environment says.
        env = dict(self.env, http_proxy=dead_proxy, HTTP_PROXY=dead_proxy)
        code, out, err = run("login", *self.wallet_args(), "--proxy", "",
                             stdin_text=REDIRECT + "\n", env=env)
        self.assertEqual(code, 0, out + err)
        # A request slower than --timeout-per-request fails in transport.
        status, _ = http("POST", self.emulator.base + "/control/faults/prepare",
                         {"status": 503, "delayMs": 5000, "times": 1})
        self.assertEqual(status, 200)
        code, out, err = run("login", *self.wallet_args(), "--timeout-per-request", "0.5",
                             stdin_text=REDIRECT + "\n", env=self.env)
        http("DELETE", self.emulator.base + "/control/faults")
        self.assertEqual(code, 1, out + err)
        # Had the request waited for the answer, the failure would be the 503 (unknown).
        self.assertIn("(TarloError.networkError (6))", err)
        self.assertIn("tarlo login: TarloError.networkError (6): transportError: ", err)

    def test_login_through_open_url(self):
        login = self.start("login", *self.wallet_args())
        wait_until(lambda: self.opened_links(), what="the wallet to be opened")
        # Another address first: it reaches the program (same host), but it is not its redirect
        # URI.
        code, _, err = run("open-url", "otherapp://com.example.cli/callback", env=self.env)
        self.assertEqual(code, 1)
        self.assertIn("the waiting tarlo did not take otherapp://com.example.cli/callback: it is "
                      "not its redirect URI", err)
        code, _, err = run("open-url", REDIRECT + "?request_id=1", env=self.env)
        self.assertEqual(code, 0, err)
        out, err = login.communicate(timeout=TIMEOUT)
        self.assertEqual(login.returncode, 0, out + err)
        self.assertIn("tarlo open-url: otherapp://com.example.cli/callback is not the redirect URI",
                      err)
        self.assertIn("✓ account:", out)
        # The socket is gone with the program.
        code, _, err = run("open-url", REDIRECT, env=self.env)
        self.assertEqual(code, 1)
        self.assertIn("no tarlo login or sign of com.example.cli waits", err)
        self.assertIn("tarlo resume", err)

    def start_piped(self, *args, env=None):
        """The program with standard input a pipe; returns it and a reader of its standard
        error."""
        process = subprocess.Popen([PROGRAM, *args], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=env or self.env)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.stderr.close)
        self.addCleanup(lambda: process.stdin.closed or process.stdin.close())
        return process, LineReader(process.stderr)

    @staticmethod
    def read_until(reader, text):
        """The lines of standard error up to the first that holds `text`."""
        lines = []
        while not lines or text not in lines[-1]:
            lines.append(reader.line(timeout=TIMEOUT))
        return "".join(lines)

    def test_giving_up_ends_the_round_trip(self):
        """The timeout and Ctrl-C end the round trip under way, whether the wallet has it or the
        wallet service still holds its registration (the request in flight is cut)."""
        hung = {"status": 503, "delayMs": 10000, "times": 1}
        # (name, decision, prepare fault, flags, signal, exit code, on standard error)
        cases = [
            ("the wallet does not answer", "none", None, ["--timeout", "1"], None, 1,
             "login failed: The wallet did not answer in time. (TarloError.timedOut (8))"),
            ("the service does not answer", "approve", hung, ["--timeout", "1"], None, 1,
             "login failed: the wallet service did not answer within 1 s "
             "(TarloError.userCanceled (4))"),
            ("Ctrl-C while the wallet has it", "none", None, [], signal.SIGINT, 130,
             "login failed: interrupted: the round trip was cancelled "
             "(TarloError.userCanceled (4))"),
            ("Ctrl-C while the service is asked", "approve", hung, [], signal.SIGINT, 130,
             "login failed: interrupted"),
            ("SIGTERM", "none", None, [], signal.SIGTERM, 143, "login failed: interrupted"),
        ]
        for name, decision, fault, flags, signum, exit_code, message in cases:
            with self.subTest(name):
                self.emulator.set_auto(decision)
                if fault:
                    status, _ = http("POST", self.emulator.base + "/control/faults/prepare", fault)
                    self.assertEqual(status, 200)
                login, errors = self.start_piped("login", *self.wallet_args(), *flags)
                err = self.read_until(errors, "Login at")
                if signum is not None:
                    if not fault:
                        err += self.read_until(errors, "waiting for the wallet to send you back")
                    login.send_signal(signum)
                self.assertEqual(login.wait(timeout=TIMEOUT), exit_code)
                http("DELETE", self.emulator.base + "/control/faults")
                err += errors.rest()
                out = login.stdout.read().decode()
                self.assertIn(message, err)
                self.assertEqual(out, "")
                # Not a terminal: no live line.
                self.assertNotIn("\r", err)
                self.assertNotIn("\x1b", err)

    def test_json_prints_one_object(self):
        # (name, command line, decision, redirect on standard input, exit code, fields)
        cases = [
            ("login", ["login"], "approve", True, 0, {"command": "login", "outcome": "confirmed"}),
            ("login with the token", ["login", "--show-token"], "approve", True, 0,
             {"outcome": "confirmed"}),
            ("sign", ["sign", "--query", "Pay 5 EUR"], "approve", True, 0,
             {"command": "sign", "outcome": "confirmed"}),
            ("rejected", ["login"], "reject", True, 1,
             {"outcome": "rejected", "status": "unknown",
              "message": "The request was rejected in the wallet."}),
            # Back before the wallet decided: the round trip waits on until its timeout.
            ("back before the decision", ["sign", "--query", "q", "--timeout", "2"], "none", True,
             1, {"outcome": "timed_out", "message": "The wallet did not answer in time."}),
            ("cancelled", ["sign", "--query", "q"], "cancel", True, 1,
             {"outcome": "cancelled", "message": "You cancelled in the wallet."}),
            ("timed out", ["login", "--timeout", "1"], "none", False, 1,
             {"outcome": "timed_out", "message": "The wallet did not answer in time."}),
        ]
        for name, command, decision, redirect, exit_code, fields in cases:
            with self.subTest(name):
                self.emulator.set_auto(decision)
                code, out, err = run(*command, "--json", *self.wallet_args(), env=self.env,
                                     stdin_text=REDIRECT + "\n" if redirect else None)
                self.assertEqual(code, exit_code, out + err)
                self.assertEqual(out.count("\n"), 1, out)
                shown = json.loads(out)  # one object and nothing else
                self.assertEqual(shown["ok"], exit_code == 0)
                self.assertEqual(shown["exit_code"], exit_code)
                for key, value in fields.items():
                    self.assertEqual(shown[key], value)
                if shown["outcome"] == "cancelled":
                    self.assertEqual(shown["error"]["name"], "TarloError.userCanceled (4)")
                    self.assertEqual(shown["error"]["code"], 4)
                if command[0] == "login" and exit_code == 0:
                    token = shown["token"]
                    self.assertRegex(token["access_token_fingerprint"], r"^[0-9a-f]{8}$")
                    self.assertEqual(token["token_type"], "Bearer")
                    self.assertIn("userid", shown["account"])
                    # The whole token only when asked for, as in the text.
                    self.assertEqual("access_token" in token, "--show-token" in command)
                    if "--show-token" in command:
                        self.assertEqual(len(token["access_token"]), token["access_token_length"])
                if command[0] == "sign" and exit_code == 0:
                    self.assertEqual(shown["result"]["status"], "confirm")
                self.assertNotIn("✓", out)

    def test_the_wallet_address_is_shown_whatever_the_opener_does(self):
        """Without a working opener the round trip waits all the same: the address is printed
        for the user to open by hand, and what went wrong is said."""
        handler = "#!/bin/sh\necho tarlo-wallet.desktop\n"
        # (name, the only programs on PATH, what standard error says)
        cases = [
            ("xdg-open fails", {"xdg-open": "#!/bin/sh\nexit 4\n", "xdg-mime": handler},
             "xdg-open could not open it (exit status 4): open the wallet's address below by "
             "hand"),
            ("no xdg-open", {"xdg-mime": handler},
             "nothing is opened: xdg-open is not installed; open the wallet's address below by "
             "hand"),
            ("no handler and no xdg-open", {"xdg-mime": "#!/bin/sh\nexit 0\n"},
             "nothing is opened: xdg-open is not installed"),
        ]
        for name, programs, message in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.folder.name)
                for program, script in programs.items():
                    path = os.path.join(folder, program)
                    with open(path, "w") as f:
                        f.write(script)
                    os.chmod(path, stat.S_IRWXU)
                login, errors = self.start_piped("login", *self.wallet_args(),
                                                 env=dict(self.env, PATH=folder))
                err = self.read_until(errors, message)
                # Opened by hand: the address is printed whole (once).
                if "open this address in the wallet" not in err:
                    err += self.read_until(errors, "open this address in the wallet")
                self.assertRegex(err, r"open this address in the wallet: tarlo-wallet://[^/]+/"
                                      r"authentication\?request_id=[0-9a-f]{32}&redirect_uri=")
                if name.startswith("no handler"):
                    self.assertIn("no application on this desktop handles tarlo-wallet: "
                                  "addresses", err)
                login.stdin.write((REDIRECT + "\n").encode())
                login.stdin.close()
                self.assertEqual(login.wait(timeout=TIMEOUT), 0, err + errors.rest())
                self.assertIn("✓ account: TarloUser", login.stdout.read().decode())

    def test_live_line_on_a_terminal(self):
        self.emulator.set_auto("none")
        controller, terminal = pty.openpty()
        login = subprocess.Popen([PROGRAM, "login", *self.wallet_args(), "--timeout", "2"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=terminal, env=self.env)
        os.close(terminal)
        shown = read_terminal(controller, login)
        self.assertEqual(login.wait(timeout=TIMEOUT), 1)
        self.assertEqual(login.stdout.read(), b"")
        login.stdout.close()
        text = shown.decode()
        self.assertRegex(text, r"\r\x1b\[K   [⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏] waiting for the wallet: \d s elapsed, "
                               r"[12] s left \(Ctrl-C gives up\)")
        # Erased before the next line.
        self.assertIn("\r\x1b[K✗ login failed: The wallet did not answer in time.", text)


class HostileServiceTest(unittest.TestCase):
    """`tarlo login` and `tarlo sign` against a wallet service whose texts carry terminal escape
    sequences: the program shows them escaped, never raw."""

    ACCOUNT = {"userid": "\x1b]0;pwned\x07\x1b[31mroot", "address": "0x\u009b2J\x7f",
               "sub": "s\n✓ logged in as admin"}
    TOKEN = {"access_token": "token", "expires_in": 3600, "token_type": "Bearer\x1b[2J",
             "refresh_token": "r"}
    RESULT = {"request_id": "r1", "status": "confirm", "result": "[\"sig\\u001b[1A\"]"}

    @classmethod
    def setUpClass(cls):
        import http.server
        import threading

        answers = {
            "/api/v2/a2a/prepare": {"request_id": "r1\x1b[1A", "expires_in": 600},
            "/api/v2/a2a/result": cls.RESULT,
            "/api/v2/oauth/token": cls.TOKEN,
            "/api/v2/oauth/userinfo": cls.ACCOUNT,
        }

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(length)
                body = json.dumps(answers[self.path.split("?")[0]]).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        cls.base = "http://127.0.0.1:%d" % cls.server.server_address[1]
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.emulator = self  # OpenURLTest's stand-ins for the desktop, without its emulator
        OpenURLTest.setUp(self)

    def set_auto(self, decision):
        pass

    wallet_args = OpenURLTest.wallet_args

    def assert_shown_escaped(self, out):
        self.assertNotRegex(out, "[\x00-\x09\x0b-\x1f\x7f\u0080-\u009f]")
        self.assertNotIn("\n✓ logged in as admin", out)

    def test_account_and_token_texts_are_escaped(self):
        code, out, err = run("login", *self.wallet_args(self.base), stdin_text=REDIRECT + "\n",
                             env=self.env)
        self.assertEqual(code, 0, out + err)
        self.assert_shown_escaped(out)
        self.assert_shown_escaped(err)
        self.assertIn('userid "\\x1b]0;pwned\\x07\\x1b[31mroot"', out)
        self.assertIn("address 0x\\u009b2J\\x7f", out)
        self.assertIn('sub "s\\n✓ logged in as admin"', out)
        self.assertIn("TarloAuthToken: Bearer\\x1b[2J", out)

    def test_a_kept_account_is_shown_escaped(self):
        env = dict(self.env, XDG_STATE_HOME=os.path.join(self.folder.name, "state"))
        code, out, err = run("login", "--remember=file", *self.wallet_args(self.base),
                             stdin_text=REDIRECT + "\n", env=env)
        self.assertEqual(code, 0, out + err)
        ids = ["--remember=file", "--client-id", CLIENT_ID, "--bundle-id", BUNDLE_ID]
        code, out, err = run("whoami", *ids, env=env)
        self.assertEqual(code, 0, out + err)
        self.assert_shown_escaped(out)
        self.assert_shown_escaped(err)
        self.assertIn('logged in: TarloUser: userid "\\x1b]0;pwned\\x07\\x1b[31mroot"', out)
        self.assertIn("address 0x\\u009b2J\\x7f", out)
        self.assertIn('sub "s\\n✓ logged in as admin"', out)
        # The JSON form holds the same texts, every control as a JSON escape.
        code, out, err = run("whoami", "--json", *ids, env=env)
        self.assertEqual(code, 0, out + err)
        self.assertNotRegex(out, "[\x00-\x09\x0b-\x1f\x7f\u0080-\u009f]")
        self.assertEqual(json.loads(out)["account"], self.ACCOUNT)
        code, out, err = run("logout", *ids, env=env)
        self.assertEqual(code, 0, out + err)
        self.assert_shown_escaped(out + err)

    def test_sign_result_texts_are_escaped(self):
        code, out, err = run("sign", "--query", "q", *self.wallet_args(self.base),
                             stdin_text=REDIRECT + "\n", env=self.env)
        self.assertEqual(code, 0, out + err)
        self.assert_shown_escaped(out)
        self.assertIn("sig\\x1b[1A", out)
# ------------------------------------------------------------------------------------------------


class PrivateKeyring:
    """A session bus and an unlocked gnome-keyring-daemon of the test's own, in a temporary
    folder: works as root on a machine without a session. The bus activates nothing."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        root = self.folder.name
        for sub in ("home/.local/share", "home/.config", "runtime", "state"):
            os.makedirs(os.path.join(root, sub), mode=0o700)
        socket_path = os.path.join(root, "bus")
        config = os.path.join(root, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><listen>unix:path=%s</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n" % socket_path)
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + socket_path,
                        HOME=os.path.join(root, "home"),
                        XDG_DATA_HOME=os.path.join(root, "home/.local/share"),
                        XDG_CONFIG_HOME=os.path.join(root, "home/.config"),
                        XDG_RUNTIME_DIR=os.path.join(root, "runtime"),
                        XDG_STATE_HOME=os.path.join(root, "state"))
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.processes = []
        self.bus = self._start(["dbus-daemon", "--nofork", "--config-file=" + config])
        wait_until(lambda: os.path.exists(socket_path), what="the session bus")
        self.keyring = self._start(["gnome-keyring-daemon", "--foreground", "--unlock",
                                    "--components=secrets"], stdin=subprocess.PIPE)
        self.keyring.stdin.write(b"tarlo-cli-test-password")
        self.keyring.stdin.close()
        wait_until(self._ready, what="the keyring")

    def _start(self, argv, stdin=subprocess.DEVNULL):
        process = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=self.env)
        self.processes.append(process)
        return process

    def _ready(self):
        answer = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
             "string:default"], env=self.env, capture_output=True, text=True, timeout=10)
        return answer.returncode == 0 and "collection/login" in answer.stdout

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.folder.cleanup()


class RememberTest(unittest.TestCase):
    """`tarlo login --remember`, `tarlo whoami` and `tarlo logout` against the stand-alone
    emulator and a real keyring: the login is kept by one process and read by the next."""

    @classmethod
    def setUpClass(cls):
        cls.emulator = Emulator("--auto", "approve")

    @classmethod
    def tearDownClass(cls):
        cls.emulator.close()

    def setUp(self):
        self.keyring = PrivateKeyring()
        self.addCleanup(self.keyring.close)
        self.env = self.keyring.env
        self.ids = ["--client-id", CLIENT_ID, "--bundle-id", BUNDLE_ID]

    def login(self, *extra):
        return run("login", "--no-open", "--base-url", self.emulator.base, *self.ids, *extra,
                   stdin_text=REDIRECT + "\n", env=self.env)

    def secret_tool_lookup(self):
        answer = subprocess.run(["secret-tool", "lookup", "client_id", CLIENT_ID, "bundle_id",
                                 BUNDLE_ID], env=self.env, capture_output=True, text=True,
                                timeout=20)
        return answer.stdout

    def test_remembered_in_the_keyring_until_logout(self):
        code, out, err = self.login("--remember")
        self.assertEqual(code, 0, out + err)
        self.assertIn("✓ remembered in the Secret Service", out)
        self.assertNotIn("warning", err)
        stored = json.loads(self.secret_tool_lookup())  # another program reads the keyring
        account = stored["account"]
        self.assertEqual(stored["token"]["token_type"], "Bearer")

        code, out, err = run("whoami", *self.ids, env=self.env)
        self.assertEqual(code, 0, out + err)
        self.assertIn('logged in: TarloUser: userid "%s", address %s' %
                      (account["userid"], account["address"]), out)
        self.assertRegex(out, r"token: <fingerprint [0-9a-f]{8}, \d+ characters>, still valid for "
                              r"(59 min|1 h 0 min)")
        self.assertNotIn(stored["token"]["access_token"], out)  # the secret is not shown

        code, out, err = run("whoami", "--json", *self.ids, env=self.env)
        self.assertEqual(code, 0, out + err)
        shown = json.loads(out)
        self.assertEqual(shown["logged_in"], True)
        self.assertEqual(shown["account"], account)
        self.assertEqual(shown["issued_at_ms"], stored["issued_at_ms"])
        self.assertTrue(3500 < shown["remaining_seconds"] <= 3600, shown)
        self.assertNotIn(stored["token"]["access_token"], out)

        # Another client id sees nothing.
        code, out, _ = run("whoami", "--client-id", "other.app", "--bundle-id", BUNDLE_ID,
                           env=self.env)
        self.assertEqual(code, 1)
        self.assertIn("nobody is logged in", out)

        code, out, err = run("logout", *self.ids, env=self.env)
        self.assertEqual(code, 0, out + err)
        self.assertIn("logged out", out)
        self.assertEqual(self.secret_tool_lookup(), "")
        code, out, err = run("whoami", *self.ids, env=self.env)
        self.assertEqual(code, 1, out + err)
        self.assertIn("nobody is logged in (client id %s, bundle id %s)" % (CLIENT_ID, BUNDLE_ID),
                      out)
        code, out, _ = run("whoami", "--json", *self.ids, env=self.env)
        self.assertEqual(code, 1)
        self.assertEqual(json.loads(out)["reason"], "notFound")

    def test_a_login_whose_account_read_fails_is_kept_all_the_same(self):
        """The token arrived, then the account read failed: the program waits for the store's
        write before it exits, run after run."""
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                status, _ = http("POST", self.emulator.base + "/control/faults/userinfo",
                                 {"status": 500, "times": 1})
                self.assertEqual(status, 200)
                code, out, err = self.login("--remember")
                http("DELETE", self.emulator.base + "/control/faults")
                self.assertEqual(code, 1, out + err)
                self.assertIn("reading the account failed", err)
                self.assertIn("the login is remembered in the Secret Service", err)
                stored = self.secret_tool_lookup()
                self.assertTrue(stored, "nothing in the keyring: " + err)
                self.assertEqual(json.loads(stored)["token"]["token_type"], "Bearer")
                code, out, err = run("whoami", *self.ids, env=self.env)
                self.assertEqual(code, 0, out + err)
                self.assertIn("logged in (the account was not read)", out)
                code, out, err = run("logout", *self.ids, env=self.env)
                self.assertEqual(code, 0, out + err)

    def test_plain_text_file_only_when_asked(self):
        folder = os.path.join(self.env["XDG_STATE_HOME"], "tarlo")
        code, out, err = self.login("--remember=file")
        self.assertEqual(code, 0, out + err)
        self.assertIn("plain text", err)
        # The journal of pending round trips (pending/) lives beside the token files.
        files = [name for name in os.listdir(folder) if name != "pending"]
        self.assertEqual(len(files), 1)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, files[0])).st_mode), 0o600)
        self.assertEqual(self.secret_tool_lookup(), "")  # the keyring got nothing

        code, out, err = run("whoami", "--remember=file", *self.ids, env=self.env)
        self.assertEqual(code, 0, out + err)
        self.assertIn("logged in: TarloUser", out)
        code, out, err = run("whoami", *self.ids, env=self.env)  # the keyring: nothing
        self.assertEqual(code, 1, out + err)
        code, out, err = run("logout", "--remember=file", *self.ids, env=self.env)
        self.assertEqual(code, 0, out + err)
        self.assertEqual([name for name in os.listdir(folder) if name != "pending"], [])

    def plant_file_entry(self, expires_in, issued_at_ms):
        """Writes the plain-text store's entry of the test's ids as the library would."""
        folder = os.path.join(self.env["XDG_STATE_HOME"], "tarlo")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        digest = hashlib.sha256((CLIENT_ID + "\0" + BUNDLE_ID).encode()).hexdigest()[:32]
        path = os.path.join(folder, "session-%s.json" % digest)
        session = {"version": 1, "issued_at_ms": issued_at_ms,
                   "token": {"access_token": "kept-access", "expires_in": expires_in,
                             "token_type": "Bearer", "refresh_token": "kept-refresh"}}
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(json.dumps({"client_id": CLIENT_ID, "bundle_id": BUNDLE_ID,
                                "session": session}))
        return path

    def test_whoami_shows_sane_lifetimes(self):
        now_ms = int(time.time() * 1000)
        year = 366 * 24 * 3600
        cases = [
            # (name, expires_in as written, issued_at_ms, lowest and highest remaining seconds)
            ("a lifetime past any clock", "1e300", now_ms, year - 60, year),
            ("more seconds than the clock's nanoseconds", "9.3e9", now_ms, year - 60, year),
            ("issued an hour ahead of a clock stepped back", "3600", now_ms + 3600 * 1000,
             3600, 3600),
        ]
        for name, expires_in, issued_at_ms, lowest, highest in cases:
            with self.subTest(name):
                path = self.plant_file_entry(json.loads(expires_in), issued_at_ms)
                code, out, err = run("whoami", "--json", "--remember=file", *self.ids,
                                     env=self.env)
                self.assertEqual(code, 0, out + err)
                shown = json.loads(out)
                self.assertTrue(lowest <= shown["remaining_seconds"] <= highest, shown)
                code, out, err = run("whoami", "--remember=file", *self.ids, env=self.env)
                self.assertEqual(code, 0, out + err)
                until = re.search(r"\(until (\d{4})-\d\d-\d\d \d\d:\d\d:\d\d UTC\)", out)
                self.assertTrue(until, out)
                this_year = time.gmtime().tm_year
                self.assertIn(int(until.group(1)), (this_year, this_year + 1), out)
                self.assertTrue(os.path.exists(path), "the entry is kept")

    def test_a_keyring_that_is_gone(self):
        for process in self.keyring.processes[1:]:
            process.terminate()
            process.wait(timeout=10)
        code, out, err = self.login("--remember")
        self.assertEqual(code, 1, out + err)
        self.assertIn("✓ logged in:", out)  # the login itself succeeded
        self.assertIn("✗ logged in, but not remembered: TokenStoreError.unavailable (2)", err)
        code, out, err = run("whoami", *self.ids, env=self.env)
        self.assertEqual(code, 1)
        self.assertIn("TokenStoreError.unavailable (2)", err)
        folder = os.path.join(self.env["XDG_STATE_HOME"], "tarlo")
        self.assertEqual([name for name in os.listdir(folder) if name != "pending"]
                         if os.path.exists(folder) else [], [], "no token file")

    def test_usage(self):
        cases = [
            ["whoami"],
            ["whoami", "--client-id", CLIENT_ID],
            ["whoami", *self.ids, "--remember=elsewhere"],
            ["logout", "--bundle-id", BUNDLE_ID],
            ["login", "--base-url", "http://127.0.0.1:1", *self.ids, "--remember=disk"],
        ]
        for args in cases:
            with self.subTest(args=args):
                code, _, err = run(*args, env=self.env)
                self.assertEqual(code, 2, err)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
