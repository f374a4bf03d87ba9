/* A tiny C host of the installed tarlo package, built with pkg-config: it logs its user in
 * through the wallet and reads the account, with the C face only.
 *
 * Usage: c_host BASE_URL   (the wallet service's REST address, e.g. what
 *                           `tarlo emulator --auto approve` prints)
 *
 * The wallet application is played by stand_in_wallet_open below: the emulator approves every
 * request on its own, so the "wallet" sends the user straight back through the redirect URI. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>

#include <tarlo/tarlo.h>

/* The desktop asks the host to open an address: the wallet sends the user back. */
static void on_open_url(const char* url) {
    AuthManager_applicationObjc_openURL_options(AuthManager_sharedInstance(), NULL, url, NULL);
}

/* The host's window became active again. */
static void on_became_active(void) {
    TarloPlatform_postApplicationDidBecomeActiveNotification();
}

/* Plays the wallet application: opening the deep link sends the user back at once. */
static bool stand_in_wallet_can_open(const char* url, void* context) {
    (void)context;
    return strncmp(url, "tarlo-wallet:", 13) == 0;
}

static void stand_in_wallet_open(const char* url, void* context) {
    (void)context;
    const char* start = strstr(url, "redirect_uri=");
    if (start == NULL) {
        return;
    }
    char redirect[512];
    size_t length = 0;
    for (const char* p = start + strlen("redirect_uri="); *p != '\0' && *p != '&'; ++p) {
        unsigned int byte = (unsigned char)*p;
        if (*p == '%' && sscanf(p + 1, "%2x", &byte) == 1) {
            p += 2;
        }
        if (length + 1 < sizeof redirect) {
            redirect[length++] = (char)byte;
        }
    }
    redirect[length] = '\0';
    on_open_url(redirect); /* the open-URL event comes first, */
    on_became_active();    /* then the host becomes active */
}

/* The login's one outcome: its TARLO_OUTCOME_ kind, -1 while waiting. */
static atomic_int login_kind = -1;

/* Called exactly once, on the library's session thread (or at once on the calling thread when
 * nothing could be sent). */
static void on_login(const TarloOutcome* outcome, void* context) {
    (void)context;
    if (!tarlo_outcome_succeeded(outcome)) {
        /* A sentence for the user; tarlo_outcome_description() is the developer's. */
        fprintf(stderr, "c_host: login failed: %s\n", tarlo_outcome_user_message(outcome));
    }
    atomic_store(&login_kind, tarlo_outcome_kind(outcome));
}

/* Waits at most 20 s for the login's outcome; true when logged in. */
static bool wait_for_login(void) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 2000 && atomic_load(&login_kind) == -1; ++i) {
        thrd_sleep(&pause, NULL);
    }
    return atomic_load(&login_kind) == TARLO_OUTCOME_LOGGED_IN;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_host BASE_URL\n");
        return 2;
    }
    TarloPlatform_setApplication(stand_in_wallet_can_open, stand_in_wallet_open, NULL);

    /* Configure once, before the first round trip. */
    TarloDesktopConfiguration configuration = {.size = sizeof configuration,
                                               .applicationId = "com.example.chost",
                                               .clientId = "chost.example.app",
                                               .serviceURL = argv[1]};
    TarloDesktopError error = {0, NULL};
    if (!tarlo_desktop_configure(&configuration, &error)) {
        fprintf(stderr, "c_host: %s\n", error.message != NULL ? error.message : "not configured");
        tarlo_free(error.message);
        return 2;
    }

    /* Log in through the wallet and read the account: one outcome, whatever happens. */
    AuthManagerRef manager = AuthManager_sharedInstance();
    const TarloOutcomeOptions options = {.readAccount = true};
    tarlo_outcome_log_in(manager, &options, on_login, NULL);
    if (!wait_for_login()) {
        return 1;
    }
    char* address = AuthManager_getCurrentUserAddress(manager);
    char* version = TarloApp_currentVersion();
    printf("c_host: tarlo %s, logged in as %s\n", version, address != NULL ? address : "(none)");
    int status = address != NULL ? 0 : 1;
    tarlo_free(address);
    tarlo_free(version);
    return status;
}
