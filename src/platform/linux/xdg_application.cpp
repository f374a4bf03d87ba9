#include "platform/linux/xdg_application.h"

#include "platform/linux/run_program.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tarlo::platform::linux_adapter {

namespace {

bool isSchemeName(const std::string& scheme) {
    return !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
           std::all_of(scheme.begin(), scheme.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                      c == '.';
           });
}

class XdgApplication final : public Application {
public:
    bool canOpenURL(const URL& url) override {
        std::string scheme = url.scheme();
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (scheme == "http" || scheme == "https") {
            return findProgram("xdg-open").has_value();
        }
        if (!isSchemeName(scheme)) {
            return false;
        }
        auto run = runProgram({"xdg-mime", "query", "default", "x-scheme-handler/" + scheme});
        return run.succeeded() && run.output.find_first_not_of(" \t\r\n") != std::string::npos;
    }

    void openURL(const URL& url) override { tryOpenURL(url); }

    // False when the opener could not be started: no xdg-open, or an address too long for an
    // argument (E2BIG).
    bool tryOpenURL(const URL& url) override {
        return startProgram({"xdg-open", url.absoluteString()});
    }

    // Reports the opener's exit status once xdg-open ends: it exits with a failure when no
    // application could take the address (3, "no method available") or the one it ran failed.
    void openURLWithOutcome(const URL& url, OpenCompletion completion) override {
        auto shared = std::make_shared<OpenCompletion>(std::move(completion));
        const bool started = startProgram(
            {"xdg-open", url.absoluteString()}, [shared](std::optional<int> exitStatus) {
                (*shared)(exitStatus == 0 ? OpenOutcome::opened : OpenOutcome::failed);
            });
        if (!started) {
            (*shared)(OpenOutcome::notStarted);
        }
    }
};

}  // namespace

std::shared_ptr<Application> makeXdgApplication() {
    return std::make_shared<XdgApplication>();
}

}  // namespace tarlo::platform::linux_adapter
