// The Windows shell as the application that opens addresses: the registry's association of the
// address's scheme answers whether it can be opened, ShellExecuteExW opens it.
#pragma once

#include <memory>

#include "tarlo/platform/application.h"

namespace tarlo::platform::windows_adapter {

std::shared_ptr<Application> makeShellApplication();

}  // namespace tarlo::platform::windows_adapter
