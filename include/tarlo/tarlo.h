/* The selector face: the library's plain C interface, for hosts in C, Swift, Objective-C, Python
 * (ctypes), Rust (bindgen) and anything else with a C FFI. Valid C11 and C++.
 *
 * Naming: one function per selector, named after the class and the selector, each ":" turned into
 * "_" and a trailing "_" dropped (`signWithQuery:completion:` is
 * AuthManager_signWithQuery_completion). A property has a getter named after it and, when it is
 * writable, a setter "set" + the property's name with its first letter capitalised.
 *
 * Conventions shared by every function:
 * - Objects are opaque handles. A handle made by an `_init...` function is owned by the caller and
 *   released with the class's `_release` function; `_sharedInstance` handles are not owned.
 * - Texts are UTF-8, NUL-terminated. Texts passed in are copied; the caller keeps ownership.
 *   Every `char *` the library returns is owned by the caller and freed with tarlo_free(); NULL
 *   stands for an absent value.
 * - A NULL where a handle or a text is required is reported, never dereferenced: a function with
 *   a callback reports TarloError badParameters (code 5) through it, at once on the calling
 *   thread; a function with a result returns false, NULL or 0; a setter returns false.
 * - No C++ exception leaves the library. Should one arise inside (memory exhausted), the function
 *   returns its false/NULL result; a callback is then not necessarily called.
 * - Every function may be called from any thread. A handle must not be used once released, nor
 *   released while another thread still uses it.
 * - The sign document (DocRequiringSign) has nothing on this face; the native C++ face builds it.
 */
#ifndef TARLO_TARLO_H
#define TARLO_TARLO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarlo/export.h"
#include "tarlo/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Texts and errors
 * ------------------------------------------------------------------------------------------- */

/** Frees a text or an array that the library returned. NULL is ignored. */
TARLO_EXPORT void tarlo_free(void* memory);

/** The library's version text, TARLO_VERSION_STRING at start-up. Writable by the host; nothing in
 * the library reads it. */
extern TARLO_EXPORT const char* TARLO_SDK_VERSION;

/** An error as a callback receives it. Valid only during the callback: copy what you keep.
 *
 * - A TarloError: domain "tarlo.TarloError" and its code: 0 none, 1 unknown,
 *   2 needInstallWallet (neither the wallet's deep link nor its install page could be opened:
 *   no application handles them, or the opener failed), 3 notSupportWallet, 4 userCanceled,
 *   5 badParameters, 6 networkError, 7 illegalState, and 8 timedOut (a round trip's deadline
 * passed, set with AuthManager_setDeadline; or AuthManager_resumePendingRoundTrip found the
 * registration's lifetime passed).
 * - An APIError (the REST layer's error, handed through unchanged only by the code exchange of a
 *   login): domain "tarlo.APIError" and the member's position: 0 transportError, 1 httpError,
 *   2 parseError, 3 unknownError, 4 invalidData.
 *
 * In a callback, `message` says why in words (never NULL, UTF-8, secrets redacted): the name and
 * code, then the cause when it is known, e.g. "TarloError.networkError (6): transportError:
 * Couldn't connect to server: ..." or "TarloError.unknown (1): httpError: HTTP status 500; body:
 * ...". `httpStatus` is the HTTP status of the REST failure behind the error, 0 when there is
 * none. (The token store's functions hand their message over on its own and set these NULL
 * and 0.)
 */
typedef struct TarloErrorInfo {
    /** The error's domain: TARLO_ERROR_DOMAIN or TARLO_API_ERROR_DOMAIN. */
    const char* domain;
    /** The error's code within its domain. */
    int code;
    /** Why, in words (see above). */
    const char* message;
    /** The HTTP status of the REST failure behind the error; 0 when there is none. */
    int httpStatus;
} TarloErrorInfo;

#define TARLO_ERROR_DOMAIN "tarlo.TarloError"
#define TARLO_API_ERROR_DOMAIN "tarlo.APIError"

/** The flag-form callback of the asynchronous operations.
 *
 * Success: ok is true, json the result's JSON object text (UTF-8), error NULL.
 * Failure: ok is false, json NULL, error the error.
 * Both pointers are valid only during the call. `context` is the pointer given with the callback.
 *
 * Threads: a failure found before anything is sent (a NULL argument, no client id, no request, no
 * token, an unusable sign item, no signing key) arrives on the calling thread before the function
 * returns. Answers of the wallet service arrive on the library's URL session thread.
 * userCanceled from a became-active event arrives on the thread that delivered the event. With a
 * completion executor (tarlo_auth_manager_set_completion_executor) every callback of that manager
 * arrives as a task of the executor instead. No library lock is held during the call, so the
 * callback may call the library.
 *
 * Lifetime: the callback of a login or a signing stays stored in its manager until the next
 * login or signing on that manager replaces it, and can be called more than once (userCanceled
 * when the host becomes active while the round trip waits; the result record, status prepare or
 * pending, when the user returns before the wallet's decision reached the wallet service, the
 * round trip waiting on; then the outcome when the user returns through the redirect URI). Keep
 * `context` valid for that long.
 */
typedef void (*TarloFlagCallback)(bool ok, const char* json, const TarloErrorInfo* error,
                                  void* context);

/* ---------------------------------------------------------------------------------------------
 * Handles
 * ------------------------------------------------------------------------------------------- */

typedef struct TarloAuthManagerObject* AuthManagerRef;
typedef struct TarloAppObject* TarloAppRef;
typedef struct TarloMessageDataObject* MessageDataRef;
typedef struct TarloMemoObject* MemoRef;
typedef struct TarloHashDataObject* HashDataRef;

/* ---------------------------------------------------------------------------------------------
 * TarloApp: the configuration
 * ------------------------------------------------------------------------------------------- */

/** The shared configuration object, the one the library reads. Not owned: TarloApp_release does
 * nothing for it. */
TARLO_EXPORT TarloAppRef TarloApp_sharedInstance(void);
/** A new configuration object, owned by the caller (TarloApp_release). The library never reads
 * it. NULL only when memory is exhausted. */
TARLO_EXPORT TarloAppRef TarloApp_init(void);
/** Releases a handle from TarloApp_init. The shared handle and NULL are ignored. */
TARLO_EXPORT void TarloApp_release(TarloAppRef app);

/** The library's version, TARLO_VERSION_STRING of the headers it was built with; free with
 * tarlo_free. */
TARLO_EXPORT char* TarloApp_currentVersion(void);

/** Configures with the client id from the main bundle's Info.plist key "TarloClientId" and this
 * REST base address. Returns false, changing nothing, when the key is missing or not a text, or
 * when app or baseURL is NULL. */
TARLO_EXPORT bool TarloApp_configureWith(TarloAppRef app, const char* baseURL);
/** The configured client id, or NULL when not configured (or app is NULL). */
TARLO_EXPORT char* TarloApp_clientId(TarloAppRef app);
/** The configured REST base address, or NULL when not configured (or app is NULL). */
TARLO_EXPORT char* TarloApp_currentBaseURL(TarloAppRef app);

/** Switches the debug trace on or off (on standard output, or to the log handler). False when
 * app is NULL. */
