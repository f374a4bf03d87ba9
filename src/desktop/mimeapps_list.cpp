/*
 * Edits and reads mimeapps.list line by line. forEachLine hands over each line with its own line
 * end, so removeAssociations copies every line it leaves alone, line end included, and rewrites
 * only the association keys it is given. associations reads one key of one group. Group headers
 * change the state as they pass, so a group that appears twice is read both times.
 */
#include "desktop/mimeapps_list.h"

#include <algorithm>

namespace tarlo::desktop::detail {

namespace {

std::string_view trim(std::string_view text) {
    // A carriage return counts as a blank, so lines from a Windows file still match: "[Default
    // Applications]\r" is a group header.
    auto start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) {
        return {};
    }
    auto end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

/// The group a line opens ("Default Applications" for "[Default Applications]"), if it is a
/// group header.
bool groupHeader(std::string_view line, std::string_view* group) {
    auto trimmed = trim(line);
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') {
        return false;
    }
    *group = trimmed.substr(1, trimmed.size() - 2);
    return true;
}

/// Splits "key=value" (blanks around "=" allowed); false for a line that is no key.
bool keyLine(std::string_view line, std::string_view* key, std::string_view* value) {
    auto trimmed = trim(line);
    // Lines starting with "#" are comments; the first "=" splits the line, so a value may hold
    // more "=".
    if (trimmed.empty() || trimmed.front() == '#') {
        return false;
    }
    auto equals = trimmed.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    *key = trim(trimmed.substr(0, equals));
    *value = trim(trimmed.substr(equals + 1));
    return true;
}

// " a.desktop ; ;b.desktop;" gives a.desktop and b.desktop; the views point into `value`, so they
// live only as long as that text.
std::vector<std::string_view> splitList(std::string_view value) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (start < value.size()) {
        auto end = value.find(';', start);
        if (end == std::string_view::npos) {
            end = value.size();
        }
        auto item = trim(value.substr(start, end - start));
        if (!item.empty()) {
            items.push_back(item);
        }
        start = end + 1;
    }
    return items;
}

/// Calls `visit(line, lineEnd)` for every line; `lineEnd` is the "\n" or "" after it.
template <class Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without "\n" gets an empty line end, and text that ends in "\n" gives no
        // empty line after it.
        if (end == std::string_view::npos) {
            visit(text.substr(start), std::string_view());
            return;
        }
        visit(text.substr(start, end - start), text.substr(end, 1));
        start = end + 1;
    }
}

bool isAssociationGroup(std::string_view group) {
    return group == "Default Applications" || group == "Added Associations";
}

/// The list with `desktopId`, its first item, replaced by `restored` (each application once).
std::vector<std::string_view> withDefaultRestored(const std::vector<std::string_view>& items,
                                                  const std::vector<std::string>& restored) {
    std::vector<std::string_view> out;
    auto add = [&out](std::string_view item) {
        if (std::find(out.begin(), out.end(), item) == out.end()) {
            out.push_back(item);
        }
    };
    for (const auto& item : restored) {
        add(item);
    }
    // Skips items[0], the desktopId: [tarlo.desktop, b.desktop, a.desktop] with restored
    // [a.desktop] becomes [a.desktop, b.desktop].
    for (std::size_t i = 1; i < items.size(); ++i) {
        add(items[i]);
    }
    return out;
}

}  // namespace

std::vector<std::string> applicationList(std::string_view value) {
    std::vector<std::string> items;
    for (auto item : splitList(value)) {
        items.emplace_back(item);
    }
    return items;
}

std::string removeAssociations(std::string_view text, std::string_view desktopId,
                               const std::vector<std::string>& mimeTypes,
                               const ApplicationsByType& restored) {
    std::string out;
    out.reserve(text.size());
    bool inGroup = false;
    // Both flags are set again at each header, so only keys inside [Default Applications] or
    // [Added Associations] are touched.
    bool inDefaults = false;
    forEachLine(text, [&](std::string_view line, std::string_view lineEnd) {
        std::string_view group, key, value;
        if (groupHeader(line, &group)) {
            inGroup = isAssociationGroup(group);
            inDefaults = group == "Default Applications";
        } else if (inGroup && keyLine(line, &key, &value) &&
                   std::find(mimeTypes.begin(), mimeTypes.end(), key) != mimeTypes.end()) {
            auto items = splitList(value);
            auto kept = items;
            // Every occurrence of desktopId goes; the restored defaults replace the list only when
            // desktopId is first, that is, the current default.
            kept.erase(std::remove(kept.begin(), kept.end(), desktopId), kept.end());
            auto previous = restored.find(std::string(key));
            if (inDefaults && !items.empty() && items.front() == desktopId &&
                previous != restored.end() && !previous->second.empty()) {
                kept = withDefaultRestored(items, previous->second);
            }
            // An unchanged list keeps its original bytes, blanks included; a changed one is
            // written again as "key=a;b;" without blanks.
            if (kept != items) {
                if (kept.empty()) {
                    // Returning without appending drops the line together with its line end.
                    return;  // the key has no application left
                }
                out.append(key);
                out.push_back('=');
                for (auto item : kept) {
                    out.append(item);
                    out.push_back(';');
                }
                if (!line.empty() && line.back() == '\r') {
                    out.push_back('\r');  // a Windows line end stays one
                }
                out.append(lineEnd);
                return;
            }
        }
        out.append(line);
        out.append(lineEnd);
    });
    return out;
}

std::vector<std::string> associations(std::string_view text, std::string_view group,
                                      std::string_view mimeType) {
    std::vector<std::string> found;
    bool inGroup = false;
    forEachLine(text, [&](std::string_view line, std::string_view) {
        std::string_view name, key, value;
        if (groupHeader(line, &name)) {
            inGroup = name == group;
        } else if (inGroup && keyLine(line, &key, &value) && key == mimeType) {
            for (auto item : splitList(value)) {
                found.emplace_back(item);
            }
        }
    });
    return found;
}

}  // namespace tarlo::desktop::detail
