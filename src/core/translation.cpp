#include "core/translation.h"

#if defined(TARLO_WITH_GETTEXT)
#include <libintl.h>

#include <mutex>
#endif

namespace tarlo::detail {

const char* translate(const char* english) {
#if defined(TARLO_WITH_GETTEXT)
    // The library's texts are UTF-8 whatever the locale's own character set.
    static std::once_flag codeset;
    std::call_once(codeset, [] { bind_textdomain_codeset("tarlo", "UTF-8"); });
    return dgettext("tarlo", english);
#else
    return english;
#endif
}

}  // namespace tarlo::detail
