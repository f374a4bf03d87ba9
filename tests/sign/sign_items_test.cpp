// Sign items and the sign document: how they are made, shared, written and read.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "support/test_support.h"
#include "tarlo/core/json_value.h"
#include "tarlo/sign/doc_requiring_sign.h"
#include "tarlo/sign/hash_data.h"
#include "tarlo/sign/hash_type.h"
#include "tarlo/sign/memo.h"
#include "tarlo/sign/message_data.h"

namespace tarlo {
namespace {

// Encodes a record and unwraps the result, so every use expects encoding to succeed.
std::string json(const auto& record) {
    return JSON::encoder().encode(record).value();
}

// Returns nullptr both when the text is not JSON and when HashData::decode fails, so each reading
// case checks a single pointer.
std::shared_ptr<HashData> readItem(std::string_view text) {
    auto parsed = parseJSON(text);
    return parsed ? HashData::decode(*parsed) : nullptr;
}

// Only raw values 1, 2 and 3 map to kinds (auth, message, transaction). Every other value tested,
// including 0, 4, -1 and the smallest int64, gives no kind.
TEST(HashTypeTest, OnlyOneTwoAndThreeAreKinds) {
    EXPECT_EQ(hashTypeFromRawValue(1), HashType::auth);
    EXPECT_EQ(hashTypeFromRawValue(2), HashType::message);
    EXPECT_EQ(hashTypeFromRawValue(3), HashType::transaction);
    for (std::int64_t value : {std::int64_t{0}, std::int64_t{4}, std::int64_t{-1},
                               std::numeric_limits<std::int64_t>::min()}) {
        EXPECT_FALSE(hashTypeFromRawValue(value)) << value;
    }
    EXPECT_EQ(rawValue(HashType::transaction), 3);
}

TEST(HashDataTest, EachMakerSetsTheFieldsOfItsKind) {
    auto memo = Memo::make("note", "blue");
    auto field = MessageData::make("string", "v", "n");

    auto auth = HashData::makeAuth("A");
    EXPECT_EQ(auth->type(), HashType::auth);
    EXPECT_EQ(auth->hashData(), "A");
    EXPECT_EQ(auth->memo(), nullptr);
    EXPECT_FALSE(auth->messages());

    // makeMessage sets no hash and stores the given list even when it is empty. messages() is then
    // present but empty, unlike the other makers, which leave it absent.
    auto message = HashData::makeMessage({}, memo);
    EXPECT_EQ(message->type(), HashType::message);
    EXPECT_FALSE(message->hashData());
    EXPECT_EQ(message->memo(), memo);
    ASSERT_TRUE(message->messages());
    EXPECT_TRUE(message->messages()->empty());

    auto transaction = HashData::makeTransaction("T", memo);
    EXPECT_EQ(transaction->type(), HashType::transaction);
    EXPECT_EQ(transaction->hashData(), "T");
    EXPECT_FALSE(transaction->messages());

    // make() with the message kind keeps the hash but creates no message list. A list appears only
    // through makeMessage or setMessages.
    auto typed = HashData::make(HashType::message, "H");
    EXPECT_EQ(typed->type(), HashType::message);
    EXPECT_EQ(typed->hashData(), "H");
    EXPECT_FALSE(typed->messages());

    // rawType() returns the 7 as given. type() on such an item is not one of the three kinds,
    // since its raw value maps back to nothing.
    auto raw = HashData::makeWithRawType(7, "R");
    EXPECT_EQ(raw->rawType(), 7);
    EXPECT_FALSE(hashTypeFromRawValue(rawValue(raw->type())));

    auto structured = HashData::makeMessage({field});
    ASSERT_EQ(structured->messages()->size(), 1u);
    EXPECT_EQ(structured->messages()->front(), field);  // shared, not copied
}

// Two items with equal hashes are different objects. The document holds the item itself, so
// changes made after make() show up in its encoding.
TEST(HashDataTest, IsSharedByIdentity) {
    auto item = HashData::makeAuth("A");
    auto other = HashData::makeAuth("A");
    EXPECT_NE(item, other);
    auto document = DocRequiringSign::make("0xA", {item});
    item->setHashData("changed");
    item->setMemo(Memo::make("t", "m"));
    EXPECT_EQ(
        json(*document),
        R"({"address":"0xA","hashData":[{"type":1,"hash":"changed","memo":{"text":"t","theme":"m"}}]})");
}

// A named maker and the exact JSON expected from encoding its item.
struct WriteCase {
    const char* name;
    std::shared_ptr<HashData> (*make)();
    const char* json;
    friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class HashDataWriting : public testing::TestWithParam<WriteCase> {};

// An item is written as type, hash and memo only. Messages are never written, even when they are
// set.
TEST_P(HashDataWriting, WritesTypeHashAndMemoOnly) {
    EXPECT_EQ(json(*GetParam().make()), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HashDataWriting,
    testing::Values(
        WriteCase{"AuthWithoutMemo", [] { return HashData::makeAuth("abc"); },
                  R"({"type":1,"hash":"abc","memo":null})"},
        WriteCase{"MessageWithoutMemo",
                  [] { return HashData::makeMessage({MessageData::make("t", "v", "n")}); },
                  R"({"type":2,"hash":null,"memo":null})"},
        WriteCase{"TransactionWithMemo",
                  [] { return HashData::makeTransaction("0x/1", Memo::make("a/b", "gold")); },
                  R"({"type":3,"hash":"0x\/1","memo":{"text":"a\/b","theme":"gold"}})"},
        WriteCase{"RawKindWrittenAsGiven", [] { return HashData::makeWithRawType(7, "x"); },
                  R"({"type":7,"hash":"x","memo":null})"},
        WriteCase{"HashClearedAfterwards",
                  [] {
                      // The cleared hash is written as null. The messages set afterwards do not
                      // appear, and the memo is kept.
                      auto item = HashData::makeAuth("abc", Memo::make("é", "t"));
                      item->setHashData(std::nullopt);
                      item->setMessages(MessageList{MessageData::make("t", "v", "n")});
                      return item;
                  },
                  R"({"type":1,"hash":null,"memo":{"text":"é","theme":"t"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// type is empty for rows whose read must fail; otherwise hash and hasMemo give the expected
// fields.
struct ItemReadCase {
    const char* json;
    std::optional<HashType> type;  // no value: the read fails
    const char* hash;
    bool hasMemo;
    friend void PrintTo(const ItemReadCase& c, std::ostream* os) { *os << c.json; }
};

class HashDataReading : public testing::TestWithParam<ItemReadCase> {};

// Every item that is read must have no messages, even when the JSON has a "messages" key.
TEST_P(HashDataReading, RequiresTypeAndHashAndForgivesMemo) {
    const auto& param = GetParam();
    auto item = readItem(param.json);
    ASSERT_EQ(item != nullptr, param.type.has_value()) << param.json;
    if (item) {
        EXPECT_EQ(item->type(), *param.type);
        EXPECT_EQ(item->hashData(), param.hash);
        EXPECT_EQ(item->memo() != nullptr, param.hasMemo);
        EXPECT_FALSE(item->messages());
    }
}

// Any integer kind outside 1 to 3 (7, 0, -2) reads as transaction, and 3.0 counts as an integer. A
// malformed memo is dropped instead of failing the read. The read fails when the hash is null,
// absent or not a string, when type is absent, not a number or not integral, when type is too
// large for int64, and when the text is not an object.
INSTANTIATE_TEST_SUITE_P(
    Table, HashDataReading,
    testing::Values(
        ItemReadCase{R"({"type":1,"hash":"x","memo":{"text":"t","theme":"m"}})", HashType::auth,
                     "x", true},
        ItemReadCase{R"({"type":1,"hash":"x"})", HashType::auth, "x", false},
        ItemReadCase{
            R"({"type":2,"hash":"x","memo":null,"messages":[{"type":"t","value":"v","name":"n"}]})",
            HashType::message, "x", false},
        ItemReadCase{R"({"type":3.0,"hash":"x"})", HashType::transaction, "x", false},
        ItemReadCase{R"({"type":7,"hash":"x"})", HashType::transaction, "x", false},
        ItemReadCase{R"({"type":0,"hash":"x"})", HashType::transaction, "x", false},
        ItemReadCase{R"({"type":-2,"hash":"x"})", HashType::transaction, "x", false},
        ItemReadCase{R"({"type":1,"hash":"x","memo":{"text":"t"}})", HashType::auth, "x", false},
        ItemReadCase{R"({"type":1,"hash":"x","memo":{"text":"t","theme":null}})", HashType::auth,
                     "x", false},
        ItemReadCase{R"({"type":1,"hash":"x","memo":"note"})", HashType::auth, "x", false},
        ItemReadCase{R"({"type":1,"hash":"x","memo":[]})", HashType::auth, "x", false},
        ItemReadCase{R"({"type":1,"hash":null,"memo":null})", std::nullopt, nullptr, false},
        ItemReadCase{R"({"type":1,"memo":null})", std::nullopt, nullptr, false},
        ItemReadCase{R"({"type":1,"hash":5})", std::nullopt, nullptr, false},
        ItemReadCase{R"({"hash":"x"})", std::nullopt, nullptr, false},
        ItemReadCase{R"({"type":null,"hash":"x"})", std::nullopt, nullptr, false},
        ItemReadCase{R"({"type":"1","hash":"x"})", std::nullopt, nullptr, false},
        ItemReadCase{R"({"type":1.5,"hash":"x"})", std::nullopt, nullptr, false},
        ItemReadCase{R"({"type":true,"hash":"x"})", std::nullopt, nullptr, false},
        ItemReadCase{R"({"type":18446744073709551615,"hash":"x"})", std::nullopt, nullptr, false},
        ItemReadCase{R"([1,"x",null])", std::nullopt, nullptr, false},
        ItemReadCase{"null", std::nullopt, nullptr, false}),
    [](const auto& info) { return test::caseName(info.param.json, info.index); });

// A message needs type, value and name as strings. Extra keys are ignored on reading and not
// written back.
TEST(MessageDataAndMemoTest, ReadExactlyTheirForms) {
    auto message = MessageData::decode(*parseJSON(R"({"type":"t","value":"v","name":"n","x":1})"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type(), "t");
    EXPECT_EQ(message->value(), "v");
    EXPECT_EQ(message->name(), "n");
    EXPECT_EQ(json(*message), R"({"type":"t","value":"v","name":"n"})");
    for (const char* bad :
         {R"({"type":"t","value":"v"})", R"({"type":"t","value":null,"name":"n"})",
          R"({"type":1,"value":"v","name":"n"})", R"(["t","v","n"])"}) {
        EXPECT_FALSE(MessageData::decode(*parseJSON(bad))) << bad;
    }

    // The memo is read from keys given in either order, but it is always written as text then
    // theme.
    auto memo = Memo::decode(*parseJSON(R"({"theme":"m","text":"t"})"));
    ASSERT_TRUE(memo);
    EXPECT_EQ(memo->text(), "t");
    EXPECT_EQ(memo->theme(), "m");
    EXPECT_EQ(json(*memo), R"({"text":"t","theme":"m"})");
    // dictionary() returns the same two keys as an nlohmann::json object.
    EXPECT_EQ(memo->dictionary(), nlohmann::json::parse(R"({"text":"t","theme":"m"})"));
    for (const char* bad : {R"({"text":"t"})", R"({"text":"t","theme":false})", R"("t")"}) {
        EXPECT_FALSE(Memo::decode(*parseJSON(bad))) << bad;
    }
}

// The document writes each item in the item's own form. The message item is written with hash null
// and without its messages.
TEST(DocRequiringSignTest, WritesItemsInTheirOwnFormWithoutMessages) {
    auto document =
        DocRequiringSign::make("0xA", {HashData::makeMessage({MessageData::make("t", "v", "n")}),
                                       HashData::makeAuth("h", Memo::make("t", "m"))});
    EXPECT_EQ(document->address(), "0xA");
    EXPECT_EQ(json(*document), R"({"address":"0xA","hashData":[{"type":2,"hash":null,"memo":null},)"
                               R"({"type":1,"hash":"h","memo":{"text":"t","theme":"m"}}]})");
    // An empty address and no items still encode, giving an empty hashData array.
    EXPECT_EQ(json(*DocRequiringSign::make("", {})), R"({"address":"","hashData":[]})");
}

// Item rules decide what the document accepts. Kind 9 reads as transaction and a bad memo is
// dropped, so such items pass. A single item that fails, such as one with a null hash, fails the
// whole document. A missing or null address, or a hashData that is not an array, fails it as well.
TEST(DocRequiringSignTest, FailsAsAWholeWhenOneItemFails) {
    auto read = [](const char* text) { return DocRequiringSign::decode(*parseJSON(text)); };
    auto document = read(
        R"({"address":"0xA","hashData":[{"type":9,"hash":"a"},{"type":1,"hash":"b","memo":1}]})");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->address(), "0xA");
    ASSERT_EQ(document->hashData().size(), 2u);
    EXPECT_EQ(document->hashData()[0]->type(), HashType::transaction);
    EXPECT_EQ(document->hashData()[1]->hashData(), "b");
    EXPECT_TRUE(read(R"({"address":"0xA","hashData":[]})"));
    for (const char* bad :
         {R"({"address":"0xA","hashData":[{"type":1,"hash":"a"},{"type":1,"hash":null}]})",
          R"({"address":"0xA","hashData":[null]})", R"({"address":"0xA","hashData":{}})",
          R"({"address":"0xA"})", R"({"hashData":[]})", R"({"address":null,"hashData":[]})"}) {
        EXPECT_FALSE(read(bad)) << bad;
    }
}

// One thread writes the fields while another reads and writes the item: every read sees one of
// the values written, never a mix.
TEST(HashDataTest, FieldsCanBeWrittenWhileAnotherThreadReads) {
    auto item = HashData::makeAuth("first", Memo::make("t0", "m0"));
    auto secondMemo = Memo::make("t1", "m1");
    // Atomic, so the reading loop on this thread reliably sees the writer finish.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            bool odd = (i % 2) != 0;
            // Even passes clear the hash, memo and messages, and odd passes set them. Within a
            // pass the order is always hash, then memo, then messages.
            item->setHashData(odd ? std::optional<std::string>("second") : std::nullopt);
            item->setMemo(odd ? secondMemo : nullptr);
            item->setMessages(odd ? std::optional<MessageList>(MessageList{}) : std::nullopt);
        }
        done = true;
    });
    // Readers can see fields from different passes, because each field is set separately. Only the
    // states this write order can produce are listed. For example, "first" never appears with a
    // null memo, because the hash is cleared before the memo is ever changed.
    const std::set<std::string> expected = {
        R"({"type":1,"hash":"first","memo":{"text":"t0","theme":"m0"}})",
        R"({"type":1,"hash":"second","memo":{"text":"t0","theme":"m0"}})",
        R"({"type":1,"hash":"second","memo":{"text":"t1","theme":"m1"}})",
        R"({"type":1,"hash":null,"memo":{"text":"t0","theme":"m0"}})",
        R"({"type":1,"hash":null,"memo":{"text":"t1","theme":"m1"}})",
        R"({"type":1,"hash":"second","memo":null})",
        R"({"type":1,"hash":null,"memo":null})",
    };
    // Each encoding must be one of the listed states. The contents() snapshot must hold no memo or
    // one of the two memos written, never a torn value.
    while (!done) {
        EXPECT_TRUE(expected.count(json(*item))) << json(*item);
        auto contents = item->contents();
        EXPECT_TRUE(!contents.memo || contents.memo->text() == "t0" ||
                    contents.memo->text() == "t1");
    }
    writer.join();
    // The last pass is i = 1999, which is odd, so the item ends with hash "second" and memo t1/m1.
    EXPECT_EQ(json(*item), R"({"type":1,"hash":"second","memo":{"text":"t1","theme":"m1"}})");
}

}  // namespace
}  // namespace tarlo
