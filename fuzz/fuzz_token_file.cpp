// The plain-text token file's reader: any bytes as the file of one key.
#include "fuzz_support.h"
#include "store/longest_lifetime.h"
#include "store/token_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarlo;
    static const TokenStoreKey key{"client.app", "com.example.host"};
    auto input = fuzz::asText(data, size);
    auto read = detail::readTokenFile(input, key);
    if (!read.ok()) {
        fuzz::check(read.error().code() == TokenStoreErrorCode::corrupt,
                    "a file that does not read is corrupt", read.error().message());
        return 0;
    }
    fuzz::check(input.size() <= detail::kTokenFileLimit, "no file above the limit is read");
    fuzz::check(fuzz::isUTF8(input), "only UTF-8 files are read", input);
    const auto& session = read.value();
    // The lifetime arithmetic holds for any stored numbers, and what remains converts to the
    // clock's nanoseconds and to whole seconds.
    double remaining = session.remainingSeconds();
    fuzz::check(remaining == 0 || (remaining > 0 && remaining <= session.token().expiresIn()),
                "the remaining lifetime lies within the token's lifetime");
    fuzz::check(remaining <= detail::kLongestLifetimeSeconds,
                "the remaining lifetime is at most a year and a day");
    // What was read writes back, and the written file reads back the same session.
    auto written = detail::writeTokenFile(key, session);
    if (!written) {
        return 0;  // larger than the limit once escaped: saving refuses it
    }
    auto again = detail::readTokenFile(*written, key);
    fuzz::check(again.ok(), "a written file reads back", *written);
    fuzz::check(again.value().toJSON() == session.toJSON(), "the session survives a round trip",
                *written);
    auto rewritten = detail::writeTokenFile(key, again.value());
    fuzz::check(rewritten == written, "writing is stable", *written);
    // The file of one key never reads as another's.
    fuzz::check(!detail::readTokenFile(*written, {"client.app", "com.example.other"}).ok(),
                "a file names its key");
    return 0;
}
