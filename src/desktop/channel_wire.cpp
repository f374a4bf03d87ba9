/*
 * Implements the line protocol of the redirect channel. LineCollector gathers one line from chunks
 * of bytes, up to a byte limit, and drops a trailing carriage return. Answers are fixed words
 * ending in a newline. Once a collector is complete or tooLong, both feed and finish return that
 * state unchanged.
 */
#include "desktop/channel_wire.h"

namespace tarlo::desktop::detail {

LineCollector::State LineCollector::feed(std::string_view bytes) {
    if (state_ != State::collecting) {
        return state_;
    }
    auto end = bytes.find('\n');
    auto piece = bytes.substr(0, end);
    // One byte more than the limit is held: it may be the "\r" before the line end.
    if (line_.size() + piece.size() > limit_ + 1) {
        line_.clear();
        state_ = State::tooLong;
        return state_;
    }
    line_.append(piece);
    if (end != std::string_view::npos) {
        return finish();
    }
    return state_;
}

LineCollector::State LineCollector::finish() {
    if (state_ != State::collecting) {
        return state_;
    }
    if (!line_.empty() && line_.back() == '\r') {
        line_.pop_back();
    }
    // Checked again after removing the "\r": if the 11th byte was something other than "\r", the
    // line is too long.
    if (line_.size() > limit_) {
        line_.clear();
        state_ = State::tooLong;
    } else {
        state_ = State::complete;
    }
    return state_;
}

std::string_view answerLine(ChannelAnswer answer) {
    switch (answer) {
        case ChannelAnswer::accepted:
            return "accepted\n";
        case ChannelAnswer::ignored:
            return "ignored\n";
        case ChannelAnswer::busy:
            return "busy\n";
    }
    return "ignored\n";
}

// Matching is exact and case-sensitive. The line is expected without its newline, as finish leaves
// it.
std::optional<ChannelAnswer> parseAnswer(std::string_view line) {
    if (line == "accepted") {
        return ChannelAnswer::accepted;
    }
    if (line == "ignored") {
        return ChannelAnswer::ignored;
    }
    if (line == "busy") {
        return ChannelAnswer::busy;
    }
    return std::nullopt;
}

bool isSendableAddress(std::string_view address) {
    // The explicit length 3 keeps the NUL in the set. A NUL, CR or LF inside an address would
    // break the one-line framing.
    return !address.empty() && address.size() <= kMaxAddressBytes &&
           address.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace tarlo::desktop::detail
