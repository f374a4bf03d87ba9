// The host application's bundle: its identifier and its Info.plist.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarlo/export.h"
#include "tarlo/platform/property_list.h"

namespace tarlo::platform {

/// Read-only access to a bundle. Implementations are safe to use from any thread.
class TARLO_EXPORT Bundle {
public:
    virtual ~Bundle();

    /// The bundle identifier ("CFBundleIdentifier" of an Info.plist), if there is one.
    virtual std::optional<std::string> bundleIdentifier() const = 0;
    /// The value of one Info.plist key, if present.
    virtual std::optional<PropertyListValue> objectForInfoDictionaryKey(
        std::string_view key) const = 0;

    /// The main bundle: the one the host installed, else the running program's own. The
    /// program's own reads "Contents/Info.plist" when the executable sits in a "Contents/MacOS"
    /// folder, else "Info.plist" beside the executable; no file (or a file that cannot be
    /// parsed) means no identifier and no keys.
    static std::shared_ptr<const Bundle> main();
    /// Replaces the main bundle for the whole process; nullptr restores the program's own.
    /// Safe from any thread; readers see either the old or the new bundle.
    static void setMain(std::shared_ptr<const Bundle> bundle);

    /// A bundle with the given identifier and Info.plist keys, held in memory.
    static std::shared_ptr<const Bundle> withInfoDictionary(
        std::optional<std::string> identifier, PropertyListValue::Dictionary infoDictionary);
    /// A bundle whose Info.plist (XML or binary) is the file at `path`. The file is read again
    /// whenever it changes; a missing or unparsable file means no identifier and no keys.
    static std::shared_ptr<const Bundle> withInfoPlistFile(std::string path);
};

}  // namespace tarlo::platform
