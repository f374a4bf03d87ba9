// The Secret Service store against a real keyring: a private session bus and gnome-keyring-daemon
// started and stopped by the fixture.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/store/secret_service_token_store.h"
#include "support/private_secret_service.h"

namespace tarlo {
namespace {

using platform::linux_adapter::SecretServiceTokenStore;
using Clock = StoredSession::Clock;

// The issue time is a fixed value in milliseconds, so issuedAt read back from the keyring compares
// exactly with that of any other session() call, whatever its token.
StoredSession session(const std::string& access) {
    return StoredSession(TarloAuthToken(access, "refresh", 3600, "Bearer"),
                         Clock::time_point(std::chrono::milliseconds(1734260000123)),
                         TarloUser("user-1", "0xaddress", "sub"));
}

// SetUp starts the private bus and keyring and fails the test if either won't come up; store_ is
// created at construction, before SetUp runs.
class SecretServiceTokenStoreTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(service_.start(&error)) << error;
    }

    /// secret-tool (libsecret's own command) as an independent reader of the keyring.
    test::ProgramRun secretTool(std::vector<std::string> arguments) {
        // Runs secret-tool in the private service's environment, so it talks to the same bus and
        // keyring as the store.
        arguments.insert(arguments.begin(), "secret-tool");
        return test::runProgram(arguments, service_.environment());
    }

    test::PrivateSecretService service_;
    std::shared_ptr<TokenStore> store_ = TokenStore::secretService();
    const TokenStoreKey key_{"client.app", "com.example.host"};
};

