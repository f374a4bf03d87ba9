/*
 * feed splits bytes at each "\n", carrying an unterminated piece in pending_ from one call to the
 * next. A line over the limit yields one tooLong entry and is then ignored up to its "\n"; finish
 * releases the tail that has no "\n".
 */
#include "input_lines.h"

namespace tarlo::cli {

std::vector<InputLines::Line> InputLines::feed(std::string_view bytes) {
    std::vector<Line> lines;
    while (!bytes.empty()) {
        auto end = bytes.find('\n');
        auto piece = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        // Example with limit 4: "abcdef\n" gives a tooLong entry, and the bytes up to "\n" are
        // skipped before the state resets. A line of exactly 4 bytes is kept.
        if (!dropping_ && pending_.size() + piece.size() > limit_) {
            pending_.clear();
            dropping_ = true;
            lines.push_back(Line{{}, true});
        }
        if (!dropping_) {
            pending_.append(piece);
        }
        if (end != std::string_view::npos) {
            if (!dropping_) {
                lines.push_back(Line{std::move(pending_), false});
            }
            pending_.clear();
            dropping_ = false;
        }
    }
    return lines;
}

std::vector<InputLines::Line> InputLines::finish() {
    std::vector<Line> lines;
    if (!dropping_ && !pending_.empty()) {
        lines.push_back(Line{std::move(pending_), false});
    }
    pending_.clear();
    dropping_ = false;
    return lines;
}

}  // namespace tarlo::cli