TARLO_EXPORT bool TarloApp_setEnableDebug(TarloAppRef app, bool enabled);
/** The debug switch; false when app is NULL. */
TARLO_EXPORT bool TarloApp_getEnableDebug(TarloAppRef app);

/** The level of a log line, lowest first. */
typedef enum TarloLogLevel {
    TARLO_LOG_DEBUG = 0,   /**< the request and answer trace (only while debug output is on) */
    TARLO_LOG_INFO = 1,    /**< what the library did on its own (a deadline ended a round trip) */
    TARLO_LOG_WARNING = 2, /**< something to look at (a round trip replaced by another) */
    TARLO_LOG_ERROR = 3    /**< reserved for failures no callback can report */
} TarloLogLevel;

/** Receives one log line (UTF-8, no line feed at its end, valid during the call only) with its
 * level (a TarloLogLevel). Secrets never reach it. Called on the thread that logs (any thread,
 * several at once), never while a library lock is held. */
typedef void (*TarloLogCallback)(int level, const char* line, void* context);

/** Sends the library's log to `handler` instead of standard output: every line of
 * `minimumLevel` or above. Trace lines (debug) are produced only while debug output is on; the
 * other levels whatever the switch. NULL restores the default (standard output, while debug
 * output is on). `context` must stay valid while the handler is installed, and until a call
 * already under way has returned. False when app is NULL. */
TARLO_EXPORT bool TarloApp_setLogHandler(TarloAppRef app, TarloLogCallback handler,
                                         int minimumLevel, void* context);

/** The key that signs the token of AuthManager_signWithAddress_hashDatas_completion, or NULL
 * when none is set. */
TARLO_EXPORT char* TarloApp_jwtSigningKey(TarloAppRef app);
/** Sets the signing key; NULL removes it (an empty text is kept but signs nothing). The replaced
 * key is wiped from memory, with every signing context cached for it. False when app is NULL. */
TARLO_EXPORT bool TarloApp_setJwtSigningKey(TarloAppRef app, const char* jwtSigningKey);

/* ---------------------------------------------------------------------------------------------
 * MessageData, Memo, HashData: the sign items
 *
 * Each handle holds one reference to a shared object: releasing the handle never invalidates an
 * item or another handle that shares the object. Getters returning a handle return a new handle
 * (release it) to the same shared object.
 * ------------------------------------------------------------------------------------------- */

/** One field of a structured message. NULL when a text is NULL. */
TARLO_EXPORT MessageDataRef MessageData_initWithType_value_name(const char* type, const char* value,
                                                                const char* name);
TARLO_EXPORT void MessageData_release(MessageDataRef message);
/** The texts given at creation; NULL when message is NULL. */
TARLO_EXPORT char* MessageData_type(MessageDataRef message);
TARLO_EXPORT char* MessageData_value(MessageDataRef message);
TARLO_EXPORT char* MessageData_name(MessageDataRef message);

/** The note that goes with an item. NULL when a text is NULL. */
TARLO_EXPORT MemoRef Memo_initWithText_theme(const char* text, const char* theme);
TARLO_EXPORT void Memo_release(MemoRef memo);
/** The texts given at creation; NULL when memo is NULL. */
TARLO_EXPORT char* Memo_text(MemoRef memo);
TARLO_EXPORT char* Memo_theme(MemoRef memo);

/** An item of any kind: the integer is stored unchecked (1 auth, 2 message, 3 transaction). An
 * item of another kind cannot be signed: the signing reports badParameters. `memo` may be NULL
 * (no memo); the item shares the memo. NULL when hash is NULL. */
TARLO_EXPORT HashDataRef HashData_initWithType_hash_memo(int64_t type, const char* hash,
                                                         MemoRef memo);
/** Kind 1, `auth` as the string to sign. NULL when auth is NULL. */
TARLO_EXPORT HashDataRef HashData_initWithAuth_memo(const char* auth, MemoRef memo);
/** Kind 2: no string to sign; the messages (count of them, in order; also when count is 0).
 * NULL when a message handle is NULL, or messages is NULL with a count above 0. */
TARLO_EXPORT HashDataRef HashData_initWithMessage_memo(const MessageDataRef* messages, size_t count,
                                                       MemoRef memo);
/** Kind 3, `transaction` as the string to sign. NULL when transaction is NULL. */
TARLO_EXPORT HashDataRef HashData_initWithTransaction_memo(const char* transaction, MemoRef memo);
TARLO_EXPORT void HashData_release(HashDataRef item);

/** The kind as given at creation; 0 when item is NULL. */
TARLO_EXPORT int64_t HashData_type(HashDataRef item);
/** The string to sign, or NULL when absent. */
TARLO_EXPORT char* HashData_hashData(HashDataRef item);
/** Sets the string to sign; NULL makes it absent. False when item is NULL. */
TARLO_EXPORT bool HashData_setHashData(HashDataRef item, const char* hashData);
/** A new handle to the item's memo, or NULL when it has none. */
TARLO_EXPORT MemoRef HashData_memo(HashDataRef item);
/** Sets the memo (shared, not copied); NULL removes it. False when item is NULL. */
TARLO_EXPORT bool HashData_setMemo(HashDataRef item, MemoRef memo);
/** The messages. Returns false, with *messages NULL and *count 0, when the item has none (the
 * field is absent) or item is NULL. Returns true with *messages an array of *count new handles
 * (possibly none): release each handle, then free the array with tarlo_free. `messages` and
 * `count` must not be NULL (false otherwise). */
TARLO_EXPORT bool HashData_messages(HashDataRef item, MessageDataRef** messages, size_t* count);
/** Sets the messages (count of them, in order); messages NULL makes the field absent. False,
 * changing nothing, when item or one of the handles is NULL. */
TARLO_EXPORT bool HashData_setMessages(HashDataRef item, const MessageDataRef* messages,
                                       size_t count);

/* ---------------------------------------------------------------------------------------------
 * AuthManager: login and signing with the wallet application
 * ------------------------------------------------------------------------------------------- */

/** The shared manager. Not owned: AuthManager_release does nothing for it. */
TARLO_EXPORT AuthManagerRef AuthManager_sharedInstance(void);
/** A new manager with no user and no token, owned by the caller (AuthManager_release). It works
 * on its own fields, except that AuthManager_requestUserInfo always uses the shared manager's
 * token. NULL only when memory is exhausted. */
TARLO_EXPORT AuthManagerRef AuthManager_init(void);
/** Releases a handle from AuthManager_init; the shared handle and NULL are ignored. Answers still
 * under way are delivered to their callbacks all the same: keep their contexts valid. A
 * became-active event being delivered to the manager on another thread at that moment is waited
 * for, so no became-active call reaches a callback after this function returns (called from
 * inside such a call, it does not wait for that call; do not call it while holding something
 * such a callback waits for). */
TARLO_EXPORT void AuthManager_release(AuthManagerRef manager);

/** Settings of the URL session on which a manager makes its REST calls. Zero-initialise it
 * (`TarloURLSessionConfiguration c = {0};`) and set what you need: NULL texts and a 0 number keep
 * the plain session's behaviour. */
