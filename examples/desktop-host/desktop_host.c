/* A desktop host in C11 (with POSIX threads) that gets the way back from the wallet from the
 * library, using only the C face (tarlo/tarlo.h): three calls, and no code of its own for it.
 *
 * Usage: desktop_host_c register            make the desktop start this program with the
 *                                           redirect URI (xdg-utils)
 *        desktop_host_c unregister
 *        desktop_host_c login               log in through the wallet, then read the account
 *        desktop_host_c tarlodesktophost:...  (run by the desktop) hand the redirect URI to the
 *                                           instance that waits
 *
 * The wallet service's REST address comes from the environment variable TARLO_BASE_URL. The
 * wallet is opened with xdg-open. */
#define _POSIX_C_SOURCE 200809L /* POSIX threads, clock_gettime */

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tarlo/tarlo.h"

static const char kBundle[] = "com.example.desktophost";
static const char kClientId[] = "desktophost.example.app";
static const char kScheme[] = "tarlodesktophost:";

enum { kWaitSeconds = 120 };

/* The first outcome of an operation; callbacks arrive on the library's threads. */
typedef struct Outcome {
    pthread_mutex_t mutex;
    pthread_cond_t arrived;
    bool done;
    bool ok;
    char* json;
    char domain[64];
    int code;
} Outcome;

static void on_outcome(bool ok, const char* json, const TarloErrorInfo* error, void* context) {
    Outcome* outcome = context;
    pthread_mutex_lock(&outcome->mutex);
    if (!outcome->done) {
        outcome->done = true;
        outcome->ok = ok;
        if (ok && json != NULL) {
            outcome->json = malloc(strlen(json) + 1);
            if (outcome->json != NULL) {
                strcpy(outcome->json, json);
            }
        } else if (error != NULL) {
            snprintf(outcome->domain, sizeof outcome->domain, "%s", error->domain);
            outcome->code = error->code;
        }
        pthread_cond_signal(&outcome->arrived);
    }
    pthread_mutex_unlock(&outcome->mutex);
}

static bool wait_for(Outcome* outcome) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kWaitSeconds;
    pthread_mutex_lock(&outcome->mutex);
    while (!outcome->done) {
        if (pthread_cond_timedwait(&outcome->arrived, &outcome->mutex, &deadline) != 0) {
            break;
        }
    }
    bool done = outcome->done;
    pthread_mutex_unlock(&outcome->mutex);
    return done;
}

/* Outcomes live as long as the program: a round trip's callback may run again later. */
static Outcome login = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, false, NULL, "", 0};
static Outcome account = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, false, NULL, "", 0};

static int fail(const char* what, TarloDesktopError* error) {
    fprintf(stderr, "desktop_host_c: %s: %s (code %d)\n", what,
            error->message != NULL ? error->message : "", error->code);
    tarlo_free(error->message);
    return 1;
}

static int finish_login(AuthManagerRef manager) {
    if (!wait_for(&login) || !login.ok) {
        fprintf(stderr, "desktop_host_c: login failed: %s %d\n", login.domain, login.code);
        return 1;
    }
    AuthManager_requestUserInfo(manager, on_outcome, &account);
    char* address = NULL;
    if (!wait_for(&account) || !account.ok ||
        (address = AuthManager_getCurrentUserAddress(manager)) == NULL) {
        fprintf(stderr, "desktop_host_c: the account was not read\n");
        return 1;
    }
    printf("desktop_host_c: logged in as %s\n", address);
    tarlo_free(address);
    return 0;
}

int main(int argc, char** argv) {
    /* Configure first: the bundle identifier names the redirect URI's host, the desktop entry
     * and the channel; the client id names the redirect URI's scheme. */
    const char* base_url = getenv("TARLO_BASE_URL");
    TarloPlatform_setMainBundle(kBundle, kClientId);
    if (!TarloApp_configureWith(TarloApp_sharedInstance(),
                                base_url != NULL ? base_url : "https://wallet.tarlo.example")) {
        fprintf(stderr, "desktop_host_c: cannot configure the library\n");
        return 2;
    }
    TarloDesktopError error;

    if (argc == 2 && strncmp(argv[1], kScheme, strlen(kScheme)) == 0) {
        /* Started by the desktop with the redirect URI: hand it to the instance that waits. */
        int forwarded = TarloDesktop_forwardRedirect(argv[1], 0, &error);
        if (forwarded < 0) {
            return fail("forward", &error);
        }
        if (forwarded == TARLO_FORWARD_NO_INSTANCE_WAITING) {
            fprintf(stderr, "desktop_host_c: no instance waits for the wallet\n");
        }
        return forwarded == TARLO_FORWARD_DELIVERED ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "register") == 0) {
        /* Once: the desktop starts this program (its absolute path) with the redirect URI. */
        if (!RedirectScheme_registerHandler(NULL, 0, "Desktop host", &error)) {
            return fail("register", &error);
        }
        printf("desktop_host_c: registered\n");
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "unregister") == 0) {
        int removed = RedirectScheme_unregisterHandler(&error);
        return removed < 0 ? fail("unregister", &error) : 0;
    }
    AuthManagerRef manager = AuthManager_sharedInstance();
    if (argc == 2 && strcmp(argv[1], "resume") == 0) {
        /* A new process: finish the login that a closed instance left with the wallet. */
        AuthManager_resumePendingRoundTrip(manager, on_outcome, &login);
        return finish_login(manager);
    }
    if (argc != 2 || strcmp(argv[1], "login") != 0) {
        fprintf(stderr, "usage: desktop_host_c register|unregister|login|resume|ADDRESS\n");
        return 2;
    }
    /* Keep the round trip in the journal, so that `resume` finishes it if this one closes. */
    AuthManager_setPendingJournal(manager, true);

    /* At start-up: hear the redirect URI when the wallet sends the user back. */
    RedirectListenerRef listener = RedirectListener_start(&error);
    if (listener == NULL) {
        return fail("listen", &error);
    }
    AuthManager_logIn(manager, on_outcome, &login);
    int status = finish_login(manager);
    RedirectListener_release(listener);
    return status;
}
