// The desktop entry's text: Exec quoting and string escapes as the Desktop Entry Specification
// states them, and the mimeapps.list edit that leaves other applications' lines alone. The
// written entry is also checked by GLib and desktop-file-validate in the program's tests.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/desktop_entry.h"
#include "desktop/mimeapps_list.h"

namespace tarlo::desktop::detail {
namespace {

// Each case below checks one of these rules. An argument with nothing reserved comes back as it
// is. A space, a quote, any shell character, a tab, a newline or an empty argument puts the whole
// argument in double quotes. Inside those quotes, a double quote, dollar sign, backtick or
// backslash gets a backslash. A percent sign is doubled, quoted or not. Other control characters,
// DEL and bytes that are not valid UTF-8 give nullopt.
TEST(DesktopEntryTest, ExecArgumentsAreQuotedOnlyWhenTheyMustBe) {
    struct Case {
        std::string argument;
        // nullopt means the argument cannot appear in an Exec line at all, not that it needs no
        // quoting.
        std::optional<std::string> quoted;
    };
    const Case cases[] = {
        {"/usr/bin/tarlo", "/usr/bin/tarlo"},
        {"open-url", "open-url"},
        {"", "\"\""},
        {"/opt/My App/bin/host", "\"/opt/My App/bin/host\""},
        {"/home/o'brien/host", "\"/home/o'brien/host\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"$HOME", "\"\\$HOME\""},
        {"`id`", "\"\\`id\\`\""},
        {"a\\b", "\"a\\\\b\""},
        {"a;b|c&d", "\"a;b|c&d\""},
        {"~/x", "\"~/x\""},
        {"<in>out", "\"<in>out\""},
        {"*?#()", "\"*?#()\""},
        {"100%", "100%%"},
        {"50% off", "\"50%% off\""},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bell\x07", std::nullopt},
        {"del\x7f", std::nullopt},
        {"cr\r", std::nullopt},
        {"latin1 \xe9", std::nullopt},
        {"overlong \xc0\xaf", std::nullopt},
        {"surrogate \xed\xa0\x80", std::nullopt},
        {"cut \xe2\x82", std::nullopt},
    };
    for (const auto& c : cases) {
        // The argument is streamed so that a failing case names its input.
        EXPECT_EQ(quoteExecArgument(c.argument), c.quoted) << c.argument;
    }
}

// execValue quotes each argument, joins them with single spaces and appends " %u". It then escapes
// the result once more as a string value, which doubles every backslash the quoting made.
TEST(DesktopEntryTest, ExecValueEscapesTheQuotingAgainAsAStringValue) {
    // The desktop entry rules: a literal backslash in a quoted argument takes four backslashes
    // in the file, a literal dollar sign "\\$".
    EXPECT_EQ(execValue({"/opt/a\\b c/host"}), "\"/opt/a\\\\\\\\b c/host\" %u");
    // The quoting turns "$" into "\$", and the string escape turns that backslash into two.
    EXPECT_EQ(execValue({"/opt/$x y"}), "\"/opt/\\\\$x y\" %u");
    EXPECT_EQ(execValue({"/usr/bin/tarlo", "open-url"}), "/usr/bin/tarlo open-url %u");
    EXPECT_EQ(execValue({"/opt/My App/host", "--flag=a b"}),
              "\"/opt/My App/host\" \"--flag=a b\" %u");
    // The newline stays literal inside the quotes, and only the string escape turns it into "\n".
    // Quoting alone does not make it fit on one line.
    EXPECT_EQ(execValue({"/x", "two\nlines"}), "/x \"two\\nlines\" %u");
    // No command, an empty program, or an argument that cannot be quoted refuses the whole value.
    // quoteExecArgument alone would accept an empty argument as "\"\"", but an empty program is
    // refused here.
    EXPECT_EQ(execValue({}), std::nullopt);
    EXPECT_EQ(execValue({""}), std::nullopt);
    EXPECT_EQ(execValue({"/x", "\x01"}), std::nullopt);
}

// Both case forms of the scheme type are listed, in the order given.
TEST(DesktopEntryTest, EntryText) {
    SchemeHandlerEntry entry{"Host\twith tab",
                             "/usr/bin/host %u",
                             {"x-scheme-handler/tarloApp", "x-scheme-handler/tarloapp"},
                             "com.example.host",
                             {}};
    // The keys come in a fixed order. Each MIME type is followed by ";". Exec is written as given,
    // not escaped again, while Name's tab becomes "\t". No previous defaults means no line for
    // them.
    EXPECT_EQ(desktopEntryText(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Host\\twith tab\n"
              "Exec=/usr/bin/host %u\n"
              "NoDisplay=true\n"
              "MimeType=x-scheme-handler/tarloApp;x-scheme-handler/tarloapp;\n"
              "X-Tarlo-Bundle-Identifier=com.example.host\n");
}

TEST(DesktopEntryTest, PreviousDefaultsAreReadBackAsWritten) {
    // The entry's own writer and reader agree on values that need the list escapes.
    const ApplicationsByType cases[] = {
        {{"x-scheme-handler/tarloapp", {"other.desktop"}}},
        {{"x-scheme-handler/tarloApp", {"a.desktop", "b.desktop"}},
         {"x-scheme-handler/tarloapp", {"c.desktop"}}},
        {{"x-scheme-handler/odd",
          {"with space.desktop", "back\\slash.desktop", "eq=ual.desktop", "caf\xc3\xa9.desktop"}}},
    };
    for (const auto& defaults : cases) {
        SchemeHandlerEntry entry{"Host",
                                 "/usr/bin/host %u",
                                 {"x-scheme-handler/tarloapp"},
                                 "com.example.host",
                                 defaults};
        // The entry is written, read back and compared.
        auto text = desktopEntryText(entry);
        // previousDefaults must return exactly the map that was written, including names with
        // spaces, backslashes, "=" and non-ASCII bytes.
        EXPECT_EQ(previousDefaults(text), defaults) << text;
        // Seven fixed lines plus exactly one for the previous defaults, however many types and
        // applications they hold.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
    }
    // Each application ends with ";", escaped as "\;" inside the list value. Each type's part then
    // ends with a plain ";". So one type with two applications gives
    // "type=one.desktop\;two.desktop\;;".
    EXPECT_EQ(previousDefaultsValue({{"x-scheme-handler/a", {"one.desktop", "two.desktop"}}}),
              "x-scheme-handler/a=one.desktop\\;two.desktop\\;;");
    // With the key missing, the result is an empty map rather than an error.
    EXPECT_TRUE(previousDefaults("[Desktop Entry]\nName=x\n").empty());
    // Only the entry's own group counts.
    EXPECT_TRUE(
        previousDefaults("[Desktop Action x]\nX-Tarlo-Previous-Defaults=x-scheme-handler/a=b;\n")
            .empty());
}

// The edit touches only this id under the given types. A key whose list becomes empty is dropped.
// A changed key is written again as "key=a;b;" with no blanks. Every other line keeps its bytes
// and line end.
TEST(MimeappsListTest, RemovesOnlyThisEntryFromItsSchemes) {
    const std::vector<std::string> types = {"x-scheme-handler/tarloapp"};
    const std::string id = "com.example.host.tarlo-redirect.desktop";
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // Matching compares whole ids. A name that only starts with the id stays, as do the Removed
    // Associations group and other schemes.
    const Case cases[] = {
        {"the only handler: the key goes",
         "[Default Applications]\nx-scheme-handler/tarloapp=" + id +
             "\ntext/html=firefox.desktop\n",
         "[Default Applications]\ntext/html=firefox.desktop\n"},
        {"one of several: the others stay, in order",
         "[Added Associations]\nx-scheme-handler/tarloapp=a.desktop;" + id + ";b.desktop;\n",
         "[Added Associations]\nx-scheme-handler/tarloapp=a.desktop;b.desktop;\n"},
        {"blanks around = and ;",
         "[Default Applications]\nx-scheme-handler/tarloapp = " + id + " ; other.desktop\n",
         "[Default Applications]\nx-scheme-handler/tarloapp=other.desktop;\n"},
        {"another group is left alone",
         "[Removed Associations]\nx-scheme-handler/tarloapp=" + id + ";\n",
         "[Removed Associations]\nx-scheme-handler/tarloapp=" + id + ";\n"},
        {"another scheme is left alone",
         "[Default Applications]\nx-scheme-handler/tarloother=" + id + "\n",
         "[Default Applications]\nx-scheme-handler/tarloother=" + id + "\n"},
        {"a longer id that starts the same stays",
         "[Default Applications]\nx-scheme-handler/tarloapp=" + id + ".old\n",
         "[Default Applications]\nx-scheme-handler/tarloapp=" + id + ".old\n"},
        {"comments, blank lines and a missing last line end",
         "# mine\n\n[Default Applications]\n# keep\nx-scheme-handler/tarloapp=" + id,
         "# mine\n\n[Default Applications]\n# keep\n"},
        {"Windows line ends stay",
         "[Default Applications]\r\nx-scheme-handler/tarloapp=" + id + ";x.desktop\r\nk=v\r\n",
         "[Default Applications]\r\nx-scheme-handler/tarloapp=x.desktop;\r\nk=v\r\n"},
        {"nothing to do", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removeAssociations(c.before, id, types), c.after) << c.name;
        // Running the edit on its own output changes nothing, so uninstalling twice is harmless.
        EXPECT_EQ(removeAssociations(c.after, id, types), c.after) << c.name << " (again)";
    }
}

// Given the defaults recorded at install time, the previous application comes back only where this
// id was first under Default Applications. It takes the id's place, and any later copy of it is
// removed so it appears once. Everywhere else the id is only removed.
TEST(MimeappsListTest, PutsBackTheDefaultThisEntryReplaced) {
    const std::vector<std::string> types = {"x-scheme-handler/tarloapp"};
    const std::string id = "com.example.host.tarlo-redirect.desktop";
    const ApplicationsByType previous = {{"x-scheme-handler/tarloapp", {"other.desktop"}}};
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"this entry is the default: the previous one comes back",
         "[Default Applications]\nx-scheme-handler/tarloapp=" + id + "\n",
         "[Default Applications]\nx-scheme-handler/tarloapp=other.desktop;\n"},
        {"first of several: the previous one takes its place, once",
         "[Default Applications]\nx-scheme-handler/tarloapp=" + id +
             ";next.desktop;other.desktop;\n",
         "[Default Applications]\nx-scheme-handler/tarloapp=other.desktop;next.desktop;\n"},
        {"the default is another application now: left alone",
         "[Default Applications]\nx-scheme-handler/tarloapp=third.desktop;" + id + ";\n",
         "[Default Applications]\nx-scheme-handler/tarloapp=third.desktop;\n"},
        {"no default any more: none is added",
         "[Default Applications]\ntext/html=firefox.desktop\n",
         "[Default Applications]\ntext/html=firefox.desktop\n"},
        {"an added association is only removed",
         "[Added Associations]\nx-scheme-handler/tarloapp=" + id + ";\n", "[Added Associations]\n"},
    };
    for (const auto& c : cases) {
        // The same previous defaults apply to every case. None of the cases adds a default where
        // there was none.
        EXPECT_EQ(removeAssociations(c.before, id, types, previous), c.after) << c.name;
    }
    // Another type's previous default is not used.
    EXPECT_EQ(removeAssociations("[Default Applications]\nx-scheme-handler/tarloapp=" + id + "\n",
                                 id, types, {{"x-scheme-handler/other", {"other.desktop"}}}),
              "[Default Applications]\n");
}

// associations splits the value of one key in one group on ";" and drops the trailing empty piece.
// A missing key gives an empty list.
TEST(MimeappsListTest, ReadsTheAssociationsOfAGroup) {
    std::string text =
        "[Default Applications]\nx-scheme-handler/a=one.desktop;two.desktop;\n"
        "[Added Associations]\nx-scheme-handler/a=three.desktop\n";
    EXPECT_EQ(associations(text, "Default Applications", "x-scheme-handler/a"),
              (std::vector<std::string>{"one.desktop", "two.desktop"}));
    // The same key under another group is read separately, and a last item without ";" still
    // counts.
    EXPECT_EQ(associations(text, "Added Associations", "x-scheme-handler/a"),
              (std::vector<std::string>{"three.desktop"}));
    EXPECT_TRUE(associations(text, "Default Applications", "x-scheme-handler/b").empty());
}

}  // namespace
}  // namespace tarlo::desktop::detail
