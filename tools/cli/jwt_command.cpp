/*
 * Makes a signed token for the `tarlo jwt` command. The key comes from --key, --key-file or
 * TARLO_JWT_KEY, in that order, and an empty or absent key is refused. makeSignItems turns the
 * item arguments into HashData in command-line order, attaching each memo to the item just before
 * it. A HashFormV1 built from the address and the items is signed with JWTUtils::makeJWT, then the
 * token is decoded again and printed with its header and payload. Usage mistakes throw UsageError;
 * a form or HMAC failure returns kRoundTripFailed.
 */
#include "jwt_command.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli_support.h"
#include "tarlo/core/json.h"
#include "tarlo/platform/hmac.h"
#include "tarlo/sign/hash_form_v1.h"
#include "tarlo/sign/jwt.h"

namespace tarlo::cli {

namespace {

/// The text split at every `separator` not preceded by a backslash; the escapes stay in the
/// pieces (they are resolved by unescape()).
std::vector<std::string> splitKeepingEscapes(std::string_view text, char separator,
                                             const std::string& what) {
    // Starting from one empty piece means empty text gives one empty piece, and a trailing
    // separator gives an empty last piece. Example: "a\:b:c" splits at ':' into "a\:b" and "c".
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (i + 1 == text.size()) {
                // A final backslash has nothing to escape.
                throw UsageError(what + " ends with a lone backslash");
            }
            pieces.back() += text.substr(i, 2);
            ++i;
        } else if (text[i] == separator) {
            pieces.emplace_back();
        } else {
            pieces.back() += text[i];
        }
    }
    return pieces;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash is dropped and the character after it kept literally, so "\\" yields one
        // backslash; a trailing backslash is kept as it is.
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        }
        out += text[i];
    }
    return out;
}

std::string join(const std::vector<std::string>& pieces, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        // The ':' that splitting consumed is put back between pieces in [from, to); escaped colons
        // were never split.
        out += (i > from ? ":" : "") + pieces[i];
    }
    return out;
}

std::shared_ptr<Memo> parseMemo(const std::string& value) {
    auto pieces = splitKeepingEscapes(value, ':', "--memo " + value);
    if (pieces.size() < 2) {
        throw UsageError("--memo " + value + ": expected TEXT:THEME");
    }
    // The theme is the last piece and everything before it is the text, so the text may hold bare
    // colons: "a:b:T" gives text "a:b" and theme "T".
    return Memo::make(unescape(join(pieces, 0, pieces.size() - 1)), unescape(pieces.back()));
}

MessageList parseMessage(const std::string& value) {
    MessageList fields;
    for (const auto& field : splitKeepingEscapes(value, ',', "--message " + value)) {
        // Escaped commas survive the first split and escaped colons the second; both are resolved
        // only by unescape. TYPE is the first piece, NAME the last and VALUE the rejoined middle,
        // e.g. "s:a:b:n" gives value "a:b".
        auto pieces = splitKeepingEscapes(field, ':', "--message " + value);
        if (pieces.size() < 3) {
            throw UsageError("--message " + value +
                             ": expected TYPE:VALUE:NAME[,TYPE:VALUE:NAME...]");
        }
        fields.push_back(MessageData::make(unescape(pieces.front()),
                                           unescape(join(pieces, 1, pieces.size() - 1)),
                                           unescape(pieces.back())));
    }
    return fields;
}

std::string readKeyFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw UsageError("--key-file " + path + ": cannot be read");
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    std::string key = contents.str();
    // Only one final newline, and a carriage return before it, is removed: "k\r\n" gives "k", but
    // "k\n\n" gives "k\n".
    if (!key.empty() && key.back() == '\n') {
        key.pop_back();
        if (!key.empty() && key.back() == '\r') {
            key.pop_back();
        }
    }
    return key;
}

}  // namespace

std::vector<std::shared_ptr<HashData>> makeSignItems(const std::vector<ItemArgument>& arguments) {
    std::vector<std::shared_ptr<HashData>> items;
    bool memoAllowed = false;  // an item was given and has no memo yet
    for (const auto& [name, value] : arguments) {
        if (name == "memo") {
            // This refuses a memo given before any item, and a second memo for the same item.
            if (!memoAllowed) {
                throw UsageError("--memo " + value +
                                 ": a memo belongs to the item just before it (--auth, "
                                 "--transaction or --message), which has none yet");
            }
            // items is non-empty here, because memoAllowed is set only after a push.
            items.back()->setMemo(parseMemo(value));
            memoAllowed = false;
            continue;
        }
        if (name == "auth") {
            items.push_back(HashData::makeAuth(value));
        } else if (name == "transaction") {
            items.push_back(HashData::makeTransaction(value));
        } else if (name == "message") {
            items.push_back(HashData::makeMessage(parseMessage(value)));
        } else {
            throw UsageError("unknown item option --" + name);
        }
        memoAllowed = true;
    }
    return items;
}

int runJwt(const JwtOptions& options) {
    // A token keyed with nothing proves nothing: an empty key is refused like a missing one.
    constexpr const char* kEmptyKey =
        " is empty: a token signed with an empty key proves nothing; give a non-empty key";
    std::string key;
    if (options.key) {
        key = *options.key;
        if (key.empty()) {
            throw UsageError(std::string("--key") + kEmptyKey);
        }
    } else if (options.keyFile) {
        key = readKeyFile(*options.keyFile);
        if (key.empty()) {
            throw UsageError("--key-file " + *options.keyFile + kEmptyKey);
        }
    } else if (const char* fromEnvironment = std::getenv("TARLO_JWT_KEY")) {
        key = fromEnvironment;
        if (key.empty()) {
            throw UsageError(std::string("the environment variable TARLO_JWT_KEY") + kEmptyKey);
        }
    } else {
        throw UsageError(
            "no signing key: give --key, --key-file or the environment variable TARLO_JWT_KEY");
    }
    if (options.items.empty()) {
        throw UsageError("no sign item: give at least one of --auth, --transaction, --message");
    }
    // JSON, and so the token's payload, holds only UTF-8 text.
    if (!isValidUTF8(options.address)) {
        throw UsageError("--address is not valid UTF-8 text");
    }
    for (const auto& [name, value] : options.items) {
        if (!isValidUTF8(value)) {
            throw UsageError("--" + name + " is not valid UTF-8 text");
        }
    }
    // The UTF-8 checks come first because makeSignItems and HashFormV1 put these texts into JSON.
    auto items = makeSignItems(options.items);
    auto form = HashFormV1::make(options.address, items);
    if (!form.ok()) {
        std::fprintf(stderr, "tarlo jwt: the sign form cannot be built: %s\n",
                     form.error().description().c_str());
        return kRoundTripFailed;
    }
    std::string token = JWTUtils::makeJWT(key, form.value());
    // The local copy of the key is overwritten as soon as signing is done, before any other work.
    platform::wipeBytes(key.data(), key.size());
    auto decoded = decodeJWT(token);
    // An empty token, or one that does not decode again, is taken to mean signing failed.
    if (token.empty() || !decoded) {
        std::fprintf(stderr, "tarlo jwt: the token cannot be made (HMAC failed)\n");
        return kRoundTripFailed;
    }
    // The token is printed alone on the first line, followed by its decoded header and payload.
    std::string out =
        token + "\nheader: " + decoded->header + "\npayload: " + decoded->payload + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return kSuccess;
}

}  // namespace tarlo::cli
