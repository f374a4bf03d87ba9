/*
 * Writes results to standard output and notes to standard error, each passed through terminalSafe
 * and flushed at once. While a wait runs, tick() redraws a single spinner line on standard error
 * in place. Every other write, and the destructor, erases that line first so it never mixes with
 * other output.
 */
#include "reporter.h"

#include <unistd.h>

#include <cstdio>
#include <iterator>

#include "descriptions.h"
#include "terminal_text.h"

namespace tarlo::cli {

namespace {

void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

// live_ also requires standard error to be a terminal, so redirected output never receives the
// escape codes.
Reporter::Reporter(bool live) : live_(live && ::isatty(STDERR_FILENO) == 1) {}

Reporter::~Reporter() {
    erase();
}

void Reporter::erase() {
    if (shown_) {
        // Carriage return, then the escape that erases to the end of the line. Resetting
        // drawnSecond_ makes the next tick redraw.
        write(stderr, "\r\033[K");
        shown_ = false;
        drawnSecond_ = -1;
    }
}

void Reporter::result(std::string_view text) {
    erase();
    std::string out = terminalSafe(text);
    out.push_back('\n');
    write(stdout, out);
}

void Reporter::note(std::string_view text) {
    erase();
    std::string out = terminalSafe(text);
    out.push_back('\n');
    write(stderr, out);
}

void Reporter::startWaiting(std::string what, Clock::time_point deadline) {
    waiting_ = std::move(what);
    since_ = Clock::now();
    deadline_ = deadline;
    tick();
}

void Reporter::stopWaiting() {
    waiting_.reset();
    erase();
}

void Reporter::tick() {
    if (!live_ || !waiting_) {
        return;
    }
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - since_).count();
    // Adding 999 ms before truncating rounds up to whole seconds: 4.2 s left shows as 5, and
    // exactly 4 s stays 4.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
                          deadline_ - now + std::chrono::milliseconds(999))
                          .count();
    // At most one redraw per elapsed second, and the spinner advances one frame per redraw.
    if (shown_ && elapsed == drawnSecond_) {
        return;
    }
    static constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                   "⠴", "⠦", "⠧", "⠇", "⠏"};
    std::string line = "\r\033[K   ";
    line += kFrames[frame_++ % std::size(kFrames)];
    line += " " + terminalSafe(*waiting_) + ": " + describeDuration(elapsed) + " elapsed, " +
            describeDuration(left) + " left (Ctrl-C gives up)";
    write(stderr, line);
    shown_ = true;
    drawnSecond_ = elapsed;
}

}  // namespace tarlo::cli
