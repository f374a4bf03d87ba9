// `tarlo demo`: the library's main job end to end, against the wallet emulators in this process.
#pragma once

#include "wallet_service_emulator.h"

namespace tarlo::cli {

struct DemoOptions {
    /// What the emulated user does in the wallet with every request.
    emulator::Decision decision = emulator::Decision::approve;
    /// Switches the library's (redacted) debug trace on.
    bool debug = false;
    /// How long the emulated user looks at the wallet before deciding.
    int walletDelayMs = 500;
    /// How long one round trip may take.
    int stepTimeoutSeconds = 20;
};

/// Runs a login, the account read, a signing by query and a signing with items, printing each
/// step. Returns kSuccess when every round trip ended confirmed, kRoundTripFailed otherwise.
int runDemo(const DemoOptions& options);

}  // namespace tarlo::cli
