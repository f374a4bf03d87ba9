/* A desktop host in C11 (with POSIX threads) that gets the way back from the wallet from the
 * library, using only the C face (tarlo/tarlo.h): one call to configure, one call at start-up, and
 * no code of its own for it.
 *
 * Usage: desktop_host_c register            make the desktop start this program with the
 *                                           redirect URI (xdg-utils)
 *        desktop_host_c unregister
 *        desktop_host_c login               log in through the wallet, then read the account
 *        desktop_host_c resume              finish a login that a closed instance left
 *        desktop_host_c tarlodesktophost:...  (run by the desktop) hand the redirect URI to the
 *                                           instance that waits
 *
 * Every start but `unregister` makes this program the handler of the redirect scheme when it is
 * not. The wallet service's REST address comes from the environment variable TARLO_BASE_URL. The
 * wallet is opened with xdg-open. */
#define _POSIX_C_SOURCE 200809L /* POSIX threads, clock_gettime */

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tarlo/tarlo.h"

static const char kApplicationId[] = "com.example.desktophost";
static const char kClientId[] = "desktophost.example.app";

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
    /* Configure first: the application id names the redirect URI's host, the desktop entry and
     * the channel; the client id names the redirect URI's scheme. */
    const char* base_url = getenv("TARLO_BASE_URL");
    TarloDesktopConfiguration configuration = {
        .size = sizeof configuration,
        .applicationId = kApplicationId,
        .clientId = kClientId,
        .serviceURL = base_url != NULL ? base_url : "https://wallet.tarlo.example"};
    TarloDesktopError error;
    if (!tarlo_desktop_configure(&configuration, &error)) {
        return fail("configure", &error);
    }
    const char* command = argc == 2 ? argv[1] : "";
    if (strcmp(command, "unregister") == 0) {
        int removed = RedirectScheme_unregisterHandler(&error);
        return removed < 0 ? fail("unregister", &error) : 0;
    }

    /* Started by the desktop with the redirect URI: hand it to the instance that waits, and end.
     * Otherwise this is the instance: it hears the redirect URI when the wallet sends the user
     * back, and the desktop starts this program (its absolute path) with it. */
    TarloDesktopStartOptions options = {
        .size = sizeof options, .registerScheme = true, .entryName = "Desktop host"};
    TarloDesktopStartup startup;
    if (tarlo_desktop_start(argc, argv, &options, &startup) == TARLO_DESKTOP_EXIT) {
        tarlo_free(startup.redirect);
        return startup.error.code != 0                        ? fail("forward", &startup.error)
               : startup.forwarded == TARLO_FORWARD_DELIVERED ? 0
                                                              : 1;
    }
    int status = 0;
    AuthManagerRef manager = AuthManager_sharedInstance();
    if (startup.error.code != 0) {
        status = fail("start-up", &startup.error);
    } else if (startup.redirect != NULL) {
        fprintf(stderr,
                "desktop_host_c: no instance waits for the wallet (`resume` finishes a "
                "login that a closed instance left)\n");
        status = 1;
    } else if (strcmp(command, "register") == 0) {
        printf("desktop_host_c: registered\n");
    } else if (strcmp(command, "resume") == 0) {
        /* A new process: finish the login that a closed instance left with the wallet. */
        AuthManager_resumePendingRoundTrip(manager, on_outcome, &login);
        status = finish_login(manager);
    } else if (strcmp(command, "login") == 0) {
        /* Keep the round trip in the journal, so that `resume` finishes it if this one closes. */
        AuthManager_setPendingJournal(manager, true);
        AuthManager_logIn(manager, on_outcome, &login);
        status = finish_login(manager);
    } else {
        fprintf(stderr, "usage: desktop_host_c register|unregister|login|resume|ADDRESS\n");
        status = 2;
    }
    tarlo_free(startup.redirect);
    RedirectListener_release(startup.listener);
    return status;
}
