/*
 * Keeps a process-wide table of live C handles and their tags, so that a pointer coming from C can
 * be checked for both liveness and kind before use. It also holds the text copying and error
 * delivery that the C entry points share. registerHandle and unregisterHandle take the table's
 * exclusive lock, while isLiveHandle takes a shared one. Text handed to C is a malloc'd copy that
 * the caller gives back through tarlo_free. A flag completion turns a native result into a C
 * callback: an Error becomes a TarloErrorInfo, and a dictionary becomes its JSON text.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "capi/handles.h"
#include "tarlo/core/json_value.h"

namespace tarlo::capi {

namespace {

/// The handles alive now, with their tags.
struct HandleTable {
    // Shared for lookups and exclusive for changes.
    std::shared_mutex mutex;
    std::unordered_map<const void*, HandleTag> live;
};

HandleTable& handleTable() {
    // Never destroyed, so releases made from other static destructors at exit still find the
    // table.
    static auto* table = new HandleTable();  // lives until the process ends
    return *table;
}

}  // namespace

void registerHandle(const void* handle, HandleTag tag) {
    auto& table = handleTable();
    std::unique_lock lock(table.mutex);
    // Overwrites the entry if the address is registered again.
    table.live[handle] = tag;
}

bool unregisterHandle(const void* handle, HandleTag tag) {
    auto& table = handleTable();
    std::unique_lock lock(table.mutex);
    auto it = table.live.find(handle);
    // False for an unknown address and for one registered under another tag, so a double release
    // or a handle of the wrong kind is refused.
    if (it == table.live.end() || it->second != tag) {
        return false;
    }
    table.live.erase(it);
    return true;
}

bool isLiveHandle(const void* handle, HandleTag tag) {
    auto& table = handleTable();
    std::shared_lock lock(table.mutex);
    auto it = table.live.find(handle);
    return it != table.live.end() && it->second == tag;
}

char* copyText(std::string_view text) noexcept {
    // One extra byte holds the terminator: "ab" takes 3 bytes. NULL comes back when allocation
    // fails.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

char* copyOptionalText(const std::optional<std::string>& text) noexcept {
    return text ? copyText(*text) : nullptr;
}

// NULL maps to no value, while "" maps to an empty string, so the two stay distinct.
std::optional<std::string> optionalText(const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

namespace {

void deliverError(TarloFlagCallback callback, void* context, const Error& error) {
    const std::string domain(error.domain());
    const std::string message = error.description();
    const auto status = error.httpStatus().value_or(0);
    // A status outside 1 to 999 is sent as 0. For example, 1200 becomes 0, and so does an error
    // without a status.
    const TarloErrorInfo info{domain.c_str(), error.code(), message.c_str(),
                              status > 0 && status <= 999 ? static_cast<int>(status) : 0};
    callback(false, nullptr, &info, context);
}

}  // namespace

void reportBadParameters(TarloFlagCallback callback, void* context) noexcept {
    if (callback != nullptr) {
        // Does nothing when there is no callback to tell.
        guarded([&] { deliverError(callback, context, Error(TarloError::badParameters)); });
    }
}

FlagCompletion flagCompletion(TarloFlagCallback callback, void* context) {
    return [callback, context](bool ok, const FlagValue& value) {
        if (callback == nullptr) {
            return;
        }
        guarded([&] {
            if (const auto* error = std::get_if<Error>(&value)) {
                deliverError(callback, context, *error);
                return;
            }
            // Compact one-line JSON that keeps non-ASCII characters; invalid UTF-8 is replaced
            // instead of making dump throw.
            const auto text = std::get<Dictionary>(value).dump(
                -1, ' ', false, Dictionary::error_handler_t::replace);
            callback(ok, text.c_str(), nullptr, context);
        });
    };
}

}  // namespace tarlo::capi

// For the strings and arrays the C face mallocs; NULL is accepted and ignored.
extern "C" void tarlo_free(void* memory) {
    std::free(memory);
}
