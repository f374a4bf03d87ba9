/* A host application in C11 (with POSIX threads) that logs its user in through the wallet and
 * has sign items signed, using only the library's C face (tarlo/tarlo.h).
 *
 * Usage: tarlo_c_host [BASE_URL]   (default: the environment variable TARLO_EMULATOR_URL)
 *
 * BASE_URL is the wallet service's REST address; the wallet service emulator serves one. This
 * program also plays the wallet application: the application it installs receives the deep link
 * and sends the user straight back through the redirect URI, as a wallet does once the user has
 * approved (the emulator approves every request on its own).
 *
 * Like a GUI host, the program has a main loop: the library's main-queue work (opening the
 * wallet) is posted to it, and the loop waits for each outcome, which arrives on the library's
 * URL session thread. */
#define _POSIX_C_SOURCE 200809L /* POSIX threads */

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tarlo/tarlo.h"

enum { kWaitSeconds = 20, kMaxTasks = 32 };

/* ---- The main loop: tasks from the library, and outcomes from callbacks --------------------- */

typedef struct Outcome {
    bool done;
    bool ok;
    char* json; /* the result's JSON text (malloc'ed), on success */
    char domain[64];
    int code;
} Outcome;

static struct {
    pthread_mutex_t mutex;
    pthread_cond_t wake;
    TarloMainQueueTaskRef tasks[kMaxTasks];
    int count;
} loop;

/* The library's executor: queue the task for the main thread. */
static void post_to_main_loop(TarloMainQueueTaskRef task, void* context) {
    (void)context;
    pthread_mutex_lock(&loop.mutex);
    if (loop.count < kMaxTasks) {
        loop.tasks[loop.count++] = task;
        task = NULL;
    }
    pthread_cond_signal(&loop.wake);
    pthread_mutex_unlock(&loop.mutex);
    if (task != NULL) {
        fprintf(stderr, "main loop full: task dropped\n");
        TarloPlatform_discardMainQueueTask(task);
    }
}

static char* copy_text(const char* text) {
    char* copy = malloc(strlen(text) + 1);
    if (copy != NULL)
        strcpy(copy, text);
    return copy;
}

/* The flag callback: keep the outcome and wake the main loop. Runs on any thread. */
static void store_outcome(bool ok, const char* json, const TarloErrorInfo* error, void* context) {
    Outcome* outcome = context;
    pthread_mutex_lock(&loop.mutex);
    if (!outcome->done) { /* a round trip's callback may be called again later: keep the first */
        outcome->done = true;
        outcome->ok = ok;
        outcome->json = json != NULL ? copy_text(json) : NULL;
        if (error != NULL) {
            snprintf(outcome->domain, sizeof outcome->domain, "%s", error->domain);
            outcome->code = error->code;
        }
    }
    pthread_cond_signal(&loop.wake);
    pthread_mutex_unlock(&loop.mutex);
}

