// The plain-text file store on a real file system: modes, atomic replacement, hostile files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/store/plaintext_file_token_store.h"
#include "store/token_file.h"
#include "support/kill_at_rename.h"
#include "support/private_secret_service.h"

namespace tarlo {
namespace {

namespace fs = std::filesystem;
using platform::linux_adapter::PlaintextFileTokenStore;
using Clock = StoredSession::Clock;

// Builds a session issued now with a 3600-second token and a fixed refresh token; with withAccount
// the account's user id is "user-" plus the access token, so session("first") carries "user-first"
// and a test can check that token and account came back from the same entry.
StoredSession session(const std::string& access, bool withAccount = true) {
    std::optional<TarloUser> account;
    if (withAccount) {
        account = TarloUser("user-" + access, "0xaddress", "sub");
    }
    return StoredSession(TarloAuthToken(access, "refresh", 3600, "Bearer"), Clock::now(), account);
}

// lstat reports a symbolic link's own mode, not its target's. Masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file type, so the result compares
// directly with 0600 or 0700. A failing lstat is recorded as a test failure and the zeroed struct
// gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Reads the whole file as bytes; a missing or unreadable file yields an empty string, because the
// stream simply produces nothing.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The inner scope closes and flushes the stream before chmod runs. The mode is then set
// explicitly, so it doesn't depend on the process umask; the default 0600 matches a private entry.
void writeFile(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
}

/// The names of the files in `folder` whose bytes hold `secret`.
std::vector<std::string> filesHolding(const fs::path& folder, const std::string& secret) {
    // Files are matched by content, not by name, so a leftover temporary is found whatever its
    // name is.
    std::vector<std::string> names;
    for (const auto& file : fs::directory_iterator(folder)) {
        if (readAll(file.path()).find(secret) != std::string::npos) {
            names.push_back(file.path().filename().string());
        }
    }
    return names;
}

// Counts every directory entry, including temporaries and symbolic links, so a count of 0 or 1
// shows that nothing stray remains.
std::size_t filesIn(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Each test gets a fresh mkdtemp root. The store's folder lies two levels below it and doesn't
// exist yet, so the first save has to create both "state" and "tarlo" itself.
class PlaintextFileTokenStoreTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable char array and
        // not a string literal.
        char pattern[] = "/tmp/tarlo-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        folder_ = root_ / "state" / "tarlo";
        store_ = std::make_shared<PlaintextFileTokenStore>(folder_);
    }
    // std::filesystem::remove_all removes symbolic links themselves without following them, so
    // planted links never reach outside the root.
    void TearDown() override { fs::remove_all(root_); }

    // Uses the same detail::tokenFileName as the store, so tests can plant or inspect the entry
    // file directly.
    fs::path entry(const TokenStoreKey& key) const { return folder_ / detail::tokenFileName(key); }

