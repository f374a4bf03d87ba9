// The stored form of a session and the expiry rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarlo/store/stored_session.h"

namespace tarlo {
namespace {

using Clock = StoredSession::Clock;
using namespace std::chrono_literals;

// The access token holds UTF-8 bytes and a slash, so the JSON text tests both raw non-ASCII output
// and slash escaping.
TarloAuthToken token(double expiresIn = 3600) {
    return TarloAuthToken("access-\xC3\xA9/1", "refresh-2", expiresIn, "Bearer");
}

TEST(StoredSessionTest, WritesAndReadsBackEveryField) {
    const auto issued = Clock::time_point(std::chrono::milliseconds(1734260000123));
    // The account is built with a token, which the stored session drops, as the next check
    // confirms.
    TarloUser account("user-1", "0xabc", "sub/\"1\"", token());  // its token is not kept
    StoredSession session(token(1.5), issued, account);
    EXPECT_FALSE(session.account()->accessTokenInfo());

    auto text = session.toJSON();
    ASSERT_TRUE(text);
    // Keys appear in a fixed order, "/" is escaped as "\/", non-ASCII bytes stay raw UTF-8,
    // expires_in keeps its fraction and issued_at_ms is whole milliseconds.
    EXPECT_EQ(
        *text,
        "{\"version\":1,\"token\":{\"access_token\":\"access-\xC3\xA9\\/1\",\"expires_in\":1.5,"
        "\"token_type\":\"Bearer\",\"refresh_token\":\"refresh-2\"},\"issued_at_ms\":"
        "1734260000123,\"account\":{\"userid\":\"user-1\",\"address\":\"0xabc\",\"sub\":"
        "\"sub\\/\\\"1\\\"\"}}");
    auto back = StoredSession::fromJSON(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token().accessToken(), "access-\xC3\xA9/1");
    EXPECT_EQ(back->token().refreshToken(), "refresh-2");
    EXPECT_EQ(back->token().expiresIn(), 1.5);
    EXPECT_EQ(back->token().tokenType(), "Bearer");
    EXPECT_EQ(back->issuedAt(), issued);
    ASSERT_TRUE(back->account());
    EXPECT_EQ(back->account()->sub(), "sub/\"1\"");
    // Writing the read-back session gives the same text, so a round trip is stable.
    EXPECT_EQ(back->toJSON(), text);

    // A session built without an account reads back with no account.
    StoredSession withoutAccount(token(), issued);
    auto bare = StoredSession::fromJSON(*withoutAccount.toJSON());
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->account());
}

// fromJSON must accept only the stored form; reads says whether a value comes back. Unknown keys
// and a whole-valued 5.0 are accepted. A version other than the number 1, a missing refresh_token,
// negative, fractional or unrepresentable issue times, a misspelled or null account, and bytes
// that aren't UTF-8 are all refused.
TEST(StoredSessionTest, RefusesWhatIsNotTheStoredForm) {
    const std::string tokenJSON =
        R"({"access_token":"a","expires_in":60,"token_type":"Bearer","refresh_token":"r"})";
    const std::string accountJSON = R"({"userid":"u","address":"a","sub":"s"})";
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    const Case cases[] = {
        {"complete",
         R"({"version":1,"token":)" + tokenJSON + R"(,"issued_at_ms":5,"account":)" + accountJSON +
             "}",
         true},
        {"unknown keys are ignored",
         R"({"version":1,"x":[1],"token":)" + tokenJSON + R"(,"issued_at_ms":5.0})", true},
        {"empty", "", false},
        {"truncated", R"({"version":1,"token":)" + tokenJSON.substr(0, 20), false},
        {"not an object", "[1]", false},
        {"another version", R"({"version":2,"token":)" + tokenJSON + R"(,"issued_at_ms":5})",
         false},
        {"version as text", R"({"version":"1","token":)" + tokenJSON + R"(,"issued_at_ms":5})",
         false},
        {"no version", R"({"token":)" + tokenJSON + R"(,"issued_at_ms":5})", false},
        {"no token", R"({"version":1,"issued_at_ms":5})", false},
        {"token without refresh_token",
         R"({"version":1,"token":{"access_token":"a","expires_in":60,"token_type":"B"},)"
         R"("issued_at_ms":5})",
         false},
        {"no issue time", R"({"version":1,"token":)" + tokenJSON + "}", false},
        {"negative issue time", R"({"version":1,"token":)" + tokenJSON + R"(,"issued_at_ms":-1})",
         false},
        {"fractional issue time",
         R"({"version":1,"token":)" + tokenJSON + R"(,"issued_at_ms":5.5})", false},
        {"issue time beyond the clock",
         R"({"version":1,"token":)" + tokenJSON + R"(,"issued_at_ms":1e300})", false},
        {"account of the wrong shape",
         R"({"version":1,"token":)" + tokenJSON + R"(,"issued_at_ms":5,"account":{"userId":"u"}})",
         false},
        {"account null",
         R"({"version":1,"token":)" + tokenJSON + R"(,"issued_at_ms":5,"account":null})", false},
        {"not UTF-8",
         "{\"version\":1,\"token\":{\"access_token\":\"\xFF\",\"expires_in\":1,"
         "\"token_type\":\"B\",\"refresh_token\":\"r\"},\"issued_at_ms\":5}",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StoredSession::fromJSON(c.text).has_value(), c.reads) << c.name;
    }
}

// Each case checks that the remaining time is the lifetime capped at kYear, minus the age, but
// never below 0. NaN, zero and negative lifetimes count as 0, and an issue time in the future
// counts as age 0. isExpired must hold exactly when nothing remains.
TEST(StoredSessionTest, RemainingLifetime) {
    const auto now = Clock::time_point(std::chrono::seconds(1'700'000'000));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 366 × 24 × 3600 = 31,622,400 seconds, the cap on any lifetime.
    const double kYear = 366.0 * 24 * 3600;
    struct Case {
        const char* name;
        double expiresIn;
        Clock::duration age;  // now - issue time
        double remaining;
    };
    // The cap applies to the lifetime before the age is subtracted. For 1e300 at 10 seconds old,
    // 31,622,400 − 10 = 31,622,390, and at 366 days old the result reaches 0. With age −30 seconds
    // and lifetime 60 the result is 60, not 90, so a future issue time never extends the lifetime.
    const Case cases[] = {
        {"fresh", 3600, 0s, 3600},
        {"half way", 3600, 1800s, 1800},
        {"one second left", 3600, 3599s, 1},
        {"just expired", 3600, 3600s, 0},
        {"long expired", 3600, 24h * 400, 0},
        {"no lifetime", 0, 0s, 0},
        {"negative lifetime", -5, 0s, 0},
        {"lifetime not a number", nan, 0s, 0},
        // A lifetime past a year and a day counts as that: whatever remains converts to the
        // clock's nanoseconds and to whole seconds.
        {"a year and a day", kYear, 0s, kYear},
        {"just past a year and a day", kYear + 1, 0s, kYear},
        {"more seconds than the clock's nanoseconds hold", 9.3e9, 0s, kYear},
        {"a lifetime no clock can hold", 1e300, 10s, kYear - 10},
        {"the largest number", std::numeric_limits<double>::max(), 0s, kYear},
        {"infinite lifetime", inf, 0s, kYear},
        {"a huge lifetime, a year and a day old", 1e300, 24h * 366, 0},
        // An issue time ahead of the clock (the clock was stepped back): as young as can be.
        {"issued a little ahead of this clock", 60, -30s, 60},
        {"issued an hour ahead of this clock", 3600, -1h, 3600},
        {"issued a year ahead of this clock", 3600, -24h * 365, 3600},
    };
    for (const auto& c : cases) {
        // A negative age puts the issue time after now.
        StoredSession session(token(c.expiresIn), now - c.age);
        EXPECT_DOUBLE_EQ(session.remainingSeconds(now), c.remaining) << c.name;
        // isExpired and remainingSeconds must agree on each case, expiry meaning exactly zero
        // remaining.
        EXPECT_EQ(session.isExpired(now), c.remaining == 0) << c.name;
    }
}

}  // namespace
}  // namespace tarlo