typedef struct TarloURLSessionConfiguration {
    /** A PEM file of certificate authorities trusted besides the system's. */
    const char* additionalCAFile;
    /** The proxy of every request: "http://host:port" (https requests are tunnelled with
     * CONNECT), "socks5h://host:port", ...; "" for no proxy at all; NULL for the environment's
     * (http_proxy, https_proxy, no_proxy). */
    const char* proxy;
    /** Seconds each request may take, in place of the request's own limit (60 s); below 0: no
     * limit; 0: each request's own. */
    double timeoutIntervalForRequest;
    /** The User-Agent header field sent with every request; NULL: none. */
    const char* userAgent;
} TarloURLSessionConfiguration;

/** Makes a URL session with these settings (the texts are copied) and has the manager make its
 * REST calls on it from now on; calls under way keep theirs. NULL restores the default, the
 * process-wide shared session. False when manager is NULL. A file or proxy that cannot be used
 * shows later, as the transport error of the calls (TarloError networkError with its message). */
TARLO_EXPORT bool AuthManager_setURLSessionConfiguration(
    AuthManagerRef manager, const TarloURLSessionConfiguration* configuration);

/** Forgets the user and the token; a round trip under way goes on. NULL is ignored. */
TARLO_EXPORT void AuthManager_logOut(AuthManagerRef manager);
/** Whether a login token is held. */
TARLO_EXPORT bool AuthManager_isLoginIn(AuthManagerRef manager);
/** Whether a user is held together with the token it was read with. */
TARLO_EXPORT bool AuthManager_hasToken(AuthManagerRef manager);
/** The held user's address, user id and access token; NULL when there is none. */
TARLO_EXPORT char* AuthManager_getCurrentUserAddress(AuthManagerRef manager);
TARLO_EXPORT char* AuthManager_getCurrentUserUserId(AuthManagerRef manager);
TARLO_EXPORT char* AuthManager_getCurrentUserAccessToken(AuthManagerRef manager);

/** Logs the user in through the wallet application. Success: the token's JSON object
 * {"access_token", "expires_in", "token_type", "refresh_token"}. A login the wallet did not confirm
 * fails with TarloError unknown; a failed code exchange with the APIError. A client id whose first
 * piece (up to its first ".") cannot be part of a URL scheme fails at once with TarloError
 * badParameters, before anything is sent. A login or signing whose wallet cannot be opened ends
 * with needInstallWallet (2) when neither the deep link nor the install page can be opened (no
 * application handles them, or the opener failed), and with unknown (1) when the opener cannot be
 * run at all. `callback` may be NULL (the outcome is dropped). */
TARLO_EXPORT void AuthManager_logIn(AuthManagerRef manager, TarloFlagCallback callback,
                                    void* context);

/** Has the wallet sign the query text. Success: the result record's JSON object {"request_id",
 * "status" and, when present, "result"}, whatever its status. */
TARLO_EXPORT void AuthManager_signWithQuery_completion(AuthManagerRef manager, const char* query,
                                                       TarloFlagCallback callback, void* context);

/** Builds the sign form from the address and the items (count of them, in order), signs it into a
 * token with TarloApp's jwtSigningKey and has the wallet sign that token; success as for
 * AuthManager_signWithQuery_completion. Fails at once with badParameters when manager or address
 * is NULL, hashDatas is NULL with a count above 0, an item handle is NULL, an item's kind is not
 * 1, 2 or 3, or the address or a text of the items is not valid UTF-8, and with illegalState when
 * no signing key is set or it is the empty text. The items may be released as soon as the
 * function returns. */
TARLO_EXPORT void AuthManager_signWithAddress_hashDatas_completion(
    AuthManagerRef manager, const char* address, const HashDataRef* hashDatas, size_t count,
    TarloFlagCallback callback, void* context);

/** Asks the wallet service for the outcome of the last registered round trip. Success: a result
 * whose result text is a list of texts as {"requestId", "result"}, or the token's JSON object of
 * a login it completed. Never calls back when no round trip was registered. Called while a round
 * trip waits for the user's return, it ends that waiting: the round trip (and its deadline) ends
 * without calling its own callback, and the outcome comes to this one. */
TARLO_EXPORT void AuthManager_requestAuthResult(AuthManagerRef manager, TarloFlagCallback callback,
                                                void* context);

/** Reads the account with the shared manager's token and keeps it as the current user. Success:
 * {"userid", "address", "sub"}. A round trip waiting for the user's return ends then (its
 * deadline too) without a call; a return no longer resumes it. */
TARLO_EXPORT void AuthManager_requestUserInfo(AuthManagerRef manager, TarloFlagCallback callback,
                                              void* context);

/** Ends at once the round trip under way and every result or account request of this manager
 * still under way: each callback is called exactly once more, on this thread before the function
 * returns, with userCanceled (code 4, message "... cancelled by the host"), and never again for
 * that operation; requests in flight are cut, the round trip's state returns to none (a journal
 * entry stays, see AuthManager_setPendingJournal). Does
 * nothing when nothing is under way, and for NULL. May be called from any thread, from inside a
 * callback too. */
TARLO_EXPORT void AuthManager_cancel(AuthManagerRef manager);

/** How many seconds a round trip started from now on may wait for the user's return from the
 * wallet (from the wallet service's registration until a return event resumes it); 0 or less:
 * no limit (the default). When it passes the round trip ends as AuthManager_cancel ends it, but
 * with TarloError timedOut (code 8), on the library's timer thread. False when manager is NULL. */
TARLO_EXPORT bool AuthManager_setDeadline(AuthManagerRef manager, double seconds);

/** Keeps the manager's round trips in the journal of pending round trips from now on (off by
 * default): a file per bundle identifier, $XDG_STATE_HOME/tarlo/pending/<bundle>.json (default
 * ~/.local/state), mode 0600 in folders only the user can reach, written when the wallet is
 * opened. It is removed only when the wallet service's answer settles the round trip (a token, a
 * confirmed signing, a rejection, a 404 for a request cancelled in the wallet or unknown to the
 * service, a code refused with a 4xx status); any other end (no connection, a 5xx status, a
 * status not final yet, AuthManager_cancel, a deadline, a newer round trip) keeps it for
 * AuthManager_resumePendingRoundTrip, and the lock goes with the round trip. It holds the
 * request id, kind, client id, redirect URI, time and lifetime, never a code, token, key or query
 * text. False when manager is NULL. */
TARLO_EXPORT bool AuthManager_setPendingJournal(AuthManagerRef manager, bool enabled);

/** Finishes the round trip kept in the journal of the configured bundle identifier (e.g. in a new
 * process after the host was closed while the user was in the wallet): asks the wallet service for
 * the outcome as the return through the redirect URI does; a confirmed login goes on to the code
 * exchange and the token is kept as after AuthManager_logIn. The callback is called as
 * AuthManager_logIn's callback for a login and AuthManager_signWithQuery_completion's for a
 * signing: once with the outcome, and before it with the result record when the wallet has not
 * decided yet (the round trip then waits for a return, as a login does). Fails at once (before the
 * function returns) with illegalState (7) when nothing is pending, the entry belongs to another
 * client id, or another process holds it; with timedOut (8) when the registration's lifetime has
 * passed (the entry is removed); with unknown (1) when the journal cannot be read (the message says
 * why). */
