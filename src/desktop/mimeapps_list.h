// Editing the desktop's list of default applications (mimeapps.list) without disturbing it: the
// lines this library does not touch keep their bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarlo::desktop::detail {

/// Applications by MIME type, each list in order (e.g. the defaults an entry replaced).
using ApplicationsByType = std::map<std::string, std::vector<std::string>>;

/// The text with `desktopId` taken out of the values of the keys `mimeTypes` in the groups
/// [Default Applications] and [Added Associations]; a key left with no application is dropped.
/// Where `desktopId` is the default ([Default Applications], first in the list) and `restored`
/// has applications for the key, those take its place. Every other line is kept byte for byte
/// (also one that is not a key).
std::string removeAssociations(std::string_view text, std::string_view desktopId,
                               const std::vector<std::string>& mimeTypes,
                               const ApplicationsByType& restored = {});

/// The applications of a value ("a.desktop;b.desktop;"): split at ";", blanks trimmed, empty
/// items dropped.
std::vector<std::string> applicationList(std::string_view value);

/// The applications a group lists for a key, in order (values split at ";", blanks trimmed).
std::vector<std::string> associations(std::string_view text, std::string_view group,
                                      std::string_view mimeType);

}  // namespace tarlo::desktop::detail
