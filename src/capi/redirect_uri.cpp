// The C face of the redirect URI and its test.
#include "tarlo/auth/redirect_uri.h"
#include "capi/handles.h"

using namespace tarlo::capi;

char* tarlo_redirect_uri(void) {
    return guarded(static_cast<char*>(nullptr), []() -> char* {
        auto redirect = tarlo::redirectURI();
        return redirect ? copyText(redirect->absoluteString()) : nullptr;
    });
}

bool tarlo_is_redirect_uri(const char* text) {
    return guarded(false, [&] { return text != nullptr && tarlo::isRedirectURI(text); });
}
