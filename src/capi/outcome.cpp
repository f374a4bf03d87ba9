// The C face of the outcome forms: one TarloOutcome per round trip, its texts held by it.
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/handles.h"
#include "tarlo/auth/outcome_message.h"
#include "tarlo/auth/round_trip_outcome.h"

using tarlo::AuthManager;
using tarlo::OutcomeKind;
using tarlo::RoundTripOutcome;
using namespace tarlo::capi;

// The C face's numbers are the native kinds' and steps' codes.
static_assert(TARLO_OUTCOME_LOGGED_IN == static_cast<int>(OutcomeKind::loggedIn));
static_assert(TARLO_OUTCOME_SIGNED == static_cast<int>(OutcomeKind::signedByWallet));
static_assert(TARLO_OUTCOME_REJECTED_IN_WALLET == static_cast<int>(OutcomeKind::rejectedInWallet));
static_assert(TARLO_OUTCOME_CANCELLED_IN_WALLET ==
              static_cast<int>(OutcomeKind::cancelledInWallet));
static_assert(TARLO_OUTCOME_CANCELLED_BY_HOST == static_cast<int>(OutcomeKind::cancelledByHost));
static_assert(TARLO_OUTCOME_TIMED_OUT == static_cast<int>(OutcomeKind::timedOut));
static_assert(TARLO_OUTCOME_WALLET_UNAVAILABLE == static_cast<int>(OutcomeKind::walletUnavailable));
static_assert(TARLO_OUTCOME_UNREACHABLE == static_cast<int>(OutcomeKind::unreachable));
static_assert(TARLO_OUTCOME_FAILED == static_cast<int>(OutcomeKind::failed));
static_assert(TARLO_OUTCOME_NOT_STARTED == static_cast<int>(OutcomeKind::notStarted));
static_assert(TARLO_OUTCOME_UNDECIDED == static_cast<int>(OutcomeKind::undecided));
static_assert(TARLO_OUTCOME_RESTORED == static_cast<int>(OutcomeKind::restored));
static_assert(TARLO_OUTCOME_NO_SAVED_LOGIN == static_cast<int>(OutcomeKind::noSavedLogin));
static_assert(TARLO_OUTCOME_SAVED_LOGIN_EXPIRED ==
              static_cast<int>(OutcomeKind::savedLoginExpired));
// tarlo_outcome_kind_name treats storeFailed as the highest kind code. Any kind numbered above it
// gets a NULL name there.
static_assert(TARLO_OUTCOME_STORE_FAILED == static_cast<int>(OutcomeKind::storeFailed));
static_assert(TARLO_OUTCOME_PROGRESS_HANDED_TO_WALLET ==
              static_cast<int>(tarlo::RoundTripProgress::handedToWallet));
static_assert(TARLO_OUTCOME_PROGRESS_CAME_BACK_WITHOUT_ANSWER ==
              static_cast<int>(tarlo::RoundTripProgress::cameBackWithoutAnswer));
static_assert(TARLO_OUTCOME_PROGRESS_ASKING_FOR_RESULT ==
              static_cast<int>(tarlo::RoundTripProgress::askingForResult));
static_assert(TARLO_OUTCOME_PROGRESS_EXCHANGING_CODE ==
              static_cast<int>(tarlo::RoundTripProgress::exchangingCode));
static_assert(TARLO_OUTCOME_PROGRESS_READING_ACCOUNT ==
              static_cast<int>(tarlo::RoundTripProgress::readingAccount));

