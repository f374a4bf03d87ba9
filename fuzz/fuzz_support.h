// Helpers shared by the fuzz targets: a front-to-back reader of the fuzz input, the property
// check that stops a run, an independent UTF-8 check, and the read-write-read round trip of the
// JSON records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tarlo/core/json.h"
#include "tarlo/core/json_value.h"

namespace tarlo::fuzz {

/// Stops the run: a property of the code under test does not hold. libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view property, std::string_view detail = {}) {
    std::fprintf(stderr, "\n*** property broken: %.*s\n", static_cast<int>(property.size()),
                 property.data());
    if (!detail.empty()) {
        std::fprintf(stderr, "*** detail (%zu bytes): %.*s\n", detail.size(),
                     static_cast<int>(detail.size()), detail.data());
    }
    std::abort();
}

inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
    if (!holds) {
        fail(property, detail);
    }
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// Reads the fuzz input from the front: single bytes, length-prefixed texts and the rest. Reads
/// past the end give zeros and empty texts, so short inputs still make a complete case.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

    std::uint8_t byte() {
        if (bytes_.empty()) {
            return 0;
        }
        auto value = static_cast<std::uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return value;
    }
    bool flag() { return (byte() & 1) != 0; }
    /// A value in [0, count) from one byte.
    unsigned choice(unsigned count) { return byte() % count; }
    /// Eight bytes, little end first.
    std::int64_t int64() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value |= static_cast<std::uint64_t>(byte()) << (8 * i);
        }
        return static_cast<std::int64_t>(value);
    }
    /// A text of up to 255 bytes: one length byte, then the bytes (cut short at the end).
    std::string_view text() {
        std::size_t length = byte();
        auto piece = bytes_.substr(0, length);
        bytes_.remove_prefix(piece.size());
        return piece;
    }
    /// Everything not read yet.
    std::string_view rest() {
        auto piece = bytes_;
        bytes_ = {};
        return piece;
    }
    bool empty() const { return bytes_.empty(); }

private:
    std::string_view bytes_;
};

/// Whether the bytes are UTF-8: each sequence decoded to its code point, which must be a scalar
/// value (no surrogate, at most U+10FFFF) written in the shortest form. Written apart from the
/// library's own repair so that the two check each other.
inline bool isUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        char32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= bytes.size()) {
            return false;  // cut short
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

/// Reads `input` as JSON with `decode`; when the reader accepts it, writes the record with
/// `write`, reads the written text again and writes that record too: both writings must be the
/// same bytes, and the record's generic map (written, then parsed) must read back the same way.
/// Returns the written text of an accepted record.
template <class Decode, class Write>
std::optional<std::string> checkReadWriteRead(std::string_view input, Decode decode, Write write) {
    auto json = parseJSON(input);
    if (!json) {
        return std::nullopt;
    }
    auto first = decode(*json);
    if (!first) {
        return std::nullopt;
    }
    std::optional<std::string> written = write(*first);
    check(written.has_value(), "a record the reader accepted can be written", input);
    auto reparsed = parseJSON(*written);
    check(reparsed.has_value(), "the written record is JSON", *written);
    check(reparsed->is_object(), "the written record is a JSON object", *written);
    auto second = decode(*reparsed);
    check(static_cast<bool>(second), "the written record is read back", *written);
    std::optional<std::string> rewritten = write(*second);
    check(rewritten == written, "the record read back is written with the same bytes",
          *written + "\n" + rewritten.value_or("<not written>"));
    return written;
}

/// Writes a record with the shared writer.
inline constexpr auto writeRecord = [](const auto& record) {
    return JSON::encoder().encode(record);
};

/// Every key of `written` (a JSON object) holds in `input` an equal value: the reader kept the
/// values it read, and the writer wrote them unchanged. Numbers are compared as the 64-bit
/// floating point values the records hold.
inline void checkKeptValues(std::string_view input, const std::string& written) {
    auto in = parseJSON(input);
    auto out = parseJSON(written);
    check(in && out && in->is_object() && out->is_object(), "input and output are objects",
          written);
    for (const auto& [name, value] : out->items()) {
        auto it = in->find(name);
        check(it != in->end(), "a written key was in the input", name);
        bool same = it->is_number() && value.is_number() ? it->get<double>() == value.get<double>()
                                                         : *it == value;
        check(same, "a written value equals the value read", name + ": " + written);
    }
}

}  // namespace tarlo::fuzz
