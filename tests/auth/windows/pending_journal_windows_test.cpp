// The journal of pending round trips on Windows: its files, the atomic replacement, hostile
// contents, bundle identifiers that would name a device or another folder, and the lock.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/pending_journal.h"

namespace tarlo {
namespace {

namespace fs = std::filesystem;
using detail::PendingEntry;
using detail::PendingJournal;

/// A temporary folder for one test's journal, removed at the end.
class JournalFolder {
public:
    // Only the root is made here; the pending subfolder under it is left to the journal, or to a
    // test that makes it first. The name joins the process id with a per-process counter, so two
    // test processes, or two folders in one process, never share a root.
    JournalFolder() {
        root_ =
            fs::temp_directory_path() / ("tarlo-journal-" + std::to_string(GetCurrentProcessId()) +
                                         "-" + std::to_string(counter_++));
        fs::create_directories(root_);
    }
    // The error_code overload of remove_all never throws, so a file that cannot be removed is left
    // behind instead of an exception leaving a destructor, which would end the program.
    ~JournalFolder() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path root() const { return root_; }
    // generic_string gives forward slashes, and the expected journal paths below are built by
    // appending "/name" to this text, so both must use the same separator.
    std::string pending() const { return (root_ / "pending").generic_string(); }

    // Sorted, so that comparing with an expected vector does not depend on the order the directory
    // is listed in. directory_iterator without an error_code throws if pending does not exist, so
    // this is only called after a claim.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& file : fs::directory_iterator(pending())) {
            names.push_back(file.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    // Incremented once per JournalFolder, giving each folder in the process its own suffix.
    static inline int counter_ = 0;
    fs::path root_;
};

// The bundle identifier is a parameter, so the entry written to a journal can carry that journal's
// own identifier, as the identifier test needs.
PendingEntry sampleEntry(const std::string& bundleId = "com.example.host") {
    PendingEntry entry;
    entry.bundleId = bundleId;
    entry.requestId = "req-1";
    entry.kind = App2AppAuthType::sign;
    entry.clientId = "client.round.trip";
    entry.redirectURI = "tarloclient://callback";
    entry.createdAt = 1'700'000'000;
    entry.expiresIn = 600;
    return entry;
}

// Uses EXPECT, not ASSERT: googletest's ASSERT macros return from the function and only compile in
// functions returning void. A failed claim is reported here and hands back a null pointer, on
// which each caller asserts.
std::unique_ptr<PendingJournal> claimedIn(const JournalFolder& folder,
                                          const std::string& bundleId = "com.example.host") {
    std::unique_ptr<PendingJournal> journal;
    std::string error;
    EXPECT_EQ(PendingJournal::claimIn(folder.pending(), bundleId, &journal, &error),
              PendingJournal::Claim::claimed)
        << error;
    return journal;
}

// Two writes followed by a read of the second request id show that a write replaces the entry, not
// appends to it. The lock is a file of its own next to the entry, and it stays after remove.
TEST(PendingJournalWindows, WritesReplacesReadsAndRemoves) {
    JournalFolder folder;
    auto journal = claimedIn(folder);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->path(), folder.pending() + "/com.example.host.json");
    std::string error;
    ASSERT_TRUE(journal->write(sampleEntry(), &error)) << error;
    auto second = sampleEntry();
    second.requestId = "req-2";
    ASSERT_TRUE(journal->write(second, &error)) << error;
    PendingEntry read;
    ASSERT_EQ(journal->read(&read, &error), PendingJournal::Read::ok) << error;
    EXPECT_EQ(read.requestId, "req-2");
    EXPECT_EQ(read.kind, App2AppAuthType::sign);
    EXPECT_EQ(read.expiresIn, 600);
    // Only the entry and the lock are left, so the write kept no temporary file in the folder.
    EXPECT_EQ(folder.files(),
              (std::vector<std::string>{"com.example.host.json", "com.example.host.lock"}));

