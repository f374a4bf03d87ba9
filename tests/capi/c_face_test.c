/* Unit tests of the C face, written in C11 against the shared library.
 *
 * Run through tarlo_run_with_emulator: TARLO_EMULATOR_URL is the base address of a wallet service
 * emulator that approves every request. The tests share the library's process-wide state (the
 * shared configuration and manager), so they run in the order of the table in main(). */
#define _POSIX_C_SOURCE 200809L /* POSIX threads */

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tarlo/tarlo.h"

/* Counters across every test. main tells whether one test failed by comparing failed before and
   after it runs. */
static int passed;
static int failed;

/* Returns the condition, so a caller can go on only when the check held. */
static bool check(bool ok, const char* what, const char* file, int line) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    }
    return ok;
}
/* The condition's own source text becomes the failure message. */
#define CHECK(condition) check((condition), #condition, __FILE__, __LINE__)

/* Compares a text the library returned (and frees it); expected NULL means absent. */
static bool check_text(char* actual, const char* expected, const char* what, const char* file,
                       int line) {
    /* NULL is equal only to NULL. Otherwise the texts are compared by content. */
    bool ok =
        (actual == NULL || expected == NULL) ? actual == expected : strcmp(actual, expected) == 0;
    if (!ok) {
        fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", file, line, what,
                actual ? actual : "(null)", expected ? expected : "(null)");
    }
    /* actual is freed on every path, so CHECK_TEXT takes over each string the library returned and
       its caller must not free it again. */
    tarlo_free(actual);
    return check(ok, what, file, line);
}
#define CHECK_TEXT(actual, expected) check_text((actual), (expected), #actual, __FILE__, __LINE__)

static const char* kClientId = "ctest-client.app";
static const char* kBundleIdentifier = "com.example.ctest";
/* tarlo_redirect_uri returns this address with a trailing slash, as test_redirect_uri checks. */
static const char* kRedirectURI = "tarloctest-client://com.example.ctest";
/* The upper bound of every wait for a library thread. */
static const int kWaitSeconds = 20;

static struct timespec deadline_in(int seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline); /* the clock pthread_cond_timedwait reads */
    deadline.tv_sec += seconds;
    return deadline;
}

/* ---- What a flag callback received ---------------------------------------------------------- */

typedef struct Outcome {
    /* Guards every field, since the callback may run on a library thread while the test reads. */
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    /* Counts every call, while the fields below keep only the last call's values. */
    int calls;
    bool ok;
    char json[4096];
    char domain[64];
    /* -1 when the call carried no error info, as is httpStatus. */
    int code;
    char message[1024];
    int httpStatus;
    /* The thread of the last call, so that a test can tell whether the callback ran inside the
       call or on another thread. */
    pthread_t thread;
} Outcome;

/* Zeroes the count and all buffers before setting up the mutex and condition. */
static void outcome_init(Outcome* outcome) {
    memset(outcome, 0, sizeof *outcome);
    pthread_mutex_init(&outcome->mutex, NULL);
    pthread_cond_init(&outcome->changed, NULL);
}

static void outcome_destroy(Outcome* outcome) {
    pthread_cond_destroy(&outcome->changed);
    pthread_mutex_destroy(&outcome->mutex);
}

/* Copies every value into the fixed buffers, truncating long ones, so they stay readable after the
   callback returns. The broadcast wakes wait_calls. */
static void record_outcome(bool ok, const char* json, const TarloErrorInfo* error, void* context) {
    Outcome* outcome = context;
    pthread_mutex_lock(&outcome->mutex);
    outcome->calls++;
    outcome->ok = ok;
    outcome->thread = pthread_self();
    snprintf(outcome->json, sizeof outcome->json, "%s", json ? json : "");
    snprintf(outcome->domain, sizeof outcome->domain, "%s", error ? error->domain : "");
    outcome->code = error ? error->code : -1;
    snprintf(outcome->message, sizeof outcome->message, "%s", error ? error->message : "");
    outcome->httpStatus = error ? error->httpStatus : -1;
    pthread_cond_broadcast(&outcome->changed);
    pthread_mutex_unlock(&outcome->mutex);
}

