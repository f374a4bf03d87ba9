// The bytes the library's JSON writer makes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "tarlo/core/json.h"
#include "tarlo/core/json_value.h"

namespace tarlo {
namespace {

/// A record of one text, written as a JSON string.
struct Text {
    std::string text;
    // Writes the whole record as a single string value, so encoding it fails exactly when the
    // writer rejects the text.
    void encode(JSONWriter& writer) const { writer.value(text); }
};

// Returns the bytes write appended without checking ok(), so tests that use it compare only the
// output.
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

// Byte sequences that are not UTF-8, each written as one U+FFFD a byte, and well-formed
// sequences at the edges of the ranges, written as they are.
TEST(JSONWriter, NeverWritesInvalidUTF8) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string kBad = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::string json;  // between the quotes
    };
    // Replacement goes byte by byte, not per broken sequence. The two-byte overlong form gives two
    // replacements, the three-byte surrogate gives three, and "\xe2\x82z/" gives two followed by
    // "z\/".
    for (const auto& c : std::vector<Case>{
             {"a byte above the ASCII range alone", "0x\xff", "0x" + kBad},
             {"a continuation byte alone",
              "a\x80"
              "b",
              "a" + kBad + "b"},
             {"an overlong slash", "\xc0\xaf", kBad + kBad},
             {"an overlong three-byte form", "\xe0\x80\xaf", kBad + kBad + kBad},
             {"a surrogate", "\xed\xa0\x80", kBad + kBad + kBad},
             {"above U+10FFFF", "\xf4\x90\x80\x80", kBad + kBad + kBad + kBad},
             {"a sequence cut short at the end", "\xe2\x82", kBad + kBad},
             {"a sequence cut short by ASCII", "\xe2\x82z/", kBad + kBad + "z\\/"},
             {"inside a long ASCII run", std::string(20, 'a') + "\xfe" + std::string(20, 'b'),
              std::string(20, 'a') + kBad + std::string(20, 'b')},
         }) {
        SCOPED_TRACE(c.name);
        std::string out;
        JSONWriter writer(out);
        writer.value(c.text);
        // The writer still finishes a well-formed literal, but ok() turns false and stays false.
        EXPECT_FALSE(writer.ok());
        EXPECT_EQ(out, "\"" + c.json + "\"");
        EXPECT_TRUE(parseJSON(out)) << "the writer wrote text that is not JSON";
        EXPECT_FALSE(isValidUTF8(c.text));

        // The same text used as an object key must also fail ok() while still producing parseable
        // JSON.
        std::string keyed;
        JSONWriter keyWriter(keyed);
        keyWriter.beginObject();
        keyWriter.field(c.text, 1);
        keyWriter.endObject();
        EXPECT_FALSE(keyWriter.ok());
        EXPECT_TRUE(parseJSON(keyed));
        // The encoder reports failure for a record holding the same text.
        EXPECT_FALSE(JSON::encoder().encode(Text{c.text}));
    }
    // The largest valid four-byte case, f4 8f bf bf, sits just below the rejected f4 90 80 80.
    // Every case here must come through byte for byte with ok() true.
    for (const std::string text :
         {"\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf",
          "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "caf\xc3\xa9 12345678"}) {
        std::string out;
        JSONWriter writer(out);
        writer.value(text);
        EXPECT_TRUE(writer.ok()) << text;
        EXPECT_EQ(out, "\"" + text + "\"");
        EXPECT_TRUE(isValidUTF8(text));
    }
}

// Gives two lowercase hex digits per byte, high nibble first; for example, "\x7f" becomes "7f".
// This matches the form Python's bytes.hex() prints, so output lines compare directly.
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    return out;
}

