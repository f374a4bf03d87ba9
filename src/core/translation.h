// The library's sentences for users, looked up in gettext's text domain "tarlo".
#pragma once

namespace tarlo::detail {

/// The translation of `english` in the text domain "tarlo" for the current locale (UTF-8), or
/// `english` itself when there is none or the build has no gettext. Every sentence is written as
/// a literal argument of this function: the build's xgettext finds them there (keyword
/// "translate") to make the template tarlo.pot.
const char* translate(const char* english);

}  // namespace tarlo::detail
