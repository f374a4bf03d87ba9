// The C face of the sign items: MessageData, Memo and HashData.
#include <cstdlib>
#include <vector>

#include "capi/handles.h"

using tarlo::HashData;
using tarlo::Memo;
using tarlo::MessageData;
using tarlo::MessageList;
using namespace tarlo::capi;

namespace {

/// The native list for `count` message handles; no value when a handle (or the array) is NULL.
std::optional<MessageList> messageList(const MessageDataRef* messages, size_t count) {
    // A NULL array is accepted only with a count of 0, and then gives an empty list.
    if (messages == nullptr && count > 0) {
        return std::nullopt;
    }
    MessageList list;
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // A NULL or non-message handle anywhere fails the whole list. For example, handles [a,
        // NULL] with count 2 give no value, not a one-item list.
        auto message = sharedObject(messages[i]);
        if (message == nullptr) {
            return std::nullopt;
        }
        list.push_back(std::move(message));
    }
    return list;
}

HashDataRef wrap(std::shared_ptr<HashData> item) {
    return makeHandle<TarloHashDataObject>(std::move(item));
}

}  // namespace

// All three strings are required; a NULL one gives a NULL handle rather than an empty field.
MessageDataRef MessageData_initWithType_value_name(const char* type, const char* value,
                                                   const char* name) {
    return guarded(MessageDataRef{}, [&]() -> MessageDataRef {
        if (type == nullptr || value == nullptr || name == nullptr) {
            return nullptr;
        }
        return makeHandle<TarloMessageDataObject>(MessageData::make(type, value, name));
    });
}

void MessageData_release(MessageDataRef message) {
    guarded([&] { releaseHandle(message); });
}

// The result is a malloc'd copy that the caller frees with tarlo_free. It is NULL for a NULL or
// released handle, or when the copy cannot be allocated.
char* MessageData_type(MessageDataRef message) {
    return guarded<char*>(nullptr, [&] {
        auto object = sharedObject(message);
        return object != nullptr ? copyText(object->type()) : nullptr;
    });
}

char* MessageData_value(MessageDataRef message) {
    return guarded<char*>(nullptr, [&] {
        auto object = sharedObject(message);
        return object != nullptr ? copyText(object->value()) : nullptr;
    });
}

char* MessageData_name(MessageDataRef message) {
    return guarded<char*>(nullptr, [&] {
        auto object = sharedObject(message);
        return object != nullptr ? copyText(object->name()) : nullptr;
    });
}

// Both text and theme are required.
MemoRef Memo_initWithText_theme(const char* text, const char* theme) {
    return guarded(MemoRef{}, [&]() -> MemoRef {
        if (text == nullptr || theme == nullptr) {
            return nullptr;
        }
        return makeHandle<TarloMemoObject>(Memo::make(text, theme));
    });
}

void Memo_release(MemoRef memo) {
    guarded([&] { releaseHandle(memo); });
}

char* Memo_text(MemoRef memo) {
    return guarded<char*>(nullptr, [&] {
        auto object = sharedObject(memo);
        return object != nullptr ? copyText(object->text()) : nullptr;
    });
}

char* Memo_theme(MemoRef memo) {
    return guarded<char*>(nullptr, [&] {
        auto object = sharedObject(memo);
        return object != nullptr ? copyText(object->theme()) : nullptr;
    });
}

// The memo is optional: a NULL or non-memo handle reaches the HashData as an empty pointer instead
// of failing the call.
HashDataRef HashData_initWithType_hash_memo(int64_t type, const char* hash, MemoRef memo) {
    return guarded(HashDataRef{}, [&]() -> HashDataRef {
        if (hash == nullptr) {
            return nullptr;
        }
        return wrap(HashData::makeWithRawType(type, hash, sharedObject(memo)));
    });
}

HashDataRef HashData_initWithAuth_memo(const char* auth, MemoRef memo) {
    return guarded(HashDataRef{}, [&]() -> HashDataRef {
        if (auth == nullptr) {
            return nullptr;
        }
        return wrap(HashData::makeAuth(auth, sharedObject(memo)));
    });
}

// Messages of NULL with count 0 make an empty list. NULL with a nonzero count, or any bad handle,
// gives NULL.
HashDataRef HashData_initWithMessage_memo(const MessageDataRef* messages, size_t count,
                                          MemoRef memo) {
    return guarded(HashDataRef{}, [&]() -> HashDataRef {
        auto list = messageList(messages, count);
        if (!list) {
            return nullptr;
        }
        return wrap(HashData::makeMessage(std::move(*list), sharedObject(memo)));
    });
}

