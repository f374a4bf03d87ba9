// The Linux adapters chosen for the ports: xdg-open, Info.plist files read with libplist, and
// libcurl's multi interface.
#include "platform/adapters.h"

#include "platform/linux/curl_url_session.h"
#include "platform/linux/plist_bundle.h"
#include "platform/linux/xdg_application.h"

namespace tarlo::platform::adapters {

std::shared_ptr<Application> makeApplication() {
    return linux_adapter::makeXdgApplication();
}

std::shared_ptr<const Bundle> makeProgramBundle() {
    return linux_adapter::makeProgramBundle();
}

std::shared_ptr<const Bundle> makeInfoPlistFileBundle(std::string path) {
    return std::make_shared<linux_adapter::PlistFileBundle>(std::move(path));
}

std::shared_ptr<URLSession> makeURLSession(const URLSessionConfiguration& configuration) {
    return std::make_shared<CurlURLSession>(configuration);
}

}  // namespace tarlo::platform::adapters
