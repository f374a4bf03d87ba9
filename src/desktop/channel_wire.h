// What travels on the redirect channel. The forwarding process writes the address and "\n";
// the listening process answers with one line: "accepted" (its open-URL entry point took the
// address as its redirect URI), "ignored" (it did not), or "busy" (too many addresses in hand).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarlo::desktop::detail {

/// The longest address the channel carries, in bytes.
inline constexpr std::size_t kMaxAddressBytes = 16 * 1024;
/// The longest answer line, in bytes.
inline constexpr std::size_t kMaxAnswerBytes = 64;

/// Collects one line from the bytes of a stream as they arrive, keeping at most `limit` bytes.
class LineCollector {
public:
    enum class State {
        collecting,  ///< no line end yet
        complete,    ///< the line is there (see line())
        tooLong,     ///< more than `limit` bytes came before a line end
    };

    explicit LineCollector(std::size_t limit) : limit_(limit) {}

    /// Takes the next bytes of the stream; bytes after the line end are ignored.
    State feed(std::string_view bytes);
    /// The stream ended: what came without a final "\n" is taken as the line (possibly empty).
    State finish();

    State state() const { return state_; }
    /// The line without its "\n", and without a "\r" just before it; only when complete.
    const std::string& line() const { return line_; }

private:
    std::size_t limit_;
    State state_ = State::collecting;
    std::string line_;
};

enum class ChannelAnswer { accepted, ignored, busy };

/// The answer's line, "\n" included.
std::string_view answerLine(ChannelAnswer answer);
/// The answer a line names; no value for any other text.
std::optional<ChannelAnswer> parseAnswer(std::string_view line);

/// Whether the text can be sent as an address: not empty, at most kMaxAddressBytes, no NUL,
/// carriage return or line feed.
bool isSendableAddress(std::string_view address);

}  // namespace tarlo::desktop::detail
