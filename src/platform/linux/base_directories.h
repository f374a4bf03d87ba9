// The per-user folders of the XDG Base Directory convention, and the temporary folder.
#pragma once

#include <optional>
#include <string>

namespace tarlo::platform::linux_adapter {

/// The user's home folder: $HOME when it is an absolute path, else the password database's.
std::optional<std::string> homeFolder();

/// $XDG_DATA_HOME, else ~/.local/share. A relative value is ignored, as the convention asks.
/// No value when neither gives an absolute path.
std::optional<std::string> dataHome();
/// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::string> configHome();
/// $XDG_STATE_HOME, else ~/.local/state.
std::optional<std::string> stateHome();
/// $XDG_RUNTIME_DIR when it is an absolute path; no fallback.
std::optional<std::string> runtimeFolder();
/// $TMPDIR when it is an absolute path, else /tmp.
std::string temporaryFolder();

}  // namespace tarlo::platform::linux_adapter
