// The two completion forms of the auth manager's operations.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <variant>

#include "tarlo/core/json.h"
#include "tarlo/core/result.h"
#include "tarlo/records/auth_result_reponse.h"
#include "tarlo/records/tarlo_auth_token.h"
#include "tarlo/records/tarlo_user.h"

namespace tarlo {

/// What an operation hands over on success.
using AuthResultValue = std::variant<TarloAuthToken, AuthResultReponse, TarloUser>;

/// The success value of the result form: exactly one key, "result".
using ResultDictionary = std::map<std::string, AuthResultValue>;

/// Result form: one result, success with the dictionary or failure with the error.
using CompletionHandler = std::function<void(Result<ResultDictionary>)>;

/// What the flag form hands over: the record's JSON object on success, the error on failure.
using FlagValue = std::variant<Dictionary, Error>;

/// Flag form: true and the JSON object on success, false and the error on failure.
using FlagCompletion = std::function<void(bool ok, const FlagValue& value)>;

/// The value under "result" of a successful outcome, when present.
TARLO_EXPORT const AuthResultValue* resultValue(const ResultDictionary& dictionary);

}  // namespace tarlo