    ASSERT_TRUE(journal->remove(&error)) << error;
    EXPECT_EQ(journal->read(&read, &error), PendingJournal::Read::missing);
    EXPECT_TRUE(journal->remove(&error)) << "removing a missing entry is no failure";
}

TEST(PendingJournalWindows, AWriterKilledBeforeItsMoveLeavesNothingAfterTheNextWriteOrRemove) {
    JournalFolder folder;
    auto journal = claimedIn(folder);
    ASSERT_TRUE(journal);
    // What a writer killed between writing the new file and moving it leaves behind.
    const auto leftover = fs::path(journal->path() + ".new");
    std::ofstream(leftover, std::ios::binary) << "{\"half";
    std::string error;
    // The write must succeed over the stale file, and the listing after it shows the stale file
    // has gone.
    ASSERT_TRUE(journal->write(sampleEntry(), &error)) << error;
    EXPECT_EQ(folder.files(),
              (std::vector<std::string>{"com.example.host.json", "com.example.host.lock"}));
    // The leftover is made again to show that remove clears it too: afterwards only the lock
    // remains.
    std::ofstream(leftover, std::ios::binary) << "{\"half";
    ASSERT_TRUE(journal->remove(&error)) << error;
    EXPECT_EQ(folder.files(), (std::vector<std::string>{"com.example.host.lock"}));
}

// The identifiers cover parent traversal, both kinds of separator, a drive prefix, reserved device
// names in different cases and with an extension, a leading dot, the empty string and bytes
// outside ASCII.
TEST(PendingJournalWindows, BundleIdentifiersNeverLeaveTheFolderNorNameADevice) {
    JournalFolder folder;
    for (const std::string bundleId : {"../../escape", "a/b", "a\\b", "C:x", "con", "NUL", "aux.x",
                                       "com1", ".hidden", "", "caf\xC3\xA9"}) {
        SCOPED_TRACE(bundleId);
        auto journal = claimedIn(folder, bundleId);
        ASSERT_TRUE(journal);
        // Whatever the identifier, the entry file must sit directly in the pending folder.
        EXPECT_EQ(fs::path(journal->path()).parent_path(), fs::path(folder.pending()));
        std::string error;
        ASSERT_TRUE(journal->write(sampleEntry(bundleId), &error)) << error;
        PendingEntry read;
        ASSERT_EQ(journal->read(&read, &error), PendingJournal::Read::ok) << error;
        // The identifier read back is the one given, even though the file name cannot be that
        // identifier for most of these cases.
        EXPECT_EQ(read.bundleId, bundleId);
        EXPECT_TRUE(fs::is_regular_file(journal->path()));
    }
    // A recursive walk over the whole root: any file outside pending would mean an identifier
    // escaped the folder.
    for (const auto& file : fs::recursive_directory_iterator(folder.root())) {
        EXPECT_TRUE(file.is_directory() || file.path().parent_path() == fs::path(folder.pending()))
            << file.path();
    }
}

TEST(PendingJournalWindows, HostileFilesAreReportedNeverTrusted) {
    JournalFolder folder;
    auto journal = claimedIn(folder);
    ASSERT_TRUE(journal);
    struct Case {
        const char* name;
        std::string contents;
        const char* reason;
    };
    // One case per way a file can be unreadable: empty, four raw bytes, 5000 levels of nested
    // arrays, and one byte more than kPendingEntryLimit. Each must give Read::unreadable with an
    // error containing the reason text.
    const std::vector<Case> cases = {
        {"empty", "", "not a JSON object"},
        {"binary", std::string("\x00\xff\xfe{", 4), "not a JSON object"},
        {"deeply nested", std::string(5000, '[') + std::string(5000, ']'), "not a JSON object"},
        {"too large", std::string(detail::kPendingEntryLimit + 1, ' '), "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(journal->path(), std::ios::binary | std::ios::trunc) << c.contents; }
        PendingEntry read;
        std::string error;
        EXPECT_EQ(journal->read(&read, &error), PendingJournal::Read::unreadable);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // A folder in the entry's place is no entry.
    fs::remove(journal->path());
    // A directory where the entry's file should be is reported as unreadable, not as missing.
    fs::create_directory(journal->path());
    PendingEntry read;
    std::string error;
    EXPECT_EQ(journal->read(&read, &error), PendingJournal::Read::unreadable);
}

// The second claim in the same process gets busy and leaves its out-pointer empty. A claim under
// another bundle identifier is independent. When the block ends, both journals are destroyed, and
// the last claim shows that this released the lock.
TEST(PendingJournalWindows, OneOwnerAtATime) {
    JournalFolder folder;
    {
        auto first = claimedIn(folder);
        ASSERT_TRUE(first);
        std::unique_ptr<PendingJournal> second;
        std::string error;
        EXPECT_EQ(PendingJournal::claimIn(folder.pending(), "com.example.host", &second, &error),
                  PendingJournal::Claim::busy);
        EXPECT_FALSE(second);
        // Another bundle is another journal.
        EXPECT_TRUE(claimedIn(folder, "com.example.other"));
    }
    // The lock ended with its owner.
    EXPECT_TRUE(claimedIn(folder));
}

TEST(PendingJournalWindows, AnotherProcessHoldsTheLockUntilItIsKilled) {
    JournalFolder folder;
    // The folder exists before the holder is started, so the holder's claim and this test's claims
    // work in the same folder.
    fs::create_directories(folder.pending());
    const auto ready = folder.root() / "held";
    // Each path is quoted so that spaces in it stay in one argument. TARLO_JOURNAL_HOLDER is the
    // holder program's path, given at build time, and its three arguments are the ones
    // journal_holder.cpp reads.
    std::wstring command = L"\"" + fs::path(TARLO_JOURNAL_HOLDER).wstring() + L"\" \"" +
                           fs::path(folder.pending()).wstring() + L"\" com.example.host \"" +
                           ready.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION holder{};
    // CreateProcessW may write into its command-line buffer, so it takes a writable wstring buffer
    // and not a literal.
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &holder));
    // Polls every 10 ms until the ready file appears, 30 seconds pass, or the holder exits early
    // (for example with code 2 or 3 when its claim failed), whichever comes first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline &&
           WaitForSingleObject(holder.hProcess, 10) == WAIT_TIMEOUT) {
    }
    EXPECT_TRUE(fs::exists(ready)) << "the holder did not take the lock";

