// The user's folders that Windows names (known folders).
#pragma once

#include <optional>
#include <string>

namespace tarlo::platform::windows_adapter {

/// The user's local application data folder (%LOCALAPPDATA%, FOLDERID_LocalAppData) in UTF-8,
/// with "/" between its parts; no value when Windows names none. Where a program keeps the
/// user's state that does not roam with the user to other machines.
std::optional<std::string> localApplicationDataFolder();

}  // namespace tarlo::platform::windows_adapter
