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
#define _POSIX_C_SOURCE 200809L /* POSIX threads */

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarlo/tarlo.h"

static const char kApplicationId[] = "com.example.desktophost";
static const char kClientId[] = "desktophost.example.app";

/* The login's one outcome, handed over from the library's thread. */
static pthread_mutex_t login_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t login_arrived = PTHREAD_COND_INITIALIZER;
static bool login_done;
static TarloOutcome* login_outcome; /* a copy: the callback's own lives during the call only */

static void on_login(const TarloOutcome* outcome, void* context) {
    (void)context;
    pthread_mutex_lock(&login_mutex);
    login_outcome = tarlo_outcome_copy(outcome);
    login_done = true;
    pthread_cond_signal(&login_arrived);
    pthread_mutex_unlock(&login_mutex);
}

static int fail(const char* what, TarloDesktopError* error) {
    fprintf(stderr, "desktop_host_c: %s: %s (code %d)\n", what,
            error->message != NULL ? error->message : "", error->code);
    tarlo_free(error->message);
    return 1;
}

/* Waits for the login's outcome: the round trip's deadline (the registration's lifetime) ends
 * it should the user never come back. */
static int finish_login(AuthManagerRef manager) {
    pthread_mutex_lock(&login_mutex);
    while (!login_done) {
        pthread_cond_wait(&login_arrived, &login_mutex);
    }
    pthread_mutex_unlock(&login_mutex);
    char* address = NULL;
    int status = 0;
    if (tarlo_outcome_kind(login_outcome) != TARLO_OUTCOME_LOGGED_IN ||
        (address = AuthManager_getCurrentUserAddress(manager)) == NULL) {
        const char* words = tarlo_outcome_user_message(login_outcome);
        fprintf(stderr, "desktop_host_c: login failed: %s\n", words != NULL ? words : "no memory");
        status = 1;
    } else {
        printf("desktop_host_c: logged in as %s\n", address);
    }
    tarlo_free(address);
    tarlo_outcome_release(login_outcome);
    return status;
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
        const TarloOutcomeOptions read_account = {.readAccount = true};
        tarlo_outcome_resume(manager, &read_account, on_login, NULL);
        status = finish_login(manager);
    } else if (strcmp(command, "login") == 0) {
        /* Keep the round trip in the journal, so that `resume` finishes it if this one closes. */
        AuthManager_setPendingJournal(manager, true);
        const TarloOutcomeOptions read_account = {.readAccount = true};
        tarlo_outcome_log_in(manager, &read_account, on_login, NULL);
        status = finish_login(manager);
    } else {
        fprintf(stderr, "usage: desktop_host_c register|unregister|login|resume|ADDRESS\n");
        status = 2;
    }
    tarlo_free(startup.redirect);
    RedirectListener_release(startup.listener);
    return status;
}
