// The program's standard output, with the progress indicator shown while it waits for the wallet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main_loop.h"

namespace tarlo::cli {

/// Standard output of the program: plain lines, and while the program waits for the wallet a
/// progress indicator. On a terminal the indicator is a spinner redrawn in place; otherwise one
/// plain line says what the program waits for. Used from the main thread only.
class Console {
public:
    /// `animate`: draw the spinner (only when standard output is a terminal).
    explicit Console(bool animate);
    ~Console();

    /// Writes `text` made terminalSafe() (a line break inside it shows as "\n") and a line break.
    void line(std::string_view text);
    void startWaiting(std::string what);
    void stopWaiting();
    /// Advances the spinner; call it regularly while waiting.
    void tick();

    /// Whether standard output is a terminal.
    static bool isTerminal();

private:
    void erase();
    bool animate_;
    bool shown_ = false;
    std::optional<std::string> waiting_;
    Clock::time_point since_{};
    unsigned frame_ = 0;
};

}  // namespace tarlo::cli