// Two saves for one key leave one item, and all fields come back, including the exact issue time.
// secret-tool then sees that item's label, schema and latest token, and after remove a lookup
// finds nothing.
TEST_F(SecretServiceTokenStoreTest, SavesLoadsAndRemovesOneItem) {
    EXPECT_FALSE(store_->isPlaintext());
    EXPECT_TRUE(store_->mayBlock());
    EXPECT_EQ(store_->load(key_).error(), TokenStoreErrorCode::notFound);

    auto failure = store_->save(key_, session("first"));
    ASSERT_FALSE(failure) << failure->description();
    failure = store_->save(key_, session("second"));  // replaces, never adds
    ASSERT_FALSE(failure) << failure->description();
    auto loaded = store_->load(key_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().description();
    EXPECT_EQ(loaded.value().token().accessToken(), "second");
    EXPECT_EQ(loaded.value().issuedAt(), session("x").issuedAt());
    EXPECT_EQ(loaded.value().account()->address(), "0xaddress");

    // Another process finds it in the keyring under the schema's attributes and label.
    auto search =
        secretTool({"search", "--all", "client_id", "client.app", "bundle_id", "com.example.host"});
    EXPECT_EQ(search.exitCode, 0) << search.output;
    EXPECT_NE(search.output.find("label = tarlo wallet login: com.example.host (client id "
                                 "client.app)"),
              std::string::npos)
        << search.output;
    EXPECT_NE(search.output.find("schema = tarlo.Session"), std::string::npos) << search.output;
    EXPECT_NE(search.output.find("\"access_token\":\"second\""), std::string::npos);
    EXPECT_EQ(search.output.find("\"access_token\":\"first\""), std::string::npos);

    EXPECT_FALSE(store_->remove(key_));
    EXPECT_EQ(store_->load(key_).error(), TokenStoreErrorCode::notFound);
    // lookup prints the secret of a match; empty output means no item remains.
    EXPECT_EQ(
        secretTool({"lookup", "client_id", "client.app", "bundle_id", "com.example.host"}).output,
        "");
    EXPECT_FALSE(store_->remove(key_));  // nothing there: still fine
}

// Keys differing only in client id, or with an empty bundle id, must map to separate keyring
// items.
TEST_F(SecretServiceTokenStoreTest, KeysDoNotSeeEachOther) {
    const TokenStoreKey otherClient{"other.app", "com.example.host"};
    const TokenStoreKey noBundle{"client.app", ""};
    ASSERT_FALSE(store_->save(key_, session("mine")));
    EXPECT_EQ(store_->load(otherClient).error(), TokenStoreErrorCode::notFound);
    EXPECT_EQ(store_->load(noBundle).error(), TokenStoreErrorCode::notFound);
    ASSERT_FALSE(store_->save(otherClient, session("theirs")));
    EXPECT_FALSE(store_->remove(otherClient));
    EXPECT_EQ(store_->load(key_).value().token().accessToken(), "mine");
    // With an empty bundle id the label leaves out the ": bundle" part.
    EXPECT_EQ(SecretServiceTokenStore::label(noBundle),
              "tarlo wallet login (client id client.app)");
}

TEST_F(SecretServiceTokenStoreTest, AnItemOfAnotherProgramIsCorruptNotACrash) {
    // Another program stored something under the same attributes but not the library's schema:
    // not found. Under the library's schema: refused as corrupt.
    auto stored =
        test::runProgram({"secret-tool", "store", "--label=planted", "xdg:schema", "tarlo.Session",
                          "client_id", "client.app", "bundle_id", "com.example.host"},
                         service_.environment(), "{\"version\":1,\"token\":", 10);
    ASSERT_EQ(stored.exitCode, 0) << stored.output;
    auto loaded = store_->load(key_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code(), TokenStoreErrorCode::corrupt) << loaded.error().description();
    // Removing the corrupt item still succeeds, and afterwards load reports notFound.
    EXPECT_FALSE(store_->remove(key_));
    EXPECT_EQ(store_->load(key_).error(), TokenStoreErrorCode::notFound);
}

TEST_F(SecretServiceTokenStoreTest, ALockedKeyringThatStaysLockedIsAClearError) {
    ASSERT_FALSE(store_->save(key_, session("mine")));
    std::string output;
    // Locks the login keyring after the save; output carries the diagnostic if locking fails.
    ASSERT_TRUE(service_.lockLoginKeyring(&output)) << output;
    // Nobody can answer the unlock prompt here (no prompter on this bus): it is dismissed.
    auto loaded = store_->load(key_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code(), TokenStoreErrorCode::locked) << loaded.error().description();
    auto saved = store_->save(key_, session("again"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->code(), TokenStoreErrorCode::locked) << saved->description();
}

// Stops the keyring daemon, then the whole bus. Every operation must report unavailable, the
// message must mention the Secret Service, and the test process must keep running.
TEST_F(SecretServiceTokenStoreTest, ServiceGoneIsAClearError) {
    ASSERT_FALSE(store_->save(key_, session("mine")));
    service_.stopKeyring();
    auto loaded = store_->load(key_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code(), TokenStoreErrorCode::unavailable)
        << loaded.error().description();
    EXPECT_NE(loaded.error().message().find("Secret Service"), std::string::npos);
    EXPECT_EQ(store_->save(key_, session("x"))->code(), TokenStoreErrorCode::unavailable);
    EXPECT_EQ(store_->remove(key_)->code(), TokenStoreErrorCode::unavailable);

    // The bus goes too: still an error, and this process lives on.
    service_.stopBus();
    EXPECT_EQ(store_->load(key_).error(), TokenStoreErrorCode::unavailable);
    EXPECT_EQ(store_->save(key_, session("x"))->code(), TokenStoreErrorCode::unavailable);
}

// The bus address names a socket that doesn't exist, and the store is created only after the
// address is set. load, save and remove all report unavailable, with "no session bus" in the
// message.
TEST(SecretServiceUnreachableTest, NoSessionBusIsAClearError) {
    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarlo-test-bus", 1);
    auto store = TokenStore::secretService();
    const TokenStoreKey key{"client.app", "com.example.host"};
    auto loaded = store->load(key);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code(), TokenStoreErrorCode::unavailable)
        << loaded.error().description();
    EXPECT_NE(loaded.error().message().find("no session bus"), std::string::npos)
        << loaded.error().message();
    EXPECT_EQ(store->save(key, session("x"))->code(), TokenStoreErrorCode::unavailable);
    EXPECT_EQ(store->remove(key)->code(), TokenStoreErrorCode::unavailable);
    if (saved) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

TEST(SecretServiceUnreachableTest, ABusWithoutASecretServiceIsAClearError) {
    test::PrivateSecretService service;
    std::string error;
    // withKeyring false starts only the bus, so no Secret Service answers on it.
    ASSERT_TRUE(service.start(&error, /*withKeyring=*/false)) << error;
    auto store = TokenStore::secretService();
    auto loaded = store->load({"client.app", ""});
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code(), TokenStoreErrorCode::unavailable)
        << loaded.error().description();
}

}  // namespace
}  // namespace tarlo
