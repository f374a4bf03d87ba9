// The factories of the platform's adapters behind the ports. Each platform defines all of them
// in one file (on Linux: src/platform/linux/adapters.cpp); the ports' platform-neutral code builds
// its process-wide instances from these and names no adapter itself.
#pragma once

#include <memory>
#include <string>

#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/url_session.h"

namespace tarlo::platform::adapters {

/// The desktop's application that opens addresses (Application::shared() without a host one).
std::shared_ptr<Application> makeApplication();

/// The running program's own bundle (Bundle::main() without a host one).
std::shared_ptr<const Bundle> makeProgramBundle();

/// A bundle that reads the Info.plist file at `path` (Bundle::withInfoPlistFile()).
std::shared_ptr<const Bundle> makeInfoPlistFileBundle(std::string path);

/// A session on the platform's transport (URLSession::shared() and URLSession::make()).
std::shared_ptr<URLSession> makeURLSession(const URLSessionConfiguration& configuration);

}  // namespace tarlo::platform::adapters
