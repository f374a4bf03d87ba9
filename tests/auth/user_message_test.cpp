// Words for users: every kind of outcome and every error code has a short sentence, apart from
// the developer's description, and the template the build writes for translators lists them.
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "tarlo/auth/outcome_message.h"
#include "tarlo/core/user_message.h"

namespace tarlo {
namespace {

// Each count is the last enumerator plus one, which holds only if the enumerators run densely from
// 0; the loops then cast every index back. For example, if timedOut had the value 7, the loops
// would cover eight codes, 0 through 7.
constexpr int kOutcomeKinds = static_cast<int>(OutcomeKind::storeFailed) + 1;
constexpr int kTarloErrors = code(TarloError::timedOut) + 1;
constexpr int kAPIErrors = static_cast<int>(APIError::Member::invalidData) + 1;

// One sample value per member, with a plausible payload; the return after the switch only covers a
// value outside the listed members.
APIError apiError(APIError::Member member) {
    switch (member) {
        case APIError::Member::transportError:
            return APIError::transportError({7, "Couldn't connect to server"});
        case APIError::Member::httpError:
            return APIError::httpError(503, nullptr, std::nullopt);
        case APIError::Member::parseError:
            return APIError::parseError(Data{'{'});
        case APIError::Member::unknownError:
            return APIError::unknownError();
        case APIError::Member::invalidData:
            return APIError::invalidData();
    }
    // The same sample as the unknownError case.
    return APIError::unknownError();
}

/// One outcome of each kind, for a login and for a signing, and how it was made.
std::vector<std::pair<std::string, RoundTripOutcome>> everyOutcome() {
    // Nine failure outcomes for each of login and signing, then three successes and three restore
    // refusals: 9 × 2 + 3 + 3 = 24 labelled cases.
    std::vector<std::pair<std::string, RoundTripOutcome>> all;
    const TarloAuthToken token("access", "refresh", 3600, "bearer");
    // Builds a reply as a wallet would send it, with a status and an optional result, and decodes
    // it; the dereference relies on the decode succeeding.
    const auto record = [](const char* status, const char* result) {
        nlohmann::json json{{"request_id", "r"}, {"status", status}};
        if (result != nullptr) {
            json["result"] = result;
        }
        return ResultDictionary{{"result", *AuthResultReponse::decode(json)}};
    };
    // A user cancel whose cause is an HTTP 404 is the cancel made in the wallet; a user cancel
    // without that cause is the host's own cancel.
    const Error cancelledInWallet(TarloError::userCanceled,
                                  Error(APIError::httpError(404, nullptr, std::nullopt)));
    for (bool login : {true, false}) {
        const auto of = [login](const Result<ResultDictionary>& result) {
            return login ? RoundTripOutcome::ofLogIn(result) : RoundTripOutcome::ofSigning(result);
        };
        const std::string face = login ? "login " : "signing ";
        all.emplace_back(face + "rejected", of(record("unknown", nullptr)));
        all.emplace_back(face + "undecided", of(record("pending", nullptr)));
        all.emplace_back(face + "cancelled in wallet", of(cancelledInWallet));
        all.emplace_back(face + "cancelled by host", of(Error(TarloError::userCanceled)));
        all.emplace_back(face + "timed out", of(Error(TarloError::timedOut)));
        all.emplace_back(face + "unavailable", of(Error(TarloError::needInstallWallet)));
        all.emplace_back(face + "unreachable", of(Error(TarloError::networkError)));
        all.emplace_back(face + "failed", of(Error(TarloError::unknown)));
        all.emplace_back(face + "not started", of(Error(TarloError::illegalState)));
    }
    all.emplace_back("logged in", RoundTripOutcome::ofLogIn(ResultDictionary{{"result", token}}));
    all.emplace_back("signed", RoundTripOutcome::ofSigning(record("confirm", R"(["0x1"])")));
    all.emplace_back(
        "restored", RoundTripOutcome::ofRestore(StoredSession(token, StoredSession::Clock::now())));
    for (auto code : {TokenStoreErrorCode::notFound, TokenStoreErrorCode::expired,
                      TokenStoreErrorCode::locked}) {
        all.emplace_back("restore " + std::string(toString(code)),
                         RoundTripOutcome::ofRestore(TokenStoreError(code, "why")));
    }
    return all;
}

TEST(UserMessage, EveryOutcomeKindHasASentenceApartFromTheDescription) {
    std::set<OutcomeKind> kinds;
    // Each sentence must be non-empty, end with '.', differ from the developer description, and
    // not contain "Error".
    for (const auto& [name, outcome] : everyOutcome()) {
        kinds.insert(outcome.kind());
        const auto words = userMessage(outcome);
        ASSERT_FALSE(words.empty()) << name;
        EXPECT_EQ(words.back(), '.') << name << ": " << words;
        EXPECT_NE(words, outcome.description()) << name;
        EXPECT_EQ(words.find("Error"), std::string::npos) << name << ": " << words;
    }
    // The collected kinds must number kOutcomeKinds, so a kind that everyOutcome never produces
    // fails here.
    EXPECT_EQ(kinds.size(), static_cast<std::size_t>(kOutcomeKinds)) << "a kind has no case";
}

TEST(UserMessage, TheSentencesTheHostShowsMostOften) {
    const Error inWallet(TarloError::userCanceled,
                         Error(APIError::httpError(404, nullptr, std::nullopt)));
    EXPECT_EQ(userMessage(RoundTripOutcome::ofLogIn(inWallet)), "You cancelled in the wallet.");
    EXPECT_EQ(userMessage(RoundTripOutcome::ofLogIn(Error(TarloError::timedOut))),
              "The wallet did not answer in time.");
    EXPECT_EQ(userMessage(RoundTripOutcome::ofLogIn(Error(TarloError::needInstallWallet))),
              "Install the wallet to log in.");
    EXPECT_EQ(userMessage(RoundTripOutcome::ofSigning(Error(TarloError::needInstallWallet))),
              "Install the wallet to sign.");
    // The error's own words tell the two cancels apart by the cause, as the outcome does.
    EXPECT_EQ(userMessage(inWallet), "You cancelled in the wallet.");
    EXPECT_EQ(userMessage(Error(TarloError::userCanceled, "cancelled by the host")),
              "The request was cancelled.");
}

TEST(UserMessage, EveryErrorCodeHasASentence) {
    // Every TarloError code by index; the plain Error built from each one must have a sentence of
    // its own, different from its description.
    for (int i = 0; i < kTarloErrors; ++i) {
        const Error error(static_cast<TarloError>(i));
        const auto words = userMessage(error);
        ASSERT_FALSE(words.empty()) << error.name();
        EXPECT_EQ(words.back(), '.') << error.name();
        EXPECT_NE(words, error.description());
    }
    for (int i = 0; i < kAPIErrors; ++i) {
        const Error error(apiError(static_cast<APIError::Member>(i)));
        const auto words = userMessage(error);
        ASSERT_FALSE(words.empty()) << error.name();
        EXPECT_EQ(words.back(), '.') << error.name();
        // An APIError's sentence must not show the type's name to users.
        EXPECT_EQ(words.find("APIError"), std::string::npos) << words;
    }
}

#ifdef TARLO_POT_FILE
TEST(UserMessage, TheTemplateForTranslatorsListsEverySentence) {
    std::ifstream file(TARLO_POT_FILE);
    ASSERT_TRUE(file) << "the build did not write " << TARLO_POT_FILE;
    std::stringstream text;
    text << file.rdbuf();
    const auto pot = text.str();
    std::set<std::string> sentences;
    // Every distinct sentence the other tests reach: from each outcome, each TarloError code and
    // each APIError member.
    for (const auto& [name, outcome] : everyOutcome()) {
        sentences.insert(userMessage(outcome));
    }
    for (int i = 0; i < kTarloErrors; ++i) {
        sentences.insert(userMessage(Error(static_cast<TarloError>(i))));
    }
    for (int i = 0; i < kAPIErrors; ++i) {
        sentences.insert(userMessage(Error(apiError(static_cast<APIError::Member>(i)))));
    }
    for (const auto& sentence : sentences) {
        // The build writes each msgid on one line (xgettext --no-wrap).
        EXPECT_NE(pot.find("msgid \"" + sentence + "\""), std::string::npos)
            << "not in the template: " << sentence;
    }
}

TEST(UserMessage, AHostsTranslationIsUsedInUTF8) {
    // A translation as a host would install it: a catalog made with msgfmt, the domain bound to
    // its folder, the user's language chosen.
    const auto root =
        std::filesystem::temp_directory_path() / ("tarlo-words-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "de" / "LC_MESSAGES");
    {
        std::ofstream po(root / "de.po");
        // The header declares the catalog's character set as ISO-8859-1, and the translated line
        // holds a byte in that encoding, not UTF-8.
        po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=ISO-8859-1\\n\"\n\n"
           << "msgid \"You cancelled in the wallet.\"\n"
           << "msgstr \"Sie haben in der Wallet abgebrochen (\xe4).\"\n";
    }
    const auto command = "msgfmt -o '" + (root / "de" / "LC_MESSAGES" / "tarlo.mo").string() +
                         "' '" + (root / "de.po").string() + "'";
    // msgfmt must be on the PATH; a non-zero exit stops the test before the locale is touched.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // A UTF-8 locale and LANGUAGE=de make gettext choose the de catalog bound below and convert
    // its text to UTF-8.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    ::setenv("LANGUAGE", "de", 1);
    ::bindtextdomain("tarlo", root.c_str());
    const Error inWallet(TarloError::userCanceled,
                         Error(APIError::httpError(404, nullptr, std::nullopt)));
    const auto translated = userMessage(inWallet);
    // The catalog has no entry for this sentence, so it stays in English.
    const auto untranslated = userMessage(Error(TarloError::timedOut));
    ::unsetenv("LANGUAGE");
    // The locale, LANGUAGE and the folder are restored before any check, so a failed expectation
    // does not leave them changed for later tests.
    std::setlocale(LC_ALL, before.c_str());
    std::filesystem::remove_all(root);
    // The catalog's Latin-1 comes out as UTF-8, whatever the catalog's character set.
    EXPECT_EQ(translated, "Sie haben in der Wallet abgebrochen (\xc3\xa4).");
    EXPECT_EQ(untranslated, "The wallet did not answer in time.");
    // With LANGUAGE unset and the old locale back, the same error gives the English sentence
    // again.
    EXPECT_EQ(userMessage(inWallet), "You cancelled in the wallet.");
}
#endif

}  // namespace
}  // namespace tarlo
