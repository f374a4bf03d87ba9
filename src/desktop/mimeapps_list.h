// Editing the desktop's list of default applications (mimeapps.list) without disturbing it: the
// lines this library does not touch keep their bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarlo::desktop::detail {

/// The text with `desktopId` taken out of the values of the keys `mimeTypes` in the groups
/// [Default Applications] and [Added Associations]; a key left with no application is dropped.
/// Every other line is kept byte for byte (also one that is not a key).
std::string removeAssociations(std::string_view text, std::string_view desktopId,
                               const std::vector<std::string>& mimeTypes);

/// The applications a group lists for a key, in order (values split at ";", blanks trimmed).
std::vector<std::string> associations(std::string_view text, std::string_view group,
                                      std::string_view mimeType);

}  // namespace tarlo::desktop::detail
