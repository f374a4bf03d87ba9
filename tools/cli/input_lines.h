// The lines of the program's standard input, each of bounded length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarlo::cli {

/// Splits a stream's bytes into lines as they arrive. Each byte is looked at once, and at most
/// `limit` bytes of a line are held: a longer line is dropped, up to its line end, and reported
/// once, when it passes the limit.
class InputLines {
public:
    /// The longest line kept, in bytes: the longest address the redirect channel carries.
    static constexpr std::size_t kDefaultLimit = 16 * 1024;

    struct Line {
        std::string text;      ///< without the "\n"; empty when tooLong
        bool tooLong = false;  ///< a line longer than the limit was dropped
    };

    explicit InputLines(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    /// The lines (or drops) the next bytes complete.
    std::vector<Line> feed(std::string_view bytes);
    /// The stream ended: what came after the last "\n", if anything.
    std::vector<Line> finish();

private:
    std::size_t limit_;
    std::string pending_;
    bool dropping_ = false;  // past the limit of the current line, until its "\n"
};

}  // namespace tarlo::cli
