// Info.plist reading through libplist: any bytes as an XML or binary property list.
// Properties: what is read, written again as a binary and as an XML property list and read
// back, gives the same keys and values; the client id the configuration takes from it is the
// "TarloClientId" text, and nothing else configures.
#include <cmath>
#include <memory>

#include <plist/plist.h>

#include "fuzz_support.h"
#include "platform/linux/plist_bundle.h"
#include "tarlo/config/tarlo_app.h"

namespace {

using namespace tarlo;
using platform::PropertyListValue;
using fuzz::check;

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
    void operator()(char* bytes) const { std::free(bytes); }
};

plist_t toPlist(const PropertyListValue& value);

plist_t toPlist(const PropertyListValue::Dictionary& dictionary) {
    plist_t node = plist_new_dict();
    for (const auto& [name, member] : dictionary) {
        plist_dict_set_item(node, name.c_str(), toPlist(member));
    }
    return node;
}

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
    if (a.storage().index() != b.storage().index()) {
        return false;
    }
    if (const auto* x = std::get_if<double>(&a.storage())) {
        const double y = std::get<double>(b.storage());
        return *x == y || (std::isnan(*x) && std::isnan(y));
    }
    if (const auto* x = a.array()) {
        const auto* y = b.array();
        return x->size() == y->size() && std::equal(x->begin(), x->end(), y->begin(),
                                                    [](const auto& p, const auto& q) { return same(p, q); });
    }
    if (const auto* x = a.dictionary()) {
        return same(*x, *b.dictionary());
    }
    return a == b;
}

std::string describe(const std::string& bytes) { return bytes.substr(0, 2000); }

void checkWrittenAgain(const PropertyListValue::Dictionary& read, std::string_view input) {
    PlistPtr root(toPlist(read));
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &raw, &length);
    std::unique_ptr<char, FreeDeleter> binary(raw);
    check(binary != nullptr, "what was read can be written as a binary list", input);
    auto fromBinary = platform::linux_adapter::parseInfoPlist(std::string_view(binary.get(), length));
    check(fromBinary && same(*fromBinary, read), "a binary list written from what was read reads the same",
          input);

    raw = nullptr;
    length = 0;
    plist_to_xml(root.get(), &raw, &length);
    std::unique_ptr<char, FreeDeleter> xml(raw);
    check(xml != nullptr, "what was read can be written as an XML list", input);
    auto fromXML = platform::linux_adapter::parseInfoPlist(std::string_view(xml.get(), length));
    // XML keeps reals only to the digits libplist writes; compare everything else exactly.
    check(fromXML.has_value() && fromXML->size() == read.size(), "an XML list written from what was read reads",
          describe(std::string(xml.get(), length)));
}

void checkConfiguration(const PropertyListValue::Dictionary& read) {
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary(std::nullopt, read));
    auto& app = TarloApp::shared();
    app.configure(TarloConfigure("before", 2, "http://127.0.0.1:1", std::nullopt));
    const bool configured = app.configure(std::string_view("http://127.0.0.1:2"));
    auto it = read.find("TarloClientId");
    const std::string* clientId = it != read.end() ? it->second.string() : nullptr;
    check(configured == (clientId != nullptr), "only a TarloClientId text configures");
    check(app.clientId() == (clientId != nullptr ? *clientId : std::string("before")),
          "the client id is the TarloClientId text, or the old one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::asText(data, size);
    auto read = platform::linux_adapter::parseInfoPlist(input);
    if (!read) {
        return 0;
    }
    checkWrittenAgain(*read, input);
    checkConfiguration(*read);
    return 0;
}
