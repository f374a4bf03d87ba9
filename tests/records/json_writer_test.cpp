// The bytes the library's JSON writer makes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "tarlo/core/json.h"

namespace tarlo {
namespace {

std::string written(const std::function<void(JSONWriter&)>& write) {
    std::string out;
    JSONWriter writer(out);
    write(writer);
    return out;
}

TEST(JSONWriter, EscapesLikeThePlatformWriter) {
    struct Case {
        std::string text;
        std::string json;
    };
    for (const auto& c : std::vector<Case>{
             {"a/b", R"("a\/b")"},
             {"say \"hi\"\\", R"("say \"hi\"\\")"},
             {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
             {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
             {std::string("nul\0x", 5), R"("nul\u0000x")"},
             {"größe €𝄞", "\"größe €𝄞\""},
             {"\x7f", "\"\x7f\""},
         }) {
        EXPECT_EQ(written([&](JSONWriter& w) { w.value(c.text); }), c.json);
    }
}

TEST(JSONWriter, WritesNumbers) {
    struct Case {
        double value;
        const char* json;
    };
    for (const auto& c : std::vector<Case>{{3600.0, "3600"},
                                           {0.0, "0"},
                                           {-2.0, "-2"},
                                           {0.1, "0.1"},
                                           {1.5, "1.5"},
                                           {1e300, "1e+300"},
                                           {9007199254740992.0, "9007199254740992"},
                                           {1.0 / 3.0, "0.3333333333333333"}}) {
        EXPECT_EQ(written([&](JSONWriter& w) { w.value(c.value); }), c.json);
        auto back = parseJSON(c.json);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->get<double>(), c.value);
    }
    EXPECT_EQ(written([](JSONWriter& w) { w.value(std::int64_t{-9223372036854775807 - 1}); }),
              "-9223372036854775808");
}

TEST(JSONWriter, FailsOnNumbersJSONCannotHold) {
    for (double value : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        std::string out;
        JSONWriter writer(out);
        writer.value(value);
        EXPECT_FALSE(writer.ok());
    }
}

TEST(JSONWriter, PlacesCommasInNestedContainers) {
    auto json = written([](JSONWriter& w) {
        w.beginObject();
        w.field("b", 1);
        w.key("a");
        w.beginArray();
        w.beginObject();
        w.endObject();
        w.null();
        w.value(true);
        w.beginArray();
        w.endArray();
        w.endArray();
        w.field("z", "");
        w.endObject();
    });
    EXPECT_EQ(json, R"({"b":1,"a":[{},null,true,[]],"z":""})");
}

TEST(JSONWriter, AppendsToExistingText) {
    std::string out = "prefix:";
    JSONWriter writer(out);
    writer.beginArray();
    writer.value(1);
    writer.value(2);
    writer.endArray();
    EXPECT_EQ(out, "prefix:[1,2]");
}

TEST(JSONEncoder, IsSharedAndCreatedOnce) {
    std::vector<const JSONEncoder*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &JSON::encoder(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto* encoder : seen) {
        EXPECT_EQ(encoder, &JSON::encoder());
    }
}

}  // namespace
}  // namespace tarlo