TARLO_EXPORT void AuthManager_resumePendingRoundTrip(AuthManagerRef manager,
                                                     TarloFlagCallback callback, void* context);

/** Open-URL entry point of an application delegate. Returns whether the URL is the redirect URI
 * coming back (its scheme and host those of the redirect URI, without regard to case; any path
 * and query), and then resumes a waiting round trip (its callback runs later). `application` is not
 * used; `optionsJSON` (the open-URL options as JSON text, may be NULL) is ignored. False with no
 * effect when manager or url is NULL, or url is not an absolute address. */
TARLO_EXPORT bool AuthManager_applicationObjc_openURL_options(AuthManagerRef manager,
                                                              void* application, const char* url,
                                                              const char* optionsJSON);

/** The legacy open-URL entry point: like AuthManager_applicationObjc_openURL_options, but resumes
 * whenever a callback is stored, whatever the state. `application`, `sourceApplication` (may be
 * NULL) and `annotation` are not used. */
TARLO_EXPORT bool AuthManager_application_open_sourceApplication_annotation(
    AuthManagerRef manager, void* application, const char* url, const char* sourceApplication,
    const void* annotation);

/** Open-URL entry point of a scene delegate: `urls` holds the addresses of the open-URL contexts
 * (count of them, in the set's order). A text that is NULL or not an absolute address is dropped;
 * of the others only the last one is tested, and a waiting round trip is resumed when it is the
 * redirect URI coming back. `scene` is not used. Does nothing when manager is NULL, count is 0,
 * urls is NULL, or no text is an absolute address. */
TARLO_EXPORT void AuthManager_secen_openURLContexts(AuthManagerRef manager, void* scene,
                                                    const char* const* urls, size_t count);

/** The host application became active: while a round trip of this manager waits, its callback
 * receives userCanceled on this thread and the round trip keeps waiting. `sender` is not used;
 * NULL manager is ignored. A waiting manager also hears the event posted with
 * TarloPlatform_postApplicationDidBecomeActiveNotification: use one or the other, not both. */
TARLO_EXPORT void AuthManager_applicationDidBecomeActiveNotificaionWithSender(
    AuthManagerRef manager, void* sender);

/* ---------------------------------------------------------------------------------------------
 * TokenStore: where a login is kept between runs of the host (opt-in)
 *
 * A store keeps one session per client id and bundle id: the token record, the time it was
 * issued (Unix time in milliseconds) and, once read, the account. Its JSON form ("session JSON"):
 *   {"version":1,"token":{"access_token","expires_in","token_type","refresh_token"},
 *    "issued_at_ms":N,"account":{"userid","address","sub"}}   ("account" only when read)
 * A manager uses its store by itself (AuthManager_setTokenStore); the functions below reach a
 * store directly.
 *
 * Errors of a store: domain "tarlo.TokenStoreError" and the code: 0 notFound (nothing stored),
 * 1 expired, 2 unavailable (no session bus, no Secret Service), 3 locked (the keyring stayed
 * locked), 4 corrupt (the entry does not read), 5 insecure (a file or folder others can reach or
 * that belongs to another user), 6 failed (the store refused, disk full, ...), 7 notConfigured
 * (no client id configured), 8 superseded (a login or log-out came first). A NULL where a handle
 * or a text is required is TarloError badParameters (domain "tarlo.TarloError", code 5).
 * ------------------------------------------------------------------------------------------- */

typedef struct TarloTokenStoreObject* TokenStoreRef;

#define TARLO_TOKEN_STORE_ERROR_DOMAIN "tarlo.TokenStoreError"

/** A new store in this process's memory (a manager's default). Owned by the caller
 * (TokenStore_release), like every store handle; a manager given the store keeps it alive. */
TARLO_EXPORT TokenStoreRef TokenStore_initInMemory(void);
/** The desktop's keyring through the freedesktop Secret Service. Unreachable service or bus, or a
 * locked keyring the user does not unlock: a clear error, nothing written elsewhere. */
TARLO_EXPORT TokenStoreRef TokenStore_initSecretService(void);
/** Plain-text files (mode 0600 in a folder of mode 0700): in `directory`, or with NULL in "tarlo"
 * under $XDG_STATE_HOME (~/.local/state when unset). Anyone who can read the user's files can
 * read the tokens: TokenStore_isPlaintext is true, so the host can warn its user. */
TARLO_EXPORT TokenStoreRef TokenStore_initPlaintextFileInDirectory(const char* directory);
/** Releases a store handle; NULL is ignored. A manager that uses the store keeps it alive. */
TARLO_EXPORT void TokenStore_release(TokenStoreRef store);
/** Whether the store writes tokens in plain text (false for NULL). */
TARLO_EXPORT bool TokenStore_isPlaintext(TokenStoreRef store);
/** Where the entries go, for a person ("the Secret Service (the desktop's keyring)"). */
TARLO_EXPORT char* TokenStore_description(TokenStoreRef store);

/* The direct operations block until the store answers (a keyring may wait for the user to unlock
 * it): call them away from a GUI's main thread. `bundleId` NULL means no bundle id. On failure
 * they fill `*error` (domain a constant text) and `*message` (a text for a person; free with
 * tarlo_free); either may be NULL when not wanted. */

/** Replaces the entry with the session JSON. False when the JSON is not a session. */
TARLO_EXPORT bool TokenStore_saveSession_clientId_bundleId(TokenStoreRef store,
                                                           const char* sessionJSON,
                                                           const char* clientId,
                                                           const char* bundleId,
                                                           TarloErrorInfo* error, char** message);
/** The entry's session JSON (free with tarlo_free), or NULL with the error (notFound when none).
 * An expired session is returned as stored. */
TARLO_EXPORT char* TokenStore_loadSessionWithClientId_bundleId(TokenStoreRef store,
                                                               const char* clientId,
                                                               const char* bundleId,
                                                               TarloErrorInfo* error,
                                                               char** message);
/** Removes the entry; an entry that is not there is removed already (true). */
TARLO_EXPORT bool TokenStore_removeSessionWithClientId_bundleId(TokenStoreRef store,
                                                                const char* clientId,
                                                                const char* bundleId,
                                                                TarloErrorInfo* error,
                                                                char** message);

/* ---- The manager's token store: staying logged in between runs (opt-in) --------------------
 *
 * A manager keeps its login in its token store: a successful login saves the token, a successful
 * account read saves the account, AuthManager_logOut removes the entry (of the configured client
 * id and the main bundle's identifier). The default store is in memory (nothing outlives the
 * process). Store calls that may block run on the library's store thread, never on the calling
 * thread, the URL session thread or under a library lock. A store failure never fails a login:
 * it goes to the debug log and to AuthManager_flushTokenStore. */

/** The callback of AuthManager_restoreSession and AuthManager_flushTokenStore.
 * Success: ok true, error and message NULL; sessionJSON the restored session (restoreSession) or
 * NULL (flushTokenStore). Failure: ok false, sessionJSON NULL, error the error (domain
 * "tarlo.TokenStoreError", or "tarlo.TarloError" for a NULL manager), message a text for a
 * person. Pointers are valid only during the call. It runs on the library's store thread, or on
 * the calling thread before the function returns (a store in memory, a NULL manager, no client id
 * configured, a flush with nothing queued). No library lock is held: it may call the library. */