/* Waits until the callback has been called `calls` times in all; false on timeout. */
static bool wait_calls(Outcome* outcome, int calls) {
    /* The loop guards against spurious wakeups. The result comes from the count, not from the
       wait's return value, so a call that lands exactly at the deadline still counts. */
    struct timespec deadline = deadline_in(kWaitSeconds);
    pthread_mutex_lock(&outcome->mutex);
    while (outcome->calls < calls) {
        if (pthread_cond_timedwait(&outcome->changed, &outcome->mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    bool done = outcome->calls >= calls;
    pthread_mutex_unlock(&outcome->mutex);
    return done;
}

/* Reads the count under the lock, for checks made while a library thread may still call back. */
static int outcome_calls(Outcome* outcome) {
    pthread_mutex_lock(&outcome->mutex);
    int calls = outcome->calls;
    pthread_mutex_unlock(&outcome->mutex);
    return calls;
}

/* An error is also one that came with no JSON: a failure that carried a result does not match. */
static bool is_error(Outcome* outcome, const char* domain, int code) {
    return !outcome->ok && strcmp(outcome->domain, domain) == 0 && outcome->code == code &&
           outcome->json[0] == '\0';
}

/* ---- An installed application that records the deep links it is asked to open -------------- */

typedef struct Wallet {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    /* How many deep links were opened since the program started. Tests read it first and then wait
       for that value plus one. */
    int opened;
    /* The last deep link, read by wallet_return_url to build the address back. */
    char lastURL[4096];
    pthread_t thread;
} Wallet;

/* Registered with the library in main and shared by every test that reaches the wallet. */
static Wallet wallet;

static bool wallet_can_open(const char* url, void* context) {
    (void)context;
    /* Only the wallet's scheme, the 13 characters of "tarlo-wallet:", counts as openable, so any
       other address (such as an install page) is reported as not openable. */
    return strncmp(url, "tarlo-wallet:", 13) == 0;
}

/* Runs on whatever thread the library opens from, and records that thread for
   test_host_main_queue. */
static void wallet_open(const char* url, void* context) {
    Wallet* w = context;
    pthread_mutex_lock(&w->mutex);
    w->opened++;
    w->thread = pthread_self();
    snprintf(w->lastURL, sizeof w->lastURL, "%s", url);
    pthread_cond_broadcast(&w->changed);
    pthread_mutex_unlock(&w->mutex);
}

static int wallet_opened(void) {
    pthread_mutex_lock(&wallet.mutex);
    int opened = wallet.opened;
    pthread_mutex_unlock(&wallet.mutex);
    return opened;
}

/* Waits, as wait_calls does, until the wallet has been opened `opened` times in all. */
static bool wallet_wait_opened(int opened) {
    struct timespec deadline = deadline_in(kWaitSeconds);
    pthread_mutex_lock(&wallet.mutex);
    while (wallet.opened < opened) {
        if (pthread_cond_timedwait(&wallet.changed, &wallet.mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    bool done = wallet.opened >= opened;
    pthread_mutex_unlock(&wallet.mutex);
    return done;
}

/* Returns -1 for a character that is not a hex digit, so query_item can leave a bad escape as it
   is. */
static int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The percent-decoded value of a query item of the URL; false when it has none. */
static bool query_item(const char* url, const char* name, char* out, size_t size) {
    /* Without a '?' the query is NULL, the loop does not run and the result is false. The loop
       then visits the '?' and each '&', testing the name right after it. */
    const char* query = strchr(url, '?');
    size_t name_length = strlen(name);
    for (const char* item = query; item != NULL; item = strchr(item + 1, '&')) {
        const char* start = item + 1;
        /* The name must be followed by '=', so looking for "request_id" does not match an item
           named "request_idx". */
        if (strncmp(start, name, name_length) != 0 || start[name_length] != '=') {
            continue;
        }
        size_t n = 0;
        /* n + 1 < size keeps room for the terminator, so a longer value is cut short without any
           error. */
        for (const char* p = start + name_length + 1; *p && *p != '&' && n + 1 < size; ++p) {
            /* A '%' needs two hex digits after it. If p[1] is the terminator, hex_value fails and
               the && stops before p[2] is read. For example "a%20b+c" decodes to "a b c". */
            if (*p == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
                out[n++] = (char)(hex_value(p[1]) * 16 + hex_value(p[2]));
                p += 2;
            } else {
                /* A '+' is decoded as a space. */
                out[n++] = *p == '+' ? ' ' : *p;
            }
        }
        out[n] = '\0';
        return true;
    }
    return false;
}

/* The address by which the wallet sends the user back for the last deep link. */
static bool wallet_return_url(char* out, size_t size) {
    /* The address the wallet would send the user back to: the last deep link's redirect_uri with
       its request_id as the only query item. The lock is needed because wallet_open writes lastURL
       on another thread. */
    char redirect[512], request_id[128];
    pthread_mutex_lock(&wallet.mutex);
    bool ok = query_item(wallet.lastURL, "redirect_uri", redirect, sizeof redirect) &&
              query_item(wallet.lastURL, "request_id", request_id, sizeof request_id);
    pthread_mutex_unlock(&wallet.mutex);
    /* False when either item is missing, or when snprintf's full length does not fit in out, that
       is, when the address would have been cut short. */
    return ok && snprintf(out, size, "%s?request_id=%s", redirect, request_id) < (int)size;
}

/* ---- A host main queue: tasks wait in a list until the test runs them ----------------------- */

typedef struct HostQueue {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    /* At most 16 waiting tasks. host_queue_submit discards the ones that do not fit. */
    TarloMainQueueTaskRef tasks[16];
    int count;
} HostQueue;

static HostQueue host_queue;

/* Called by the library, possibly from its own threads. A task that does not fit is given to
   TarloPlatform_discardMainQueueTask instead of being kept. */
static void host_queue_submit(TarloMainQueueTaskRef task, void* context) {
    HostQueue* queue = context;
    pthread_mutex_lock(&queue->mutex);
    if (queue->count < 16) {
        queue->tasks[queue->count++] = task;
    } else {
        TarloPlatform_discardMainQueueTask(task);
    }
    pthread_cond_broadcast(&queue->changed);
    pthread_mutex_unlock(&queue->mutex);
}

/* Takes the oldest task of `queue`, waiting for one; NULL on timeout. */
static TarloMainQueueTaskRef queue_take(HostQueue* queue) {
    /* Tasks come out in the order they were submitted: the oldest is taken from the front and the
       others are shifted down by one. */
    struct timespec deadline = deadline_in(kWaitSeconds);
    pthread_mutex_lock(&queue->mutex);
    while (queue->count == 0) {
        if (pthread_cond_timedwait(&queue->changed, &queue->mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    TarloMainQueueTaskRef task = NULL;
    if (queue->count > 0) {
        task = queue->tasks[0];
        memmove(queue->tasks, queue->tasks + 1,
                (size_t)(queue->count - 1) * sizeof queue->tasks[0]);
        queue->count--;
    }
    pthread_mutex_unlock(&queue->mutex);
    return task;
}

/* Takes from the process-wide queue that test_host_main_queue installs as the main queue. */
static TarloMainQueueTaskRef host_queue_take(void) {
    return queue_take(&host_queue);
}

/* How many tasks wait in `queue`. */
static int queue_count(HostQueue* queue) {
    /* Read under the lock, because submissions may come from another thread. */
    pthread_mutex_lock(&queue->mutex);
    int count = queue->count;
    pthread_mutex_unlock(&queue->mutex);
    return count;
}

/* ---- Tests ---------------------------------------------------------------------------------- */

/* Runs first: nothing is configured yet. */
static void test_unconfigured_library(const char* baseURL) {
    (void)baseURL;
    /* Must run before anything configures the library. The shared handle is the same each time it
       is asked for. */
    TarloAppRef app = TarloApp_sharedInstance();
    CHECK(app != NULL);
    CHECK(app == TarloApp_sharedInstance());
    CHECK_TEXT(TarloApp_clientId(app), NULL);
    CHECK_TEXT(TarloApp_currentBaseURL(app), NULL);
    CHECK_TEXT(TarloApp_jwtSigningKey(app), NULL);
    CHECK(!TarloApp_getEnableDebug(app));
    /* With no client id there is no redirect URI, so no address is recognised as one. */
    CHECK_TEXT(tarlo_redirect_uri(), NULL);
    CHECK(!tarlo_is_redirect_uri("tarlo://anything"));

    AuthManagerRef manager = AuthManager_sharedInstance();
    CHECK(manager != NULL);
    CHECK(manager == AuthManager_sharedInstance());
    CHECK(!AuthManager_isLoginIn(manager));
    CHECK(!AuthManager_hasToken(manager));
    CHECK_TEXT(AuthManager_getCurrentUserAddress(manager), NULL);
    CHECK_TEXT(AuthManager_getCurrentUserUserId(manager), NULL);
    CHECK_TEXT(AuthManager_getCurrentUserAccessToken(manager), NULL);

    /* No client id: the failure arrives on this thread before the call returns. */
    Outcome outcome;
    outcome_init(&outcome);
    /* The callback already ran by the time the call returned, so calls is read without the lock.
       The thread check confirms it ran on this thread. */
    AuthManager_logIn(manager, record_outcome, &outcome);
    CHECK(outcome.calls == 1 && is_error(&outcome, TARLO_ERROR_DOMAIN, 7));
    CHECK(pthread_equal(outcome.thread, pthread_self()));
    AuthManager_signWithQuery_completion(manager, "q", record_outcome, &outcome);
    CHECK(outcome.calls == 2 && is_error(&outcome, TARLO_ERROR_DOMAIN, 7));
    /* No token held: the account cannot be asked for. */
    AuthManager_requestUserInfo(manager, record_outcome, &outcome);
    CHECK(outcome.calls == 3 && is_error(&outcome, TARLO_ERROR_DOMAIN, 7));
    outcome_destroy(&outcome);

    /* Without a client id no address carries the redirect URI. */
    CHECK(!AuthManager_applicationObjc_openURL_options(manager, NULL, kRedirectURI, NULL));
}

/* The version string must be the three version numbers joined by dots, and the runtime version
   must agree with the header's. */
static void test_version(const char* baseURL) {
    (void)baseURL;
    char parts[64];
    snprintf(parts, sizeof parts, "%d.%d.%d", TARLO_VERSION_MAJOR, TARLO_VERSION_MINOR,
             TARLO_VERSION_PATCH);
    CHECK(strcmp(parts, TARLO_VERSION_STRING) == 0);
    CHECK(strcmp(TARLO_SDK_VERSION, TARLO_VERSION_STRING) == 0);
    CHECK_TEXT(TarloApp_currentVersion(), TARLO_VERSION_STRING);
}

static void test_configuration(const char* baseURL) {
    TarloAppRef shared = TarloApp_sharedInstance();

    /* No "TarloClientId" in the main bundle: false, nothing changes. */
    TarloPlatform_setMainBundle(kBundleIdentifier, NULL);
    /* Configuration takes the client id from the main bundle. Without one, configureWith fails and
       the client id stays absent. */
    CHECK(!TarloApp_configureWith(shared, baseURL));
    CHECK_TEXT(TarloApp_clientId(shared), NULL);

    TarloPlatform_setMainBundle(kBundleIdentifier, kClientId);
    /* A NULL base URL or a NULL instance is refused. */
    CHECK(!TarloApp_configureWith(shared, NULL));
    CHECK(!TarloApp_configureWith(NULL, baseURL));
    CHECK(TarloApp_configureWith(shared, baseURL));
    CHECK_TEXT(TarloApp_clientId(shared), kClientId);
    CHECK_TEXT(TarloApp_currentBaseURL(shared), baseURL);

    /* The shared handle is not owned: releasing it changes nothing. */
    TarloApp_release(shared);
    CHECK_TEXT(TarloApp_clientId(TarloApp_sharedInstance()), kClientId);

    /* An instance of its own: its settings are not the shared ones. */
    TarloAppRef own = TarloApp_init();
    CHECK(own != NULL && own != shared);
    CHECK_TEXT(TarloApp_clientId(own), NULL);
    CHECK(TarloApp_setEnableDebug(own, true));
    CHECK(TarloApp_getEnableDebug(own));
    CHECK(!TarloApp_getEnableDebug(shared));
    CHECK(TarloApp_setJwtSigningKey(own, "own key"));
    CHECK_TEXT(TarloApp_jwtSigningKey(own), "own key");
    CHECK_TEXT(TarloApp_jwtSigningKey(shared), NULL);
    /* A NULL signing key clears it. */
    CHECK(TarloApp_setJwtSigningKey(own, NULL));
    CHECK_TEXT(TarloApp_jwtSigningKey(own), NULL);

#ifndef _WIN32 /* Windows reads no Info.plist: the configuration is given in code there */
    /* An Info.plist file as the main bundle. */
    const char* path = "c_face_test_Info.plist";
    FILE* file = fopen(path, "w");
    CHECK(file != NULL);
    if (file != NULL) {
        fputs(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>com.example.plist</string>"
            "<key>TarloClientId</key><string>plist-client</string>"
            "</dict></plist>\n",
            file);
        fclose(file);
    }
    /* The plist file becomes the main bundle, so configuring the separate instance takes its
       client id from the file. */
    TarloPlatform_setMainBundleInfoPlist(path);
    CHECK(TarloApp_configureWith(own, "http://127.0.0.1:9"));
    CHECK_TEXT(TarloApp_clientId(own), "plist-client");
    CHECK_TEXT(TarloApp_currentBaseURL(own), "http://127.0.0.1:9");
    /* The file is removed, but the main bundle is still the plist until it is set again below. */
    remove(path);
#endif
    TarloApp_release(own);
    /* Puts back the main bundle that later tests expect, with kClientId and kBundleIdentifier. */
    TarloPlatform_setMainBundle(kBundleIdentifier, kClientId);

    /* NULL handles. */
    CHECK_TEXT(TarloApp_clientId(NULL), NULL);
    CHECK_TEXT(TarloApp_currentBaseURL(NULL), NULL);
    CHECK_TEXT(TarloApp_jwtSigningKey(NULL), NULL);
    CHECK(!TarloApp_setJwtSigningKey(NULL, "k"));
    CHECK(!TarloApp_setEnableDebug(NULL, true));
    CHECK(!TarloApp_getEnableDebug(NULL));
    /* Each getter on NULL gives an absent result, each setter gives false, and releasing NULL does
       nothing. */
    TarloApp_release(NULL);
}

static void test_sign_items(const char* baseURL) {
    (void)baseURL;
    /* A field needs a type. Only the NULL-type case is checked. */
    MessageDataRef field = MessageData_initWithType_value_name("string", "Alice", "to");
    CHECK_TEXT(MessageData_type(field), "string");
    CHECK_TEXT(MessageData_value(field), "Alice");
    CHECK_TEXT(MessageData_name(field), "to");
    CHECK(MessageData_initWithType_value_name(NULL, "v", "n") == NULL);
    CHECK_TEXT(MessageData_name(NULL), NULL);

    MemoRef memo = Memo_initWithText_theme("pay rent", "blue");
    CHECK_TEXT(Memo_text(memo), "pay rent");
    CHECK_TEXT(Memo_theme(memo), "blue");
    /* A memo without a theme is refused. */
    CHECK(Memo_initWithText_theme("t", NULL) == NULL);
    CHECK_TEXT(Memo_text(NULL), NULL);

    HashDataRef auth = HashData_initWithAuth_memo("0xauth", NULL);
    /* The constructors set the kind: 1 for an auth item, 2 for a message, 3 for a transaction.
       NULL gives 0. */
    CHECK(HashData_type(auth) == 1);
    CHECK_TEXT(HashData_hashData(auth), "0xauth");
    CHECK(HashData_memo(auth) == NULL);
    MessageDataRef* messages = NULL;
    /* The 99 shows that the call resets count to 0 (and messages to NULL) for an item that has no
       messages. */
    size_t count = 99;
    CHECK(!HashData_messages(auth, &messages, &count) && messages == NULL && count == 0);

    /* The item shares the memo: it outlives the caller's handle. */
    HashDataRef transaction = HashData_initWithTransaction_memo("0xtx", memo);
    Memo_release(memo);
    CHECK(HashData_type(transaction) == 3);
    /* HashData_memo gives a handle of its own, which is released at the end of the test. */
    MemoRef shared_memo = HashData_memo(transaction);
    CHECK(shared_memo != NULL);
    CHECK_TEXT(Memo_theme(shared_memo), "blue");

    /* Any integer is stored as the kind. */
    HashDataRef odd = HashData_initWithType_hash_memo(9, "0xodd", shared_memo);
    CHECK(HashData_type(odd) == 9);
    CHECK(HashData_initWithType_hash_memo(1, NULL, NULL) == NULL);
    CHECK(HashData_initWithAuth_memo(NULL, NULL) == NULL);
    CHECK(HashData_initWithTransaction_memo(NULL, NULL) == NULL);

    /* A structured message: no string, the messages present, also when there are none. */
    HashDataRef empty_message = HashData_initWithMessage_memo(NULL, 0, NULL);
    CHECK(HashData_type(empty_message) == 2);
    CHECK_TEXT(HashData_hashData(empty_message), NULL);
    /* A message item made with no fields still reports its messages as present, with a count of 0.
       The empty array is freed all the same. */
    CHECK(HashData_messages(empty_message, &messages, &count) && count == 0);
    tarlo_free(messages);
    MessageDataRef with_null[] = {field, NULL};
    /* An array holding a NULL element, or a NULL array with a nonzero count, makes no item. */
    CHECK(HashData_initWithMessage_memo(with_null, 2, NULL) == NULL);
    CHECK(HashData_initWithMessage_memo(NULL, 1, NULL) == NULL);

    MessageDataRef second = MessageData_initWithType_value_name("uint256", "7", "amount");
    MessageDataRef fields[] = {field, second};
    HashDataRef message = HashData_initWithMessage_memo(fields, 2, NULL);
    /* Each returned field is a handle to release, and the array itself is freed with tarlo_free. */
    CHECK(HashData_messages(message, &messages, &count) && count == 2);
    if (count == 2) {
        CHECK_TEXT(MessageData_name(messages[0]), "to");
        CHECK_TEXT(MessageData_name(messages[1]), "amount");
        MessageData_release(messages[0]);
        MessageData_release(messages[1]);
    }
    tarlo_free(messages);

    /* The read-write properties; NULL makes a field absent. */
    CHECK(HashData_setHashData(message, "0xset"));
    CHECK_TEXT(HashData_hashData(message), "0xset");
    CHECK(HashData_setHashData(message, NULL));
    CHECK_TEXT(HashData_hashData(message), NULL);
    CHECK(HashData_setMemo(message, shared_memo));
    /* The memo read back is a handle of its own and is released at once. */
    MemoRef read_back = HashData_memo(message);
    CHECK_TEXT(Memo_text(read_back), "pay rent");
    Memo_release(read_back);
    CHECK(HashData_setMemo(message, NULL));
    CHECK(HashData_memo(message) == NULL);
    /* A set with a NULL element is refused and the old fields stay: the next read still finds two. */
    CHECK(!HashData_setMessages(message, with_null, 2));
    CHECK(HashData_messages(message, &messages, &count) && count == 2);
    for (size_t i = 0; i < count; ++i)
        MessageData_release(messages[i]);
    tarlo_free(messages);
    /* fields + 1 is a one-element array holding only the "amount" field. */
    CHECK(HashData_setMessages(message, fields + 1, 1));
    CHECK(HashData_messages(message, &messages, &count) && count == 1);
    if (count == 1) {
        CHECK_TEXT(MessageData_value(messages[0]), "7");
        MessageData_release(messages[0]);
    }
    tarlo_free(messages);
    /* Setting NULL with count 0 makes the messages absent. Unlike the item made with zero fields,
       the getter then returns false. */
    CHECK(HashData_setMessages(message, NULL, 0));
    CHECK(!HashData_messages(message, &messages, &count));

    /* NULL handles and out-parameters. */
    CHECK(HashData_type(NULL) == 0);
    CHECK_TEXT(HashData_hashData(NULL), NULL);
    CHECK(!HashData_setHashData(NULL, "x"));
    CHECK(!HashData_setMemo(NULL, NULL));
    CHECK(!HashData_setMessages(NULL, NULL, 0));
    CHECK(HashData_memo(NULL) == NULL);
    CHECK(!HashData_messages(NULL, &messages, &count));
    /* A NULL out-parameter makes the getter fail. */
    CHECK(!HashData_messages(message, NULL, &count));

    HashData_release(auth);
    HashData_release(transaction);
    HashData_release(odd);
    HashData_release(empty_message);
    HashData_release(message);
    HashData_release(NULL);
    Memo_release(shared_memo);
    Memo_release(NULL);
    MessageData_release(field);
    MessageData_release(second);
    MessageData_release(NULL);
}

static void test_open_url_without_round_trip(const char* baseURL) {
    (void)baseURL;
    AuthManagerRef manager = AuthManager_init();
    char carrying[512];
    snprintf(carrying, sizeof carrying, "%s?request_id=none", kRedirectURI);
    /* The return value tells whether the address is the redirect URI, not whether a round trip was
       resumed: there is none here, yet both entry points return true. */
    CHECK(AuthManager_applicationObjc_openURL_options(manager, NULL, carrying, "{\"k\":1}"));
    CHECK(AuthManager_application_open_sourceApplication_annotation(manager, NULL, carrying,
                                                                    "com.example.wallet", NULL));
    /* The redirect URI inside a query value of an unrelated address is not ours; the redirect
     * URI with its scheme and host in upper case is. */
    char inside[600];
    snprintf(inside, sizeof inside, "https://example.com/back?to=%s", kRedirectURI);
    CHECK(!AuthManager_applicationObjc_openURL_options(manager, NULL, inside, NULL));
    /* Scheme and host are matched without regard to case, but the host must match whole, so a
       longer host ending in ".evil" is refused. */
    CHECK(AuthManager_applicationObjc_openURL_options(
        manager, NULL, "TARLOCTEST-CLIENT://COM.EXAMPLE.CTEST/back?request_id=none", NULL));
    CHECK(!AuthManager_applicationObjc_openURL_options(
        manager, NULL, "tarloctest-client://com.example.ctest.evil/", NULL));
    CHECK(
        !AuthManager_applicationObjc_openURL_options(manager, NULL, "https://example.com/", NULL));
    CHECK(!AuthManager_applicationObjc_openURL_options(manager, NULL, "not an address", NULL));
    CHECK(!AuthManager_applicationObjc_openURL_options(manager, NULL, NULL, NULL));
    CHECK(!AuthManager_applicationObjc_openURL_options(NULL, NULL, carrying, NULL));
    CHECK(!AuthManager_application_open_sourceApplication_annotation(NULL, NULL, carrying, NULL,
                                                                     NULL));
    const char* contexts[] = {carrying, NULL};
    /* The scene entry point returns nothing. A NULL element, a NULL array with a count, and a NULL
       manager are checked only in that they return. */
    AuthManager_secen_openURLContexts(manager, NULL, contexts, 2);
    AuthManager_secen_openURLContexts(manager, NULL, NULL, 3);
    AuthManager_secen_openURLContexts(NULL, NULL, contexts, 1);
    AuthManager_applicationDidBecomeActiveNotificaionWithSender(NULL, NULL);
    AuthManager_logOut(NULL);
    CHECK(!AuthManager_isLoginIn(NULL));
    CHECK(!AuthManager_hasToken(NULL));
    AuthManager_release(manager);
    /* The shared handle is not owned. */
    AuthManager_release(AuthManager_sharedInstance());
    AuthManager_release(NULL);
}

/* A signing whose user comes back by hand, then through a scene event. */
/* The redirect URI as a value, and the test for a command line: the entry point's own answer. */
static void test_redirect_uri(const char* baseURL) {
    (void)baseURL;
    char expected[256];
    /* The recognised address in its canonical form, ending in a slash. */
    snprintf(expected, sizeof expected, "%s/", kRedirectURI);
    CHECK_TEXT(tarlo_redirect_uri(), expected);
    static const struct {
        const char* text;
        bool ours;
    } cases[] = {
        {"tarloctest-client://com.example.ctest", true},
        {"TARLOCTEST-CLIENT://COM.EXAMPLE.CTEST/back?request_id=R#x", true},
        {"https://example.com/back?to=tarloctest-client://com.example.ctest", false},
        {"tarloctest-client://com.example.ctest.evil/", false},
        {"--login", false},
        {"", false},
        {"tarloctest-client://com.example.\xff/", false},
    };
    AuthManagerRef manager = AuthManager_init();
    /* For every case the standalone test and the manager's open-URL entry point must give the same
       answer. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        CHECK(tarlo_is_redirect_uri(cases[i].text) == cases[i].ours);
        CHECK(AuthManager_applicationObjc_openURL_options(manager, NULL, cases[i].text, NULL) ==
              cases[i].ours);
    }
    CHECK(!tarlo_is_redirect_uri(NULL));
    AuthManager_release(manager);
}

/* The desktop configuration in one call; the configuration of the other tests is put back. */
static void test_desktop_configuration(const char* baseURL) {
    TarloAppRef shared = TarloApp_sharedInstance();
    /* Kept so that the shared key can be put back at the end. It is a copy of the library's, freed
       after use. */
    char* key_before = TarloApp_jwtSigningKey(shared);
    TarloDesktopError error = {0, NULL};

    /* size tells the library how much of the structure the caller knows about. The other settings
       change the shared instance's client id, service address and signing key. */
    TarloDesktopConfiguration configuration = {.size = sizeof configuration,
                                               .applicationId = "com.example.Desk",
                                               .clientId = "Desk.example.app",
                                               .serviceURL = baseURL,
                                               .signingKey = "desk key"};
    CHECK(tarlo_desktop_configure(&configuration, &error));
    CHECK(error.code == 0 && error.message == NULL);
    CHECK_TEXT(TarloApp_clientId(shared), "Desk.example.app");
    CHECK_TEXT(TarloApp_currentBaseURL(shared), baseURL);
    CHECK_TEXT(TarloApp_jwtSigningKey(shared), "desk key");
    CHECK_TEXT(tarlo_redirect_uri(), "tarlodesk://com.example.Desk/");

    /* A host that knew the structure without its signing key: the key is left as it is. */
    TarloDesktopConfiguration older = configuration;
    /* size stops just before signingKey, so the library must not read that field. The client id,
       which lies before the cut, is applied, and the key stays "desk key". */
    older.size = offsetof(TarloDesktopConfiguration, signingKey);
    older.signingKey = "never read";
    older.clientId = "older.app";
    CHECK(tarlo_desktop_configure(&older, &error));
    CHECK_TEXT(TarloApp_clientId(shared), "older.app");
    CHECK_TEXT(TarloApp_jwtSigningKey(shared), "desk key");

    /* Refused, naming the setting, and nothing changes. */
    static const struct {
        const char* applicationId;
        const char* clientId;
        const char* serviceURL;
        const char* signingKey;
        int code;
        const char* named;
    } refused[] = {
        {"com/example", "c.app", "https://w.example", NULL, 3, "application id"},
        {NULL, "c.app", "https://w.example", NULL, 14, "application id"},
        {"com.example", "", "https://w.example", NULL, 14, "client id"},
        {"com.example", NULL, "https://w.example", NULL, 14, "client id"},
        {"com.example", "c.app", "wallet.example", NULL, 14, "service address"},
        {"com.example", "c.app", "https://w.example", "", 14, "signing key"},
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        /* The structure's first five fields, in the order used here: size, application id, client
           id, service address, signing key. */
        TarloDesktopConfiguration bad = {sizeof bad, refused[i].applicationId, refused[i].clientId,
                                         refused[i].serviceURL, refused[i].signingKey};
        CHECK(!tarlo_desktop_configure(&bad, &error));
        CHECK(error.code == refused[i].code);
        CHECK(error.message != NULL && strstr(error.message, refused[i].named) != NULL);
        /* Each refusal gives a message that the caller frees. */
        tarlo_free(error.message);
        CHECK_TEXT(TarloApp_clientId(shared), "older.app");
    }
    TarloDesktopConfiguration unsized = configuration;
    /* A size of 0 is refused, as is a NULL structure. A NULL error pointer is allowed. */
    unsized.size = 0;
    CHECK(!tarlo_desktop_configure(&unsized, &error) && error.code == 14);
    tarlo_free(error.message);
    CHECK(!tarlo_desktop_configure(NULL, &error) && error.code == 14);
    tarlo_free(error.message);
    CHECK(!tarlo_desktop_configure(NULL, NULL));

    /* The desktop configuration replaced the shared client id, and the tests after this one need
       kClientId and kRedirectURI again. key_before may be NULL, in which case the key is cleared. */
    TarloPlatform_setMainBundle(kBundleIdentifier, kClientId);
    CHECK(TarloApp_configureWith(shared, baseURL));
    CHECK(TarloApp_setJwtSigningKey(shared, key_before));
    tarlo_free(key_before);
}

static void test_became_active_then_scene_return(const char* baseURL) {
    (void)baseURL;
    /* The wallet's count before this test. Earlier tests have opened it too. */
    int opened = wallet_opened();
    AuthManagerRef manager = AuthManager_init();
    static Outcome outcome; /* the manager keeps the callback: the context outlives this test */
    outcome_init(&outcome);
    AuthManager_signWithQuery_completion(manager, "query text", record_outcome, &outcome);
    CHECK(wallet_wait_opened(opened + 1));
    char query[256] = "";
    /* lastURL is written on another thread, so it is read under the wallet's lock. */
    pthread_mutex_lock(&wallet.mutex);
    /* strstr returning the start of the string means the deep link begins with the wallet's
       scheme. */
    CHECK(strstr(wallet.lastURL, "tarlo-wallet://") == wallet.lastURL);
    CHECK(strstr(wallet.lastURL, "/signature?") != NULL);
    CHECK(query_item(wallet.lastURL, "query", query, sizeof query));
    pthread_mutex_unlock(&wallet.mutex);
    CHECK(strcmp(query, "query text") == 0);
    /* No callback yet: the signing waits for the user to come back from the wallet. */
    CHECK(outcome_calls(&outcome) == 0);

    /* The host becomes active: userCanceled on this thread, and the round trip keeps waiting. */
    TarloPlatform_postApplicationDidBecomeActiveNotification();
    /* Read without the lock, because this callback ran inside the post call on this thread. */
    CHECK(outcome.calls == 1 && is_error(&outcome, TARLO_ERROR_DOMAIN, 4));
    CHECK(pthread_equal(outcome.thread, pthread_self()));
    /* The manager's own became-active entry point reports userCanceled again, and the round trip
       still waits, since the return below completes it. */
    AuthManager_applicationDidBecomeActiveNotificaionWithSender(manager, NULL);
    CHECK(outcome.calls == 2 && is_error(&outcome, TARLO_ERROR_DOMAIN, 4));

    /* The wallet's return arrives in a scene event; only the last context is tested. */
    char back[1024];
    CHECK(wallet_return_url(back, sizeof back));
    /* The first context is an unrelated address. The second is the wallet's return. */
    const char* contexts[] = {"https://example.com/other", back};
    AuthManager_secen_openURLContexts(manager, NULL, contexts, 2);
    /* The third call is the success, and it arrives on a library thread, not inside the scene
       call. */
    CHECK(wait_calls(&outcome, 3));
    pthread_mutex_lock(&outcome.mutex);
    CHECK(outcome.ok);
    CHECK(strstr(outcome.json, "\"status\":\"confirm\"") != NULL);
    CHECK(strstr(outcome.json, "\"request_id\":") != NULL);
    CHECK(strstr(outcome.json, "\"result\":") != NULL);
    CHECK(!pthread_equal(outcome.thread, pthread_self()));
    pthread_mutex_unlock(&outcome.mutex);

    /* Asking for the result again: the signatures as a list. */
    static Outcome again;
    outcome_init(&again);
    /* Asked again after completion, the result comes as a list of signatures starting with "0x". */
    AuthManager_requestAuthResult(manager, record_outcome, &again);
    CHECK(wait_calls(&again, 1));
    pthread_mutex_lock(&again.mutex);
    CHECK(again.ok && strstr(again.json, "\"requestId\":") != NULL &&
          strstr(again.json, "\"result\":[\"0x") != NULL);
    pthread_mutex_unlock(&again.mutex);
    AuthManager_release(manager);
}

/* A login on the shared manager, its account read through a manager of its own, and log-out. */
static void test_login_user_info_and_log_out(const char* baseURL) {
    (void)baseURL;
    int opened = wallet_opened();
    AuthManagerRef shared = AuthManager_sharedInstance();
    static Outcome login;
    outcome_init(&login);
    /* On the shared manager, which requestUserInfo below relies on. */
    AuthManager_logIn(shared, record_outcome, &login);
    CHECK(wallet_wait_opened(opened + 1));
    pthread_mutex_lock(&wallet.mutex);
    CHECK(strstr(wallet.lastURL, "/authentication?") != NULL);
    pthread_mutex_unlock(&wallet.mutex);
    char back[1024];
    CHECK(wallet_return_url(back, sizeof back));
    /* The return comes through the entry point that takes a source application, which returns true
       for it. */
    CHECK(
        AuthManager_application_open_sourceApplication_annotation(shared, NULL, back, NULL, NULL));
    CHECK(wait_calls(&login, 1));
    CHECK(login.ok && strstr(login.json, "\"access_token\":") != NULL &&
          strstr(login.json, "\"token_type\":") != NULL);
    /* After the login the user is logged in, but hasToken stays false and the access token reads
       as absent until the account has been asked for. */
    CHECK(AuthManager_isLoginIn(shared));
    CHECK(!AuthManager_hasToken(shared));
    CHECK_TEXT(AuthManager_getCurrentUserAccessToken(shared), NULL);

    /* requestUserInfo takes the shared manager's token, whichever manager is asked. */
    AuthManagerRef own = AuthManager_init();
    Outcome user;
    outcome_init(&user);
    /* Asked through a separate manager, which uses the shared manager's token. */
    AuthManager_requestUserInfo(own, record_outcome, &user);
    CHECK(wait_calls(&user, 1));
    CHECK(user.ok && strstr(user.json, "\"userid\":") != NULL &&
          strstr(user.json, "\"address\":\"0x") != NULL && strstr(user.json, "\"sub\":") != NULL);
    /* After the account is read, this manager reports a token, an address starting with "0x", the
       user id from the answer, and the access token from the login's JSON. */
    CHECK(AuthManager_hasToken(own));
    char* address = AuthManager_getCurrentUserAddress(own);
    CHECK(address != NULL && strncmp(address, "0x", 2) == 0);
    tarlo_free(address);
    char* user_id = AuthManager_getCurrentUserUserId(own);
    CHECK(user_id != NULL && strstr(user.json, user_id) != NULL);
    tarlo_free(user_id);
    char* access_token = AuthManager_getCurrentUserAccessToken(own);
    CHECK(access_token != NULL && strstr(login.json, access_token) != NULL);
    tarlo_free(access_token);
    outcome_destroy(&user);
    AuthManager_release(own);

    /* Logs the shared manager out, so later tests start without a session. */
    AuthManager_logOut(shared);
    CHECK(!AuthManager_isLoginIn(shared));
}

/* ---- One outcome ------------------------------------------------------------------------- */

typedef struct OneOutcome {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    /* Counts every outcome, so that a second one shows up as a count above 1. */
    int outcomes;
    /* A copy of the first outcome only, released at the end of the test. */
    TarloOutcome* kept;
    int progress[8];
    /* Set to 99 when progress comes after an outcome or more than 8 times, so the later check of
       exactly three steps fails. */
    int steps;
} OneOutcome;

static void keep_outcome(const TarloOutcome* outcome, void* context) {
    OneOutcome* one = context;
    pthread_mutex_lock(&one->mutex);
    one->outcomes++;
    if (one->kept == NULL) {
        /* Only the first outcome is copied, so a second call neither overwrites nor drops the
           first copy. */
        one->kept = tarlo_outcome_copy(outcome); /* the one given lives during the call only */
    }
    pthread_cond_broadcast(&one->changed);
    pthread_mutex_unlock(&one->mutex);
}

static void note_progress(int progress, void* context) {
    OneOutcome* one = context;
    pthread_mutex_lock(&one->mutex);
    if (one->outcomes == 0 && one->steps < 8) {
        one->progress[one->steps++] = progress;
    } else {
        one->steps = 99; /* progress after the outcome, or too much of it */
    }
    pthread_mutex_unlock(&one->mutex);
}

/* A login through the outcome form: progress in order, one outcome, read with the getters from a
 * copy kept past the callback; no map from operations to callbacks, only the context. */
static void test_one_outcome(const char* baseURL) {
    (void)baseURL;
    int opened = wallet_opened();
    AuthManagerRef manager = AuthManager_init();
    static OneOutcome one;
    memset(&one, 0, sizeof one);
    pthread_mutex_init(&one.mutex, NULL);
    pthread_cond_init(&one.changed, NULL);
    /* Only the progress callback is set. The other two options are left at 0 and false. */
    TarloOutcomeOptions options = {note_progress, 0, false};
    tarlo_outcome_log_in(manager, &options, keep_outcome, &one);
    CHECK(wallet_wait_opened(opened + 1));
    char back[1024];
    CHECK(wallet_return_url(back, sizeof back));
    CHECK(AuthManager_applicationObjc_openURL_options(manager, NULL, back, NULL));
    struct timespec deadline = deadline_in(kWaitSeconds);
    pthread_mutex_lock(&one.mutex);
    /* Waits under the lock until the first outcome or the deadline. */
    while (one.outcomes == 0 &&
           pthread_cond_timedwait(&one.changed, &one.mutex, &deadline) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&one.mutex);
    CHECK(one.outcomes == 1);
    /* Exactly three progress steps, in this order, all before the outcome. */
    CHECK(one.steps == 3 && one.progress[0] == TARLO_OUTCOME_PROGRESS_HANDED_TO_WALLET &&
          one.progress[1] == TARLO_OUTCOME_PROGRESS_ASKING_FOR_RESULT &&
          one.progress[2] == TARLO_OUTCOME_PROGRESS_EXCHANGING_CODE);
    CHECK(tarlo_outcome_kind(one.kept) == TARLO_OUTCOME_LOGGED_IN);
    CHECK(tarlo_outcome_succeeded(one.kept) && tarlo_outcome_is_login(one.kept));
    CHECK(tarlo_outcome_access_token(one.kept) != NULL);
    CHECK(strcmp(tarlo_outcome_user_message(one.kept), "You are logged in.") == 0);
    /* A successful outcome reports no error. A NULL out-argument is allowed. */
    CHECK(!tarlo_outcome_error(one.kept, NULL));
    tarlo_outcome_release(one.kept);
    AuthManager_release(manager);
    pthread_cond_destroy(&one.changed);
    pthread_mutex_destroy(&one.mutex);
}

/* The host's main queue: the wallet is opened only when the host runs the task, on its thread. */
static void test_host_main_queue(const char* baseURL) {
    (void)baseURL;
    /* From now on the library's main-queue work goes to host_queue_submit and runs only when the
       test runs the task. */
    TarloPlatform_setMainQueueExecutor(host_queue_submit, &host_queue);
    int opened = wallet_opened();
    AuthManagerRef manager = AuthManager_init();
    static Outcome outcome;
    outcome_init(&outcome);
    AuthManager_signWithQuery_completion(manager, "on the host's queue", record_outcome, &outcome);
    TarloMainQueueTaskRef task = host_queue_take();
    CHECK(task != NULL);
    /* The signing has queued the wallet's opening, but nothing opens before the host runs the
       task. */
    CHECK(wallet_opened() == opened);
    TarloPlatform_runMainQueueTask(task);
    CHECK(wallet_opened() == opened + 1);
    /* The wallet was opened inside runMainQueueTask, on the thread that ran it. */
    CHECK(pthread_equal(wallet.thread, pthread_self()));
    /* A NULL task is allowed to both calls. */
    TarloPlatform_runMainQueueTask(NULL);
    TarloPlatform_discardMainQueueTask(NULL);

    /* A second signing whose task the host drops. */
    AuthManager_signWithQuery_completion(manager, "dropped", record_outcome, &outcome);
    task = host_queue_take();
    CHECK(task != NULL);
    /* A discarded task never runs, so the second signing never opens the wallet. */
    TarloPlatform_discardMainQueueTask(task);
    CHECK(wallet_opened() == opened + 1);
    /* NULL gives the main-queue work back to the library. */
    TarloPlatform_setMainQueueExecutor(NULL, NULL);
    AuthManager_release(manager);
}

/* ---- A log handler that keeps every line ---------------------------------------------------- */

typedef struct LogLines {
    pthread_mutex_t mutex;
    /* Each line is stored as "level text" followed by a line feed. */
    char text[262144]; /* the lines, each after its level digit, separated by line feeds */
    size_t length;
    int lines;
    /* Counted to show that the library sends nothing under the level it was asked for. */
    int below_minimum; /* lines whose level was under the handler's minimum */
    int minimum;
} LogLines;

static LogLines log_lines;

/* A line that does not fit whole leaves length where it was, so the truncated text written into
   the tail is overwritten by the next line. */
static void record_log_line(int level, const char* line, void* context) {
    LogLines* lines = context;
    pthread_mutex_lock(&lines->mutex);
    lines->lines++;
    if (level < lines->minimum) {
        lines->below_minimum++;
    }
    int written = snprintf(lines->text + lines->length, sizeof lines->text - lines->length,
                           "%d %s\n", level, line);
    if (written > 0 && (size_t)written < sizeof lines->text - lines->length) {
        lines->length += (size_t)written;
    }
    pthread_mutex_unlock(&lines->mutex);
}

/* The JSON text value of "key" in `json`, copied to `out`. */
static bool json_text(const char* json, const char* key, char* out, size_t size) {
    /* Finds the first "key":" and copies up to the next quote, with no handling of escapes. For
       {"a":"bc"} and key a the result is bc. False when the key is missing or the value does not
       fit with its terminator. */
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
    const char* start = strstr(json, pattern);
    if (start == NULL) {
        return false;
    }
    start += strlen(pattern);
    const char* end = strchr(start, '"');
    if (end == NULL || (size_t)(end - start) >= size) {
        return false;
    }
    memcpy(out, start, (size_t)(end - start));
    out[end - start] = '\0';
    return true;
}

/* The trace of a whole login goes to the host's handler, at level debug, with nothing secret. */
static void test_log_handler(const char* baseURL) {
    (void)baseURL;
    TarloAppRef app = TarloApp_sharedInstance();
    /* The mutex is set up on first use, since this is the only test that installs a handler. */
    pthread_mutex_init(&log_lines.mutex, NULL);
    log_lines.minimum = TARLO_LOG_DEBUG;
    /* A NULL instance is refused. */
    CHECK(!TarloApp_setLogHandler(NULL, record_log_line, TARLO_LOG_DEBUG, &log_lines));
    CHECK(TarloApp_setLogHandler(app, record_log_line, TARLO_LOG_DEBUG, &log_lines));
    /* Debug stays on for the login and the account request, and is turned off before the handler
       is removed. */
    CHECK(TarloApp_setEnableDebug(app, true));

    int opened = wallet_opened();
    AuthManagerRef manager = AuthManager_sharedInstance();
    static Outcome login;
    outcome_init(&login);
    AuthManager_logIn(manager, record_outcome, &login);
    CHECK(wallet_wait_opened(opened + 1));
    char back[1024];
    CHECK(wallet_return_url(back, sizeof back));
    CHECK(AuthManager_applicationObjc_openURL_options(manager, NULL, back, NULL));
    CHECK(wait_calls(&login, 1));
    static Outcome user;
    outcome_init(&user);
    AuthManager_requestUserInfo(manager, record_outcome, &user);
    CHECK(wait_calls(&user, 1));
    CHECK(TarloApp_setEnableDebug(app, false));
    /* A NULL handler removes the handler, so no later line reaches log_lines. */
    CHECK(TarloApp_setLogHandler(app, NULL, 0, NULL));

    char access_token[512] = "", refresh_token[512] = "";
    /* The real tokens from the login's answer, used below to show that neither appears anywhere in
       the logged text. */
    CHECK(login.ok && json_text(login.json, "access_token", access_token, sizeof access_token));
    CHECK(json_text(login.json, "refresh_token", refresh_token, sizeof refresh_token));
    pthread_mutex_lock(&log_lines.mutex);
    /* Request and answer blocks of prepare, result, token and userinfo: 8 blocks at least. */
    CHECK(log_lines.lines >= 8 * 4);
    CHECK(log_lines.below_minimum == 0);
    /* The "0 " before these lines is the level that record_log_line writes in front of each line. */
    CHECK(strstr(log_lines.text, "0 [Request START ##########################]\n") != NULL);
    CHECK(strstr(log_lines.text, "0 Path: /api/v2/oauth/token\n") != NULL);
    /* The authorisation header is logged with its value hidden. */
    CHECK(strstr(log_lines.text, "Bearer <redacted>") != NULL);
    CHECK(access_token[0] != '\0' && strstr(log_lines.text, access_token) == NULL);
    CHECK(refresh_token[0] != '\0' && strstr(log_lines.text, refresh_token) == NULL);
    CHECK(strstr(log_lines.text, "]\n\n") == NULL); /* no line feed inside a line */
    pthread_mutex_unlock(&log_lines.mutex);
    /* Logs the shared manager out again for the tests after this one. */
    AuthManager_logOut(manager);
}

/* A session of the host's settings: a proxy that is not there fails in transport. */
static void test_url_session_configuration(const char* baseURL) {
    (void)baseURL;
    /* Zeroed, so every setting not named here is left unset. */
    TarloURLSessionConfiguration configuration = {0};
    /* A proxy address where nothing is expected to listen, so the request fails before it reaches
       the service. */
    configuration.proxy = "http://127.0.0.1:1";
    configuration.userAgent = "c-host/1";
    configuration.timeoutIntervalForRequest = 5;
    /* A NULL manager is refused. */
    CHECK(!AuthManager_setURLSessionConfiguration(NULL, &configuration));
    AuthManagerRef manager = AuthManager_init();
    CHECK(AuthManager_setURLSessionConfiguration(manager, &configuration));
    Outcome outcome;
    outcome_init(&outcome);
    AuthManager_logIn(manager, record_outcome, &outcome);
    CHECK(wait_calls(&outcome, 1));
    /* The login fails with error code 6, the transport failure, and no JSON. */
    CHECK(is_error(&outcome, TARLO_ERROR_DOMAIN, 6));
    /* Back to the shared session: the same manager reaches the service again. */
    CHECK(AuthManager_setURLSessionConfiguration(manager, NULL));
    int opened = wallet_opened();
    AuthManager_logIn(manager, record_outcome, &outcome);
    CHECK(wallet_wait_opened(opened + 1));
    /* The second login opened the wallet and now waits there, so the count is still 1. */
    CHECK(outcome_calls(&outcome) == 1);
    AuthManager_release(manager);
    outcome_destroy(&outcome);
}

/* The host stops a round trip, and bounds how long one waits for the wallet. */
static void test_cancel_and_deadline(const char* baseURL) {
    (void)baseURL;
    AuthManagerRef manager = AuthManager_init();
    static Outcome cancelled;
    outcome_init(&cancelled);
    int opened = wallet_opened();
    AuthManager_logIn(manager, record_outcome, &cancelled);
    CHECK(wallet_wait_opened(opened + 1));
    /* Cancels while the login waits for the wallet's return. */
    AuthManager_cancel(manager);
    /* At once, on this thread, with userCanceled and why. */
    CHECK(cancelled.calls == 1 && is_error(&cancelled, TARLO_ERROR_DOMAIN, 4));
    /* The message names the error, its code and the reason the host gave. httpStatus is 0 for an
       error that came with no HTTP answer. */
    CHECK(strcmp(cancelled.message, "TarloError.userCanceled (4): cancelled by the host") == 0);
    CHECK(cancelled.httpStatus == 0);
    CHECK(pthread_equal(cancelled.thread, pthread_self()));
    /* A second cancel with nothing pending, and a cancel on NULL, call nothing back: the count
       below is still 1. */
    AuthManager_cancel(manager);
    AuthManager_cancel(NULL);
    /* The wallet's return and a became-active event find nothing to resume. */
    char back[1024];
    CHECK(wallet_return_url(back, sizeof back));
    /* The return is still recognised as the redirect URI, even though there is nothing left to
       resume. */
    CHECK(
        AuthManager_application_open_sourceApplication_annotation(manager, NULL, back, NULL, NULL));
    AuthManager_applicationDidBecomeActiveNotificaionWithSender(manager, NULL);
    CHECK(outcome_calls(&cancelled) == 1);

    /* A deadline: the round trip that waits longer ends with timedOut (8). */
    CHECK(!AuthManager_setDeadline(NULL, 1));
    CHECK(AuthManager_setDeadline(manager, 0.2));
    static Outcome expired;
    outcome_init(&expired);
    AuthManager_signWithQuery_completion(manager, "bounded", record_outcome, &expired);
    /* The timedOut error arrives on a library thread, with a message starting with the error's
       name and code. */
    CHECK(wait_calls(&expired, 1));
    CHECK(is_error(&expired, TARLO_ERROR_DOMAIN, 8));
    CHECK(strstr(expired.message, "TarloError.timedOut (8): ") == expired.message);
    CHECK(!pthread_equal(expired.thread, pthread_self()));
    /* The deadline is set back to 0 before the manager is released. */
    CHECK(AuthManager_setDeadline(manager, 0));
    AuthManager_release(manager);
}

/* A manager's callbacks on the host's loop: none runs inside a call or on a library thread; the
 * state follows the round trip. */
static void test_completion_executor(const char* baseURL) {
    (void)baseURL;
    /* A loop of its own, separate from host_queue, so this test's tasks are counted alone. */
    static HostQueue loop;
    pthread_mutex_init(&loop.mutex, NULL);
    pthread_cond_init(&loop.changed, NULL);
    CHECK(!tarlo_auth_manager_set_completion_executor(NULL, host_queue_submit, &loop));
    /* A NULL manager cannot take an executor, and its state reads as NONE. */
    CHECK(tarlo_auth_manager_state(NULL) == TARLO_AUTH_MANAGER_STATE_NONE);
    AuthManagerRef manager = AuthManager_init();
    CHECK(tarlo_auth_manager_set_completion_executor(manager, host_queue_submit, &loop));
    static Outcome outcome;
    outcome_init(&outcome);

    /* A NULL argument: badParameters, on the loop, not inside the call. */
    AuthManager_signWithQuery_completion(manager, NULL, record_outcome, &outcome);
    CHECK(outcome_calls(&outcome) == 0);
    TarloMainQueueTaskRef task = queue_take(&loop);
    CHECK(task != NULL);
    TarloPlatform_runMainQueueTask(task);
    CHECK(outcome.calls == 1 && is_error(&outcome, TARLO_ERROR_DOMAIN, 5));
    CHECK(pthread_equal(outcome.thread, pthread_self()));

    /* A login cancelled while it waits: the cancel's call comes later, on the loop. */
    int opened = wallet_opened();
    AuthManager_logIn(manager, record_outcome, &outcome);
    CHECK(wallet_wait_opened(opened + 1));
    /* The state is REQUEST_LOGIN while the login waits for the wallet. */
    CHECK(tarlo_auth_manager_state(manager) == TARLO_AUTH_MANAGER_STATE_REQUEST_LOGIN);
    AuthManager_cancel(manager);
    /* cancel resets the state at once, while its callback waits in the loop. */
    CHECK(tarlo_auth_manager_state(manager) == TARLO_AUTH_MANAGER_STATE_NONE);
    CHECK(outcome_calls(&outcome) == 1);
    task = queue_take(&loop);
    CHECK(task != NULL);
    TarloPlatform_runMainQueueTask(task);
    CHECK(outcome.calls == 2 && is_error(&outcome, TARLO_ERROR_DOMAIN, 4));
    CHECK(strcmp(outcome.message, "TarloError.userCanceled (4): cancelled by the host") == 0);
    CHECK(pthread_equal(outcome.thread, pthread_self()));
    /* The cancel queued exactly one task. */
    CHECK(queue_count(&loop) == 0);

    /* Back to the library's threads: cancel calls back at once again. */
    CHECK(tarlo_auth_manager_set_completion_executor(manager, NULL, NULL));
    /* Without the executor, the badParameters failure arrives inside the call again, and nothing
       goes to the loop. */
    AuthManager_signWithQuery_completion(manager, NULL, record_outcome, &outcome);
    CHECK(outcome.calls == 3 && queue_count(&loop) == 0);
    AuthManager_release(manager);
}

/* ---- A host opener that reports how each opening went -------------------------------------- */

typedef struct ReportingOpener {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int opened;
    /* Each opening's report handle, kept so the test decides later how that opening went. */
    TarloOpenReportRef reports[4];
    /* Only the first 63 characters of each address are kept, which is enough for the scheme
       checks. */
    char urls[4][64];
} ReportingOpener;

static bool opener_can_open(const char* url, void* context) {
    (void)url;
    (void)context;
    /* Says yes to every address, so any failure comes only from the reports the test makes. */
    return true;
}

static void opener_open(const char* url, TarloOpenReportRef report, void* context) {
    ReportingOpener* opener = context;
    pthread_mutex_lock(&opener->mutex);
    /* Records the first four openings. The broadcast happens even when one is not recorded. */
    if (opener->opened < 4) {
        opener->reports[opener->opened] = report;
        snprintf(opener->urls[opener->opened], sizeof opener->urls[0], "%s", url);
        opener->opened++;
    }
    pthread_cond_broadcast(&opener->changed);
    pthread_mutex_unlock(&opener->mutex);
}

static bool opener_wait(ReportingOpener* opener, int opened) {
    struct timespec deadline = deadline_in(kWaitSeconds);
    pthread_mutex_lock(&opener->mutex);
    while (opener->opened < opened) {
        if (pthread_cond_timedwait(&opener->changed, &opener->mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    bool done = opener->opened >= opened;
    pthread_mutex_unlock(&opener->mutex);
    return done;
}

/* The host's opener fails for the deep link and for the install page: needInstallWallet, once. */
static void test_wallet_that_cannot_be_opened(const char* baseURL) {
    (void)baseURL;
    static ReportingOpener opener;
    pthread_mutex_init(&opener.mutex, NULL);
    pthread_cond_init(&opener.changed, NULL);
    /* Replaces the wallet opener for this test only. The end of the test registers the wallet
       again. */
    TarloPlatform_setApplicationWithOutcome(opener_can_open, opener_open, &opener);
    AuthManagerRef manager = AuthManager_init();
    static Outcome outcome;
    outcome_init(&outcome);
    AuthManager_logIn(manager, record_outcome, &outcome);
    CHECK(opener_wait(&opener, 1));
    CHECK(strncmp(opener.urls[0], "tarlo-wallet:", 13) == 0);
    /* A failed deep link makes the library try the install page. */
    TarloPlatform_reportOpening(opener.reports[0], TARLO_OPENING_FAILED);
    /* The install page is tried next, on the main queue; the round trip still waits. */
    CHECK(opener_wait(&opener, 2));
    CHECK(strncmp(opener.urls[1], "https:", 6) == 0);
    CHECK(outcome_calls(&outcome) == 0);
    /* The second failed report ends the login inside this call with needInstallWallet (2) and
       resets the state. */
    TarloPlatform_reportOpening(opener.reports[1], TARLO_OPENING_FAILED);
    CHECK(outcome.calls == 1 && is_error(&outcome, TARLO_ERROR_DOMAIN, 2));
    CHECK(tarlo_auth_manager_state(manager) == TARLO_AUTH_MANAGER_STATE_NONE);
    /* A report made twice, and NULL, are ignored; a return finds nothing to resume. */
    TarloPlatform_reportOpening(opener.reports[1], TARLO_OPENING_FAILED);
    TarloPlatform_reportOpening(NULL, TARLO_OPENING_FAILED);
    TarloPlatform_postApplicationDidBecomeActiveNotification();
    CHECK(outcome_calls(&outcome) == 1);
    CHECK(opener.opened == 2);
    TarloPlatform_setApplication(wallet_can_open, wallet_open, &wallet);
    AuthManager_release(manager);
}

/* NULL arguments of the operations with callbacks: badParameters, at once, on this thread. */
static void test_null_arguments(const char* baseURL) {
    (void)baseURL;
    Outcome outcome;
    outcome_init(&outcome);
    AuthManagerRef manager = AuthManager_sharedInstance();
    HashDataRef item = HashData_initWithAuth_memo("0x1", NULL);
    /* An array of two items whose second element is NULL. */
    HashDataRef with_null[] = {item, NULL};
    AuthManager_logIn(NULL, record_outcome, &outcome);
    AuthManager_signWithQuery_completion(NULL, "q", record_outcome, &outcome);
    AuthManager_signWithQuery_completion(manager, NULL, record_outcome, &outcome);
    AuthManager_signWithAddress_hashDatas_completion(NULL, "0xa", &item, 1, record_outcome,
                                                     &outcome);
    AuthManager_signWithAddress_hashDatas_completion(manager, NULL, &item, 1, record_outcome,
                                                     &outcome);
    AuthManager_signWithAddress_hashDatas_completion(manager, "0xa", NULL, 1, record_outcome,
                                                     &outcome);
    AuthManager_signWithAddress_hashDatas_completion(manager, "0xa", with_null, 2, record_outcome,
                                                     &outcome);
    AuthManager_requestAuthResult(NULL, record_outcome, &outcome);
    AuthManager_requestUserInfo(NULL, record_outcome, &outcome);
    /* Nine calls, each refused inside its call. The last one leaves its values in outcome. */
    CHECK(outcome.calls == 9 && is_error(&outcome, TARLO_ERROR_DOMAIN, 5));
    /* A NULL callback drops the outcome. */
    AuthManager_logIn(NULL, NULL, NULL);
    HashData_release(item);
    outcome_destroy(&outcome);
}

/* ---- Token stores ---------------------------------------------------------------------------- */

static const char* kSessionJSON =
    "{\"version\":1,\"token\":{\"access_token\":\"ctest-access\",\"expires_in\":3600,"
    "\"token_type\":\"Bearer\",\"refresh_token\":\"ctest-refresh\"},\"issued_at_ms\":1734260000123,"
    "\"account\":{\"userid\":\"u1\",\"address\":\"0xa\",\"sub\":\"s1\"}}";

/* kSessionJSON issued now, so that a manager restores it (the fixed one has long expired). */
static void fresh_session_json(char* buffer, size_t size) {
    /* issued_at_ms is milliseconds since the epoch: seconds times 1000 plus nanoseconds divided by
       a million. 1734260000 s and 123000000 ns give 1734260000123. The long long cast keeps the
       product from overflowing a narrower time_t. */
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    snprintf(buffer, size,
             "{\"version\":1,\"token\":{\"access_token\":\"ctest-access\",\"expires_in\":3600,"
             "\"token_type\":\"Bearer\",\"refresh_token\":\"ctest-refresh\"},\"issued_at_ms\":%lld,"
             "\"account\":{\"userid\":\"u1\",\"address\":\"0xa\",\"sub\":\"s1\"}}",
             (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

static void test_token_store_handles(TokenStoreRef store, bool plaintext) {
    /* Filled with placeholder values so that the checks below show the calls overwrite them. */
    TarloErrorInfo error = {"unset", -1, "unset", -1};
    char* message = NULL;
    CHECK(store != NULL);
    CHECK(TokenStore_isPlaintext(store) == plaintext);
    /* Loading from an empty store gives NULL, a store error with code 0, and a message that the
       caller frees. */
    CHECK(TokenStore_loadSessionWithClientId_bundleId(store, kClientId, NULL, &error, &message) ==
          NULL);
    CHECK(error.domain != NULL && strcmp(error.domain, TARLO_TOKEN_STORE_ERROR_DOMAIN) == 0 &&
          error.code == 0);
    CHECK(message != NULL);
    tarlo_free(message);
    CHECK(TokenStore_saveSession_clientId_bundleId(store, kSessionJSON, kClientId, NULL, &error,
                                                   &message));
    /* On success, the error's domain and the message are both set to NULL. */
    CHECK(error.domain == NULL && message == NULL);
    /* The saved session comes back exactly as given. */
    CHECK_TEXT(TokenStore_loadSessionWithClientId_bundleId(store, kClientId, NULL, NULL, NULL),
               kSessionJSON);
    /* Another bundle id is another entry. */
    CHECK_TEXT(TokenStore_loadSessionWithClientId_bundleId(store, kClientId, kBundleIdentifier,
                                                           NULL, NULL),
               NULL);
    /* Removing the entry under the NULL bundle identifier makes the next load find nothing. */
    CHECK(TokenStore_removeSessionWithClientId_bundleId(store, kClientId, NULL, &error, NULL));
    CHECK_TEXT(TokenStore_loadSessionWithClientId_bundleId(store, kClientId, NULL, NULL, NULL),
               NULL);
    /* What is not a session is refused before the store sees it. */
    CHECK(!TokenStore_saveSession_clientId_bundleId(store, "{\"version\":1}", kClientId, NULL,
                                                    &error, NULL));
    CHECK(strcmp(error.domain, TARLO_ERROR_DOMAIN) == 0 && error.code == 5);
    /* A NULL client id is refused with the same error as a bad session. */
    CHECK(!TokenStore_saveSession_clientId_bundleId(store, kSessionJSON, NULL, NULL, &error, NULL));
    CHECK(strcmp(error.domain, TARLO_ERROR_DOMAIN) == 0 && error.code == 5);
}

static void test_token_stores(const char* baseURL) {
    (void)baseURL;
    TokenStoreRef memory = TokenStore_initInMemory();
    test_token_store_handles(memory, false);
    CHECK_TEXT(TokenStore_description(memory), "memory");
    TokenStore_release(memory);

#ifndef _WIN32 /* Windows has no file store yet: its factory gives one that refuses everything */
    /* mkdtemp replaces the Xs with a unique suffix and creates the folder. The "state" folder
       inside it is left to the store. */
    char folder[] = "/tmp/tarlo-ctest-XXXXXX";
    CHECK(mkdtemp(folder) != NULL);
    char directory[64];
    snprintf(directory, sizeof directory, "%s/state", folder);
    TokenStoreRef files = TokenStore_initPlaintextFileInDirectory(directory);
    test_token_store_handles(files, true);
    TokenStore_release(files);
    rmdir(directory);
    rmdir(folder);
#endif

    /* NULL store: no plaintext, no description, and removal fails with code 5. */
    CHECK(!TokenStore_isPlaintext(NULL));
    CHECK_TEXT(TokenStore_description(NULL), NULL);
    TarloErrorInfo error = {NULL, 0, NULL, 0};
    CHECK(!TokenStore_removeSessionWithClientId_bundleId(NULL, kClientId, NULL, &error, NULL));
    CHECK(error.code == 5);
    TokenStore_release(NULL);
}

typedef struct StoreOutcome {
    int calls;
    bool ok;
    char json[1024];
    char domain[64];
    int code;
    char message[256];
} StoreOutcome;

/* Called on the calling thread here: the store is in memory. */
static void record_store_outcome(bool ok, const char* sessionJSON, const TarloErrorInfo* error,
                                 const char* message, void* context) {
    StoreOutcome* outcome = context;
    ++outcome->calls;
    outcome->ok = ok;
    snprintf(outcome->json, sizeof outcome->json, "%s", sessionJSON ? sessionJSON : "");
    snprintf(outcome->domain, sizeof outcome->domain, "%s", error ? error->domain : "");
    outcome->code = error ? error->code : -1;
    snprintf(outcome->message, sizeof outcome->message, "%s", message ? message : "");
}

static void test_manager_token_store(const char* baseURL) {
    (void)baseURL;
    AuthManagerRef manager = AuthManager_init();
    TokenStoreRef store = TokenStore_initInMemory();
    char sessionJSON[512];
    fresh_session_json(sessionJSON, sizeof sessionJSON);
    /* Saved under kClientId and kBundleIdentifier, the identifier of the main bundle set earlier,
       where the restore below finds it. */
    CHECK(TokenStore_saveSession_clientId_bundleId(store, sessionJSON, kClientId, kBundleIdentifier,
                                                   NULL, NULL));
    CHECK(AuthManager_setTokenStore(manager, store));
    TokenStore_release(store); /* the manager keeps it */
    /* The store handed back is a handle of its own, released at once. */
    TokenStoreRef held = AuthManager_tokenStore(manager);
    CHECK_TEXT(TokenStore_description(held), "memory");
    TokenStore_release(held);

    StoreOutcome outcome = {0};
    AuthManager_restoreSession(manager, record_store_outcome, &outcome);
    /* The restore calls back inside the call with the stored JSON and logs the manager in. */
    CHECK(outcome.calls == 1 && outcome.ok);
    CHECK(strcmp(outcome.json, sessionJSON) == 0);
    CHECK(AuthManager_isLoginIn(manager));
    CHECK(AuthManager_hasToken(manager));
    CHECK_TEXT(AuthManager_getCurrentUserUserId(manager), "u1");
    CHECK_TEXT(AuthManager_getCurrentUserAccessToken(manager), "ctest-access");

    /* After logOut and a flush the session is gone from the store: the restore fails with the
       store error code 0, as for an absent entry. */
    AuthManager_logOut(manager);
    memset(&outcome, 0, sizeof outcome);
    AuthManager_flushTokenStore(manager, record_store_outcome, &outcome);
    CHECK(outcome.calls == 1 && outcome.ok && outcome.json[0] == '\0');
    memset(&outcome, 0, sizeof outcome);
    AuthManager_restoreSession(manager, record_store_outcome, &outcome);
    CHECK(outcome.calls == 1 && !outcome.ok);
    CHECK(strcmp(outcome.domain, TARLO_TOKEN_STORE_ERROR_DOMAIN) == 0 && outcome.code == 0);
    CHECK(outcome.message[0] != '\0');
    CHECK(!AuthManager_isLoginIn(manager));

    memset(&outcome, 0, sizeof outcome);
    /* A NULL manager still gets its callback, with badParameters. With a NULL callback as well it
       only returns. */
    AuthManager_restoreSession(NULL, record_store_outcome, &outcome);
    CHECK(outcome.calls == 1 && strcmp(outcome.domain, TARLO_ERROR_DOMAIN) == 0 &&
          outcome.code == 5);
    AuthManager_restoreSession(NULL, NULL, NULL);
    CHECK(!AuthManager_setTokenStore(NULL, NULL));
    CHECK(AuthManager_tokenStore(NULL) == NULL);
    CHECK(AuthManager_setTokenStore(manager, NULL)); /* back to a new store in memory */
    AuthManager_release(manager);
}

int main(void) {
    /* The emulator's address is passed to every test, though most ignore it. */
    const char* baseURL = getenv("TARLO_EMULATOR_URL");
    if (baseURL == NULL) {
        fprintf(stderr, "TARLO_EMULATOR_URL is not set: run through tarlo_run_with_emulator\n");
        return 2;
    }
    /* The wallet and host_queue are static and already zero. Only their mutexes and conditions
       need setting up. */
    pthread_mutex_init(&wallet.mutex, NULL);
    pthread_cond_init(&wallet.changed, NULL);
    pthread_mutex_init(&host_queue.mutex, NULL);
    pthread_cond_init(&host_queue.changed, NULL);
    /* Every test that reaches the wallet goes through wallet_open.
       test_wallet_that_cannot_be_opened puts it back after replacing it. */
    TarloPlatform_setApplication(wallet_can_open, wallet_open, &wallet);

    static const struct {
        const char* name;
        void (*run)(const char* baseURL);
    } tests[] = {
        {"unconfigured library", test_unconfigured_library},
        {"version", test_version},
        {"configuration", test_configuration},
        {"sign items", test_sign_items},
        {"open-URL entry points without a round trip", test_open_url_without_round_trip},
        {"the redirect URI and its test", test_redirect_uri},
        {"the desktop configuration in one call", test_desktop_configuration},
        {"became active, then a scene return", test_became_active_then_scene_return},
        {"login, user info and log-out", test_login_user_info_and_log_out},
        {"one outcome", test_one_outcome},
        {"host main queue", test_host_main_queue},
        {"log handler", test_log_handler},
        {"URL session configuration", test_url_session_configuration},
        {"cancel and deadline", test_cancel_and_deadline},
        {"completion executor and state", test_completion_executor},
        {"a wallet that cannot be opened", test_wallet_that_cannot_be_opened},
        {"NULL arguments", test_null_arguments},
        {"token stores", test_token_stores},
        {"the manager's token store", test_manager_token_store},
    };
    for (size_t i = 0; i < sizeof tests / sizeof tests[0]; ++i) {
        /* A test has failed when the failure counter moved while it ran. */
        int failed_before = failed;
        tests[i].run(baseURL);
        printf("%s: %s\n", failed == failed_before ? "ok  " : "FAIL", tests[i].name);
    }
    /* Unregisters the opener, so the library holds no pointer to wallet after the tests end. */
    TarloPlatform_setApplication(NULL, NULL, NULL);
    printf("%d passed, %d failed\n", passed, failed);
    /* Exit status 0 only when no check failed. */
    return failed == 0 ? 0 : 1;
}
