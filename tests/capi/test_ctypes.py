"""The C face from Python's ctypes: no compiler on the host's side, only the shared library.

Usage: test_ctypes.py PATH_TO_LIBTARLO  (run through tarlo_run_with_emulator, which sets
TARLO_EMULATOR_URL to a wallet service emulator that approves every request).

Python plays the host application and the wallet: the installed application's openURL callback
receives the deep link and sends the user back through the redirect URI.
"""

import base64
import ctypes
import hashlib
import hmac
import json
import os
import sys
import threading
import unittest
import urllib.parse
import urllib.request

LIBRARY_PATH = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TARLO_LIBRARY", "")
EMULATOR_URL = os.environ.get("TARLO_EMULATOR_URL", "")
PROJECT_VERSION = os.environ.get("TARLO_VERSION", "")
CLIENT_ID = "ctypes-client.app"
BUNDLE_IDENTIFIER = "com.example.ctypes"
SIGNING_KEY = "ctypes signing key"
WAIT_SECONDS = 20

lib = ctypes.CDLL(LIBRARY_PATH)
c_void_p, c_char_p, c_bool, c_size_t, c_int64 = (
    ctypes.c_void_p, ctypes.c_char_p, ctypes.c_bool, ctypes.c_size_t, ctypes.c_int64)


class TarloErrorInfo(ctypes.Structure):
    _fields_ = [("domain", c_char_p), ("code", ctypes.c_int), ("message", c_char_p),
                ("httpStatus", ctypes.c_int)]


FLAG_CALLBACK = ctypes.CFUNCTYPE(None, c_bool, c_char_p, ctypes.POINTER(TarloErrorInfo), c_void_p)
CAN_OPEN_URL = ctypes.CFUNCTYPE(c_bool, c_char_p, c_void_p)
OPEN_URL = ctypes.CFUNCTYPE(None, c_char_p, c_void_p)


def declare(name, restype, *argtypes):
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


# Texts the library returns are read as addresses so that they can be freed.
declare("tarlo_free", None, c_void_p)
for name in ("TarloApp_clientId", "TarloApp_currentBaseURL", "TarloApp_jwtSigningKey"):
    declare(name, c_void_p, c_void_p)
declare("TarloApp_sharedInstance", c_void_p)
declare("TarloApp_currentVersion", c_void_p)
declare("TarloApp_configureWith", c_bool, c_void_p, c_char_p)
declare("TarloApp_setJwtSigningKey", c_bool, c_void_p, c_char_p)
declare("MessageData_initWithType_value_name", c_void_p, c_char_p, c_char_p, c_char_p)
declare("MessageData_release", None, c_void_p)
declare("MessageData_value", c_void_p, c_void_p)
declare("Memo_initWithText_theme", c_void_p, c_char_p, c_char_p)
declare("Memo_release", None, c_void_p)
declare("Memo_text", c_void_p, c_void_p)
declare("HashData_initWithType_hash_memo", c_void_p, c_int64, c_char_p, c_void_p)
declare("HashData_initWithAuth_memo", c_void_p, c_char_p, c_void_p)
declare("HashData_initWithMessage_memo", c_void_p, ctypes.POINTER(c_void_p), c_size_t, c_void_p)
declare("HashData_initWithTransaction_memo", c_void_p, c_char_p, c_void_p)
declare("HashData_release", None, c_void_p)
declare("HashData_type", c_int64, c_void_p)
declare("HashData_hashData", c_void_p, c_void_p)
declare("HashData_setHashData", c_bool, c_void_p, c_char_p)
declare("HashData_memo", c_void_p, c_void_p)
declare("HashData_messages", c_bool, c_void_p, ctypes.POINTER(ctypes.POINTER(c_void_p)),
        ctypes.POINTER(c_size_t))
declare("AuthManager_sharedInstance", c_void_p)
declare("AuthManager_isLoginIn", c_bool, c_void_p)
declare("AuthManager_getCurrentUserAddress", c_void_p, c_void_p)
declare("AuthManager_logIn", None, c_void_p, FLAG_CALLBACK, c_void_p)
declare("AuthManager_signWithAddress_hashDatas_completion", None, c_void_p, c_char_p,
        ctypes.POINTER(c_void_p), c_size_t, FLAG_CALLBACK, c_void_p)
