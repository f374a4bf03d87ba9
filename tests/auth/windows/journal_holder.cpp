// A process that takes the journal of a bundle and holds it until it is killed: the journal's
// test kills it (TerminateProcess, as a crash would end it) and checks that the lock went with it.
// Arguments: the journal's folder, the bundle identifier, and a file made once the lock is held.
#include <windows.h>

#include <fstream>
#include <memory>
#include <string>

#include "auth/pending_journal.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    std::unique_ptr<tarlo::detail::PendingJournal> journal;
    std::string error;
    if (tarlo::detail::PendingJournal::claimIn(argv[1], argv[2], &journal, &error) !=
        tarlo::detail::PendingJournal::Claim::claimed) {
        return 3;
    }
    std::ofstream(argv[3]) << "held\n";
    Sleep(INFINITE);
    return 0;
}
