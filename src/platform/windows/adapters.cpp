// The Windows adapters chosen for the ports: the shell's opener, and a program bundle given in
// code (no Info.plist is read on Windows). The transport's factory has a file of its own.
#include "platform/adapters.h"

#include "platform/windows/shell_application.h"

namespace tarlo::platform::adapters {

namespace {

/// A bundle with no identifier and no keys: on Windows the host gives its configuration in code
/// (Bundle::setMain, or the configuration of the library's entry points).
class EmptyBundle final : public Bundle {
public:
    std::optional<std::string> bundleIdentifier() const override { return std::nullopt; }
    std::optional<PropertyListValue> objectForInfoDictionaryKey(std::string_view) const override {
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<Application> makeApplication() {
    return windows_adapter::makeShellApplication();
}

std::shared_ptr<const Bundle> makeProgramBundle() {
    return std::make_shared<EmptyBundle>();
}

// Info.plist files are an Apple and Linux convention that Windows programs do not follow: the
// file is not read, and the bundle answers as one whose file is missing.
std::shared_ptr<const Bundle> makeInfoPlistFileBundle(std::string) {
    return std::make_shared<EmptyBundle>();
}

}  // namespace tarlo::platform::adapters
