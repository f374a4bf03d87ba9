/*
 * Turns library errors and the records a round trip yields into one-line texts for the terminal.
 * describeValue looks at which alternative a result dictionary holds and hands it to the token,
 * user or result describer. Secrets and request ids are not printed whole: the access token goes
 * through maskSecret, request ids become "<id FINGERPRINT>", and describeLink rebuilds an
 * address's query so that its request_id is fingerprinted too.
 */
#include "descriptions.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "tarlo/api/fingerprint.h"
#include "tarlo/platform/url.h"
#include "terminal_text.h"

namespace tarlo::cli {

std::string describeError(const Error& error) {
    return error.name();
}

void reportCause(std::string_view command, const Error& error) {
    // The description quotes the service's answer: shown escaped, like every text from outside.
    const std::string line =
        "tarlo " + std::string(command) + ": " + terminalSafe(error.description()) + "\n";
    // The line is built in full and written with one call, then flushed, so it reaches standard
    // error at once as a single line.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string describeToken(const TarloAuthToken& token) {
    char expires[32];
    // %g prints the seconds without trailing zeros, e.g. 3600 gives "3600" and 1.5 gives "1.5"; 32
    // bytes hold any %g rendering of a double.
    std::snprintf(expires, sizeof expires, "%g", token.expiresIn());
    return "TarloAuthToken: " + token.tokenType() + ", expires in " + expires +
           " s, access token " + maskSecret(token.accessToken());
}

std::string describeUser(const TarloUser& user) {
    return "TarloUser: userid \"" + user.userId() + "\", address " + user.address() + ", sub \"" +
           user.sub() + "\"";
}

std::string describeResult(const AuthResultReponse& result) {
    std::string text = "AuthResultReponse: status " + std::string(rawValue(result.status())) +
                       ", request <id " + fingerprint(result.requestId()) + ">";
    if (auto strings = result.resultObjectStrings()) {
        text += ", signatures [";
        for (std::size_t i = 0; i < strings->size(); ++i) {
            // A separator goes before every signature but the first, and each one is passed
            // through shorten with 18.
            text += (i ? ", " : "") + shorten((*strings)[i], 18);
        }
        text += "]";
    } else if (result.result()) {
        text += ", result " + shorten(*result.result(), 40);
    }
    return text;
}

std::string describeValue(const ResultDictionary& dictionary) {
    const auto* value = resultValue(dictionary);
    if (value == nullptr) {
        return "a dictionary without \"result\"";
    }
    if (const auto* token = std::get_if<TarloAuthToken>(value)) {
        return describeToken(*token);
    }
    if (const auto* user = std::get_if<TarloUser>(value)) {
        return describeUser(*user);
    }
    // Anything that is neither a token nor a user is read as an AuthResultReponse.
    return describeResult(std::get<AuthResultReponse>(*value));
}

std::string describeDuration(long long seconds) {
    // A negative length is clamped so that it prints "0 s". Example: 3725 gives hours 1, minutes
    // 2, rest 5 and prints "1 h 2 min" (seconds are dropped once there are hours); 125 prints "2
    // min 5 s".
    seconds = std::max(seconds, 0LL);
    const long long hours = seconds / 3600, minutes = seconds % 3600 / 60, rest = seconds % 60;
    char text[64];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld h %lld min", hours, minutes);
    } else if (minutes > 0) {
        std::snprintf(text, sizeof text, "%lld min %lld s", minutes, rest);
    } else {
        std::snprintf(text, sizeof text, "%lld s", rest);
    }
    return text;
}

std::string describeLink(std::string_view address) {
    const auto question = address.find('?');
    auto components = platform::URLComponents::make(address);
    // An address without a query, or one URLComponents cannot parse, is returned unchanged.
    if (question == std::string_view::npos || !components) {
        return std::string(address);
    }
    // Everything before "?" is kept verbatim, but the query is rebuilt from the parsed items, each
    // name and value percent-encoded again, so its encoding may differ from the input. An item
    // without a value is written as its bare name. Example: "x?a=1&request_id=R" becomes
    // "x?a=1&request_id=<id F>", where F is fingerprint("R").
    std::string text(address.substr(0, question));
    char separator = '?';
    for (const auto& item : components->queryItems()) {
        text += separator;
        separator = '&';
        text += platform::URLComponents::percentEncodeQueryComponent(item.name);
        if (!item.value) {
            continue;
        }
        text += '=';
        text += item.name == "request_id"
                    ? "<id " + fingerprint(*item.value) + ">"
                    : platform::URLComponents::percentEncodeQueryComponent(*item.value);
    }
    // The fragment is looked for only after the "?" and is copied as it stands.
    if (const auto hash = address.find('#', question); hash != std::string_view::npos) {
        text += address.substr(hash);
    }
    return text;
}

}  // namespace tarlo::cli