declare("AuthManager_requestAuthResult", None, c_void_p, FLAG_CALLBACK, c_void_p)
declare("AuthManager_requestUserInfo", None, c_void_p, FLAG_CALLBACK, c_void_p)
declare("AuthManager_applicationObjc_openURL_options", c_bool, c_void_p, c_void_p, c_char_p,
        c_char_p)
declare("AuthManager_application_open_sourceApplication_annotation", c_bool, c_void_p, c_void_p,
        c_char_p, c_char_p, c_void_p)
declare("TarloPlatform_setApplication", None, CAN_OPEN_URL, OPEN_URL, c_void_p)
declare("TarloPlatform_setMainBundle", None, c_char_p, c_char_p)


def take_text(address):
    """The text at an address the library returned (None for NULL), freed afterwards."""
    if not address:
        return None
    try:
        return ctypes.string_at(address).decode("utf-8")
    finally:
        lib.tarlo_free(address)


# A manager keeps the callback of its last round trip: every callback lives until the end.
KEEP_ALIVE = []


class Outcomes:
    """Collects the calls of one flag callback."""

    def __init__(self):
        self.calls = []
        self.changed = threading.Condition()
        self.callback = FLAG_CALLBACK(self._record)
        KEEP_ALIVE.append(self)

    def _record(self, ok, text, error, _context):
        call = {"ok": ok, "thread": threading.get_ident()}
        if text is not None:
            call["json"] = json.loads(text.decode("utf-8"))
        if error:
            call["error"] = (error.contents.domain.decode("utf-8"), error.contents.code)
            call["message"] = error.contents.message.decode("utf-8")
            call["httpStatus"] = error.contents.httpStatus
        with self.changed:
            self.calls.append(call)
            self.changed.notify_all()

    def wait(self, count=1):
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.calls) >= count, WAIT_SECONDS):
                raise AssertionError(f"the callback was called {len(self.calls)} times, "
                                     f"expected {count}")
            return self.calls[count - 1]


class Wallet:
    """The installed application: it plays the wallet and sends the user back at once."""

    def __init__(self):
        self.deep_links = []
        self.lock = threading.Lock()
        self.can_open = CAN_OPEN_URL(lambda url, _context: url.startswith(b"tarlo-wallet:"))
        self.open = OPEN_URL(self._open)

    def _open(self, url, _context):
        text = url.decode("utf-8")
        parsed = urllib.parse.urlsplit(text)
        items = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        with self.lock:
            self.deep_links.append((parsed.path, items))
        back = f"{items['redirect_uri']}?request_id={items['request_id']}".encode()
        manager = lib.AuthManager_sharedInstance()
        if parsed.path == "/signature":
            lib.AuthManager_applicationObjc_openURL_options(manager, None, back, b'{"k":"v"}')
        else:
            lib.AuthManager_application_open_sourceApplication_annotation(
                manager, None, back, b"com.example.wallet", None)

    def last(self):
        with self.lock:
            return self.deep_links[-1]