    fs::path root_;
    fs::path folder_;
    std::shared_ptr<PlaintextFileTokenStore> store_;
    const TokenStoreKey key_{"client.app", "com.example.host"};
};

// Covers one entry's life. Before any save, load reports notFound and remove succeeds, because
// remove returns an optional error and false means no error. A save under the loosest umask must
// still yield 0700 folders and a 0600 regular file.
TEST_F(PlaintextFileTokenStoreTest, SavesPrivateFilesAnyUmaskAllows) {
    EXPECT_TRUE(store_->isPlaintext());
    EXPECT_EQ(store_->description(), "plain-text files in " + folder_.string());
    // The store's folder doesn't exist yet, and a missing folder counts as no entry rather than as
    // an error.
    EXPECT_EQ(store_->load(key_).error(), TokenStoreErrorCode::notFound);  // no folder yet
    EXPECT_FALSE(store_->remove(key_));

    // umask 0 strips nothing from requested modes, so any looser mode would show up. It is
    // restored before the ASSERT below, which can return early, so that later tests don't inherit
    // this process-wide setting.
    mode_t previous = ::umask(0);  // the most permissive umask a host can have
    auto failure = store_->save(key_, session("first"));
    ::umask(previous);
    ASSERT_FALSE(failure) << failure->description();
    EXPECT_EQ(modeOf(root_ / "state"), 0700u);
    EXPECT_EQ(modeOf(folder_), 0700u);
    EXPECT_EQ(modeOf(entry(key_)), 0600u);
    // symlink_status doesn't follow links, so this proves the entry itself is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry(key_))));
    // Only the entry: no temporary file stays behind, no text of the key in a name.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
    // The client id must not appear in clear in the entry's file name.
    EXPECT_EQ(entry(key_).filename().string().find("client"), std::string::npos);

    auto loaded = store_->load(key_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().description();
    EXPECT_EQ(loaded.value().token().accessToken(), "first");
    EXPECT_EQ(loaded.value().account()->userId(), "user-first");
}

// python3 serves as an independent JSON parser and checks the layout: client_id and bundle_id at
// the top, and a session holding version, token, account and an integer issued_at_ms. The access
// token holds a quote and a slash, so escaping is exercised.
TEST_F(PlaintextFileTokenStoreTest, TheFileReadsWithAnotherJSONReader) {
    ASSERT_FALSE(store_->save(key_, session("tok\"en/1")));
    // The script receives the entry's path as sys.argv[1] and prints the fields space-separated,
    // followed by print's newline.
    auto run = test::runProgram(
        {"python3", "-c",
         "import json,sys\n"
         "d=json.load(open(sys.argv[1]))\n"
         "s=d['session']\n"
         "print(d['client_id'], d['bundle_id'], s['version'], s['token']['access_token'],"
         " s['token']['expires_in'], s['account']['userid'], type(s['issued_at_ms']).__name__)",
         entry(key_).string()},
        test::currentEnvironment());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // expires_in prints as 3600 rather than 3600.0, so the file writes a whole lifetime as a JSON
    // integer; "int" confirms that issued_at_ms is an integer.
    EXPECT_EQ(run.output, "client.app com.example.host 1 tok\"en/1 3600 user-tok\"en/1 int\n");
}

// The second key's parts join to the same characters as key_'s ("client.ap"+"pcom.example.host"
// against "client.app"+"com.example.host"), so entry names can't come from simply joining the two
// parts.
TEST_F(PlaintextFileTokenStoreTest, EntriesOfKeysAreSeparate) {
    const TokenStoreKey other{"client.app", "com.example.other"};
    const TokenStoreKey prefix{"client.ap", "pcom.example.host"};  // same characters in a row
    ASSERT_FALSE(store_->save(key_, session("one")));
    EXPECT_EQ(store_->load(other).error(), TokenStoreErrorCode::notFound);
    EXPECT_EQ(store_->load(prefix).error(), TokenStoreErrorCode::notFound);
    ASSERT_FALSE(store_->save(other, session("two")));
    EXPECT_EQ(store_->load(key_).value().token().accessToken(), "one");
    // Removing key_ must leave other's entry intact, as the load two lines below checks.
    EXPECT_FALSE(store_->remove(key_));
    EXPECT_EQ(store_->load(key_).error(), TokenStoreErrorCode::notFound);
    EXPECT_EQ(store_->load(other).value().token().accessToken(), "two");
    EXPECT_FALSE(store_->remove(key_));  // again: nothing there, still fine
}

// A reader thread loads in a loop while saves alternate between an account-less "a" and a
// 2000-byte token with an account. Any failed load or mixed value means a reader saw a partly
// written file. The final count of one file shows that no temporary stays behind.
TEST_F(PlaintextFileTokenStoreTest, ReplacementIsAtomicForReaders) {
    ASSERT_FALSE(store_->save(key_, session("a", false)));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::string bad;
    std::thread reader([&] {
        while (!done.load()) {
            auto loaded = store_->load(key_);
            if (!loaded.ok()) {
                bad = loaded.error().description();
                return;
            }
            const auto& access = loaded.value().token().accessToken();
            // Only the two values ever written are acceptable; anything else is a torn entry.
            if (access != "a" && access != std::string(2000, 'b')) {
                bad = "a mixed entry: " + access.substr(0, 20);
                return;
            }
            ++reads;
        }
    });
    // Even i writes the long token with an account and odd i writes "a" without one. The loop
    // stops early once the reader has reported a problem.
    for (int i = 0; i < 100 && bad.empty(); ++i) {
        auto failure =
            store_->save(key_, session(i % 2 == 0 ? std::string(2000, 'b') : "a", i % 2 == 0));
        ASSERT_FALSE(failure) << failure->description();
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad, "");
    // At least one successful read shows the reader really ran while the saves were happening.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// Each save is killed at its rename and leaves its new temporary file behind. The old entry must
// still load, and remove, or a later save, must clear such leftovers.
TEST_F(PlaintextFileTokenStoreTest, AWriterKilledBeforeItsRenameLeavesNoTokenBehind) {
    ASSERT_FALSE(store_->save(key_, session("kept-token")));
    // An empty string from runKilledAtRename means the kill itself worked.
    auto killedSave = [&] {
        return test::runKilledAtRename([&] { store_->save(key_, session("killed-token")); });
    };

    // Killed, then logged out: no file keeps either token.
    ASSERT_EQ(killedSave(), "");
    // Exactly one file, the unrenamed temporary, holds the killed token.
    ASSERT_EQ(filesHolding(folder_, "killed-token").size(), 1u) << "the kill left its new file";
    // The rename never happened, so the entry still holds the previous token.
    EXPECT_EQ(store_->load(key_).value().token().accessToken(), "kept-token");
    EXPECT_FALSE(store_->remove(key_));
    // Zero files means remove took the leftover temporary along with the entry.
    EXPECT_EQ(filesIn(folder_), 0u);

    // Killed twice (the second writer's save took the first one's leftover), then saved: the
    // save repairs, only the entry stays.
    ASSERT_EQ(killedSave(), "");
    ASSERT_EQ(killedSave(), "");
    ASSERT_EQ(filesHolding(folder_, "killed-token").size(), 1u);
    // This save clears the remaining leftover, and its own rename leaves only the entry.
    ASSERT_FALSE(store_->save(key_, session("next-token")));
    EXPECT_EQ(filesHolding(folder_, "killed-token"), std::vector<std::string>{});
    EXPECT_EQ(filesIn(folder_), 1u);
    EXPECT_EQ(store_->load(key_).value().token().accessToken(), "next-token");

    // A writer still at its rename holds its file: a removal meanwhile leaves it to its writer.
    // Killed there, it is a leftover like the others.
    test::StoppedAtRename writer([&] { store_->save(key_, session("stopped-token")); });
    ASSERT_EQ(writer.failure(), "");
    // Removal succeeds but must leave the held temporary to its writer, as the next check shows.
    EXPECT_FALSE(store_->remove(key_));
    EXPECT_EQ(filesHolding(folder_, "stopped-token").size(), 1u);
    EXPECT_EQ(writer.kill(), "");
    // After the kill nobody holds the file, so this removal takes it and the folder ends up empty.
    EXPECT_FALSE(store_->remove(key_));
    EXPECT_EQ(filesIn(folder_), 0u);
}

// Cleanup on remove must delete a file only if it is a regular file, its name is exactly this
// key's temporary prefix followed by 16 lowercase hexadecimal digits, and no flock is held on it.
// Links, other keys' files, names of other lengths or case, and held files stay.
TEST_F(PlaintextFileTokenStoreTest, OnlyThisKeysTemporaryFilesNobodyHoldsGo) {
    const TokenStoreKey other{"client.app", "com.example.other"};
    ASSERT_FALSE(store_->save(key_, session("mine")));
    ASSERT_FALSE(store_->save(other, session("theirs")));
    // This key's temporary names begin with this prefix; the cases append their suffixes to it.
    const std::string mine = "." + detail::tokenFileName(key_) + ".tmp-";
    const std::string theirs = "." + detail::tokenFileName(other) + ".tmp-";
    // A file outside the store folder that a planted link points to, used to prove nothing follows
    // the link.
    const fs::path target = root_ / "elsewhere";
    writeFile(target, "not the store's");
    // link plants a symbolic link instead of a file; goes tells whether remove should delete the
    // file.
    struct Case {
        const char* name;
        std::string file;
        bool link;
        bool goes;
    };
    const Case cases[] = {
        {"this key's, left by a killed writer", mine + "0123456789abcdef", false, true},
        {"this key's, a writer at work holds it", mine + "fedcba9876543210", false, false},
        {"another key's", theirs + "0123456789abcdef", false, false},
        {"a name this store never writes (short)", mine + "0123", false, false},
        {"a name this store never writes (long)", mine + "0123456789abcdef0", false, false},
        {"a name this store never writes (upper case)", mine + "0123456789ABCDEF", false, false},
        {"a symbolic link under this key's name", mine + "00112233445566ff", true, false},
    };
    for (const auto& c : cases) {
        if (c.link) {
            fs::create_symlink(target, folder_ / c.file);
        } else {
            writeFile(folder_ / c.file, "a session");
        }
    }
    // A writer of another process holds its file (flock, on a description of its own).
    const int writer = ::open((folder_ / cases[1].file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // LOCK_NB makes the call fail instead of waiting if the file is already locked.
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);

    EXPECT_FALSE(store_->remove(key_));
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(fs::symlink_status(folder_ / c.file)), !c.goes) << c.name;
    }
    // The target still holds its bytes, so the link was neither followed nor written through.
    EXPECT_EQ(readAll(target), "not the store's");
    EXPECT_EQ(store_->load(other).value().token().accessToken(), "theirs");

    // Its writer gone, the held file is a leftover as well.
    ::close(writer);
    // close released the lock, so this save of the same key deletes the formerly held temporary.
    ASSERT_FALSE(store_->save(key_, session("again")));
    EXPECT_FALSE(fs::exists(folder_ / cases[1].file));
}

// Each case plants something at the entry's path. load must refuse it with the listed code and
// name the entry's path in its message: wrong file type or mode gives insecure, bad content gives
// corrupt.
TEST_F(PlaintextFileTokenStoreTest, RefusesHostileEntries) {
    ASSERT_FALSE(store_->save(key_, session("mine")));
    // The store's own bytes for key_; the mode cases reuse them, so only the mode can be the
    // reason for refusal.
    const std::string valid = readAll(entry(key_));
    const TokenStoreKey other{"other.app", "com.example.host"};
    // Well-formed file bytes for a different key. Planted under key_'s name they must still be
    // refused, so the reader has to check the key stored inside the file.
    const std::string othersFile = *detail::writeTokenFile(other, session("theirs"));
    const fs::path target = root_ / "elsewhere.json";
    writeFile(target, valid);

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        TokenStoreErrorCode code;
    };
    // A FIFO opened for reading without O_NONBLOCK waits for a writer, so the type must be
    // rejected without such an open. Mode 0620 shows that group write alone is refused, and 30,000
    // nested brackets test a parser that could otherwise exhaust the stack.
    const Case cases[] = {
        {"symbolic link to a valid file", [&](const fs::path& p) { fs::create_symlink(target, p); },
         TokenStoreErrorCode::insecure},
        {"a FIFO (must not block the reader)",
         [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         TokenStoreErrorCode::insecure},
        {"a folder", [&](const fs::path& p) { fs::create_directory(p); },
         TokenStoreErrorCode::insecure},
        {"readable by others", [&](const fs::path& p) { writeFile(p, valid, 0644); },
         TokenStoreErrorCode::insecure},
        {"writable by the group", [&](const fs::path& p) { writeFile(p, valid, 0620); },
         TokenStoreErrorCode::insecure},
        {"empty", [&](const fs::path& p) { writeFile(p, ""); }, TokenStoreErrorCode::corrupt},
        {"truncated", [&](const fs::path& p) { writeFile(p, valid.substr(0, valid.size() / 2)); },
         TokenStoreErrorCode::corrupt},
        {"another key's file under this key's name",
         [&](const fs::path& p) { writeFile(p, othersFile); }, TokenStoreErrorCode::corrupt},
        {"binary noise", [&](const fs::path& p) { writeFile(p, std::string("\0\xff\x01{", 4)); },
         TokenStoreErrorCode::corrupt},
        {"nested 30,000 levels", [&](const fs::path& p) { writeFile(p, std::string(30000, '[')); },
         TokenStoreErrorCode::corrupt},
        {"larger than the limit",
         [&](const fs::path& p) {
             // Inserts 70,000 spaces before a final "}\n", so the file is far larger than the
             // entry while its bytes stay mostly whitespace.
             writeFile(p, valid.substr(0, valid.size() - 2) + std::string(70000, ' ') + "}\n");
         },
         TokenStoreErrorCode::corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears what the previous case planted, including the folder case, so each
        // case starts from an empty path.
        fs::remove_all(entry(key_));
        c.plant(entry(key_));
        auto loaded = store_->load(key_);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().code(), c.code) << loaded.error().description();
        // The message must contain the entry's path so a user can find the offending file.
        EXPECT_NE(loaded.error().message().find(entry(key_).string()), std::string::npos)
            << loaded.error().message();
    }
    // The symbolic-link case read nothing through the link and changed nothing behind it.
    EXPECT_EQ(readAll(target), valid);  // nothing followed the link

    // A saving replaces a planted link itself, never what it points to.
    fs::remove_all(entry(key_));
    // A link planted at the entry's path: the save must replace the link itself and leave the
    // target's bytes unchanged.
    fs::create_symlink(target, entry(key_));
    ASSERT_FALSE(store_->save(key_, session("new")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry(key_))));
    EXPECT_EQ(readAll(target), valid);
    EXPECT_EQ(store_->load(key_).value().token().accessToken(), "new");
}

// A folder others can reach (0755) makes both load and save insecure, and the message suggests
// "chmod 700". remove still works, so logging out isn't blocked.
TEST_F(PlaintextFileTokenStoreTest, RefusesAFolderOthersCanReach) {
    ASSERT_FALSE(store_->save(key_, session("mine")));
    ::chmod(folder_.c_str(), 0755);
    auto loaded = store_->load(key_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code(), TokenStoreErrorCode::insecure);
    EXPECT_NE(loaded.error().message().find("chmod 700"), std::string::npos);
    auto saved = store_->save(key_, session("other"));
    // save returns an optional error, so true here means the save was refused.
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->code(), TokenStoreErrorCode::insecure);
    // Logging out still takes the entry away.
    EXPECT_FALSE(store_->remove(key_));
    EXPECT_FALSE(fs::exists(entry(key_)));