    std::unique_ptr<PendingJournal> journal;
    std::string error;
    // While the holder lives, a claim from this process on the same bundle gets busy.
    EXPECT_EQ(PendingJournal::claimIn(folder.pending(), "com.example.host", &journal, &error),
              PendingJournal::Claim::busy);
    // Killed as a crash ends it: the lock ends with the process.
    TerminateProcess(holder.hProcess, 9);
    // TerminateProcess returns before the process has fully ended, so the test waits for the
    // handle to be signalled before claiming again. Exit code 9 is only the code the holder is
    // given.
    WaitForSingleObject(holder.hProcess, INFINITE);
    CloseHandle(holder.hThread);
    CloseHandle(holder.hProcess);
    // TerminateProcess runs none of the holder's destructors, so this claim succeeds only if the
    // lock is released when its process ends.
    EXPECT_EQ(PendingJournal::claimIn(folder.pending(), "com.example.host", &journal, &error),
              PendingJournal::Claim::claimed)
        << error;
}

// PendingJournal::claim uses the default folder, which is the user's real one. The entry is
// removed at the end.
TEST(PendingJournalWindows, TheDefaultFolderIsInTheLocalApplicationData) {
    const auto where = PendingJournal::folder();
    ASSERT_TRUE(where.has_value());
    // The path is compared with forward slashes, so folder() reports generic separators.
    EXPECT_TRUE(where->ends_with("/tarlo/pending")) << *where;
    std::unique_ptr<PendingJournal> journal;
    std::string error;
    ASSERT_EQ(PendingJournal::claim("com.example.default-folder", &journal, &error),
              PendingJournal::Claim::claimed)
        << error;
    ASSERT_TRUE(journal->write(sampleEntry("com.example.default-folder"), &error)) << error;
    EXPECT_TRUE(fs::is_regular_file(journal->path()));
    EXPECT_TRUE(journal->remove(&error)) << error;
}

}  // namespace
}  // namespace tarlo
