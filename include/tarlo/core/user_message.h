// Words for users: a short sentence about an error, to show to the person using the host.
#pragma once

#include <string>

#include "tarlo/core/error.h"
#include "tarlo/export.h"

namespace tarlo {

/// A short sentence for a user about `error`, e.g. "You cancelled in the wallet." or "The wallet
/// service could not be reached. Check your connection and try again.": the code decides, and
/// for userCanceled whether the wallet service answered 404 (a cancel in the wallet) or not (an
/// end the host made). English, translated through gettext's text domain "tarlo" when the
/// library was built with it (the build installs the template, share/tarlo/po/tarlo.pot; a host
/// binds the domain to its translations with bindtextdomain("tarlo", folder)); always UTF-8.
/// For developers, Error::description() says what happened and why.
TARLO_EXPORT std::string userMessage(const Error& error);

}  // namespace tarlo
