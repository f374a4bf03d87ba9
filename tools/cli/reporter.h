// What `tarlo login`, `tarlo sign` and `tarlo resume` tell their user, and where: results on
// standard output, progress and failures on standard error, and the live line of the wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main_loop.h"

namespace tarlo::cli {

/// The program's two streams while a round trip runs. Results go to standard output, progress
/// and failures to standard error. While the program waits for the wallet, and only when
/// standard error is a terminal, a live line at the bottom of standard error, redrawn in place
/// (carriage return), shows how long the program has waited and how long it will still wait;
/// it is erased before any other line is written. Every text is made terminalSafe(). Used from
/// the main thread only.
class Reporter {
public:
    /// `live`: the live line may be drawn (it is only when standard error is a terminal).
    explicit Reporter(bool live);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    /// A line of the command's result, on standard output.
    void result(std::string_view text);
    /// A line of progress or of a failure, on standard error.
    void note(std::string_view text);

    /// Starts the live line: `what` is waited for until `deadline`.
    void startWaiting(std::string what, Clock::time_point deadline);
    void stopWaiting();
    /// Redraws the live line when a new second began; call it regularly while waiting.
    void tick();

    /// Whether the live line is drawn (standard error is a terminal and `live` was given).
    bool live() const { return live_; }

private:
    void erase();
    bool live_;
    bool shown_ = false;
    std::optional<std::string> waiting_;
    Clock::time_point since_{};
    Clock::time_point deadline_{};
    long long drawnSecond_ = -1;
    unsigned frame_ = 0;
};

}  // namespace tarlo::cli