/* Runs the main loop until the outcome is in; false after kWaitSeconds. */
static bool run_main_loop_until(Outcome* outcome) {
    struct timespec deadline;
    timespec_get(&deadline, TIME_UTC);
    deadline.tv_sec += kWaitSeconds;
    pthread_mutex_lock(&loop.mutex);
    for (;;) {
        while (loop.count > 0) {
            TarloMainQueueTaskRef task = loop.tasks[0];
            memmove(loop.tasks, loop.tasks + 1, (size_t)(loop.count - 1) * sizeof loop.tasks[0]);
            loop.count--;
            pthread_mutex_unlock(&loop.mutex); /* never run library work under the loop's lock */
            TarloPlatform_runMainQueueTask(task);
            pthread_mutex_lock(&loop.mutex);
        }
        if (outcome->done) {
            break;
        }
        if (pthread_cond_timedwait(&loop.wake, &loop.mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    bool done = outcome->done;
    pthread_mutex_unlock(&loop.mutex);
    return done;
}

static bool report(const char* what, Outcome* outcome) {
    if (!outcome->done) {
        printf("%s: no answer within %d s\n", what, kWaitSeconds);
        return false;
    }
    if (outcome->ok) {
        printf("%s: ok %s\n", what, outcome->json);
    } else {
        printf("%s: failed, %s code %d\n", what, outcome->domain, outcome->code);
    }
    return outcome->ok;
}

/* ---- The wallet application ------------------------------------------------------------------ */

static int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Copies the percent-decoded value of the query item `name` of `url` to `out`. */
static bool query_item(const char* url, const char* name, char* out, size_t size) {
    size_t length = strlen(name);
    for (const char* item = strchr(url, '?'); item != NULL; item = strchr(item + 1, '&')) {
        const char* start = item + 1;
        if (strncmp(start, name, length) != 0 || start[length] != '=') {
            continue;
        }
        size_t n = 0;
        for (const char* p = start + length + 1; *p != '\0' && *p != '&' && n + 1 < size; ++p) {
            if (*p == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
                out[n++] = (char)(hex_value(p[1]) * 16 + hex_value(p[2]));
                p += 2;
            } else {
                out[n++] = *p;
            }
        }
        out[n] = '\0';
        return true;
    }
    return false;
}

static bool can_open_url(const char* url, void* context) {
    (void)context;
    return strncmp(url, "tarlo-wallet:", strlen("tarlo-wallet:")) == 0;
}

/* The wallet opens on the main thread, and sends the user back through the redirect URI. */
static void open_url(const char* url, void* context) {
    (void)context;
    printf("wallet opened: %.120s%s\n", url, strlen(url) > 120 ? "..." : "");
    char redirect[512], request_id[128], back[700];
    if (!query_item(url, "redirect_uri", redirect, sizeof redirect) ||
        !query_item(url, "request_id", request_id, sizeof request_id)) {
        printf("wallet: not a deep link it understands\n");
        return;
    }
    snprintf(back, sizeof back, "%s?request_id=%s", redirect, request_id);
    printf("wallet returns to: %s\n", back);
    AuthManagerRef manager = AuthManager_sharedInstance();
    bool handled;
    if (strstr(url, "/signature?") != NULL) {
        /* A host with an Objective-C style application delegate. */
        handled = AuthManager_applicationObjc_openURL_options(manager, NULL, back, "{}");
    } else {
        /* A host with the legacy open-URL delegate method. */
        handled = AuthManager_application_open_sourceApplication_annotation(
            manager, NULL, back, "com.example.wallet", NULL);
    }
    if (!handled) {
        printf("host: the address was not the library's\n");
    }
}

/* ---- The host ----------------------------------------------------------------------------------
 */

static void print_text(const char* label, char* text) {
    printf("%s: %s\n", label, text != NULL ? text : "(none)");
    tarlo_free(text);
}

int main(int argc, char** argv) {
    const char* base_url = argc > 1 ? argv[1] : getenv("TARLO_EMULATOR_URL");
    if (base_url == NULL) {
        fprintf(stderr, "usage: %s BASE_URL (or set TARLO_EMULATOR_URL)\n", argv[0]);
        return 2;
    }
    pthread_mutex_init(&loop.mutex, NULL);
    pthread_cond_init(&loop.wake, NULL);

    /* Platform set-up: the main loop, the application, and the bundle with the client id. */
    TarloPlatform_setMainQueueExecutor(post_to_main_loop, NULL);
    TarloPlatform_setApplication(can_open_url, open_url, NULL);
    TarloPlatform_setMainBundle("com.example.chost", "c-host.example");

    /* Configuration. */
    TarloAppRef app = TarloApp_sharedInstance();
    char* version = TarloApp_currentVersion();
    printf("tarlo %s (TARLO_SDK_VERSION %s)\n", version, TARLO_SDK_VERSION);
    tarlo_free(version);
    if (!TarloApp_configureWith(app, base_url)) {
        printf("configuration failed: no TarloClientId\n");
        return 1;
    }
    print_text("client id", TarloApp_clientId(app));
    print_text("base URL", TarloApp_currentBaseURL(app));
    TarloApp_setJwtSigningKey(app, "c-host signing key");

    AuthManagerRef manager = AuthManager_sharedInstance();
    bool all_ok = true;

    /* Login, then the account. */
    static Outcome login, user, signing; /* the manager keeps the callbacks' contexts */
    AuthManager_logIn(manager, store_outcome, &login);
    run_main_loop_until(&login);
    all_ok &= report("login", &login);

    AuthManager_requestUserInfo(manager, store_outcome, &user);
    run_main_loop_until(&user);
    all_ok &= report("user info", &user);
    printf("logged in: %s, user with token: %s\n", AuthManager_isLoginIn(manager) ? "yes" : "no",
           AuthManager_hasToken(manager) ? "yes" : "no");
    char* address = AuthManager_getCurrentUserAddress(manager);
    print_text("user id", AuthManager_getCurrentUserUserId(manager));

    /* A signing with three items: an authentication with a memo, a structured message and a
     * transaction. */
    MemoRef memo = Memo_initWithText_theme("Log in to the C host", "blue");
    MessageDataRef fields[] = {MessageData_initWithType_value_name("address", "0xabc", "to"),
                               MessageData_initWithType_value_name("uint256", "42", "amount")};
    HashDataRef items[] = {HashData_initWithAuth_memo("0xauthentication", memo),
                           HashData_initWithMessage_memo(fields, 2, NULL),
                           HashData_initWithTransaction_memo("0xtransaction", NULL)};
    const size_t item_count = sizeof items / sizeof items[0];
    AuthManager_signWithAddress_hashDatas_completion(manager, address ? address : "0x0", items,
                                                     item_count, store_outcome, &signing);
    /* The manager has what it needs: the handles can go. */
    for (size_t i = 0; i < item_count; ++i)
        HashData_release(items[i]);
    MessageData_release(fields[0]);
    MessageData_release(fields[1]);
    Memo_release(memo);
    tarlo_free(address);
    run_main_loop_until(&signing);
    all_ok &= report("sign", &signing);

    AuthManager_logOut(manager);
    printf("after log-out, logged in: %s\n", AuthManager_isLoginIn(manager) ? "yes" : "no");

    TarloPlatform_setApplication(NULL, NULL, NULL);
    TarloPlatform_setMainQueueExecutor(NULL, NULL);
    for (int i = 0; i < loop.count; ++i)
        TarloPlatform_discardMainQueueTask(loop.tasks[i]);
    free(login.json);
    free(user.json);
    free(signing.json);
    printf("%s\n", all_ok ? "done" : "FAILED");
    return all_ok ? 0 : 1;
}