    // A folder that is a link, or a file.
    fs::remove_all(folder_);
    // The second argument copies root_'s attributes; the chmod that follows makes the real folder
    // private, so that only the link can be the reason for refusal.
    fs::create_directory(root_ / "real", root_);
    ::chmod((root_ / "real").c_str(), 0700);
    fs::create_directory_symlink(root_ / "real", folder_);
    EXPECT_EQ(store_->save(key_, session("x"))->code(), TokenStoreErrorCode::insecure);
    EXPECT_EQ(store_->load(key_).error(), TokenStoreErrorCode::insecure);
    // The real folder stays empty, so the refused save wrote nothing through the link.
    EXPECT_TRUE(fs::is_empty(root_ / "real"));
    fs::remove(folder_);
    writeFile(folder_, "not a folder");
    EXPECT_EQ(store_->load(key_).error(), TokenStoreErrorCode::insecure);
    // With a regular file where the folder should be, the save fails, since a true optional
    // carries an error.
    EXPECT_TRUE(store_->save(key_, session("x")));
}

// Needs root to give files away. An entry owned by another uid is refused with "another user", and
// a folder owned by another uid makes save insecure.
TEST_F(PlaintextFileTokenStoreTest, RefusesFilesOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    ASSERT_FALSE(store_->save(key_, session("mine")));
    // A uid other than the test's own, so the store sees an entry owned by someone else.
    ASSERT_EQ(::chown(entry(key_).c_str(), 65534, 65534), 0);
    auto loaded = store_->load(key_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code(), TokenStoreErrorCode::insecure);
    EXPECT_NE(loaded.error().message().find("another user"), std::string::npos);
    ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(store_->save(key_, session("x"))->code(), TokenStoreErrorCode::insecure);
}

