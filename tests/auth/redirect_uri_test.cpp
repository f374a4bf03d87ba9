// The redirect URI as a public value, and the test a host runs on its command line: the same
// answer as the manager's open-URL entry point for every text, our redirect or not.
#include <gtest/gtest.h>

#include "tarlo/auth/auth_manager.h"
#include "tarlo/auth/redirect_uri.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"

namespace tarlo {
namespace {

using platform::Bundle;

class RedirectURITest : public testing::Test {
protected:
    void SetUp() override { configure("AbC.ios.app", "com.example.host"); }
    void TearDown() override { Bundle::setMain(nullptr); }

    static void configure(const std::string& clientId, const std::optional<std::string>& bundle) {
        Bundle::setMain(Bundle::withInfoDictionary(bundle, {}));
        TarloApp::shared().configure(TarloConfigure(clientId, 2, "", std::nullopt));
    }
};

struct ArgvCase {
    std::string name;
    std::string text;
    bool ours;
};

void PrintTo(const ArgvCase& c, std::ostream* out) {
    *out << c.name;
}

std::string caseName(const testing::TestParamInfo<ArgvCase>& info) {
    return info.param.name;
}

class RedirectArgvTest : public RedirectURITest, public testing::WithParamInterface<ArgvCase> {};

// What a desktop may start the host with: our redirect in any case and with anything after its
// authority, and texts that are not it.
INSTANTIATE_TEST_SUITE_P(
    Texts, RedirectArgvTest,
    testing::Values(
        ArgvCase{"Exact", "tarloAbC://com.example.host", true},
        ArgvCase{"LowerCase", "tarloabc://com.example.host", true},
        ArgvCase{"UpperCase", "TARLOABC://COM.EXAMPLE.HOST/", true},
        ArgvCase{"PathQueryFragment", "tarloabc://com.example.host/back?request_id=R-1&x=%2F#done",
                 true},
        ArgvCase{"QueryWithoutPath", "tarloabc://com.example.host?request_id=R-1", true},
        ArgvCase{"AnotherScheme", "https://com.example.host/", false},
        ArgvCase{"WalletScheme", "tarlo-wallet://com.example.host/", false},
        ArgvCase{"LongerScheme", "tarloabcx://com.example.host", false},
        ArgvCase{"OursInsideQuery", "https://evil.example/?next=tarloAbC://com.example.host",
                 false},
        ArgvCase{"OursInsidePath", "tarloabc://other.example/tarloabc://com.example.host", false},
        ArgvCase{"OursAfterFileScheme", "file:///x/tarloabc://com.example.host", false},
        ArgvCase{"LongerHost", "tarloabc://com.example.host.evil.example/", false},
        ArgvCase{"UserInfo", "tarloabc://user@com.example.host/", false},
        ArgvCase{"Port", "tarloabc://com.example.host:443/", false},
        ArgvCase{"LeadingSpace", " tarloabc://com.example.host", false},
        ArgvCase{"Empty", "", false}, ArgvCase{"Option", "--login", false},
        ArgvCase{"FileName", "/home/user/document.txt", false},
        ArgvCase{"SchemeOnly", "tarloabc:", false},
        ArgvCase{"NoAuthority", "tarloabc:com.example.host", false},
        ArgvCase{"NotUTF8InHost", "tarloabc://com.example.\xff\xfehost/", false},
        ArgvCase{"NotUTF8InPath", "tarloabc://com.example.host/\xff\xfe?x=\xc3", true},
        ArgvCase{"NotUTF8Alone", "\xc3\x28\xa0\xa1", false},
        ArgvCase{"EmbeddedNUL", std::string("tarloabc://com.example.host\0/", 29), false}),
    caseName);

TEST_P(RedirectArgvTest, AnswersAsTheOpenURLEntryPoint) {
    const auto& c = GetParam();
    EXPECT_EQ(isRedirectURI(c.text), c.ours);
    // The entry point, where the text is an address at all, gives the same answer.
    if (auto url = platform::URL::make(c.text)) {
        AuthManager manager;
        EXPECT_EQ(manager.application(nullptr, *url), c.ours);
    } else {
        EXPECT_FALSE(c.ours);
    }
}

// For the shapes of client ids and bundle identifiers the world issues, the redirect URI the
// library gives is an address, the manager's own, and the test takes it back.
TEST_F(RedirectURITest, TheValueIsTakenBackForEveryShapeOfConfiguration) {
    const auto& base = TarloApp::shared().deeplinkBaseURL();
    const std::string domain = base.substr(base.find("://") + 3);
    struct Case {
        std::string clientId;
        std::optional<std::string> bundle;
        std::optional<std::string> expected;  // the normalised address; none when none is made
    };
    const std::vector<Case> cases = {
        {"Client.App", "com.example.host", "tarloclient://com.example.host/"},
        {"ABC", "Com.Example.Host", "tarloabc://Com.Example.Host/"},
        {"x+y-z.app", "com.example.host", "tarlox+y-z://com.example.host/"},
        {"", "com.example.host", "tarlo://com.example.host/"},
        {"abcdefghijklmnopqrstuvwxyz012345678", "a",
         "tarloabcdefghijklmnopqrstuvwxyz012345678://a/"},
        {"client.x", std::nullopt, "tarloclient://" + domain + "/"},
        {"my_app.x", "com.example.host", std::nullopt},
        {"a b.x", "com.example.host", std::nullopt},
        {"a://b.x", "com.example.host", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clientId + " " + c.bundle.value_or("(none)"));
        configure(c.clientId, c.bundle);
        auto value = redirectURI();
        ASSERT_EQ(value.has_value(), c.expected.has_value());
        if (!value) {
            EXPECT_FALSE(isRedirectURI(AuthManager::makeRedirectURI()));
            continue;
        }
        EXPECT_EQ(value->absoluteString(), *c.expected);
        EXPECT_TRUE(isRedirectURI(value->absoluteString()));
        EXPECT_TRUE(isRedirectURI(AuthManager::makeRedirectURI() + "/back?request_id=R"));
        AuthManager manager;
        EXPECT_TRUE(manager.application(nullptr, *value));
    }
}

// (The unconfigured library, which no test process can return to, has its own test program.)
TEST_F(RedirectURITest, NothingIsOursWhileTheClientIdMakesNoScheme) {
    configure("no_scheme", "com.example.host");
    EXPECT_FALSE(redirectURI());
    EXPECT_FALSE(isRedirectURI("tarlono_scheme://com.example.host"));
    EXPECT_FALSE(isRedirectURI("tarlo://com.example.host"));
}

}  // namespace
}  // namespace tarlo
