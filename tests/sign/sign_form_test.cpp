// The sign form: how it is built from sign items, written and read.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tarlo/core/json_value.h"
#include "tarlo/sign/hash_form_v1.h"

namespace tarlo {
namespace {

using Items = std::vector<std::shared_ptr<HashData>>;

// Encodes a record and unwraps the result with value(), so these tests expect encoding to succeed.
// Tests compare the returned string exactly, so key order and escaping are part of each
// expectation.
std::string json(const auto& record) {
    return JSON::encoder().encode(record).value();
}

// Two message fields reused by several cases. The AllWithMemos expectation shows each field
// written with keys in the order type, value, name.
MessageList twoFields() {
    return {MessageData::make("address", "0x1", "to"), MessageData::make("uint256", "5", "amount")};
}

// One table row. items is a plain function pointer, which captureless lambdas convert to, so every
// run builds fresh items. json is the exact expected encoding. PrintTo lets gtest print the row's
// name instead of its raw bytes.
struct FormCase {
    const char* name;
    Items (*items)();
    const char* json;
    friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class SignFormBuilding : public testing::TestWithParam<FormCase> {};

// Builds each form with address "0xA" and compares the encoding with the row's JSON. It then
// checks two invariants and a round trip: decoding the expected JSON and encoding it again must
// give the same string, so reading and writing agree on every row.
TEST_P(SignFormBuilding, FollowsTheItems) {
    auto form = HashFormV1::make("0xA", GetParam().items());
    ASSERT_TRUE(form.ok()) << form.error().description();
    EXPECT_EQ(json(form.value()), GetParam().json);
    const auto& value = form.value();
    // Each hashData entry has exactly one kind in type. Three items give three entries, for
    // example [1,3,1].
    EXPECT_EQ(value.hashData().size(), value.type().size());
    // theme and memo are either both present or both absent. In the table they appear only when at
    // least one item has a memo, as in OnlySecondOfThreeHasMemo and AllWithMemos.
    EXPECT_EQ(value.theme().has_value(), value.memo().has_value());
    // The form reads back to the same bytes.
    auto read = decodeJSON<HashFormV1>(GetParam().json);
    ASSERT_TRUE(read);
    EXPECT_EQ(json(*read), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignFormBuilding,
    testing::Values(
        FormCase{"EmptyList", [] { return Items{}; },
                 R"({"address":"0xA","hashData":[],"type":[]})"},
        FormCase{"OnlySecondOfThreeHasMemo",
                 [] {
                     // Only the middle item has a memo, yet theme and memo each get three entries.
                     // The items without a memo are filled with theme "green" and memo "", so all
                     // three lists stay the same length as hashData.
                     return Items{HashData::makeAuth("a1"),
                                  HashData::makeTransaction("t2", Memo::make("pay", "red")),
                                  HashData::makeAuth("a3")};
                 },
                 R"({"address":"0xA","hashData":[{"hash":"a1"},{"hash":"t2"},{"hash":"a3"}],)"
                 R"("type":[1,3,1],"theme":["green","red","green"],"memo":["","pay",""]})"},
        FormCase{
            "AllWithMemos",
            [] {
                // Every item has a memo, so its own theme is used. The message item's empty memo
                // text is written as "". That item's fields go under "message" with no "hash" key,
                // and its kind is written as 2.
                return Items{HashData::makeAuth("a", Memo::make("m1", "blue")),
                             HashData::makeTransaction("t", Memo::make("m2", "green")),
                             HashData::makeMessage(twoFields(), Memo::make("", "gold"))};
            },
            R"({"address":"0xA","hashData":[{"hash":"a"},{"hash":"t"},{"message":[)"
            R"({"type":"address","value":"0x1","name":"to"},{"type":"uint256","value":"5","name":"amount"}]}],)"
            R"("type":[1,3,2],"theme":["blue","green","gold"],"memo":["m1","m2",""]})"},
        FormCase{"MessageItemWithoutMessages",
                 [] { return Items{HashData::make(HashType::message, "h")}; },
                 R"({"address":"0xA","hashData":[{"hash":"h"}],"type":[2]})"},
        FormCase{"MessageItemWithEmptyMessages", [] { return Items{HashData::makeMessage({})}; },
                 R"({"address":"0xA","hashData":[{"message":[]}],"type":[2]})"},
        FormCase{
            "MessageItemWithHashAndMessages",
            [] {
                // A message-kind item made with a hash keeps that hash. Once messages are set, one
                // entry carries both "hash" and "message".
                auto item = HashData::make(HashType::message, "h");
                item->setMessages(MessageList{MessageData::make("t", "v", "n")});
                return Items{item};
            },
            R"({"address":"0xA","hashData":[{"hash":"h","message":[{"type":"t","value":"v","name":"n"}]}],"type":[2]})"},
        FormCase{"AuthItemWhoseMessagesWereSet",
                 [] {
                     // Messages set on an auth item are not carried into the form. The expected
                     // entry has only its hash, because only kind 2 entries write "message".
                     auto item = HashData::makeAuth("a");
                     item->setMessages(twoFields());
                     return Items{item};
                 },
                 R"({"address":"0xA","hashData":[{"hash":"a"}],"type":[1]})"},
        FormCase{"TransactionWithoutHash",
                 [] {
                     // With its hash cleared, the transaction writes an empty object {}, while its
                     // kind 3 still appears in type.
                     auto item = HashData::makeTransaction("t");
                     item->setHashData(std::nullopt);
                     return Items{item};
                 },
                 R"({"address":"0xA","hashData":[{}],"type":[3]})"},
        FormCase{"TextsEscapedAsTheWriterDoes",
                 [] { return Items{HashData::makeAuth("x", Memo::make("a/b \"ü\"\n", "\x01"))}; },
                 "{\"address\":\"0xA\",\"hashData\":[{\"hash\":\"x\"}],\"type\":[1],"
                 "\"theme\":[\"\\u0001\"],\"memo\":[\"a\\/b \\\"ü\\\"\\n\"]}"}),
    [](const auto& info) { return std::string(info.param.name); });

// address defaults to "0xA", so only the row that tests a bad address sets it.
struct RefusedCase {
    const char* name;
    Items (*items)();
    std::string address = "0xA";
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class SignFormRefusal : public testing::TestWithParam<RefusedCase> {};

// Every row must be refused with exactly TarloError::badParameters, not with any other error.
TEST_P(SignFormRefusal, FailsWithBadParameters) {
    auto form = HashFormV1::make(GetParam().address, GetParam().items());
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(form.error(), TarloError::badParameters);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignFormRefusal,
    testing::Values(
        RefusedCase{"KindSeven", [] { return Items{HashData::makeWithRawType(7, "x")}; }},
        RefusedCase{"KindZeroAfterGoodItems",
                    [] {
                        // A bad kind after a valid item still refuses the whole form. No partial
                        // form is produced from the good items.
                        return Items{HashData::makeAuth("a", Memo::make("m", "t")),
                                     HashData::makeWithRawType(0, "x")};
                    }},
        RefusedCase{"NegativeKind", [] { return Items{HashData::makeWithRawType(-3, "x")}; }},
        RefusedCase{"NullItem",
                    [] {
                        // A null item pointer in the list is refused rather than skipped.
                        return Items{HashData::makeAuth("a"), nullptr};
                    }},
        RefusedCase{
            "NullMessage",
            [] {
                // A null entry inside a message list is refused, even after a valid message.
                return Items{HashData::makeMessage({MessageData::make("t", "v", "n"), nullptr})};
            }},
        // Texts that are not UTF-8, which JSON (and so the token) cannot hold, wherever they are
        // carried into the form.
        RefusedCase{"AddressNotUTF8", [] { return Items{HashData::makeAuth("a")}; }, "0x\xff"},
        RefusedCase{
            "HashNotUTF8",
            [] {
                // The non-UTF-8 hash sits in the second item, so every item's hash is checked, not
                // just the first.
                return Items{HashData::makeAuth("a"), HashData::makeTransaction("t\xc0\xaf")};
            }},
        RefusedCase{"MemoTextNotUTF8",
                    [] { return Items{HashData::makeAuth("a", Memo::make("\xed\xa0\x80", "t"))}; }},
        RefusedCase{"MemoThemeNotUTF8",
                    [] { return Items{HashData::makeAuth("a", Memo::make("m", "gr\xfcn"))}; }},
        RefusedCase{
            "MessageTypeNotUTF8",
            [] { return Items{HashData::makeMessage({MessageData::make("\x80", "v", "n")})}; }},
        RefusedCase{"MessageValueNotUTF8",
                    [] {
                        // The bad value is in the second message, so each message of a message
                        // item is checked.
                        return Items{
                            HashData::makeMessage({MessageData::make("t", "v", "n"),
                                                   MessageData::make("t", "\xe2\x82", "n")})};
                    }},
        RefusedCase{
            "MessageNameNotUTF8",
            [] { return Items{HashData::makeMessage({MessageData::make("t", "v", "\xf8")})}; }},
        RefusedCase{"HashSetLaterNotUTF8",
                    [] {
                        // The hash is set after the item was made. make() checks the hash the item
                        // holds when the form is built.
                        auto item = HashData::makeMessage({});
                        item->setHashData("\xf4\x90\x80\x80");
                        return Items{item};
                    }},
        RefusedCase{"GoodHashReplacedByOneNotUTF8",
                    [] {
                        // Replacing a good hash with a non-UTF-8 one is caught the same way,
                        // because the check reads the current value.
                        auto item = HashData::makeAuth("good");
                        item->setHashData("bad\xed\xbf\xbf");
                        return Items{item};
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Only what goes into the form is checked: messages set on an item of kind 1 are not carried.
TEST(SignFormTest, AcceptsUTF8AndIgnoresTextsItDoesNotCarry) {
    // Multi-byte UTF-8 in the hash, memo text and memo theme is accepted.
    auto item = HashData::makeAuth("gr\xc3\xbc\xc3\x9f \xf0\x9d\x84\x9e",
                                   Memo::make("\xe2\x82\xac", "\xef\xbf\xbf"));
    // These messages are not UTF-8, but they sit on a kind 1 item, whose messages the form does
    // not carry. They are therefore never checked, and make() still succeeds.
    item->setMessages(MessageList{MessageData::make("\xff", "\xff", "\xff")});
    auto form = HashFormV1::make("0x\xc3\xa9", {item});
    ASSERT_TRUE(form.ok());
    // The accepted form must also encode without error.
    EXPECT_TRUE(JSON::encoder().encode(form.value()));

    // A text that was not UTF-8 and has been replaced no longer counts.
    auto fixed = HashData::makeTransaction("t\xc0\xaf");
    // Made with a hash that is not UTF-8, then cleared to no hash at all.
    auto cleared = HashData::makeAuth("\xff");
    // The transaction's bad hash is overwritten with a valid one before the form is built.
    fixed->setHashData("0x12");
    cleared->setHashData(std::nullopt);
    // Both items now pass. The cleared auth item writes as {} with kind 1, next to the fixed
    // transaction's hash.
    auto replaced = HashFormV1::make("0xA", {fixed, cleared});
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(JSON::encoder().encode(replaced.value()),
              R"({"address":"0xA","hashData":[{"hash":"0x12"},{}],"type":[3,1]})");
}

// make() keeps the item's message pointers rather than copying them, and reads the hash as it
// stands when called.
TEST(SignFormTest, SharesTheItemsMessagesAndTakesTheirCurrentValues) {
    auto fields = twoFields();
    auto item = HashData::makeMessage(fields);
    item->setHashData("later");
    auto form = HashFormV1::make("0xA", {item}).value();
    ASSERT_TRUE(form.hashData()[0].message);
    // This compares shared pointers, so the form's second message is the very object in fields.
    EXPECT_EQ(form.hashData()[0].message->at(1), fields[1]);
    EXPECT_EQ(form.hashData()[0].hash, "later");
    // make() does not set iat.
    EXPECT_FALSE(form.iat());
}

// A JSON text and whether decoding it as a form must succeed. PrintTo shows the JSON as the case
// label.
struct FormReadCase {
    const char* json;
    bool readable;
    friend void PrintTo(const FormReadCase& c, std::ostream* os) { *os << c.json; }
};

class SignFormReading : public testing::TestWithParam<FormReadCase> {};

// Decoding must succeed exactly on the rows marked readable.
TEST_P(SignFormReading, AcceptsExactlyTheForm) {
    EXPECT_EQ(decodeJSON<HashFormV1>(GetParam().json).has_value(), GetParam().readable)
        << GetParam().json;
}

// Reading is looser than making. An unknown kind such as 9, null hash and message, and a null
// theme entry are all accepted. address, hashData and type are required. type must be an array of
// integers, hashData an array of objects, and theme or memo an array when present.
INSTANTIATE_TEST_SUITE_P(
    Table, SignFormReading,
    testing::Values(
        FormReadCase{R"({"address":"a","hashData":[],"type":[]})", true},
        FormReadCase{R"({"address":"a","hashData":[],"type":[],"theme":null,"memo":null})", true},
        FormReadCase{
            R"({"address":"a","hashData":[{"hash":null,"message":null}],"type":[9],"theme":[null],"memo":["x"]})",
            true},
        FormReadCase{R"({"address":"a","hashData":[],"type":[],"iat":5})", true},
        FormReadCase{R"({"address":"a","hashData":[]})", false},
        FormReadCase{R"({"address":"a","type":[]})", false},
        FormReadCase{R"({"hashData":[],"type":[]})", false},
        FormReadCase{R"({"address":"a","hashData":[],"type":null})", false},
        FormReadCase{R"({"address":"a","hashData":[],"type":["1"]})", false},
        FormReadCase{R"({"address":"a","hashData":[],"type":[1.5]})", false},
        FormReadCase{R"({"address":"a","hashData":{},"type":[]})", false},
        FormReadCase{R"({"address":"a","hashData":[null],"type":[]})", false},
        FormReadCase{R"({"address":"a","hashData":[{"hash":5}],"type":[1]})", false},
        FormReadCase{R"({"address":"a","hashData":[{"message":{}}],"type":[2]})", false},
        FormReadCase{
            R"({"address":"a","hashData":[{"message":[{"type":"t","value":"v"}]}],"type":[2]})",
            false},
        FormReadCase{R"({"address":"a","hashData":[],"type":[],"theme":"green"})", false},
        FormReadCase{R"({"address":"a","hashData":[],"type":[],"memo":[1]})", false},
        FormReadCase{R"([])", false}),
    [](const auto& info) { return test::caseName(info.param.json, info.index); });

// A null theme reads as absent. A null memo entry stays in the list as an empty optional. An entry
// with no hash reads with hash empty, and one with no message reads with message empty.
TEST(SignFormTest, ReadsAbsentAndNullEntries) {
    auto form = decodeJSON<HashFormV1>(
        R"({"address":"a","hashData":[{"hash":"h"},{"message":[{"type":"t","value":"v","name":"n"}]}],)"
        R"("type":[1,2],"theme":null,"memo":["x",null]})");
    ASSERT_TRUE(form);
    EXPECT_FALSE(form->theme());
    ASSERT_TRUE(form->memo());
    EXPECT_EQ(*form->memo(), (HashFormV1::TextList{"x", std::nullopt}));
    EXPECT_EQ(form->hashData()[0].hash, "h");
    EXPECT_FALSE(form->hashData()[0].message);
    EXPECT_FALSE(form->hashData()[1].hash);
    EXPECT_EQ(form->hashData()[1].message->at(0)->name(), "n");
    EXPECT_EQ(form->type(), (std::vector<std::int64_t>{1, 2}));
    // Entries written by hand with null texts keep them.
    form->setTheme(HashFormV1::TextList{std::nullopt, "t"});
    EXPECT_EQ(
        json(*form),
        R"({"address":"a","hashData":[{"hash":"h"},{"message":[{"type":"t","value":"v","name":"n"}]}],)"
        R"("type":[1,2],"theme":[null,"t"],"memo":["x",null]})");
}

}  // namespace
}  // namespace tarlo