typedef void (*TarloStoreCallback)(bool ok, const char* sessionJSON, const TarloErrorInfo* error,
                                   const char* message, void* context);

/** Chooses the manager's store; NULL: a new store in memory. The manager shares the store: the
 * handle may be released at once. False, and nothing changes, when manager is not a live manager
 * handle or store is neither NULL nor a live store handle. */
TARLO_EXPORT bool AuthManager_setTokenStore(AuthManagerRef manager, TokenStoreRef store);
/** A new handle (release it) to the manager's store; NULL when manager is not a live handle. */
TARLO_EXPORT TokenStoreRef AuthManager_tokenStore(AuthManagerRef manager);
/** Reads the stored login of the configured client id and bundle id into the manager, so that
 * AuthManager_isLoginIn, AuthManager_hasToken (when the account was stored), the getters and
 * AuthManager_requestUserInfo work at once. Failure codes: 0 notFound, 1 expired (the entry is
 * removed), 2 unavailable, 3 locked, 4 corrupt, 5 insecure, 6 failed, 7 notConfigured, 8
 * superseded (a login or log-out came first). */
TARLO_EXPORT void AuthManager_restoreSession(AuthManagerRef manager, TarloStoreCallback callback,
                                             void* context);
/** Calls back once every store write the manager queued before has been made: ok, or the
 * failure of the last write (e.g. the keyring was unreachable when the login was saved). */
TARLO_EXPORT void AuthManager_flushTokenStore(AuthManagerRef manager, TarloStoreCallback callback,
                                              void* context);

/* ---------------------------------------------------------------------------------------------
 * TarloPlatform: what a C host installs in place of the platform's own services
 * ------------------------------------------------------------------------------------------- */

/** Whether an installed application handles the address (e.g. the wallet's scheme). */
typedef bool (*TarloCanOpenURLCallback)(const char* url, void* context);
/** Opens the address in another application; the outcome is not reported. */
typedef void (*TarloOpenURLCallback)(const char* url, void* context);

/** Installs the host's application: the library asks it whether the wallet's deep link can be
 * opened and opens the deep link (or the wallet's install page) through it. The callbacks run on
 * the main queue (see TarloPlatform_setMainQueueExecutor); `url` is valid during the call only.
 * When either callback is NULL, the platform's own application (xdg-open) is restored. `context`
 * must stay valid while the application is installed, and until a call already under way has
 * returned. */
TARLO_EXPORT void TarloPlatform_setApplication(TarloCanOpenURLCallback canOpenURL,
                                               TarloOpenURLCallback openURL, void* context);

/** How an opening ended, for TarloPlatform_reportOpening. */
#define TARLO_OPENING_OPENED 0      /* handed to an application (or nothing says otherwise) */
#define TARLO_OPENING_FAILED 1      /* the opener could not open it (no application took it) */
#define TARLO_OPENING_NOT_STARTED 2 /* the program that opens addresses could not be run */

/** The pending report of one opening: hand it to TarloPlatform_reportOpening exactly once. */
typedef struct TarloOpenReportObject* TarloOpenReportRef;
/** Opens the address in another application and reports how it went, now or later, from any
 * thread, with TarloPlatform_reportOpening(report, ...). `url` is valid during the call only. */
typedef void (*TarloOpenURLWithOutcomeCallback)(const char* url, TarloOpenReportRef report,
                                                void* context);

/** Installs the host's application as TarloPlatform_setApplication does, with an opener that
 * reports whether the opening worked: when neither the wallet's deep link nor its install page
 * can be opened (canOpenURL answers no, or the opening is reported TARLO_OPENING_FAILED), the
 * round trip ends with needInstallWallet (2) instead of waiting. When either callback is NULL,
 * the platform's own application (xdg-open) is restored. `context` must stay valid while the
 * application is installed, and until every report has been made. */
TARLO_EXPORT void TarloPlatform_setApplicationWithOutcome(TarloCanOpenURLCallback canOpenURL,
                                                          TarloOpenURLWithOutcomeCallback open,
                                                          void* context);
/** Reports how an opening ended (a TARLO_OPENING_ value; any other counts as opened) and frees
 * the report. A report already made, and NULL, are ignored. */
TARLO_EXPORT void TarloPlatform_reportOpening(TarloOpenReportRef report, int outcome);

/** A unit of work for the host's main thread. */
typedef struct TarloMainQueueTaskObject* TarloMainQueueTaskRef;
/** Receives a task to run later on the host's main thread, in the order received, one at a
 * time. Called on any thread; it must not run the task itself. */
typedef void (*TarloMainQueueExecutor)(TarloMainQueueTaskRef task, void* context);

/** Installs the host's main queue (e.g. posting to a GUI toolkit's loop); NULL restores the
 * library's own serial thread. `context` must stay valid while the executor is installed. */
TARLO_EXPORT void TarloPlatform_setMainQueueExecutor(TarloMainQueueExecutor executor,
                                                     void* context);
/** Runs a task received by the executor, then frees it. Call it on the main thread, exactly once
 * per task (or TarloPlatform_discardMainQueueTask instead). NULL is ignored. */
TARLO_EXPORT void TarloPlatform_runMainQueueTask(TarloMainQueueTaskRef task);
/** Frees a task without running it (e.g. when the host shuts down). NULL is ignored. */
TARLO_EXPORT void TarloPlatform_discardMainQueueTask(TarloMainQueueTaskRef task);

/** Posts "the host application became active" on the calling thread: every manager whose round
 * trip waits calls its callback with userCanceled, on this thread. */
TARLO_EXPORT void TarloPlatform_postApplicationDidBecomeActiveNotification(void);

/** Sets the main bundle in code: its identifier (NULL: none; the redirect URI then uses the
 * wallet service's domain) and its Info.plist key "TarloClientId" (NULL: the key is missing). */
TARLO_EXPORT void TarloPlatform_setMainBundle(const char* bundleIdentifier, const char* clientId);
/** Sets the main bundle to the Info.plist file at `path` (XML or binary; read again whenever it
 * changes). NULL restores the running program's own bundle. */
TARLO_EXPORT void TarloPlatform_setMainBundleInfoPlist(const char* path);

/* ---------------------------------------------------------------------------------------------
 * AuthManager for a host application: its state, and where its callbacks run
 * ------------------------------------------------------------------------------------------- */

/** How far a manager's round trip has come (the values of tarlo_auth_manager_state). */
typedef enum TarloAuthManagerState {
    TARLO_AUTH_MANAGER_STATE_NONE = 0,                 /**< no round trip under way */
    TARLO_AUTH_MANAGER_STATE_PREPARE_LOGIN = 1,        /**< a login is being registered */
    TARLO_AUTH_MANAGER_STATE_REQUEST_LOGIN = 2,        /**< waiting for the user (login) */
    TARLO_AUTH_MANAGER_STATE_REQUEST_LOGIN_RESULT = 3, /**< a login's result is asked for */
    TARLO_AUTH_MANAGER_STATE_PREPARE_SIGN = 4,         /**< a signing is being registered */
    TARLO_AUTH_MANAGER_STATE_REQUEST_SIGN = 5,         /**< waiting for the user (signing) */
    TARLO_AUTH_MANAGER_STATE_REQUEST_SIGN_RESULT = 6   /**< any other result is asked for */
} TarloAuthManagerState;

