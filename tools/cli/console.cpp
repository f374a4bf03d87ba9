/*
 * Writes the program's lines to standard output and, when animation is on, a one-line spinner that
 * each line() erases and redraws below the new text. shown_ records whether a spinner line is on
 * screen, so erase() clears only when needed, and the destructor leaves no half-drawn spinner
 * behind.
 */
#include "console.h"

#include <unistd.h>

#include <cstdio>
#include <iterator>

#include "terminal_text.h"

namespace tarlo::cli {

namespace {

void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

// Animation is dropped when stdout is not a terminal, since the escape sequences would end up in a
// file or pipe.
Console::Console(bool animate) : animate_(animate && isTerminal()) {}

Console::~Console() {
    erase();
}

bool Console::isTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

void Console::erase() {
    if (shown_) {
        writeOut("\r\033[K");
        shown_ = false;
    }
}

void Console::line(std::string_view text) {
    erase();
    std::string out = terminalSafe(text);
    out.push_back('\n');
    writeOut(out);
    tick();
}

void Console::startWaiting(std::string what) {
    waiting_ = std::move(what);
    since_ = Clock::now();
    if (!animate_) {
        line("   … " + *waiting_);
        return;
    }
    tick();
}

void Console::stopWaiting() {
    waiting_.reset();
    erase();
}

void Console::tick() {
    if (!animate_ || !waiting_) {
        return;
    }
    // Ten frames, chosen by frame_ modulo their count, so the counter can grow without bound.
    static constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                   "⠴", "⠦", "⠧", "⠇", "⠏"};
    auto elapsed = std::chrono::duration<double>(Clock::now() - since_).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " %.1fs", elapsed);
    std::string text = "\r\033[K   ";
    text += kFrames[frame_++ % std::size(kFrames)];
    text += " " + *waiting_ + seconds;
    writeOut(text);
    shown_ = true;
}

}  // namespace tarlo::cli