// Python's json module (compact, raw UTF-8, "/" written "\/") and its strict UTF-8 decoder
// judge random texts: which are UTF-8, and how each is written. Texts of every length up to 70
// mix plain ASCII with the characters that need escaping and with valid and broken sequences,
// so every position in and across the writer's eight- and sixteen-byte steps is covered.
TEST(JSONWriter, AgreesWithPythonOnRandomTexts) {
    static const std::vector<std::string> kPieces = {"a",
                                                     "Z",
                                                     "0",
                                                     " ",
                                                     "~",
                                                     "\x7f",
                                                     "\"",
                                                     "\\",
                                                     "/",
                                                     "\n",
                                                     "\t",
                                                     "\b",
                                                     "\f",
                                                     "\r",
                                                     std::string("\0", 1),
                                                     "\x01",
                                                     "\x1f",
                                                     "\xc3\xa9",
                                                     "\xe2\x82\xac",
                                                     "\xf0\x9d\x84\x9e",
                                                     "\xef\xbf\xbf",
                                                     "\x80",
                                                     "\xbf",
                                                     "\xc0",
                                                     "\xc2",
                                                     "\xe2\x82",
                                                     "\xed\xa0\x80",
                                                     "\xf4\x90",
                                                     "\xf8",
                                                     "\xff",
                                                     "abcdefgh",
                                                     "0x52908400098527886E0F7030069857D2E4169EE7"};
    // The fixed seed makes the same 3000 texts every run, so a failing hex dump can be reproduced.
    std::mt19937 random(12);
    std::vector<std::string> texts;
    for (int n = 0; n < 3000; ++n) {
        std::string text;
        // Lengths cycle through 0 to 70. Whole pieces are appended, so a text can overshoot its
        // length by up to 41 bytes, the longest piece being 42.
        std::size_t length = static_cast<std::size_t>(n % 71);
        bool plain = n % 3 == 0;  // a third of the texts have ASCII letters and digits only
        while (text.size() < length) {
            std::size_t pick = random() % kPieces.size();
            // For plain texts, pick % 3 picks only among "a", "Z" and "0".
            text += plain ? kPieces[pick % 3] : kPieces[pick];
        }
        texts.push_back(text);
    }
    char inputName[] = "/tmp/tarlo_json_XXXXXX";
    int fd = mkstemp(inputName);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream input(inputName);
        for (const auto& text : texts) {
            // One hex line per text lets NULs, newlines and broken bytes reach Python intact and
            // keeps outputs in input order.
            input << hex(text) << "\n";
        }
    }
    // For each input line, Python prints "-" if strict UTF-8 decoding fails. Otherwise it prints
    // the hex of json.dumps with raw non-ASCII and every "/" replaced by "\/".
    const std::string program =
        "import json, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    raw = bytes.fromhex(line.strip())\n"
        "    try:\n"
        "        text = raw.decode(\"utf-8\")\n"
        "    except UnicodeDecodeError:\n"
        "        print(\"-\")\n"
        "        continue\n"
        "    written = json.dumps(text, ensure_ascii=False).replace(\"/\", \"\\\\/\")\n"
        "    print(written.encode(\"utf-8\").hex())\n";
    char scriptName[] = "/tmp/tarlo_json_py_XXXXXX";
    fd = mkstemp(scriptName);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(scriptName) << program;
    // timeout bounds the Python run at 60 s, and a timeout makes pclose report a nonzero status.
    std::string command = std::string("timeout 60 python3 ") + scriptName + " " + inputName;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, count);
    }
    // Both temporary files are removed before the status assertion, so a failure doesn't leave
    // them behind.
    int status = pclose(pipe);
    std::remove(inputName);
    std::remove(scriptName);
    ASSERT_EQ(status, 0) << "python3 could not judge the texts";

    std::istringstream lines(output);
    std::string line;
    std::size_t index = 0, invalid = 0;
    // Stops at the shorter of Python's lines and the texts. The check on index below catches
    // output that ended early.
    for (; std::getline(lines, line) && index < texts.size(); ++index) {
        const std::string& text = texts[index];
        std::string out;
        // appendEscaped returns whether the text was valid UTF-8 and appends the literal either
        // way.
        bool valid = JSONWriter::appendEscaped(out, text);
        EXPECT_EQ(isValidUTF8(text), valid) << hex(text);
        // The writer gives the same literal as a value after another one and as a key.
        std::string array, object;
        JSONWriter arrayWriter(array), objectWriter(object);
        arrayWriter.beginArray();
        arrayWriter.value("x");
        arrayWriter.value(text);
        arrayWriter.endArray();
        objectWriter.beginObject();
        objectWriter.field(text, 1);
        objectWriter.endObject();
        // The literal must match whether it comes after a comma in an array or sits before a colon
        // as a key.
        EXPECT_EQ(array, "[\"x\"," + out + "]") << hex(text);
        EXPECT_EQ(object, "{" + out + ":1}") << hex(text);
        EXPECT_EQ(arrayWriter.ok(), valid) << hex(text);
        EXPECT_EQ(objectWriter.ok(), valid) << hex(text);
        // Where Python rejects the text, the writer must reject it too and still produce parseable
        // JSON. Where Python accepts it, the bytes must equal Python's.
        if (line == "-") {
            ++invalid;
            EXPECT_FALSE(valid) << "Python finds no UTF-8 in " << hex(text);
            EXPECT_TRUE(parseJSON(out)) << hex(text);
        } else {
            EXPECT_TRUE(valid) << "Python reads UTF-8 in " << hex(text);
            EXPECT_EQ(hex(out), line) << hex(text);
        }
    }
    EXPECT_EQ(index, texts.size());
    // These bounds confirm the random mix keeps both valid and invalid texts in real numbers.
    EXPECT_GT(invalid, 500u);
    EXPECT_LT(invalid, 2500u);
}

// The cases require integral doubles without a decimal point, the shortest digits that read back
// exactly (1/3 has 16), and exponent form for 1e300. The round trip at the end compares with exact
// equality.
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
    // The minimum int64 is spelled as -9223372036854775807 - 1 because 9223372036854775808 doesn't
    // fit a signed literal. This checks the integer overload, not the double one.
    EXPECT_EQ(written([](JSONWriter& w) { w.value(std::int64_t{-9223372036854775807 - 1}); }),
              "-9223372036854775808");
}

// Only ok() is checked here, not the bytes written for infinity or NaN.
TEST(JSONWriter, FailsOnNumbersJSONCannotHold) {
    for (double value : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        std::string out;
        JSONWriter writer(out);
        writer.value(value);
        EXPECT_FALSE(writer.ok());
    }
}

// Commas go only between siblings at the same level, never after a key or an opening bracket.
// Empty containers come out as "{}" and "[]".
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

// The writer appends to the string it is given and leaves the existing text in place.
TEST(JSONWriter, AppendsToExistingText) {
    std::string out = "prefix:";
    JSONWriter writer(out);
    writer.beginArray();
    writer.value(1);
    writer.value(2);
    writer.endArray();
    EXPECT_EQ(out, "prefix:[1,2]");
}

}  // namespace
}  // namespace tarlo