def control(method, path, body=None):
    """A request to the emulator's control API."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(EMULATOR_URL + "/control/" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as answer:
        return json.loads(answer.read())


def base64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


WALLET = Wallet()


def setUpModule():
    lib.TarloPlatform_setMainBundle(BUNDLE_IDENTIFIER.encode(), CLIENT_ID.encode())
    app = lib.TarloApp_sharedInstance()
    assert lib.TarloApp_configureWith(app, EMULATOR_URL.encode())
    assert lib.TarloApp_setJwtSigningKey(app, SIGNING_KEY.encode())
    lib.TarloPlatform_setApplication(WALLET.can_open, WALLET.open, None)


def tearDownModule():
    lib.TarloPlatform_setApplication(CAN_OPEN_URL(), OPEN_URL(), None)


class SignItems:
    """Four sign items of every kind; released on close()."""

    def __init__(self):
        self.memo = lib.Memo_initWithText_theme(b"rent / May", b"blue")
        self.fields = [lib.MessageData_initWithType_value_name(b"string", b"Alice", b"to"),
                       lib.MessageData_initWithType_value_name(b"uint256", b"7", b"amount")]
        field_array = (c_void_p * 2)(*self.fields)
        self.items = [
            lib.HashData_initWithAuth_memo(b"0xauth", self.memo),
            lib.HashData_initWithMessage_memo(field_array, 2, None),
            lib.HashData_initWithTransaction_memo(b"0xtransaction", None),
            lib.HashData_initWithType_hash_memo(3, b"0xraw", None),
        ]

    def array(self):
        return (c_void_p * len(self.items))(*self.items), len(self.items)

    def close(self):
        for item in self.items:
            lib.HashData_release(item)
        for field in self.fields:
            lib.MessageData_release(field)
        lib.Memo_release(self.memo)


class SelectorFaceTest(unittest.TestCase):
    def test_configuration(self):
        app = lib.TarloApp_sharedInstance()
        self.assertEqual(take_text(lib.TarloApp_clientId(app)), CLIENT_ID)
        self.assertEqual(take_text(lib.TarloApp_currentBaseURL(app)), EMULATOR_URL)
        self.assertEqual(take_text(lib.TarloApp_jwtSigningKey(app)), SIGNING_KEY)
        # The build hands over the project's version, the one source of every version text.
        self.assertEqual(take_text(lib.TarloApp_currentVersion()), PROJECT_VERSION)
        self.assertEqual(
            ctypes.c_char_p.in_dll(lib, "TARLO_SDK_VERSION").value, PROJECT_VERSION.encode())

    def test_sign_items_read_back(self):
        items = SignItems()
        try:
            auth, message, transaction, raw = items.items
            self.assertEqual([lib.HashData_type(i) for i in items.items], [1, 2, 3, 3])
            self.assertEqual(take_text(lib.HashData_hashData(auth)), "0xauth")
            self.assertIsNone(take_text(lib.HashData_hashData(message)))
            memo = lib.HashData_memo(auth)
            self.assertEqual(take_text(lib.Memo_text(memo)), "rent / May")
            lib.Memo_release(memo)
            self.assertIsNone(lib.HashData_memo(transaction))

            array, count = ctypes.POINTER(c_void_p)(), c_size_t(99)
            self.assertTrue(lib.HashData_messages(message, ctypes.byref(array), ctypes.byref(count)))
            values = [take_text(lib.MessageData_value(array[i])) for i in range(count.value)]
            self.assertEqual(values, ["Alice", "7"])
            for i in range(count.value):
                lib.MessageData_release(array[i])
            lib.tarlo_free(array)
            self.assertFalse(lib.HashData_messages(auth, ctypes.byref(array), ctypes.byref(count)))
            self.assertEqual(count.value, 0)

            self.assertTrue(lib.HashData_setHashData(raw, None))
            self.assertIsNone(take_text(lib.HashData_hashData(raw)))
        finally:
            items.close()

    def test_sign_with_items_through_the_wallet(self):
        items = SignItems()
        outcomes = Outcomes()
        array, count = items.array()
        lib.AuthManager_signWithAddress_hashDatas_completion(
            lib.AuthManager_sharedInstance(), b"0xsigner", array, count, outcomes.callback, None)
        items.close()  # the manager keeps what it needs
        call = outcomes.wait()

        self.assertTrue(call["ok"], call)
        self.assertNotIn("error", call)
        path, deep_link = WALLET.last()
        self.assertEqual(path, "/signature")
        result = call["json"]
        self.assertEqual(set(result), {"request_id", "status", "result"})
        self.assertEqual(result["status"], "confirm")
        self.assertEqual(result["request_id"], deep_link["request_id"])
        signatures = json.loads(result["result"])
        self.assertEqual(len(signatures), 1)
        self.assertTrue(signatures[0].startswith("0x"))
        self.assertNotEqual(call["thread"], threading.get_ident())

        # The query is an HS256 token over the sign form, checked with Python's own HMAC.
        header, payload, signature = deep_link["query"].split(".")
        expected = hmac.new(SIGNING_KEY.encode(), f"{header}.{payload}".encode(),
                            hashlib.sha256).digest()
        self.assertEqual(base64url_decode(signature), expected)
        self.assertEqual(json.loads(base64url_decode(header)), {"alg": "HS256", "typ": "JWT"})
        form = json.loads(base64url_decode(payload))
        self.assertEqual(form, {
            "address": "0xsigner",
            "hashData": [
                {"hash": "0xauth"},
                {"message": [{"type": "string", "value": "Alice", "name": "to"},
                             {"type": "uint256", "value": "7", "name": "amount"}]},
                {"hash": "0xtransaction"},
                {"hash": "0xraw"},
            ],
            "type": [1, 2, 3, 3],
            "theme": ["blue", "green", "green", "green"],
            "memo": ["rent / May", "", "", ""],
        })

        # Asking again for the outcome: the signatures as a list.
        again = Outcomes()
        lib.AuthManager_requestAuthResult(lib.AuthManager_sharedInstance(), again.callback, None)
        call = again.wait()
        self.assertTrue(call["ok"], call)
        self.assertEqual(call["json"], {"requestId": deep_link["request_id"],
                                        "result": signatures})

    def test_unusable_sign_requests_fail_at_once(self):
        app = lib.TarloApp_sharedInstance()
        odd = lib.HashData_initWithType_hash_memo(9, b"0xodd", None)
        cases = [
            ("an item of kind 9", [odd], None, ("tarlo.TarloError", 5)),
            ("a NULL item", [None], None, ("tarlo.TarloError", 5)),
            ("no signing key", [], "remove key", ("tarlo.TarloError", 7)),
            ("an empty signing key", [], "empty key", ("tarlo.TarloError", 7)),
            ("an address that is not UTF-8", [], "bad address", ("tarlo.TarloError", 5)),
        ]
        sent_before = control("GET", "stats")["requests"]
        try:
            for name, handles, action, error in cases:
                with self.subTest(name):
                    address = b"0xsigner"
                    if action == "remove key":
                        lib.TarloApp_setJwtSigningKey(app, None)
                    elif action == "empty key":
                        lib.TarloApp_setJwtSigningKey(app, b"")
                        self.assertEqual(take_text(lib.TarloApp_jwtSigningKey(app)), "")
                    elif action == "bad address":
                        lib.TarloApp_setJwtSigningKey(app, SIGNING_KEY.encode())
                        address = b"0x\xff"
                    outcomes = Outcomes()
                    array = (c_void_p * max(len(handles), 1))(*handles)
                    lib.AuthManager_signWithAddress_hashDatas_completion(
                        lib.AuthManager_sharedInstance(), address, array, len(handles),
                        outcomes.callback, None)
                    # Reported before the call returned, on this thread.
                    self.assertEqual(len(outcomes.calls), 1)
                    call = outcomes.calls[0]
                    self.assertEqual((call["ok"], call.get("json"), call["error"]),
                                     (False, None, error))
                    self.assertEqual(call["thread"], threading.get_ident())
            # Nothing reached the wallet service.
            self.assertEqual(control("GET", "stats")["requests"], sent_before)
        finally:
            lib.TarloApp_setJwtSigningKey(app, SIGNING_KEY.encode())
            lib.HashData_release(odd)

    def test_login_whose_code_exchange_fails_then_succeeds(self):
        manager = lib.AuthManager_sharedInstance()
        control("POST", "faults/token",
                {"status": 400, "body": '{"error":"invalid_grant"}', "times": 1})
        try:
            failed = Outcomes()
            lib.AuthManager_logIn(manager, failed.callback, None)
            call = failed.wait()
        finally:
            control("DELETE", "faults")
        # The code exchange hands the REST layer's error through: httpError is member 1.
        self.assertEqual((call["ok"], call.get("json"), call["error"]),
                         (False, None, ("tarlo.APIError", 1)))
        self.assertEqual(call["httpStatus"], 400)
        self.assertEqual(call["message"], 'APIError.httpError (1): httpError: HTTP status 400; '
                                          'body: {"error":"invalid_grant"}')
        self.assertEqual(WALLET.last()[0], "/authentication")

        succeeded = Outcomes()
        lib.AuthManager_logIn(manager, succeeded.callback, None)
        call = succeeded.wait()
        self.assertTrue(call["ok"], call)
        self.assertEqual(set(call["json"]),
                         {"access_token", "expires_in", "token_type", "refresh_token"})
        self.assertTrue(lib.AuthManager_isLoginIn(manager))

        user = Outcomes()
        lib.AuthManager_requestUserInfo(manager, user.callback, None)
        call = user.wait()
        self.assertTrue(call["ok"], call)
        self.assertEqual(set(call["json"]), {"userid", "address", "sub"})
        self.assertEqual(take_text(lib.AuthManager_getCurrentUserAddress(manager)),
                         call["json"]["address"])


if __name__ == "__main__":
    if not LIBRARY_PATH or not EMULATOR_URL:
        sys.exit("usage: TARLO_EMULATOR_URL=... test_ctypes.py PATH_TO_LIBTARLO")
    unittest.main(verbosity=2)
