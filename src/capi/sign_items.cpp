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
    if (messages == nullptr && count > 0) {
        return std::nullopt;
    }
    MessageList list;
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (messages[i] == nullptr) {
            return std::nullopt;
        }
        list.push_back(messages[i]->object);
    }
    return list;
}

HashDataRef wrap(std::shared_ptr<HashData> item) {
    return new TarloHashDataObject{std::move(item)};
}

}  // namespace

// MessageData

MessageDataRef MessageData_initWithType_value_name(const char* type, const char* value,
                                                   const char* name) {
    return guarded(MessageDataRef{}, [&]() -> MessageDataRef {
        if (type == nullptr || value == nullptr || name == nullptr) {
            return nullptr;
        }
        return new TarloMessageDataObject{MessageData::make(type, value, name)};
    });
}

void MessageData_release(MessageDataRef message) {
    delete message;
}

char* MessageData_type(MessageDataRef message) {
    return guarded<char*>(
        nullptr, [&] { return message != nullptr ? copyText(message->object->type()) : nullptr; });
}

char* MessageData_value(MessageDataRef message) {
    return guarded<char*>(
        nullptr, [&] { return message != nullptr ? copyText(message->object->value()) : nullptr; });
}

char* MessageData_name(MessageDataRef message) {
    return guarded<char*>(
        nullptr, [&] { return message != nullptr ? copyText(message->object->name()) : nullptr; });
}

// Memo

MemoRef Memo_initWithText_theme(const char* text, const char* theme) {
    return guarded(MemoRef{}, [&]() -> MemoRef {
        if (text == nullptr || theme == nullptr) {
            return nullptr;
        }
        return new TarloMemoObject{Memo::make(text, theme)};
    });
}

void Memo_release(MemoRef memo) {
    delete memo;
}

char* Memo_text(MemoRef memo) {
    return guarded<char*>(
        nullptr, [&] { return memo != nullptr ? copyText(memo->object->text()) : nullptr; });
}

char* Memo_theme(MemoRef memo) {
    return guarded<char*>(
        nullptr, [&] { return memo != nullptr ? copyText(memo->object->theme()) : nullptr; });
}

// HashData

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
    delete item;
}

int64_t HashData_type(HashDataRef item) {
    return item != nullptr ? item->object->rawType() : 0;
}

char* HashData_hashData(HashDataRef item) {
    return guarded<char*>(nullptr, [&] {
        return item != nullptr ? copyOptionalText(item->object->hashData()) : nullptr;
    });
}

bool HashData_setHashData(HashDataRef item, const char* hashData) {
    return guarded(false, [&] {
        if (item == nullptr) {
            return false;
        }
        item->object->setHashData(optionalText(hashData));
        return true;
    });
}

MemoRef HashData_memo(HashDataRef item) {
    return guarded(MemoRef{}, [&]() -> MemoRef {
        auto memo = sharedObject(item) ? item->object->memo() : nullptr;
        return memo ? new TarloMemoObject{std::move(memo)} : nullptr;
    });
}

bool HashData_setMemo(HashDataRef item, MemoRef memo) {
    return guarded(false, [&] {
        if (item == nullptr) {
            return false;
        }
        item->object->setMemo(sharedObject(memo));
        return true;
    });
}

bool HashData_messages(HashDataRef item, MessageDataRef** messages, size_t* count) {
    return guarded(false, [&] {
        if (messages == nullptr || count == nullptr) {
            return false;
        }
        *messages = nullptr;
        *count = 0;
        auto list = item != nullptr ? item->object->messages() : std::nullopt;
        if (!list) {
            return false;
        }
        // calloc so that an empty list still gives an array to free; handles are made first so
        // that nothing leaks when one of them cannot be.
        std::vector<std::unique_ptr<TarloMessageDataObject>> handles;
        handles.reserve(list->size());
        for (auto& message : *list) {
            handles.push_back(
                std::make_unique<TarloMessageDataObject>(TarloMessageDataObject{message}));
        }
        auto* array =
            static_cast<MessageDataRef*>(std::calloc(handles.size() + 1, sizeof(MessageDataRef)));
        if (array == nullptr) {
            return false;
        }
        for (size_t i = 0; i < handles.size(); ++i) {
            array[i] = handles[i].release();
        }
        *messages = array;
        *count = list->size();
        return true;
    });
}

bool HashData_setMessages(HashDataRef item, const MessageDataRef* messages, size_t count) {
    return guarded(false, [&] {
        if (item == nullptr) {
            return false;
        }
        if (messages == nullptr) {
            item->object->setMessages(std::nullopt);
            return true;
        }
        auto list = messageList(messages, count);
        if (!list) {
            return false;
        }
        item->object->setMessages(std::move(*list));
        return true;
    });
}