HashDataRef HashData_initWithTransaction_memo(const char* transaction, MemoRef memo) {
    return guarded(HashDataRef{}, [&]() -> HashDataRef {
        if (transaction == nullptr) {
            return nullptr;
        }
        return wrap(HashData::makeTransaction(transaction, sharedObject(memo)));
    });
}

void HashData_release(HashDataRef item) {
    guarded([&] { releaseHandle(item); });
}

// 0 is also what a NULL or released handle gives.
int64_t HashData_type(HashDataRef item) {
    return guarded(int64_t{0}, [&] {
        auto object = sharedObject(item);
        return object != nullptr ? object->rawType() : 0;
    });
}

// NULL both when no hash data is set and when the handle is not live.
char* HashData_hashData(HashDataRef item) {
    return guarded<char*>(nullptr, [&] {
        auto object = sharedObject(item);
        return object != nullptr ? copyOptionalText(object->hashData()) : nullptr;
    });
}

// A NULL hashData clears the stored value; false only for a handle that is not live.
bool HashData_setHashData(HashDataRef item, const char* hashData) {
    return guarded(false, [&] {
        auto object = sharedObject(item);
        if (object == nullptr) {
            return false;
        }
        object->setHashData(optionalText(hashData));
        return true;
    });
}

// Each call makes a new handle sharing the same memo, which the caller must release with
// Memo_release. NULL when there is no memo.
MemoRef HashData_memo(HashDataRef item) {
    return guarded(MemoRef{}, [&]() -> MemoRef {
        auto object = sharedObject(item);
        auto memo = object != nullptr ? object->memo() : nullptr;
        return memo ? makeHandle<TarloMemoObject>(std::move(memo)) : nullptr;
    });
}

// A NULL or non-memo handle removes the memo.
bool HashData_setMemo(HashDataRef item, MemoRef memo) {
    return guarded(false, [&] {
        auto object = sharedObject(item);
        if (object == nullptr) {
            return false;
        }
        object->setMemo(sharedObject(memo));
        return true;
    });
}

// On true, the caller owns the array and every handle in it: each handle goes to
// MessageData_release and the array to tarlo_free. A HashData without a message list gives false,
// while an empty list gives true with count 0.
bool HashData_messages(HashDataRef item, MessageDataRef** messages, size_t* count) {
    return guarded(false, [&] {
        if (messages == nullptr || count == nullptr) {
            return false;
        }
        *messages = nullptr;
        *count = 0;
        // The outputs are already reset above, so every false return leaves NULL and 0 behind.
        auto object = sharedObject(item);
        auto list = object != nullptr ? object->messages() : std::nullopt;
        if (!list) {
            return false;
        }
        // calloc so that an empty list still gives an array to free; the array comes first so
        // that no handle is made when it cannot be, and handles already made are released when
        // a later one cannot be.
        auto* array =
            static_cast<MessageDataRef*>(std::calloc(list->size() + 1, sizeof(MessageDataRef)));
        if (array == nullptr) {
            return false;
        }
        try {
            for (size_t i = 0; i < list->size(); ++i) {
                array[i] = makeHandle<TarloMessageDataObject>((*list)[i]);
            }
        } catch (...) {
            // The zeroed array ends the walk at the first slot no handle was made for. The extra
            // slot keeps a NULL after the last element.
            for (size_t i = 0; array[i] != nullptr; ++i) {
                releaseHandle(array[i]);
            }
            std::free(array);
            // Rethrown after cleanup so that guarded sees the failure.
            throw;
        }
        *messages = array;
        *count = list->size();
        return true;
    });
}

// A NULL array clears the list whatever the count. A bad handle in a non-NULL array leaves the
// stored list unchanged and gives false.
bool HashData_setMessages(HashDataRef item, const MessageDataRef* messages, size_t count) {
    return guarded(false, [&] {
        auto object = sharedObject(item);
        if (object == nullptr) {
            return false;
        }
        if (messages == nullptr) {
            object->setMessages(std::nullopt);
            return true;
        }
        auto list = messageList(messages, count);
        if (!list) {
            return false;
        }
        object->setMessages(std::move(*list));
        return true;
    });
}