namespace {

/// What a C host reads of an outcome: every text made once, when the outcome is, so that the
/// getters hand out pointers that live as long as the object.
struct OutcomeTexts {
    // The native OutcomeKind code. Getters return -1 in its place only for a handle that is not
    // live.
    int kind = 0;
    bool succeeded = false;
    bool login = false;
    // Each absent optional text makes its getter return NULL rather than an empty string.
    std::optional<std::string> tokenJSON;
    std::optional<std::string> accessToken;
    std::optional<std::string> accountJSON;
    std::vector<std::string> signatures;
    std::optional<std::string> recordJSON;
    // Set when either the round trip's error or the token store's error is present; the fields
    // below then describe that one error.
    bool hasError = false;
    std::string errorDomain;
    int errorCode = 0;
    std::string errorMessage;
    // 0 when there is no status or it falls outside 1 to 999.
    int errorHTTPStatus = 0;
    std::string description;
    std::string userMessage;
};

}  // namespace

// HandleTag has no named member for this value, so it is cast from the number. Because it differs
// from every listed tag, checked refuses other kinds of handle passed as an outcome.
struct TarloOutcomeObject {
    static constexpr auto kTag = static_cast<HandleTag>(0x544c4e31);  // "TLN1"
    HandleTag tag = kTag;
    OutcomeTexts texts;
};

