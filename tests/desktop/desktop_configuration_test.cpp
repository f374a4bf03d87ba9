// The desktop configuration in one call: every setting lands where the library reads it, and a
// setting that cannot work is refused with its name before anything changes.
#include <gtest/gtest.h>

#include "tarlo/auth/redirect_uri.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/desktop/desktop_configuration.h"
#include "tarlo/desktop/redirect_scheme.h"
#include "tarlo/platform/bundle.h"

namespace tarlo::desktop {
namespace {

using platform::Bundle;

class DesktopConfigurationTest : public testing::Test {
protected:
    // Known settings for the bundle, the configuration and the key, so that expectUnchanged can
    // check a refusal against them. The configuration is not reset in TearDown, but the next SetUp
    // overwrites it.
    void SetUp() override {
        Bundle::setMain(Bundle::withInfoDictionary("com.example.before", {}));
        TarloApp::shared().configure(
            TarloConfigure("before.app", 7, "https://before.example", std::nullopt));
        TarloApp::shared().setJwtSigningKey("key before");
    }
    void TearDown() override {
        Bundle::setMain(nullptr);
        TarloApp::shared().setJwtSigningKey(std::nullopt);
    }

    static void expectUnchanged() {
        EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.example.before");
        auto options = TarloApp::shared().options();
        ASSERT_TRUE(options);
        EXPECT_EQ(options->clientId, "before.app");
        EXPECT_EQ(options->serverVersion, 7);
        EXPECT_EQ(options->baseURL, "https://before.example");
        EXPECT_EQ(TarloApp::shared().jwtSigningKey(), "key before");
    }
};

TEST_F(DesktopConfigurationTest, EverySettingLandsWhereTheLibraryReadsIt) {
    // A call with every setting given, using designated initializers in declaration order.
    auto done = configure({.applicationId = "com.example.Host",
                           .clientId = "Host.example.app",
                           .serviceURL = "http://127.0.0.1:8700",
                           .signingKey = "secret"});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.example.Host");
    // The client id is stored in the bundle's info dictionary under TarloClientId, the key
    // configure(baseURL) reads in the configuration tests.
    auto clientId = Bundle::main()->objectForInfoDictionaryKey("TarloClientId");
    ASSERT_TRUE(clientId && clientId->string());
    EXPECT_EQ(*clientId->string(), "Host.example.app");
    auto options = TarloApp::shared().options();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->clientId, "Host.example.app");
    // Version 2, the same as configuration from an Info.plist.
    EXPECT_EQ(options->serverVersion, 2);
    EXPECT_EQ(options->baseURL, "http://127.0.0.1:8700");
    EXPECT_FALSE(options->wechatConfigure);
    EXPECT_EQ(TarloApp::shared().jwtSigningKey(), "secret");
    // The redirect URI and the desktop's names follow from it.
    ASSERT_TRUE(redirectURI());
    EXPECT_EQ(redirectURI()->absoluteString(), "tarlohost://com.example.Host/");
    EXPECT_TRUE(isRedirectURI("tarloHost://com.example.host/?request_id=R"));
    auto scheme = RedirectScheme::configured();
    ASSERT_TRUE(scheme) << scheme.error().message();
    EXPECT_EQ(scheme.value().scheme(), "tarloHost");
    // The desktop file name is the application id followed by ".tarlo-redirect.desktop".
    EXPECT_EQ(scheme.value().desktopFileName(), "com.example.Host.tarlo-redirect.desktop");

