// The journal of pending round trips: its file (modes, atomic replacement, hostile contents, the
// lock across processes), and a round trip whose host went away finished by another manager
// against the wallet service emulator.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/auth_manager_core.h"
#include "auth/pending_journal.h"
#include "support/kill_at_rename.h"
#include "support/round_trip_fixture.h"
#include "tarlo/records/tarlo_auth_token.h"

namespace tarlo {
namespace {

namespace fs = std::filesystem;
using detail::PendingEntry;
using detail::PendingJournal;
using emulator::Fault;

// Reads the whole file in binary mode. A missing file gives an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses lstat, so a symbolic link's own mode is read and not its target's. The mask keeps the
// permission, setuid, setgid and sticky bits. A failed lstat is recorded as a test failure.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

/// A temporary state folder set as XDG_STATE_HOME for the test.
class StateFolder {
public:
    // mkdtemp creates a unique folder. XDG_STATE_HOME points at its "state" subfolder, which does
    // not exist yet, so the journal has to create the whole path with its own modes.
    StateFolder() {
        char pattern[] = "/tmp/tarlo-journal-XXXXXX";
        root_ = ::mkdtemp(pattern);
        const char* old = std::getenv("XDG_STATE_HOME");
        old_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    }
    // Puts XDG_STATE_HOME back as it was, or unsets it. Errors are ignored, so cleanup never
    // throws from the destructor.
    ~StateFolder() {
        if (old_) {
            ::setenv("XDG_STATE_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
        std::error_code ignored;
        // The owner gets full rights on the root before removal, in case a test left it with other
        // modes.
        fs::permissions(root_, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }
    fs::path root() const { return root_; }
    // The folder the journal is expected to use: <root>/state/tarlo/pending.
    fs::path pending() const { return root_ / "state" / "tarlo" / "pending"; }

private:
    fs::path root_;
    std::optional<std::string> old_;
};

// A signing entry with fixed values. The redirect URI follows from the bundle id, so entries for
// odd ids stay consistent.
PendingEntry sampleEntry(const std::string& bundleId = "com.example.host") {
    PendingEntry entry;
    entry.bundleId = bundleId;
    entry.requestId = "req-1";
    entry.kind = App2AppAuthType::sign;
    entry.clientId = "client.round.trip";
    entry.redirectURI = "tarloclient://" + bundleId;
    entry.createdAt = 1'700'000'000;
    // A 600-second lifetime from createdAt.
    entry.expiresIn = 600;
    return entry;
}

// Claims the bundle's journal and expects to be its owner. On failure the message carries the
// error, and the returned pointer is null.
std::unique_ptr<PendingJournal> claimed(const std::string& bundleId = "com.example.host") {
    std::unique_ptr<PendingJournal> journal;
    std::string error;
    EXPECT_EQ(PendingJournal::claim(bundleId, &journal, &error), PendingJournal::Claim::claimed)
        << error;
    return journal;
}

TEST(PendingJournalFile, WritesPrivateFilesAndReadsThemBack) {
    StateFolder state;
    auto journal = claimed();
    ASSERT_TRUE(journal);
    std::string error;
    ASSERT_TRUE(journal->write(sampleEntry(), &error)) << error;
    // One JSON file per bundle, named after the bundle id, directly in the pending folder.
    EXPECT_EQ(journal->path(), (state.pending() / "com.example.host.json").string());
    // Both folders the journal creates, pending and tarlo, are owner-only.
    EXPECT_EQ(modeOf(state.pending()), 0700u);
    EXPECT_EQ(modeOf(state.pending().parent_path()), 0700u);
    EXPECT_EQ(modeOf(journal->path()), 0600u);
    // The lock file lives beside the entry and is owner-only too.
    EXPECT_EQ(modeOf(state.pending() / "com.example.host.lock"), 0600u);

    PendingEntry read;
    ASSERT_EQ(journal->read(&read, &error), PendingJournal::Read::ok) << error;
    EXPECT_EQ(read.requestId, "req-1");
    EXPECT_EQ(read.kind, App2AppAuthType::sign);
    EXPECT_EQ(read.clientId, "client.round.trip");
    EXPECT_EQ(read.redirectURI, "tarloclient://com.example.host");
    EXPECT_EQ(read.createdAt, 1'700'000'000);
    EXPECT_EQ(read.expiresIn, 600);

    // A replacement is atomic: the new entry, and no temporary file left beside it.
    auto second = sampleEntry();
    second.requestId = "req-2";
    ASSERT_TRUE(journal->write(second, &error)) << error;
    ASSERT_EQ(journal->read(&read, &error), PendingJournal::Read::ok) << error;
    EXPECT_EQ(read.requestId, "req-2");
    // Only the entry and the lock remain, so the replacement left no temporary file behind.
    std::vector<std::string> names;
    for (const auto& file : fs::directory_iterator(state.pending())) {
        names.push_back(file.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"com.example.host.json", "com.example.host.lock"}));

    // After a removal the read reports missing, and removing again still succeeds.
    ASSERT_TRUE(journal->remove(&error)) << error;
    EXPECT_EQ(journal->read(&read, &error), PendingJournal::Read::missing);
    EXPECT_TRUE(journal->remove(&error)) << "removing a missing entry is no failure";
}

TEST(PendingJournalFile, AnOwnerKilledBeforeItsRenameLeavesNothingAfterTheNextWriteOrRemove) {
    StateFolder state;
    // The files in the folder other than the lock.
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto& file : fs::directory_iterator(state.pending())) {
            if (file.path().extension() != ".lock") {
                names.push_back(file.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // A claim and write run through test::runKilledAtRename, so the write is cut off just before
    // its rename.
    auto killedWrite = [](const std::string& requestId) {
        return test::runKilledAtRename([&] {
            auto entry = sampleEntry();
            entry.requestId = requestId;
            std::string error;
            claimed()->write(entry, &error);
        });
    };
    const std::vector<std::string> nothing;

    // Killed, then written: the leftover goes, the new entry stays.
    ASSERT_EQ(killedWrite("req-killed"), "");
    // The killed write never renamed anything, so the one file besides the lock is its unfinished
    // temporary, which holds req-killed.
    auto left = files();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(readAll(state.pending() / left[0]).find("req-killed"), std::string::npos);
    // A file of another bundle whose name begins the same is not this bundle's.
    std::ofstream(state.pending() / ".com.example.host.json.json.abcdefghijkl.new") << "other";
    auto journal = claimed();
    ASSERT_TRUE(journal);
    std::string error;
    ASSERT_TRUE(journal->write(sampleEntry(), &error)) << error;
    // The write removed this bundle's leftover and kept the other bundle's file.
    EXPECT_EQ(files(), (std::vector<std::string>{".com.example.host.json.json.abcdefghijkl.new",
                                                 "com.example.host.json"}));
    fs::remove(state.pending() / ".com.example.host.json.json.abcdefghijkl.new");
    // Releases the lock so the next killed write can claim the journal.
    journal.reset();

    // Killed, then removed: nothing is left.
    ASSERT_EQ(killedWrite("req-killed-again"), "");
    // Two files: the entry written above and the new leftover.
    ASSERT_EQ(files().size(), 2u);
    journal = claimed();
    ASSERT_TRUE(journal);
    // The removal takes both the entry and the leftover temporary.
    ASSERT_TRUE(journal->remove(&error)) << error;
    EXPECT_EQ(files(), nothing);
}

TEST(PendingJournalFile, BundleIdentifiersNeverLeaveTheFolder) {
    StateFolder state;
    // Path separators, parent steps, a leading dot, a leading dash and the empty string, each as a
    // bundle id.
    for (const std::string bundleId : {"../../escape", "/etc/passwd", "a/b", ".hidden", "-x", ""}) {
        SCOPED_TRACE(bundleId);
        auto journal = claimed(bundleId);
        ASSERT_TRUE(journal);
        // Whatever the id, the entry sits directly in the pending folder.
        EXPECT_EQ(fs::path(journal->path()).parent_path(), state.pending());
        std::string error;
        ASSERT_TRUE(journal->write(sampleEntry(bundleId), &error)) << error;
        PendingEntry read;
        ASSERT_EQ(journal->read(&read, &error), PendingJournal::Read::ok) << error;
        // The id read back is the original, so the file name's treatment of the id loses nothing
        // stored in the entry.
        EXPECT_EQ(read.bundleId, bundleId);
    }
    // Only the pending folder's own files exist under the state folder.
    for (const auto& file : fs::recursive_directory_iterator(state.root())) {
        // Anything that is not a folder must lie directly in pending. A file escaping elsewhere
        // under the root fails here.
        EXPECT_TRUE(file.is_directory() || file.path().parent_path() == state.pending())
            << file.path();
    }
}

TEST(PendingJournalFile, RefusesFoldersOthersCanReach) {
    struct Case {
        const char* name;
        std::function<void(const StateFolder&)> spoil;
    };
    const std::vector<Case> cases = {
        {"pending folder readable by the group",
         [](const StateFolder& s) {
             fs::create_directories(s.pending());
             // The tarlo folder is owner-only, so group access on pending is the only thing wrong.
             fs::permissions(s.pending().parent_path(), fs::perms::owner_all);
             fs::permissions(s.pending(),
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         }},
        {"tarlo folder open to all",
         [](const StateFolder& s) {
             fs::create_directories(s.pending().parent_path());
             fs::permissions(s.pending().parent_path(), fs::perms::all);
         }},
        {"pending folder is a symbolic link",
         [](const StateFolder& s) {
             fs::create_directories(s.pending().parent_path());
             fs::permissions(s.pending().parent_path(), fs::perms::owner_all);
             fs::create_directory(s.root() / "elsewhere");
             fs::permissions(s.root() / "elsewhere", fs::perms::owner_all);
             // The target folder is owner-only, yet pending being a symbolic link is refused in
             // itself.
             fs::create_directory_symlink(s.root() / "elsewhere", s.pending());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateFolder state;
        c.spoil(state);
        std::unique_ptr<PendingJournal> journal;
        std::string error;
        // Each case fails the claim, returns no journal, and names the rule in its error.
        EXPECT_EQ(PendingJournal::claim("com.example.host", &journal, &error),
                  PendingJournal::Claim::failed);
        EXPECT_FALSE(journal);
        EXPECT_NE(error.find("only this user"), std::string::npos) << error;
    }
}

TEST(PendingJournalFile, HostileFilesAreReportedNeverTrusted) {
    // A valid encoding, used to build the truncated case and the final checks.
    const std::string good = *detail::encodePendingEntry(sampleEntry());
    struct Case {
        const char* name;
        std::string contents;
        const char* reason;
    };
    // Each reason is a substring the read error must contain. The top-level checks come first:
    // anything that is not an object, then the version and the bundle id, then the fields and the
    // lifetime.
    const std::vector<Case> cases = {
        {"empty", "", "not a JSON object"},
        {"truncated", good.substr(0, good.size() / 2), "not a JSON object"},
        {"binary", std::string("\x00\xff\xfe{", 4), "not a JSON object"},
        {"array", "[1,2]", "not a JSON object"},
        {"another version", R"({"version":2})", "unknown version"},
        {"another bundle",
         R"({"version":1,"bundle_id":"com.other","request_id":"r","kind":"login",)"
         R"("client_id":"c","redirect_uri":"u","created_at":1,"expires_in":1})",
         "another bundle"},
        {"unknown kind",
         R"({"version":1,"bundle_id":"com.example.host","request_id":"r","kind":"pay",)"
         R"("client_id":"c","redirect_uri":"u","created_at":1,"expires_in":1})",
         "lacks"},
        {"request id with NUL",
         "{\"version\":1,\"bundle_id\":\"com.example.host\",\"request_id\":\"r\\u0000x\","
         "\"kind\":\"login\",\"client_id\":\"c\",\"redirect_uri\":\"u\",\"created_at\":1,"
         "\"expires_in\":1}",
         "lacks"},
        {"negative lifetime",
         R"({"version":1,"bundle_id":"com.example.host","request_id":"r","kind":"login",)"
         R"("client_id":"c","redirect_uri":"u","created_at":1,"expires_in":-5})",
         "lifetime"},
        {"time as text",
         R"({"version":1,"bundle_id":"com.example.host","request_id":"r","kind":"login",)"
         R"("client_id":"c","redirect_uri":"u","created_at":"now","expires_in":5})",
         "lifetime"},
        {"deeply nested", std::string(5000, '[') + std::string(5000, ']'), "not a JSON object"},
        {"too large", std::string(detail::kPendingEntryLimit + 1, ' '), "larger than"},
    };
    StateFolder state;
    auto journal = claimed();
    ASSERT_TRUE(journal);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(journal->path(), std::ios::binary | std::ios::trunc) << c.contents; }
        // Owner-only modes, so the contents alone cause each refusal.
        fs::permissions(journal->path(), fs::perms::owner_read | fs::perms::owner_write);
        PendingEntry read;
        std::string error;
        EXPECT_EQ(journal->read(&read, &error), PendingJournal::Read::unreadable);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // A well-formed entry that others can read, or a symbolic link in its place, is refused too.
    std::ofstream(journal->path(), std::ios::binary | std::ios::trunc) << good;
    // Adding read for others makes the otherwise good entry unreadable.
    fs::permissions(journal->path(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    PendingEntry read;
    std::string error;
    EXPECT_EQ(journal->read(&read, &error), PendingJournal::Read::unreadable);
    fs::remove(journal->path());
    std::ofstream(state.root() / "target", std::ios::binary) << good;
    fs::permissions(state.root() / "target", fs::perms::owner_read | fs::perms::owner_write);
    // The link's target is well-formed and owner-only, but a link in the entry's place is refused.
    fs::create_symlink(state.root() / "target", journal->path());
    EXPECT_EQ(journal->read(&read, &error), PendingJournal::Read::unreadable);
}

TEST(PendingJournalFile, OneOwnerAtATimeAcrossProcesses) {
    StateFolder state;
    {
        auto first = claimed();
        ASSERT_TRUE(first);
        std::unique_ptr<PendingJournal> second;
        std::string error;
        // A second claim in the same process is busy while the first journal lives.
        EXPECT_EQ(PendingJournal::claim("com.example.host", &second, &error),
                  PendingJournal::Claim::busy);
        // Another bundle is another journal.
        EXPECT_TRUE(claimed("com.example.other"));
    }
    // Another process holds the lock (flock(1), as any other owner would) until its input ends.
    const fs::path lock = state.pending() / "com.example.host.lock";
    // A file the holder creates once it has the lock, so the test knows when the lock is taken.
    const fs::path ready = state.root() / "ready";
    // flock takes the lock file and runs sh, which touches ready and then waits in cat until its
    // input closes. The exec calls keep a single process chain.
    const std::string command = "exec flock '" + lock.string() + "' sh -c 'touch \"" +
                                ready.string() + "\"; exec cat >/dev/null'";
    // popen with "w" gives this test the holder's input, so closing it ends the holder.
    FILE* holder = ::popen(command.c_str(), "w");
    ASSERT_NE(holder, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Bounded wait of 20 s, so the claim below runs only while the lock is surely held.
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(ready));
    std::unique_ptr<PendingJournal> journal;
    std::string error;
    // Busy here shows the claim notices a lock another process took with flock(1).
    EXPECT_EQ(PendingJournal::claim("com.example.host", &journal, &error),
              PendingJournal::Claim::busy);
    // pclose closes the input, cat and flock exit, and the lock goes with them. A zero exit status
    // is expected.
    EXPECT_EQ(::pclose(holder), 0);  // the holder ends: the lock ends with it
    // With the holder gone, the same claim now succeeds.
    EXPECT_EQ(PendingJournal::claim("com.example.host", &journal, &error),
              PendingJournal::Claim::claimed)
        << error;
}

/// An opener that takes the deep link and never sends the user back: the host is closed while
/// the user is in the wallet.
class ClosedHostWallet : public platform::Application {
public:
    // The wallet seems present, and opening it only counts the call without sending the user back.
    bool canOpenURL(const platform::URL&) override { return true; }
    void openURL(const platform::URL&) override { ++opened; }
    // Atomic because the test polls and resets it while the manager is running.
    std::atomic<int> opened{0};
};

class PendingRoundTripTest : public test::RoundTripTest {
protected:
    void SetUp() override {
        test::RoundTripTest::SetUp();
        // Installed after the base SetUp, so this opener takes the place of the one the base
        // fixture set.
        platform::Application::setShared(wallet);
    }

    /// A round trip handed to the wallet by a manager that is then dropped, as a closed host's
    /// is. Returns its request id.
    std::string abandonRoundTrip(bool login) {
        // A separate manager on the fixture's session with the journal turned on. It writes the
        // entry and is then dropped.
        auto host = std::make_unique<AuthManager>();
        host->setURLSession(session_);
        host->setPendingJournal(true);
        test::Completions calls;
        if (login) {
            host->logIn(calls.handler());
        } else {
            host->sign("pay 5 to bob", calls.handler());
        }
        // Waits until the wallet was opened, then resets the count for the next round trip.
        EXPECT_TRUE(until([&] { return wallet->opened > 0; }));
        wallet->opened = 0;
        // Dropping the manager calls none of its completions.
        host.reset();
        EXPECT_EQ(calls.count(), 0u);
        auto requests = service_.registeredRequests();
        // The request id is the last one the service registered, or empty if none was.
        return requests.empty() ? "" : requests.back().requestId;
    }

    fs::path entryPath() const { return state.pending() / "com.example.host.json"; }

    // Counts the recorded requests to one path. Each match adds 1, because a bool converts to 0 or
    // 1.
    std::size_t requestsTo(const std::string& path) {
        std::size_t n = 0;
        for (const auto& request : service_.recordedRequests()) {
            n += request.path == path;
        }
        return n;
    }

    // Waits for the first completion, then flushes the session to prove no second call follows.
    Result<ResultDictionary> resume(AuthManager& manager) {
        test::Completions calls;
        manager.resumePendingRoundTrip(calls.handler());
        EXPECT_TRUE(calls.waitFor(1));
        flushSession();
        EXPECT_EQ(calls.count(), 1u) << "the completion is called once";
        return calls.at(0).result;
    }

    // Built with the fixture, before SetUp, so every manager in the test uses the temporary state
    // folder until teardown.
    StateFolder state;
    std::shared_ptr<ClosedHostWallet> wallet = std::make_shared<ClosedHostWallet>();
};

TEST_F(PendingRoundTripTest, JournalIsOffByDefault) {
    // A new manager does not write the journal unless told to.
    EXPECT_FALSE(manager_->pendingJournal());
    test::Completions calls;
    manager_->logIn(calls.handler());
    ASSERT_TRUE(until([&] { return wallet->opened > 0; }));
    EXPECT_FALSE(fs::exists(entryPath()));
    manager_->cancel();
}

TEST_F(PendingRoundTripTest, ALoginFinishedByAnotherManagerKeepsTheToken) {
    const auto requestId = abandonRoundTrip(true);
    ASSERT_FALSE(requestId.empty());
    ASSERT_TRUE(fs::exists(entryPath()));
    EXPECT_EQ(modeOf(entryPath()), 0600u);
    const auto text = readAll(entryPath());
    EXPECT_NE(text.find(requestId), std::string::npos);
    // The entry records the kind, so a resume knows whether to exchange a code for a token.
    EXPECT_NE(text.find("\"kind\":\"login\""), std::string::npos);
    // Decides at the service as the wallet would, while no host is waiting.
    ASSERT_TRUE(service_.decide(requestId, emulator::Decision::approve));

    auto outcome = resume(*manager_);
    ASSERT_TRUE(outcome.ok()) << outcome.error().reason();
    const auto* token = std::get_if<TarloAuthToken>(resultValue(outcome.value()));
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(manager_->authToken());
    EXPECT_EQ(manager_->authToken()->accessToken(), token->accessToken());
    // A finished resume leaves the manager idle and removes the entry.
    EXPECT_EQ(AuthManagerInspector::core(*manager_).currentState(), AuthManagerState::none);
    EXPECT_FALSE(fs::exists(entryPath()));
    // The code was exchanged once, and never written down.
    const auto request = service_.registeredRequests().back();
    // The service saw the code used. The code never appears in the entry text read before the
    // resume.
    EXPECT_TRUE(request.codeUsed);
    ASSERT_TRUE(request.result);
    EXPECT_EQ(text.find(*request.result), std::string::npos);

    // With the entry gone, a second resume has nothing to finish.
    auto again = resume(*manager_);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().tarloError(), TarloError::illegalState);
    EXPECT_NE(again.error().reason().find("no round trip"), std::string::npos);
}

TEST_F(PendingRoundTripTest, OutcomesOfTheWalletService) {
    struct Case {
        const char* name;
        bool login;
        emulator::Decision decision;
        // A TarloError means the resume must fail with it. Without one it must succeed with a
        // result record.
        std::optional<TarloError> error;  // none: a result record
    };
    const std::vector<Case> cases = {
        {"signing approved", false, emulator::Decision::approve, std::nullopt},
        {"signing rejected", false, emulator::Decision::reject, std::nullopt},
        {"login rejected", true, emulator::Decision::reject, std::nullopt},
        {"login cancelled", true, emulator::Decision::cancel, TarloError::userCanceled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto requestId = abandonRoundTrip(c.login);
        ASSERT_TRUE(fs::exists(entryPath()));
        // The query is never written: the entry holds only what is needed to ask the service.
        EXPECT_EQ(readAll(entryPath()).find("pay 5 to bob"), std::string::npos)
            << "the query text is never written";
        ASSERT_TRUE(service_.decide(requestId, c.decision));
        auto outcome = resume(*manager_);
        // A cancel in the wallet comes back as userCanceled. Rejections come back as a record, not
        // an error.
        if (c.error) {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error().tarloError(), *c.error);
        } else {
            ASSERT_TRUE(outcome.ok()) << outcome.error().reason();
            EXPECT_NE(std::get_if<AuthResultReponse>(resultValue(outcome.value())), nullptr);
        }
        // Every final answer, success or not, removes the entry.
        EXPECT_FALSE(fs::exists(entryPath())) << "the ended round trip leaves the journal";
    }
}

TEST_F(PendingRoundTripTest, AnUnreachableServiceKeepsTheEntry) {
    const auto requestId = abandonRoundTrip(true);
    ASSERT_TRUE(service_.decide(requestId, emulator::Decision::approve));
    const std::string base = service_.baseURL();
    service_.stop();
    test::Completions calls;
    manager_->resumePendingRoundTrip(calls.handler());
    ASSERT_TRUE(calls.waitFor(1));
    ASSERT_FALSE(calls.at(0).result.ok());
    // An unreachable service is not a final answer, so the entry stays.
    EXPECT_EQ(calls.error(0)->tarloError(), TarloError::networkError);
    EXPECT_TRUE(fs::exists(entryPath())) << "a later resume asks again";
}

TEST_F(PendingRoundTripTest, EntriesThatCannotBeResumed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        TarloError error;
        const char* reason;
        bool entryStays;
    };
    // Claims, writes and drops the journal within the lambda, so the resume below can claim it. A
    // failed ASSERT returns only from the lambda.
    auto writeEntry = [](const fs::path& path, PendingEntry entry) {
        std::unique_ptr<PendingJournal> journal;
        std::string error;
        ASSERT_EQ(PendingJournal::claim("com.example.host", &journal, &error),
                  PendingJournal::Claim::claimed);
        ASSERT_TRUE(journal->write(entry, &error)) << error;
        ASSERT_EQ(journal->path(), path.string());
    };
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::vector<Case> cases = {
        {"nothing pending", [](const fs::path&) {}, TarloError::illegalState, "no round trip",
         false},
        {"expired",
         [&](const fs::path& path) {
             auto entry = sampleEntry();
             // 700 s old against a 600 s lifetime, so the entry expired 100 s ago and is removed
             // without asking the service.
             entry.createdAt = now - 700;
             writeEntry(path, entry);
         },
         TarloError::timedOut, "expired", false},
        {"another client id",
         [&](const fs::path& path) {
             auto entry = sampleEntry();
             // The entry belongs to another client id, so it is refused but kept, since another
             // client could still resume it.
             entry.clientId = "client.other";
             entry.createdAt = now;
             writeEntry(path, entry);
         },
         TarloError::illegalState, "another client id", true},
        {"damaged",
         [&](const fs::path& path) {
             auto entry = sampleEntry();
             entry.createdAt = now;
             writeEntry(path, entry);
             // Cutting the file to 20 bytes makes it unreadable. It stays in place and is
             // reported, not deleted.
             fs::resize_file(path, 20);
         },
         TarloError::unknown, "cannot be read", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(entryPath());
        test::Completions calls;
        manager_->resumePendingRoundTrip(calls.handler());
        // Every refusal here is reported on the calling thread.
        ASSERT_EQ(calls.count(), 1u) << "reported before the call returns";
        ASSERT_FALSE(calls.at(0).result.ok());
        EXPECT_EQ(calls.error(0)->tarloError(), c.error);
        EXPECT_NE(calls.error(0)->reason().find(c.reason), std::string::npos)
            << calls.error(0)->reason();
        EXPECT_EQ(fs::exists(entryPath()), c.entryStays);
        std::error_code ignored;
        // Cleans up between cases. Errors are ignored because some cases already removed the
        // entry.
        fs::remove(entryPath(), ignored);
    }
    // None of the refusals registered anything with the service.
    EXPECT_TRUE(service_.registeredRequests().empty()) << "nothing was sent";
}

TEST_F(PendingRoundTripTest, AWaitingRoundTripIsNotResumedElsewhere) {
    manager_->setPendingJournal(true);
    test::Completions waiting;
    manager_->logIn(waiting.handler());
    ASSERT_TRUE(until([&] { return wallet->opened > 0; }));
    ASSERT_TRUE(fs::exists(entryPath()));
    // A second manager in the same process is still refused with "another process", because the
    // waiting round trip holds the lock.
    AuthManager other;
    other.setURLSession(session_);
    test::Completions calls;
    other.resumePendingRoundTrip(calls.handler());
    ASSERT_EQ(calls.count(), 1u);
    EXPECT_EQ(calls.error(0)->tarloError(), TarloError::illegalState);
    EXPECT_NE(calls.error(0)->reason().find("another process"), std::string::npos);
    // The host's own cancel ends the round trip here; the wallet service may still hold an
    // answer, so the entry stays, free for a later resume.
    manager_->cancel();
    // The host's cancel is no final answer from the service, so the entry is kept while its lock
    // is released.
    EXPECT_TRUE(fs::exists(entryPath()));
    EXPECT_TRUE(claimed()) << "the lock went with the round trip";
}

/// Whether another owner could take the journal now (its lock is free).
bool journalIsFree() {
    // Claims and releases at once, because the journal is destroyed on return.
    std::unique_ptr<PendingJournal> journal;
    std::string error;
    return PendingJournal::claim("com.example.host", &journal, &error) ==
           PendingJournal::Claim::claimed;
}

// A failure that may pass, or the host giving up, while the wallet service is asked: the service
// still holds the request, so the entry stays for the next resume, which finishes the login.
TEST_F(PendingRoundTripTest, OnlyAFinalAnswerRemovesTheEntry) {
    struct Case {
        const char* name;
        Fault fault;
        // When true, the host cancels once the result request has reached the service.
        bool hostGivesUp;  // cancel() while the result is under way (Ctrl-C, the program's timeout)
        // The error the first resume must end with.
        std::optional<TarloError> error;
    };
    const std::vector<Case> cases = {
        {"503 once", Fault{.status = 503, .times = 1}, false, TarloError::unknown},
        {"a server error once", Fault{.status = 500, .times = 1}, false, TarloError::unknown},
        {"cancelled while the service is slow", Fault{.delayMs = 30000, .times = 1}, true,
         TarloError::userCanceled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults from the previous case are cleared first, so abandoning the round trip registers
        // normally.
        service_.clearFaults();
        const auto requestId = abandonRoundTrip(true);
        ASSERT_TRUE(service_.decide(requestId, emulator::Decision::approve));
        // The fault applies only to the result endpoint. Registration and the wallet decision
        // above went through unharmed.
        service_.setFault(emulator::Endpoint::result, c.fault);
        test::Completions calls;
        manager_->resumePendingRoundTrip(calls.handler());
        if (c.hostGivesUp) {
            // Waits until the result request has reached the service and is held by the delay,
            // then cancels.
            ASSERT_TRUE(until([&] { return requestsTo("/api/v2/a2a/result") > 0; }));
            manager_->cancel();
        }
        ASSERT_TRUE(calls.waitFor(1));
        ASSERT_FALSE(calls.at(0).result.ok());
        EXPECT_EQ(calls.error(0)->tarloError(), c.error) << calls.error(0)->description();
        EXPECT_TRUE(fs::exists(entryPath())) << "the service still holds the request";
        // The entry stays and the lock is free, so the next resume can claim it.
        EXPECT_TRUE(journalIsFree());

        // Without the fault, the same entry now finishes the login with a token.
        service_.clearFaults();
        auto outcome = resume(*manager_);
        ASSERT_TRUE(outcome.ok()) << outcome.error().description();
        EXPECT_NE(std::get_if<TarloAuthToken>(resultValue(outcome.value())), nullptr);
        EXPECT_FALSE(fs::exists(entryPath()));
        // Clears the service's records so requestsTo counts only the next case's requests.
        service_.clearRecords();
    }
}

// The redirect comes back while the wallet service says the request is still undecided (the
// wallet sent the user back first, or a stray address): the round trip waits on, holding its
// entry, and a later return finishes it.
TEST_F(PendingRoundTripTest, AReturnBeforeTheDecisionKeepsTheEntry) {
    manager_->setPendingJournal(true);
    test::Completions login;
    manager_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return wallet->opened > 0; }));
    const auto requestId = service_.registeredRequests().back().requestId;
    // The redirect carries request_id=x, which does not match the service's real request id.
    const auto redirect = *platform::URL::make(AuthManager::makeRedirectURI() + "?request_id=x");

    // A return before the decision completes the login with a record that is not confirm, while
    // the round trip keeps waiting.
    ASSERT_TRUE(manager_->application(nullptr, redirect));
    ASSERT_TRUE(login.waitFor(1));
    auto undecided = login.at(0).result;
    ASSERT_TRUE(undecided.ok());
    const auto* record = std::get_if<AuthResultReponse>(resultValue(undecided.value()));
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->status(), AuthResultStatus::confirm);
    flushSession();
    EXPECT_TRUE(fs::exists(entryPath()));
    // This process still holds the lock, because the round trip waits on.
    EXPECT_FALSE(journalIsFree()) << "the round trip still waits in this process";

    ASSERT_TRUE(service_.decide(requestId, emulator::Decision::approve));
    // After the decision, a second return calls the same completion again, now with a token, and
    // removes the entry.
    ASSERT_TRUE(manager_->application(nullptr, redirect));
    ASSERT_TRUE(login.waitFor(2));
    auto outcome = login.at(1).result;
    ASSERT_TRUE(outcome.ok()) << outcome.error().description();
    EXPECT_NE(std::get_if<TarloAuthToken>(resultValue(outcome.value())), nullptr);
    EXPECT_FALSE(fs::exists(entryPath()));
}

// The host asks for the result itself while the round trip waits: that ends the waiting, and
// the final answer removes the entry and frees the lock, as a return would have.
TEST_F(PendingRoundTripTest, TheHostsOwnResultRequestEndsTheEntryWithTheWaiting) {
    manager_->setPendingJournal(true);
    test::Completions login;
    manager_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return wallet->opened > 0; }));
    const auto requestId = service_.registeredRequests().back().requestId;
    ASSERT_TRUE(fs::exists(entryPath()));
    ASSERT_FALSE(journalIsFree());
    ASSERT_TRUE(service_.decide(requestId, emulator::Decision::approve));
    test::Completions asked;
    // The host's own request gets the token, which ends the waiting round trip.
    manager_->requestAuthResult(asked.handler());
    ASSERT_TRUE(asked.waitFor(1));
    flushSession();
    ASSERT_TRUE(asked.at(0).result.ok());
    EXPECT_NE(std::get_if<TarloAuthToken>(resultValue(asked.at(0).result.value())), nullptr);
    EXPECT_FALSE(fs::exists(entryPath()));
    EXPECT_TRUE(journalIsFree());
    // The login's own completion is never called, and no operation is left under way.
    EXPECT_EQ(login.count(), 0u);
    EXPECT_EQ(AuthManagerInspector::core(*manager_).operationsUnderWay(), 0u);
}

}  // namespace
}  // namespace tarlo