/** The manager's state, a TarloAuthManagerState value; TARLO_AUTH_MANAGER_STATE_NONE for NULL. A
 * snapshot: it may change on another thread as soon as it is read. */
TARLO_EXPORT int tarlo_auth_manager_state(AuthManagerRef manager);

/** Hands every callback of this manager to `executor` from now on (the same kind of executor as
 * TarloPlatform_setMainQueueExecutor's: it receives each call as a task, to be run later with
 * TarloPlatform_runMainQueueTask, one at a time in the order received, never inside the
 * executor's own call, which returns at once). This covers the outcomes, the became-active
 * userCanceled, the ends by AuthManager_cancel and by a deadline, the failures found before
 * anything is sent (a callback then never runs inside the call that started its operation; a NULL
 * argument of a live manager too), AuthManager_resumePendingRoundTrip, AuthManager_restoreSession
 * and AuthManager_flushTokenStore. The callbacks of the manager arrive in the order the library
 * produced them. It may be the executor of the main queue. A task holds the callback, its
 * context and the outcome, not the manager: it may run after AuthManager_release; keep the
 * contexts valid until the tasks have run or been discarded. NULL, the default, calls the
 * callbacks on the library's threads as each function describes. False when manager is not a
 * live manager handle. `context` must stay valid while the executor is set. */
TARLO_EXPORT bool tarlo_auth_manager_set_completion_executor(AuthManagerRef manager,
                                                             TarloMainQueueExecutor executor,
                                                             void* context);

/* ---------------------------------------------------------------------------------------------
 * The way back on a Linux desktop: the redirect scheme's handler, and the redirect channel
 *
 * Three calls give a desktop host the way back from the wallet: RedirectScheme_registerHandler
 * (once, e.g. at installation: the desktop then starts the host with the redirect URI),
 * RedirectListener_start (at start-up: the waiting instance hears the redirect) and
 * TarloDesktop_forwardRedirect (in the instance the desktop started: it hands the address over).
 * tarlo_desktop_start, further below, takes the right ones at start-up in one call.
 * All of them work on the configured host: its client id (the redirect URI's scheme) and its
 * bundle identifier (TarloPlatform_setMainBundle, or tarlo_desktop_configure), read at the call.
 * ------------------------------------------------------------------------------------------- */

/** A desktop failure: its code and a sentence that names what failed and why. `message` is owned
 * by the caller (tarlo_free) and may be NULL when memory is exhausted. Codes: 1 notConfigured,
 * 2 badScheme, 3 badIdentifier, 4 badCommand, 5 toolMissing, 6 toolFailed, 7 fileSystem,
 * 8 unsafeFolder, 9 alreadyListening, 10 badAddress, 11 noAnswer, 12 busy, 13 wrongPeer,
 * 14 badConfiguration. */
typedef struct TarloDesktopError {
    /** The failure's code (see above). */
    int code;
    /** Why, in words; owned by the caller (tarlo_free), may be NULL. */
    char* message;
} TarloDesktopError;

#define TARLO_DESKTOP_ERROR_DOMAIN "tarlo.DesktopError"

/** Writes the desktop entry "<bundle identifier>.tarlo-redirect.desktop" in the user's
 * applications folder and makes it the default handler of the redirect scheme (xdg-mime).
 * `command` holds the program and the arguments that go before the address (`count` of them);
 * count 0 uses the running program's absolute path. `name` (may be NULL) is the entry's name.
 * Returns true, or false with `*error` filled (when error is not NULL); a failure leaves the
 * desktop as it was. NULL command with a count above 0, or a NULL argument, fails with code 4. */
TARLO_EXPORT bool RedirectScheme_registerHandler(const char* const* command, size_t count,
                                                 const char* name, TarloDesktopError* error);
/** Whether the redirect scheme is registered to this host: 1 yes, 0 no, -1 failure (`*error`
 * filled). `*handler` (when handler is not NULL) receives the entry that handles the scheme now,
 * or NULL (free with tarlo_free). */
TARLO_EXPORT int RedirectScheme_handlerStatus(char** handler, TarloDesktopError* error);
/** Removes the entry and this host's associations, and puts back the default the entry replaced
 * where it is still the default: 1 removed, 0 nothing was registered, -1 failure (`*error`
 * filled; nothing changed). */
TARLO_EXPORT int RedirectScheme_unregisterHandler(TarloDesktopError* error);

typedef struct TarloRedirectListenerObject* RedirectListenerRef;

/** Starts listening on the host's redirect channel (a private Unix socket named after the bundle
 * identifier); each address that arrives is handed to the shared manager's open-URL entry point
 * (AuthManager_applicationObjc_openURL_options) on the main queue. NULL, with `*error` filled,
 * on failure (e.g. 9 alreadyListening: another process of this host listens). */
TARLO_EXPORT RedirectListenerRef RedirectListener_start(TarloDesktopError* error);
/** Stops listening and removes the socket. NULL is ignored. */
TARLO_EXPORT void RedirectListener_release(RedirectListenerRef listener);

#define TARLO_FORWARD_DELIVERED 0           /* the waiting instance took it as its redirect URI */
#define TARLO_FORWARD_IGNORED 1             /* an instance waits; not its redirect URI */
#define TARLO_FORWARD_NO_INSTANCE_WAITING 2 /* no instance of this host listens */

/** Hands the address (as the desktop gave it) to the instance of this host that listens and
 * waits for its answer, at most `timeoutMilliseconds` (0: 10 seconds). Returns one of the
 * TARLO_FORWARD_ values, or -1 with `*error` filled. */
TARLO_EXPORT int TarloDesktop_forwardRedirect(const char* url, int timeoutMilliseconds,
                                              TarloDesktopError* error);

/* ---------------------------------------------------------------------------------------------
 * The redirect URI, and what a desktop host does at start-up
 * ------------------------------------------------------------------------------------------- */

/** The redirect URI of the configuration as it is now (normalised, e.g.
 * "tarloapp://com.example.host/"; free with tarlo_free), or NULL when none can be made: no client
 * id is configured, or the client id's first piece holds a character a URL scheme cannot. */
TARLO_EXPORT char* tarlo_redirect_uri(void);
/** Whether `text` (e.g. an element of argv) is the redirect URI coming back: its scheme and
 * authority those of tarlo_redirect_uri(), compared without regard to case; the path, query and
 * fragment may be anything. The very test AuthManager_applicationObjc_openURL_options makes. False
 * for NULL, for a text that is not an address, for an address that merely contains the redirect
 * URI, and for any text while no redirect URI can be made. */
TARLO_EXPORT bool tarlo_is_redirect_uri(const char* text);

/** A desktop host's settings, by name. Set `size` to sizeof(TarloDesktopConfiguration): the
 * structure may grow at its end, and the library reads only the fields the host knew of.
 *
 *     TarloDesktopConfiguration configuration = {.size = sizeof configuration,
 *                                                .applicationId = "com.example.host",
 *                                                .clientId = "host.example.app",
 *                                                .serviceURL = "https://wallet.example"};
 */