    // No key: the key set before stays.
    ASSERT_TRUE(configure({.applicationId = "com.example.other",
                           .clientId = "other",
                           .serviceURL = "https://wallet.example/"}));
    EXPECT_EQ(TarloApp::shared().options()->clientId, "other");
    EXPECT_EQ(TarloApp::shared().jwtSigningKey(), "secret");
}

// Application ids of the shapes desktops use: each names a bundle, and the redirect URI made
// with it is taken back.
TEST_F(DesktopConfigurationTest, ApplicationIdsOfEveryShapeMakeARedirectURI) {
    // Underscore, mixed case, hyphens, a leading digit, a single character, and 128 characters. A
    // length of 129 is refused in the cases below.
    for (const std::string& id : std::vector<std::string>{"com.example_host", "org.gnome.Tetravex",
                                                          "io.github.user-name.App", "1password",
                                                          "a", std::string(128, 'x')}) {
        SCOPED_TRACE(id);
        auto done =
            configure({.applicationId = id, .clientId = "c.app", .serviceURL = "https://w"});
        ASSERT_TRUE(done) << done.error().message();
        ASSERT_TRUE(redirectURI());
        EXPECT_TRUE(isRedirectURI(redirectURI()->absoluteString() + "?request_id=R"));
        EXPECT_TRUE(RedirectScheme::configured());
    }
}

struct BadCase {
    std::string name;
    DesktopConfiguration configuration;
    DesktopErrorCode code;
    std::string named;  // what the message must name
};

void PrintTo(const BadCase& c, std::ostream* out) {
    *out << c.name;
}

std::string badCaseName(const testing::TestParamInfo<BadCase>& info) {
    return info.param.name;
}

class DesktopConfigurationRefusalTest : public DesktopConfigurationTest,
                                        public testing::WithParamInterface<BadCase> {};

// Fills the fields in order: application id, client id, service address, signing key. It saves
// naming them in every row.
DesktopConfiguration with(std::string applicationId, std::string clientId, std::string serviceURL,
                          std::optional<std::string> key = std::nullopt) {
    return {std::move(applicationId), std::move(clientId), std::move(serviceURL), std::move(key)};
}

constexpr auto badIdentifier = DesktopErrorCode::badIdentifier;
constexpr auto badConfiguration = DesktopErrorCode::badConfiguration;

// Faults in the application id give badIdentifier, and every other setting gives badConfiguration.
// An empty signing key is refused, while an absent one keeps the key set before.
INSTANTIATE_TEST_SUITE_P(
    Settings, DesktopConfigurationRefusalTest,
    testing::Values(
        BadCase{"EmptyApplicationId", with("", "c.app", "https://w.example"), badIdentifier,
                "application id"},
        BadCase{"ApplicationIdWithSlash", with("com/example", "c.app", "https://w.example"),
                badIdentifier, "application id"},
        BadCase{"ApplicationIdWithSpace", with("com.example host", "c.app", "https://w.example"),
                badIdentifier, "application id"},
        BadCase{"ApplicationIdLeadingDot", with(".example", "c.app", "https://w.example"),
                badIdentifier, "application id"},
        BadCase{"ApplicationIdNotUTF8", with("com.\xff", "c.app", "https://w.example"),
                badIdentifier, "application id"},
        BadCase{"ApplicationIdTooLong", with(std::string(129, 'a'), "c.app", "https://w.example"),
                badIdentifier, "application id"},
        BadCase{"EmptyClientId", with("com.example", "", "https://w.example"), badConfiguration,
                "client id"},
        BadCase{"ClientIdNoScheme", with("com.example", "my_app.x", "https://w.example"),
                badConfiguration, "client id"},
        BadCase{"ClientIdWithSlashes", with("com.example", "a://b.x", "https://w.example"),
                badConfiguration, "client id"},
        BadCase{"EmptyServiceAddress", with("com.example", "c.app", ""), badConfiguration,
                "service address"},
        BadCase{"ServiceAddressNoScheme", with("com.example", "c.app", "wallet.example"),
                badConfiguration, "service address"},
        BadCase{"ServiceAddressFtp", with("com.example", "c.app", "ftp://wallet.example"),
                badConfiguration, "service address"},
        BadCase{"ServiceAddressNoHost", with("com.example", "c.app", "https://"), badConfiguration,
                "service address"},
        BadCase{"ServiceAddressFile", with("com.example", "c.app", "file:///etc/passwd"),
                badConfiguration, "service address"},
        BadCase{"EmptySigningKey", with("com.example", "c.app", "https://w.example", ""),
                badConfiguration, "signing key"}),
    badCaseName);

TEST_P(DesktopConfigurationRefusalTest, NamesTheSettingAndChangesNothing) {
    const auto& c = GetParam();
    auto done = configure(c.configuration);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code(), c.code);
    // The message must name the setting at fault, and expectUnchanged checks that no setting
    // moved.
    EXPECT_NE(done.error().message().find(c.named), std::string::npos) << done.error().message();
    expectUnchanged();
}

}  // namespace
}  // namespace tarlo::desktop
