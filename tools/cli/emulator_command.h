// `tarlo emulator`: the wallet service emulator as a stand-alone server, and a client of its
// control API.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "wallet_service_emulator.h"

namespace tarlo::cli {

struct EmulatorServerOptions {
    int port = 8700;
    std::optional<emulator::TLSFiles> tls;
    emulator::Decision autoDecision = emulator::Decision::none;
    /// How many requests, tokens and records the emulator keeps, so that one left running does
    /// not grow without end.
    std::size_t historyLimit = 1000;
};

/// Serves on 127.0.0.1 until SIGINT or SIGTERM. Prints the base URL alone on the first line.
/// Call blockStopSignals() before it.
int runEmulatorServer(const EmulatorServerOptions& options);

/// Where a running emulator's control API is.
struct ControlTarget {
    std::string baseURL;                ///< e.g. "http://127.0.0.1:8700"
    std::optional<std::string> caFile;  ///< CA to trust for an https base URL
};

/// POST /control/requests/<id>/decision; the id `last` stands for the request registered last.
/// kSuccess, or kRoundTripFailed with the reason printed.
int runDecide(const ControlTarget& target, const std::string& requestId,
              const std::string& decision);
/// GET /control/requests, printed as indented JSON.
int runListRequests(const ControlTarget& target);

}  // namespace tarlo::cli