namespace {

/// A record's JSON object as the flag form hands it over.
std::string textOf(const tarlo::Dictionary& dictionary) {
    // nlohmann's dump with -1 gives compact JSON without indentation. ensure_ascii false keeps
    // non-ASCII characters as UTF-8, and the replace handler substitutes invalid UTF-8 instead of
    // throwing.
    return dictionary.dump(-1, ' ', false, tarlo::Dictionary::error_handler_t::replace);
}

// Builds every text once, so later getters only hand out pointers into these strings and never
// format anything themselves.
OutcomeTexts fromNative(const RoundTripOutcome& outcome) {
    OutcomeTexts object;
    object.kind = static_cast<int>(outcome.kind());
    object.succeeded = outcome.succeeded();
    object.login = outcome.isLogin();
    if (const auto& token = outcome.token()) {
        object.tokenJSON = textOf(token->dictionary());
        object.accessToken = token->accessToken();
    }
    if (const auto& account = outcome.account()) {
        object.accountJSON = textOf(account->dictionary());
    }
    object.signatures = outcome.signatures();
    if (const auto& record = outcome.record()) {
        object.recordJSON = textOf(record->dictionary());
    }
    // When both errors exist, the round trip's error wins and the store error is not shown.
    if (const auto& error = outcome.error()) {
        object.hasError = true;
        object.errorDomain = std::string(error->domain());
        object.errorCode = error->code();
        object.errorMessage = error->description();
        const auto status = error->httpStatus().value_or(0);
        // For example, 404 is kept, while a missing status, 0 or 1000 all become 0.
        object.errorHTTPStatus = status > 0 && status <= 999 ? static_cast<int>(status) : 0;
    } else if (const auto& storeError = outcome.storeError()) {
        object.hasError = true;
        object.errorDomain = std::string(tarlo::kTokenStoreErrorDomain);
        object.errorCode = static_cast<int>(storeError->code());
        object.errorMessage = storeError->description();
    }
    object.description = outcome.description();
    object.userMessage = tarlo::userMessage(outcome);
    return object;
}

/// Hands the outcome to the C callback as a handle alive during the call.
void callWith(TarloOutcomeCallback callback, void* context, const RoundTripOutcome& outcome) {
    // With no callback, no handle is made, so nothing needs releasing.
    if (callback == nullptr) {
        return;
    }
    TarloOutcomeObject* handle = nullptr;
    // If makeHandle or fromNative throws, handle stays null and this outcome is dropped without a
    // call.
    guarded([&] { handle = makeHandle<TarloOutcomeObject>(fromNative(outcome)); });
    if (handle == nullptr) {
        return;  // memory exhausted
    }
    // The handle and all its texts are valid only during this call. To keep them, a host must copy
    // the texts or take tarlo_outcome_copy before returning.
    callback(handle, context);
    releaseHandle(handle);
}

tarlo::OutcomeHandler outcomeHandler(TarloOutcomeCallback callback, void* context) {
    return [callback, context](RoundTripOutcome outcome) { callWith(callback, context, outcome); };
}

// The progress callback receives the same context pointer as the outcome callback.
tarlo::OutcomeOptions nativeOptions(const TarloOutcomeOptions* options, void* context) {
    tarlo::OutcomeOptions result;
    if (options == nullptr) {
        return result;
    }
    if (auto* onProgress = options->onProgress) {
        result.onProgress = [onProgress, context](tarlo::RoundTripProgress step) {
            onProgress(static_cast<int>(step), context);
        };
    }
    // Zero, negative, NaN or infinite seconds leave the native deadline in place; 2.5 becomes a
    // deadline of 2.5 seconds.
    if (options->deadlineSeconds > 0 && std::isfinite(options->deadlineSeconds)) {
        result.deadline = std::chrono::duration<double>(options->deadlineSeconds);
    }
    result.readAccount = options->readAccount;
    return result;
}

// The login flag picks the log-in or signing form, so tarlo_outcome_is_login matches the call that
// was refused. The callback runs before the public function returns.
void refuse(TarloOutcomeCallback callback, void* context, bool login) {
    const tarlo::Error error(tarlo::TarloError::badParameters, "a required argument is NULL");
    callWith(callback, context,
             login ? RoundTripOutcome::ofLogIn(error) : RoundTripOutcome::ofSigning(error));
}

/// The texts of a live outcome; null for NULL or anything else.
const OutcomeTexts* live(const TarloOutcome* outcome) {
    // checked takes a non-const pointer; the texts are only read through it.
    auto* handle = checked(const_cast<TarloOutcomeObject*>(outcome));
    return handle != nullptr ? &handle->texts : nullptr;
}

const char* textOf(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

}  // namespace

void tarlo_outcome_log_in(AuthManagerRef manager, const TarloOutcomeOptions* options,
                          TarloOutcomeCallback callback, void* context) {
    guarded([&] {
        auto* native = toNative(manager);
        if (native == nullptr) {
            refuse(callback, context, true);
            return;
        }
        native->logInForOutcome(outcomeHandler(callback, context), nativeOptions(options, context));
    });
}

void tarlo_outcome_sign_query(AuthManagerRef manager, const char* query,
                              const TarloOutcomeOptions* options, TarloOutcomeCallback callback,
                              void* context) {
    guarded([&] {
        auto* native = toNative(manager);
        if (native == nullptr || query == nullptr) {
            refuse(callback, context, false);
            return;
        }
        native->signForOutcome(std::string(query), outcomeHandler(callback, context),
                               nativeOptions(options, context));
    });
}

void tarlo_outcome_sign_items(AuthManagerRef manager, const char* address,
                              const HashDataRef* hashDatas, size_t count,
                              const TarloOutcomeOptions* options, TarloOutcomeCallback callback,
                              void* context) {
    guarded([&] {
        auto* native = toNative(manager);
        // NULL items with a count of 0 are accepted as an empty list. NULL or dead entries inside
        // the array are passed on as null items.
        if (native == nullptr || address == nullptr || (hashDatas == nullptr && count > 0)) {
            refuse(callback, context, false);
            return;
        }
        native->signForOutcome(std::string(address), signItems(hashDatas, count),
                               outcomeHandler(callback, context), nativeOptions(options, context));
    });
}

void tarlo_outcome_resume(AuthManagerRef manager, const TarloOutcomeOptions* options,
                          TarloOutcomeCallback callback, void* context) {
    guarded([&] {
        auto* native = toNative(manager);
        if (native == nullptr) {
            refuse(callback, context, true);
            return;
        }
        native->resumeForOutcome(outcomeHandler(callback, context),
                                 nativeOptions(options, context));
    });
}

// Restoring takes no options, so there is no progress, deadline or account reading here.
void tarlo_outcome_restore(AuthManagerRef manager, TarloOutcomeCallback callback, void* context) {
    guarded([&] {
        auto* native = toNative(manager);
        if (native == nullptr) {
            refuse(callback, context, true);
            return;
        }
        native->restoreForOutcome(outcomeHandler(callback, context));
    });
}

// A new handle that owns its own copy of the texts and outlives the callback. The caller frees it
// with tarlo_outcome_release. It is NULL for a dead outcome or when memory runs out.
TarloOutcome* tarlo_outcome_copy(const TarloOutcome* outcome) {
    return guarded<TarloOutcome*>(nullptr, [&]() -> TarloOutcome* {
        const auto* object = live(outcome);
        return object != nullptr ? makeHandle<TarloOutcomeObject>(*object) : nullptr;
    });
}

void tarlo_outcome_release(TarloOutcome* outcome) {
    // releaseHandle frees only a handle it can take out of the table of live handles, so releasing
    // the same outcome twice does nothing the second time.
    guarded([&] { releaseHandle(checked(outcome)); });
}

int tarlo_outcome_kind(const TarloOutcome* outcome) {
    const auto* object = live(outcome);
    return object != nullptr ? object->kind : -1;
}

const char* tarlo_outcome_kind_name(int kind) {
    // Codes from 0 to storeFailed are converted; any other code returns NULL.
    if (kind < 0 || kind > static_cast<int>(OutcomeKind::storeFailed)) {
        return nullptr;
    }
    // The names are string literals: NUL-terminated and static.
    return tarlo::toString(static_cast<OutcomeKind>(kind)).data();
}

bool tarlo_outcome_succeeded(const TarloOutcome* outcome) {
    const auto* object = live(outcome);
    return object != nullptr && object->succeeded;
}

bool tarlo_outcome_is_login(const TarloOutcome* outcome) {
    const auto* object = live(outcome);
    return object != nullptr && object->login;
}

const char* tarlo_outcome_token_json(const TarloOutcome* outcome) {
    const auto* object = live(outcome);
    return object != nullptr ? textOf(object->tokenJSON) : nullptr;
}

const char* tarlo_outcome_access_token(const TarloOutcome* outcome) {
    const auto* object = live(outcome);
    return object != nullptr ? textOf(object->accessToken) : nullptr;
}

const char* tarlo_outcome_account_json(const TarloOutcome* outcome) {
    const auto* object = live(outcome);
    return object != nullptr ? textOf(object->accountJSON) : nullptr;
}

size_t tarlo_outcome_signature_count(const TarloOutcome* outcome) {
    const auto* object = live(outcome);
    return object != nullptr ? object->signatures.size() : 0;
}

const char* tarlo_outcome_signature(const TarloOutcome* outcome, size_t index) {
    const auto* object = live(outcome);
    // An index at or past the count returns NULL, as does a dead handle.
    if (object == nullptr || index >= object->signatures.size()) {
        return nullptr;
    }
    return object->signatures[index].c_str();
}

const char* tarlo_outcome_record_json(const TarloOutcome* outcome) {
    const auto* object = live(outcome);
    return object != nullptr ? textOf(object->recordJSON) : nullptr;
}

// Returns whether the outcome has an error. A NULL `error` just tests this. The filled pointers
// live as long as the outcome handle.
bool tarlo_outcome_error(const TarloOutcome* outcome, TarloErrorInfo* error) {
    const auto* object = live(outcome);
    if (object == nullptr || !object->hasError) {
        return false;
    }
    if (error != nullptr) {
        *error = TarloErrorInfo{object->errorDomain.c_str(), object->errorCode,
                                object->errorMessage.c_str(), object->errorHTTPStatus};
    }
    return true;
}

const char* tarlo_outcome_description(const TarloOutcome* outcome) {
    const auto* object = live(outcome);
    return object != nullptr ? object->description.c_str() : nullptr;
}

const char* tarlo_outcome_user_message(const TarloOutcome* outcome) {
    const auto* object = live(outcome);
    return object != nullptr ? object->userMessage.c_str() : nullptr;
}