typedef struct TarloDesktopConfiguration {
    /** sizeof(TarloDesktopConfiguration), set by the caller: the structure may grow at its end. */
    size_t size;
    /** The application's id in reverse-DNS form, standing for the bundle identifier (the redirect
     * URI's host; the name of the desktop entry, the channel, the journal): letters, digits, ".",
     * "-" and "_", not starting with "." or "-", at most 128 characters. */
    const char* applicationId;
    /** The client id the wallet service issued; its part before the first "." makes the redirect
     * URI's scheme. Not empty. */
    const char* clientId;
    /** The wallet service's REST address: http or https, with a host. */
    const char* serviceURL;
    /** The key that signs the token of a signing with items; NULL leaves the key as it is. */
    const char* signingKey;
} TarloDesktopConfiguration;

/** Configures the library for a desktop host in one call: the main bundle (identifier
 * applicationId, "TarloClientId" clientId), the configuration (clientId, server version 2,
 * serviceURL) and, when given, the signing key; as TarloPlatform_setMainBundle,
 * TarloApp_configureWith and TarloApp_setJwtSigningKey would. Every setting is checked first:
 * false, changing nothing, with `*error` filled (when error is not NULL) for code 3 badIdentifier
 * (the application id) or 14 badConfiguration (a NULL or too small configuration, or a NULL,
 * empty or unusable client id, service address or signing key; the message names it). Call it at
 * start-up, before the first round trip. */
TARLO_EXPORT bool tarlo_desktop_configure(const TarloDesktopConfiguration* configuration,
                                          TarloDesktopError* error);

/** What tarlo_desktop_start does besides its first job. Zero-initialise it and set `size` to
 * sizeof(TarloDesktopStartOptions) (the structure may grow at its end); NULL options are the
 * defaults: no registration, the running program as the command, a 10 second forward timeout. */
typedef struct TarloDesktopStartOptions {
    /** sizeof(TarloDesktopStartOptions), set by the caller. */
    size_t size;
    /** Also make this program the handler of the redirect scheme when it is not already (no
     * handler, another one, no entry, or an entry that starts another command). Runs xdg-mime. */
    bool registerScheme;
    /** The command the entry starts (`commandCount` texts); NULL or 0: the running program. */
    const char* const* command;
    /** How many texts `command` holds. */
    size_t commandCount;
    /** The entry's Name; NULL: the bundle identifier. */
    const char* entryName;
    /** How long the instance that listens may take to answer a forwarded redirect; 0: 10 s. */
    int forwardTimeoutMilliseconds;
} TarloDesktopStartOptions;

#define TARLO_DESKTOP_EXIT 0 /* end this process: another instance has the redirect, or `error` */
#define TARLO_DESKTOP_RUN 1  /* go on: this process is the host's instance */

/** The outcome of tarlo_desktop_start. Free `redirect` and `error.message` with tarlo_free;
 * release `listener` with RedirectListener_release when the host shuts down. */
typedef struct TarloDesktopStartup {
    /** TARLO_DESKTOP_EXIT or TARLO_DESKTOP_RUN (also the function's result). */
    int action;
    /** The redirect URI found among the arguments (the first one tarlo_is_redirect_uri takes), or
     * NULL; with TARLO_DESKTOP_RUN, one that no instance waited for. */
    char* redirect;
    /** What the instance that listens made of it (a TARLO_FORWARD_ value), or -1 when nothing
     * was forwarded or the forwarding failed. */
    int forwarded;
    /** With TARLO_DESKTOP_RUN, the listener (NULL when listening failed): while it lives,
     * redirects forwarded by later processes of the host reach this one. */
    RedirectListenerRef listener;
    /** Whether this call registered the redirect scheme. */
    bool registered;
    /** The first failure (code 0 and message NULL when none): with TARLO_DESKTOP_EXIT, why the
     * redirect could not be handed over; with TARLO_DESKTOP_RUN, why registering or listening
     * failed (the host works, but the wallet cannot bring the user back to it). */
    TarloDesktopError error;
} TarloDesktopStartup;

/** The start-up of a desktop host in one call, for the configured host; call it at the start of
 * main with its arguments, before the host's main loop, and return from main on
 * TARLO_DESKTOP_EXIT.
 *
 * An argument that is the host's redirect URI (the desktop started this process because the
 * wallet opened it) is forwarded to the instance that listens: TARLO_DESKTOP_EXIT, whether that
 * instance took it or not, or could not be reached (`error`). When no instance listens
 * (forwarded TARLO_FORWARD_NO_INSTANCE_WAITING), this process carries on as the instance, with
 * `redirect` set: nothing in a new process waits for it; a host that keeps round trips in the
 * journal finishes that one with AuthManager_resumePendingRoundTrip. Otherwise the scheme is
 * registered if asked and needed, the listener started, and the result is TARLO_DESKTOP_RUN.
 *
 * The listener hands each address that a later process forwards to the shared manager's
 * open-URL entry point (AuthManager_applicationObjc_openURL_options) on the main queue (see
 * TarloPlatform_setMainQueueExecutor), one at a time.
 *
 * Blocks for the forwarding and the registration. Returns -1, doing nothing, when startup is
 * NULL, or argv is NULL with argc above 0. `*startup` is filled in every other case. */
TARLO_EXPORT int tarlo_desktop_start(int argc, char* const* argv,
                                     const TarloDesktopStartOptions* options,
                                     TarloDesktopStartup* startup);

/* ---------------------------------------------------------------------------------------------
 * One outcome: logins, signings, resumes and restores that end with one TarloOutcome
 * ------------------------------------------------------------------------------------------- */

/** The kinds of ending (the native face's OutcomeKind; new kinds only ever come at the end). */
#define TARLO_OUTCOME_LOGGED_IN 0           /* a token (and the account, when asked for) */
#define TARLO_OUTCOME_SIGNED 1              /* the wallet signed: the signatures */
#define TARLO_OUTCOME_REJECTED_IN_WALLET 2  /* the user rejected the request in the wallet */
#define TARLO_OUTCOME_CANCELLED_IN_WALLET 3 /* the user cancelled in the wallet */
#define TARLO_OUTCOME_CANCELLED_BY_HOST 4   /* AuthManager_cancel, a newer round trip, ... */
#define TARLO_OUTCOME_TIMED_OUT 5           /* the deadline passed */
#define TARLO_OUTCOME_WALLET_UNAVAILABLE 6  /* neither the wallet nor its install page opened */
#define TARLO_OUTCOME_UNREACHABLE 7         /* the wallet service could not be reached */
#define TARLO_OUTCOME_FAILED 8          /* the wallet service failed, or answered nothing usable */
#define TARLO_OUTCOME_NOT_STARTED 9     /* refused before anything was sent */
#define TARLO_OUTCOME_UNDECIDED 10      /* the wallet has not decided, and nothing waits */
#define TARLO_OUTCOME_RESTORED 11       /* restore: the saved login is held again */
#define TARLO_OUTCOME_NO_SAVED_LOGIN 12 /* restore: nothing is saved */
#define TARLO_OUTCOME_SAVED_LOGIN_EXPIRED 13 /* restore: the saved login had expired */
#define TARLO_OUTCOME_STORE_FAILED 14        /* restore: the token store failed */

