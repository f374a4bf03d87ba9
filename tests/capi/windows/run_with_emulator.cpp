// Runs a command with a wallet service emulator that approves every request, its base address in
// TARLO_EMULATOR_URL, and exits with the command's exit code: the Windows form of the launcher the
// C face's tests run through (a child process started with _spawnv, the emulator in this one).
#include <process.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "wallet_service_emulator.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    tarlo::emulator::WalletServiceEmulator emulator;
    if (!emulator.start({.autoDecision = tarlo::emulator::Decision::approve})) {
        std::fprintf(stderr, "run_with_emulator: the emulator did not start\n");
        return 1;
    }
    if (_putenv_s("TARLO_EMULATOR_URL", emulator.baseURL().c_str()) != 0) {
        std::fprintf(stderr, "run_with_emulator: the environment cannot be set\n");
        return 1;
    }
    std::fflush(nullptr);
    // The command's words as they came: _spawnv quotes none of them, and these hold no spaces.
    const intptr_t code = _spawnv(_P_WAIT, argv[1], argv + 1);
    if (code < 0) {
        std::perror("run_with_emulator: spawn");
        return 127;
    }
    emulator.stop();
    return static_cast<int>(code);
}
