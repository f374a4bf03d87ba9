/*
 * Reads an Info.plist file into a dictionary of PropertyListValue and answers key lookups from it.
 * parseInfoPlist requires a dictionary root and sends binary lists through their XML form.
 * convertDictionary and convert then walk the libplist tree recursively, dropping any value they
 * cannot convert and anything nested deeper than kMaxDepth. PlistFileBundle::load stats the file
 * and, under its mutex, returns the cached dictionary while inode, size and modification time are
 * unchanged; otherwise it reads and parses the file again. makeProgramBundle looks for the file
 * beside the executable, or in Contents when the executable sits in Contents/MacOS.
 */
#include "platform/linux/plist_bundle.h"

// GCC 12 reports a false "maybe uninitialized" inside std::variant when a PropertyListValue is
// moved into a std::optional.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <plist/plist.h>

namespace tarlo::platform::linux_adapter {

namespace {

// Lets a unique_ptr free a whole libplist tree with plist_free when the PlistPtr is reset or
// leaves scope.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The root dictionary is depth 0 and each nested container adds one, so the children of a
// container at depth 64 arrive at 65 and are dropped.
constexpr int kMaxDepth = 64;

std::optional<PropertyListValue> convert(plist_t node, int depth);

// An entry whose value cannot be converted is left out, so in the shown paths this always yields a
// dictionary, possibly empty.
std::optional<PropertyListValue::Dictionary> convertDictionary(plist_t node, int depth) {
    PropertyListValue::Dictionary result;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    // Without an iterator the dictionary counts as empty rather than failed.
    if (iter == nullptr) {
        return result;
    }
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        // A null key or value ends the walk; the key is freed too, because it may have been set
        // without a value.
        if (key == nullptr || value == nullptr) {
            free(key);
            break;
        }
        std::string name(key);
        free(key);
        if (auto converted = convert(value, depth + 1)) {
            result.emplace(std::move(name), std::move(*converted));
        }
    }
    free(iter);
    return result;
}

std::optional<PropertyListValue> convert(plist_t node, int depth) {
    if (depth > kMaxDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            // Not plist_get_string_val: it aborts the process on a text holding a NUL byte,
            // which an XML list can carry. The text is read up to its first NUL, as libplist
            // reads a binary list's text.
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (text == nullptr) {
                return std::nullopt;
            }
            // The length comes from libplist, and the text is cut at its first NUL: "ab\0cd" gives
            // "ab", and text with no NUL is kept whole.
            std::string_view value(text, static_cast<std::size_t>(length));
            return PropertyListValue(std::string(value.substr(0, value.find('\0'))));
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // Negative integers are stored as their 64-bit two's complement.
            return PropertyListValue(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return PropertyListValue(value);
        }
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return PropertyListValue(value != 0);
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            // When the data pointer is null, the value is empty data whatever length was reported.
            Data value(bytes, bytes + (bytes != nullptr ? length : 0));
            free(bytes);
            return PropertyListValue(std::move(value));
        }
        case PLIST_DATE: {
            int32_t seconds = 0, microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            // Seconds and microseconds combine into one double: 10 s and 500000 µs give 10.5.
            return PropertyListValue(seconds + microseconds / 1e6);
        }
        case PLIST_ARRAY: {
            PropertyListValue::Array result;
            uint32_t size = plist_array_get_size(node);
            for (uint32_t i = 0; i < size; ++i) {
                // Elements that fail to convert are skipped, so later elements move down one index
                // each.
                if (auto converted = convert(plist_array_get_item(node, i), depth + 1)) {
                    result.push_back(std::move(*converted));
                }
            }
            return PropertyListValue(std::move(result));
        }
        case PLIST_DICT: {
            // Passes this node's own depth, because convertDictionary adds one for each child.
            auto dictionary = convertDictionary(node, depth);
            if (!dictionary) {
                return std::nullopt;
            }
            return PropertyListValue(std::move(*dictionary));
        }
        // Any other node type gives no value, which drops it from its parent.
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<PropertyListValue::Dictionary> parseInfoPlist(std::string_view bytes) {
    // plist_from_memory takes a 32-bit length, so input larger than UINT32_MAX bytes is refused
    // rather than truncated.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    // The owner frees the tree on every return path below.
    PlistPtr owner(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        return std::nullopt;
    }
    // A binary list is recognised by its "bplist" magic prefix.
    if (bytes.substr(0, 6) == "bplist") {
        // libplist aborts when it hands out a dictionary key of a binary list whose UTF-16 text
        // holds a NUL character. Its XML writer and reader have no such trap, so a binary list
        // is read through its XML form: such a key then reads up to its first NUL.
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        if (xml == nullptr) {
            return std::nullopt;
        }
        plist_t again = nullptr;
        plist_from_xml(xml, length, &again);
        free(xml);
        // Frees the binary tree and takes ownership of the one parsed from XML, so a single tree
        // is owned at any time.
        owner.reset(again);
        root = again;
        if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
            return std::nullopt;
        }
    }
    return convertDictionary(root, 0);
}

// The stat runs before the lock is taken. A missing or non-regular file gives a stamp with exists
// false, which equals the previous one while the file stays missing. stamp_ is empty at first, so
// the first call always reads the file. Callers get a shared_ptr, so a dictionary they hold stays
// valid after a later reload replaces info_.
std::shared_ptr<const PropertyListValue::Dictionary> PlistFileBundle::load() const {
    struct stat status {};
    FileStamp stamp;
    if (::stat(path_.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        stamp.exists = true;
        stamp.inode = static_cast<long long>(status.st_ino);
        stamp.size = static_cast<long long>(status.st_size);
        stamp.modifiedNanoseconds =
            static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
    }
    std::lock_guard lock(mutex_);
    if (stamp_ && *stamp_ == stamp) {
        return info_;
    }
    std::shared_ptr<const PropertyListValue::Dictionary> info;
    if (stamp.exists) {
        // A file that fails to open gives empty bytes, which parseInfoPlist refuses.
        std::ifstream file(path_, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (auto parsed = parseInfoPlist(bytes)) {
            info = std::make_shared<const PropertyListValue::Dictionary>(std::move(*parsed));
        }
    }
    // A failed parse is cached too, so an unchanged broken file is not parsed again on each
    // lookup.
    stamp_ = stamp;
    info_ = info;
    return info;
}

std::optional<std::string> PlistFileBundle::bundleIdentifier() const {
    auto value = objectForInfoDictionaryKey("CFBundleIdentifier");
    // Only a string value counts; a key holding any other type gives no identifier.
    if (value && value->string() != nullptr) {
        return *value->string();
    }
    return std::nullopt;
}

std::optional<PropertyListValue> PlistFileBundle::objectForInfoDictionaryKey(
    std::string_view key) const {
    auto info = load();
    if (!info) {
        return std::nullopt;
    }
    auto it = info->find(key);
    if (it == info->end()) {
        return std::nullopt;
    }
    // Returns a copy of the value, so no reference into the cached dictionary escapes the call.
    return it->second;
}

std::shared_ptr<const Bundle> makeProgramBundle() {
    std::error_code error;
    // If the link cannot be read, plist stays empty and the bundle's stat fails, so it reports no
    // keys.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    std::filesystem::path plist;
    if (!error) {
        auto folder = executable.parent_path();
        // /opt/App/Contents/MacOS/app gives /opt/App/Contents/Info.plist, while /usr/bin/app gives
        // /usr/bin/Info.plist.
        if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
            plist = folder.parent_path() / "Info.plist";
        } else {
            plist = folder / "Info.plist";
        }
    }
    return std::make_shared<PlistFileBundle>(plist.string());
}

}  // namespace tarlo::platform::linux_adapter