/** The steps that are not an ending, told to the progress callback in order. */
#define TARLO_OUTCOME_PROGRESS_HANDED_TO_WALLET 0         /* the wallet opens next */
#define TARLO_OUTCOME_PROGRESS_CAME_BACK_WITHOUT_ANSWER 1 /* the round trip still waits */
#define TARLO_OUTCOME_PROGRESS_ASKING_FOR_RESULT 2        /* the wallet service is asked */
#define TARLO_OUTCOME_PROGRESS_EXCHANGING_CODE 3          /* the code is exchanged for the token */
#define TARLO_OUTCOME_PROGRESS_READING_ACCOUNT 4          /* the account is read with the token */

/** An outcome. The one a callback receives is the library's, valid during the call only; keep it
 * with tarlo_outcome_copy(). Every `const char *` a getter returns belongs to the outcome and
 * lives as long as it does (NULL: absent); copy the text to keep it longer. */
typedef struct TarloOutcomeObject TarloOutcome;

/** Called exactly once with the outcome. No library lock is held, so it may call the library. */
typedef void (*TarloOutcomeCallback)(const TarloOutcome* outcome, void* context);
/** Called with each TARLO_OUTCOME_PROGRESS_ step, in order, never after the outcome. */
typedef void (*TarloOutcomeProgressCallback)(int progress, void* context);

/** Options of the outcome functions; pass NULL for the defaults (all zero). */
typedef struct TarloOutcomeOptions {
    /** Told each step that is not an ending, with the same context as the outcome; may be NULL. */
    TarloOutcomeProgressCallback onProgress;
    /** How long the round trip may wait for the user's return, in seconds; 0 (or not a positive
     * finite number): the manager's deadline, else the registration's lifetime. */
    double deadlineSeconds;
    /** A login: read the account with the new token before the outcome. */
    bool readAccount;
} TarloOutcomeOptions;

/* The outcome functions. `callback` is called exactly once, `context` handed back with it and
 * with every progress call: keep it valid until the outcome came. The callback and progress
 * calls come on the threads AuthManager's completions come on (see TarloFlagCallback): an outcome
 * found before anything is sent (a NULL argument, no client id, no signing key, ...) on the
 * calling thread before the function returns. A NULL manager or argument gives
 * TARLO_OUTCOME_NOT_STARTED (badParameters). A NULL callback is called never; the round trip runs
 * all the same. By default the round trip has a deadline, the registration's lifetime. */
TARLO_EXPORT void tarlo_outcome_log_in(AuthManagerRef manager, const TarloOutcomeOptions* options,
                                       TarloOutcomeCallback callback, void* context);
TARLO_EXPORT void tarlo_outcome_sign_query(AuthManagerRef manager, const char* query,
                                           const TarloOutcomeOptions* options,
                                           TarloOutcomeCallback callback, void* context);
TARLO_EXPORT void tarlo_outcome_sign_items(AuthManagerRef manager, const char* address,
                                           const HashDataRef* hashDatas, size_t count,
                                           const TarloOutcomeOptions* options,
                                           TarloOutcomeCallback callback, void* context);
/** Finishes the round trip kept in the journal (AuthManager_resumePendingRoundTrip);
 * tarlo_outcome_is_login() tells which kind it was. */
TARLO_EXPORT void tarlo_outcome_resume(AuthManagerRef manager, const TarloOutcomeOptions* options,
                                       TarloOutcomeCallback callback, void* context);
/** Reads the saved login into the manager (AuthManager_restoreSession); no progress. */
TARLO_EXPORT void tarlo_outcome_restore(AuthManagerRef manager, TarloOutcomeCallback callback,
                                        void* context);

/** A copy the caller owns, released with tarlo_outcome_release(); NULL for NULL (or no memory). */
TARLO_EXPORT TarloOutcome* tarlo_outcome_copy(const TarloOutcome* outcome);
/** Releases a copy. NULL is ignored; the outcome a callback receives must not be released. */
TARLO_EXPORT void tarlo_outcome_release(TarloOutcome* outcome);

/** The TARLO_OUTCOME_ kind; -1 for NULL. */
TARLO_EXPORT int tarlo_outcome_kind(const TarloOutcome* outcome);
/** The kind's name, e.g. "cancelledInWallet" (static text); NULL for a kind that does not exist. */
TARLO_EXPORT const char* tarlo_outcome_kind_name(int kind);
/** Logged in, signed or restored. */
TARLO_EXPORT bool tarlo_outcome_succeeded(const TarloOutcome* outcome);
/** A login's (or restore's) outcome, as opposed to a signing's. */
TARLO_EXPORT bool tarlo_outcome_is_login(const TarloOutcome* outcome);
/** The token's JSON object text, and its access token alone (logged in, restored). */
TARLO_EXPORT const char* tarlo_outcome_token_json(const TarloOutcome* outcome);
TARLO_EXPORT const char* tarlo_outcome_access_token(const TarloOutcome* outcome);
/** The account's JSON object text ("userid", "address", "sub"), when there is one. */
TARLO_EXPORT const char* tarlo_outcome_account_json(const TarloOutcome* outcome);
/** The wallet's signatures (signed): their number, and each, in the wallet's order (NULL past
 * the end). */
TARLO_EXPORT size_t tarlo_outcome_signature_count(const TarloOutcome* outcome);
TARLO_EXPORT const char* tarlo_outcome_signature(const TarloOutcome* outcome, size_t index);
/** The wallet service's result record as JSON text, when the ending came with one. */
TARLO_EXPORT const char* tarlo_outcome_record_json(const TarloOutcome* outcome);
/** The library's error behind the ending: true with `*error` filled (its texts belong to the
 * outcome), false when there is none. A restore's store error has domain
 * "tarlo.TokenStoreError", the TokenStore_ code, and httpStatus 0. */
TARLO_EXPORT bool tarlo_outcome_error(const TarloOutcome* outcome, TarloErrorInfo* error);
/** Developer text: the kind, then the error's description. */
TARLO_EXPORT const char* tarlo_outcome_description(const TarloOutcome* outcome);

/* Words for users: short sentences to show to the person using the host, e.g. "You cancelled in
 * the wallet.", "The wallet did not answer in time.", "Install the wallet to log in.". English,
 * translated through gettext's text domain "tarlo" when the library was built with it (its
 * template is installed as share/tarlo/po/tarlo.pot; bind the domain to your translations with
 * bindtextdomain("tarlo", folder)); always UTF-8. The messages and descriptions stay the
 * developer's texts. */

/** The sentence for the outcome, translated when the outcome was made; it belongs to the
 * outcome. NULL for NULL. */
TARLO_EXPORT const char* tarlo_outcome_user_message(const TarloOutcome* outcome);
/** The sentence for an error as a callback received it (its domain, code and HTTP status decide:
 * userCanceled with status 404 is a cancel in the wallet). Owned by the caller: free it with
 * tarlo_free(). NULL for NULL (or no memory). */
TARLO_EXPORT char* tarlo_error_user_message(const TarloErrorInfo* error);

#ifdef __cplusplus
}
#endif

#endif /* TARLO_TARLO_H */
