/*
 * Public entry points that build the redirect URI from the shared app configuration and the main
 * bundle, and test a received text against it.
 */
#include "tarlo/auth/redirect_uri.h"

#include "auth/redirect_address.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"

namespace tarlo {

std::optional<platform::URL> redirectURI() {
    return detail::redirectAddress(TarloApp::shared(), platform::Bundle::main().get());
}

bool isRedirectURI(std::string_view text) {
    auto redirect = redirectURI();
    // False whenever no redirect URI can be made.
    return redirect && detail::isReturnAddress(text, *redirect);
}

}  // namespace tarlo
