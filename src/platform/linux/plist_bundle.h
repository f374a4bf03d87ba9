// A bundle whose Info.plist is a file, read with libplist.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tarlo/platform/bundle.h"

namespace tarlo::platform::linux_adapter {

/// Parses an Info.plist (XML or binary). No value when the bytes are not a property list whose
/// root is a dictionary.
std::optional<PropertyListValue::Dictionary> parseInfoPlist(std::string_view bytes);

class PlistFileBundle final : public Bundle {
public:
    explicit PlistFileBundle(std::string path) : path_(std::move(path)) {}

    std::optional<std::string> bundleIdentifier() const override;
    std::optional<PropertyListValue> objectForInfoDictionaryKey(
        std::string_view key) const override;

private:
    /// The file's keys, parsed again when the file changed since the last read.
    std::shared_ptr<const PropertyListValue::Dictionary> load() const;

    struct FileStamp {
        bool exists = false;
        long long inode = 0, size = 0, modifiedNanoseconds = 0;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };

    std::string path_;
    mutable std::mutex mutex_;
    mutable std::optional<FileStamp> stamp_;
    mutable std::shared_ptr<const PropertyListValue::Dictionary> info_;
};

/// The running program's own bundle (see Bundle::main()).
std::shared_ptr<const Bundle> makeProgramBundle();

}  // namespace tarlo::platform::linux_adapter
