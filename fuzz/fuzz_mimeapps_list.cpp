// The user's mimeapps.list, written by other programs, as the scheme registration edits it.
// Input: the desktop entry's name, the scheme, then the file's text.
// Properties:
//  - after the edit, the entry is associated with the scheme in neither association group;
//  - a second edit changes nothing;
//  - every line of the result is a line of the text, or a rewritten line of the scheme's key;
//  - other applications associated with the scheme keep their place.
#include <algorithm>
#include <set>
#include <sstream>

#include "desktop/mimeapps_list.h"
#include "fuzz_support.h"

namespace {

using namespace tarlo::desktop::detail;
using tarlo::fuzz::check;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        found.push_back(line);
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarlo::fuzz::ByteReader input(tarlo::fuzz::asText(data, size));
    std::string id(input.text());
    std::string type = "x-scheme-handler/" + std::string(input.text());
    std::string text(input.rest());
    if (id.empty() || id.find_first_of(";\n\r \t") != std::string::npos) {
        return 0;  // desktop entry names have none of these
    }
    const std::vector<std::string> types = {type};
    std::string edited = removeAssociations(text, id, types);
    for (const char* group : {"Default Applications", "Added Associations"}) {
        auto left = associations(edited, group, type);
        check(std::find(left.begin(), left.end(), id) == left.end(),
              "the entry is no longer associated", edited);
        auto before = associations(text, group, type);
        before.erase(std::remove(before.begin(), before.end(), id), before.end());
        check(left == before, "the other applications keep their place", edited);
    }
    check(removeAssociations(edited, id, types) == edited, "a second edit changes nothing", edited);
    auto original = lines(text);
    std::set<std::string> known(original.begin(), original.end());
    for (const auto& line : lines(edited)) {
        check(known.count(line) || line.rfind(type + "=", 0) == 0,
              "a line of the result was in the text or is the scheme's key", line);
    }
    return 0;
}
