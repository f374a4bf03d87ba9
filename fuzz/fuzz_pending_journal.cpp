// The journal of pending round trips' reader: any bytes as the entry of one bundle.
#include "auth/pending_entry.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarlo;
    static const std::string bundleId = "com.example.host";
    auto input = fuzz::asText(data, size);
    std::string why;
    auto entry = detail::decodePendingEntry(input, bundleId, &why);
    if (!entry) {
        fuzz::check(!why.empty(), "a refused entry says why", input);
        return 0;
    }
    fuzz::check(input.size() <= detail::kPendingEntryLimit, "no file above the limit is read");
    fuzz::check(entry->bundleId == bundleId, "an entry names its bundle");
    fuzz::check(!entry->requestId.empty() && !entry->clientId.empty(),
                "an entry has a request id and a client id");
    fuzz::check(entry->expiresIn >= 0, "a lifetime is never negative");
    // The expiry test holds for any stored numbers.
    (void)entry->expiredAt(0);
    (void)entry->expiredAt(INT64_MAX);
    // What was read writes back, and the written file reads back the same entry.
    auto written = detail::encodePendingEntry(*entry);
    if (!written) {
        return 0;  // larger than the limit once escaped: writing refuses it
    }
    auto again = detail::decodePendingEntry(*written, bundleId, &why);
    fuzz::check(again.has_value(), "a written entry reads back", *written);
    fuzz::check(again->requestId == entry->requestId && again->kind == entry->kind &&
                    again->clientId == entry->clientId &&
                    again->redirectURI == entry->redirectURI &&
                    again->createdAt == entry->createdAt && again->expiresIn == entry->expiresIn,
                "the entry survives a round trip", *written);
    fuzz::check(detail::encodePendingEntry(*again) == written, "writing is stable", *written);
    fuzz::check(!detail::decodePendingEntry(*written, "com.example.other", &why),
                "an entry never reads as another bundle's");
    return 0;
}