// XDG_STATE_HOME counts only when it is absolute; a relative, empty or unset value falls back to
// HOME/.local/state. Either way "tarlo" is appended.
TEST(PlaintextFileTokenStoreLocationTest, FollowsXdgStateHome) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    // Saves the original values, recording a missing variable as nullopt, so the restore below
    // unsets it instead of setting it empty.
    for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
        const char* value = std::getenv(name);
        saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    struct Case {
        const char* name;
        std::optional<std::string> state;
        std::string expected;
    };
    ::setenv("HOME", "/home/someone", 1);
    const Case cases[] = {
        {"absolute", "/var/state", "/var/state/tarlo"},
        {"relative (ignored)", "state", "/home/someone/.local/state/tarlo"},
        {"empty (ignored)", "", "/home/someone/.local/state/tarlo"},
        {"unset", std::nullopt, "/home/someone/.local/state/tarlo"},
    };
    for (const auto& c : cases) {
        if (c.state) {
            ::setenv("XDG_STATE_HOME", c.state->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
        EXPECT_EQ(PlaintextFileTokenStore::defaultDirectory(), c.expected) << c.name;
    }
    ::unsetenv("XDG_STATE_HOME");
    // The plaintextFile() factory picks up the same default, here computed from HOME because
    // XDG_STATE_HOME is unset.
    EXPECT_EQ(TokenStore::plaintextFile()->description(),
              "plain-text files in /home/someone/.local/state/tarlo");
    // Only EXPECTs precede this point, so the restore always runs even when a case fails.
    for (const auto& s : saved) {
        if (s.value) {
            ::setenv(s.name, s.value->c_str(), 1);
        } else {
            ::unsetenv(s.name);
        }
    }
}

// The in-memory store is neither plain text nor blocking. A second save replaces the first, and
// {"a", ""} is a different key from {"a", "b"}. The error description combines the code's name,
// its number and the message.
TEST(InMemoryTokenStoreTest, KeepsOneEntryPerKey) {
    auto store = TokenStore::inMemory();
    EXPECT_FALSE(store->isPlaintext());
    EXPECT_FALSE(store->mayBlock());
    const TokenStoreKey a{"a", "b"}, b{"a", ""};
    EXPECT_EQ(store->load(a).error(), TokenStoreErrorCode::notFound);
    ASSERT_FALSE(store->save(a, session("1")));
    ASSERT_FALSE(store->save(a, session("2")));
    EXPECT_EQ(store->load(a).value().token().accessToken(), "2");
    EXPECT_EQ(store->load(b).error(), TokenStoreErrorCode::notFound);
    EXPECT_FALSE(store->remove(a));
    EXPECT_EQ(store->load(a).error(), TokenStoreErrorCode::notFound);
    EXPECT_EQ(TokenStoreError(TokenStoreErrorCode::superseded, "why").description(),
              "TokenStoreError.superseded (8): why");
}

}  // namespace
}  // namespace tarlo
