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

/* The first outcome of an operation: 0 while waiting, 1 success, -1 failure. */
typedef struct Outcome {
    atomic_int calls;
    atomic_int state;
} Outcome;

/* Runs on the library's session thread, or at once on the calling thread when nothing could be
 * sent. A round trip's callback may run again later: only the first call counts. */
static void on_outcome(bool ok, const char* json, const TarloErrorInfo* error, void* context) {
    Outcome* outcome = context;
    if (atomic_fetch_add(&outcome->calls, 1) != 0) {
        return;
    }
    (void)json; /* the record's JSON object (a login's holds the token: keep it secret) */
    if (!ok) {
        fprintf(stderr, "c_host: failed: %s %d\n", error->domain, error->code);
    }
    atomic_store(&outcome->state, ok ? 1 : -1);
}

/* Waits at most 20 s for the outcome; true on success. */
static bool wait_for(Outcome* outcome) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 2000 && atomic_load(&outcome->state) == 0; ++i) {
        thrd_sleep(&pause, NULL);
    }
    return atomic_load(&outcome->state) == 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_host BASE_URL\n");
        return 2;
    }
    TarloPlatform_setApplication(stand_in_wallet_can_open, stand_in_wallet_open, NULL);

    /* Configure once, before the first round trip: the client id comes from the bundle. */
    TarloPlatform_setMainBundle("com.example.chost", "chost.example.app");
    if (!TarloApp_configureWith(TarloApp_sharedInstance(), argv[1])) {
        fprintf(stderr, "c_host: not configured\n");
        return 1;
    }

    /* Log in through the wallet, then read the account. */
    AuthManagerRef manager = AuthManager_sharedInstance();
    static Outcome login, account;
    AuthManager_logIn(manager, on_outcome, &login);
    if (!wait_for(&login)) {
        return 1;
    }
    AuthManager_requestUserInfo(manager, on_outcome, &account);
    if (!wait_for(&account)) {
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
