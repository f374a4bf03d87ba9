// The Linux desktop as the application that opens addresses: the handler registry answers
// whether an address can be opened, xdg-open opens it.
#pragma once

#include <memory>

#include "tarlo/platform/application.h"

namespace tarlo::platform::linux_adapter {

std::shared_ptr<Application> makeXdgApplication();

}  // namespace tarlo::platform::linux_adapter
