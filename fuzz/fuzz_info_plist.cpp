// Info.plist reading through libplist: any bytes as an XML or binary property list.
// Properties: reading never aborts; what is read, written again by libplist (as a binary list
// and, when its texts allow, as an XML list) and read back, gives the same keys and values; the
// client id the configuration takes from it is the "TarloClientId" text, and nothing else
// configures.
#include <algorithm>
#include <cmath>
#include <memory>

#include <plist/plist.h>

#include "fuzz_support.h"
#include "platform/linux/plist_bundle.h"
#include "tarlo/config/tarlo_app.h"

namespace {

using namespace tarlo;
using fuzz::check;
using platform::PropertyListValue;

// plist_free releases a node with all its children, so the tree built by toPlist is freed once,
// through its root.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Releases the byte buffer that plist_to_bin and plist_to_xml allocate for the caller.
struct FreeDeleter {
    void operator()(char* bytes) const { std::free(bytes); }
};

plist_t toPlist(const PropertyListValue& value);

// Each child node built for a member is handed to the dictionary node, so the caller owns and
// frees only the returned root.
plist_t toPlist(const PropertyListValue::Dictionary& dictionary) {
    plist_t node = plist_new_dict();
    for (const auto& [name, member] : dictionary) {
        plist_dict_set_item(node, name.c_str(), toPlist(member));
    }
    return node;
}

// Rebuilds a libplist node from a read value by its alternative. Integers go through
// plist_new_uint with their bits unchanged. An alternative not listed here goes back through
// toPlist overload resolution, where a dictionary meets the overload above.
plist_t toPlist(const PropertyListValue& value) {
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return plist_new_string(v.c_str());
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return plist_new_uint(static_cast<uint64_t>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return plist_new_real(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return plist_new_bool(v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Data>) {
                return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
            } else if constexpr (std::is_same_v<T, PropertyListValue::Array>) {
                plist_t node = plist_new_array();
                for (const auto& element : v) {
                    plist_array_append_item(node, toPlist(element));
                }
                return node;
            } else {
                return toPlist(v);
            }
        },
        value.storage());
}

/// Equality in which a NaN real equals a NaN real.
bool same(const PropertyListValue& a, const PropertyListValue& b);

// After the size check both dictionaries are walked in step, so equal contents count as the same
// only when both list their keys in the same iteration order.
bool same(const PropertyListValue::Dictionary& a, const PropertyListValue::Dictionary& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !same(i->second, j->second)) {
            return false;
        }
    }
    return true;
}

bool same(const PropertyListValue& a, const PropertyListValue& b) {
    // Different alternatives never match; checking the index first lets the code below take b's
    // double, array or dictionary without a null check.
    if (a.storage().index() != b.storage().index()) {
        return false;
    }
    if (const auto* x = std::get_if<double>(&a.storage())) {
        const double y = std::get<double>(b.storage());
        // NaN compares unequal to itself, so a NaN that is read, written and read back would fail
        // plain equality; here NaN against NaN is the same, and NaN against 1.0 is not.
        return *x == y || (std::isnan(*x) && std::isnan(y));
    }
    if (const auto* x = a.array()) {
        const auto* y = b.array();
        return x->size() == y->size() &&
               std::equal(x->begin(), x->end(), y->begin(),
                          [](const auto& p, const auto& q) { return same(p, q); });
    }
    if (const auto* x = a.dictionary()) {
        return same(*x, *b.dictionary());
    }
    return a == b;
}

/// Whether every key and text of the list satisfies `good`.
template <class Good>
bool allTexts(const PropertyListValue& value, Good good);

template <class Good>
bool allTexts(const PropertyListValue::Dictionary& dictionary, Good good) {
    return std::all_of(dictionary.begin(), dictionary.end(), [&](const auto& member) {
        return good(member.first) && allTexts(member.second, good);
    });
}

template <class Good>
bool allTexts(const PropertyListValue& value, Good good) {
    if (const auto* text = value.string()) {
        return good(*text);
    }
    if (const auto* array = value.array()) {
        return std::all_of(array->begin(), array->end(),
                           [&](const auto& element) { return allTexts(element, good); });
    }
    if (const auto* dictionary = value.dictionary()) {
        return allTexts(*dictionary, good);
    }
    // Integers, reals, booleans and data hold no text and so always pass.
    return true;
}

// Bytes below 0x20 and the byte 0x7F count as control characters, so a text holding a tab or a
// newline fails.
bool hasNoControlCharacters(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Writes the tree as a binary or XML list. libplist hands back a buffer and its length, and the
// string copies exactly that many bytes, keeping any NUL inside a binary list.
std::string written(plist_t root, bool binary) {
    char* raw = nullptr;
    uint32_t length = 0;
    if (binary) {
        plist_to_bin(root, &raw, &length);
    } else {
        plist_to_xml(root, &raw, &length);
    }
    std::unique_ptr<char, FreeDeleter> bytes(raw);
    check(bytes != nullptr, "what was read can be written again");
    return std::string(bytes.get(), length);
}

/// What was read, written by libplist and read again, is the same. A binary list holds texts as
/// ASCII or UTF-16, so only UTF-8 texts can be written to one; libplist leaves control
/// characters out of XML texts.
void checkWrittenAgain(const PropertyListValue::Dictionary& read, std::string_view input) {
    // A single text that is not UTF-8 skips the whole check, binary and XML alike.
    const bool utf8 = allTexts(read, [](std::string_view text) { return fuzz::isUTF8(text); });
    if (!utf8) {
        return;
    }
    PlistPtr root(toPlist(read));
    auto binary = written(root.get(), true);
    auto fromBinary = platform::linux_adapter::parseInfoPlist(binary);
    check(fromBinary && same(*fromBinary, read),
          "a binary list written from what was read reads the same", input);
    // A text holding a newline keeps the XML round trip from running, though the binary one above
    // has already checked it.
    if (allTexts(read, hasNoControlCharacters)) {
        auto xml = written(root.get(), false);
        auto fromXML = platform::linux_adapter::parseInfoPlist(xml);
        check(fromXML && same(*fromXML, read),
              "an XML list written from what was read reads the same", xml);
    }
}

void checkConfiguration(const PropertyListValue::Dictionary& read) {
    // The read dictionary becomes the main bundle's Info.plist. The first configure sets a known
    // client id, "before"; the second, given only a service address, has to take its client id
    // from the bundle.
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary(std::nullopt, read));
    auto& app = TarloApp::shared();
    app.configure(TarloConfigure("before", 2, "http://127.0.0.1:1", std::nullopt));
    const bool configured = app.configure(std::string_view("http://127.0.0.1:2"));
    auto it = read.find("TarloClientId");
    const std::string* clientId = it != read.end() ? it->second.string() : nullptr;
    // For example, an integer TarloClientId has no string, so configuring fails and the client id
    // stays "before"; a TarloClientId text of "x" configures and makes the client id "x".
    check(configured == (clientId != nullptr), "only a TarloClientId text configures");
    check(app.clientId() == (clientId != nullptr ? *clientId : std::string("before")),
          "the client id is the TarloClientId text, or the old one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::asText(data, size);
    // Bytes that are neither a readable XML list nor a readable binary list are skipped; reading
    // them only has to return without aborting.
    auto read = platform::linux_adapter::parseInfoPlist(input);
    if (!read) {
        return 0;
    }
    checkWrittenAgain(*read, input);
    checkConfiguration(*read);
    return 0;
}
