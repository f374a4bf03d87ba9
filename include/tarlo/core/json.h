// The library's JSON writer and the generic JSON form of its records.
//
// Records are written by the library's own writer rather than by nlohmann::json, because the JWT
// is signed over these bytes and a verifier recomputes them from the same record: compact, keys
// in the order the record writes them (never sorted), non-ASCII as raw UTF-8, and "/" inside
// strings written as "\/". Records are read with nlohmann::json.
//
// This header only declares nlohmann::json (json_fwd.hpp), so that including a record or the
// auth manager stays cheap. Code that reads or builds JSON values, or calls decodeJSON(),
// includes "tarlo/core/json_value.h" (or <nlohmann/json.hpp>) as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "tarlo/export.h"

namespace tarlo {

/// A generic JSON value; as a record's `dictionary` it is always an object.
using Dictionary = nlohmann::json;

/// Appends compact JSON to a text. Commas are placed by the writer. A record writes itself with
/// `void encode(JSONWriter&) const`.
class TARLO_EXPORT JSONWriter {
public:
    /// A writer that appends to `out`, which must outlive it.
    explicit JSONWriter(std::string& out) : out_(out), start_(out.size()) {}

    /// Opens an object ("{").
    void beginObject();
    /// Closes the object opened last ("}").
    void endObject() { out_.push_back('}'); }
    /// Opens an array ("[").
    void beginArray();
    /// Closes the array opened last ("]").
    void endArray() { out_.push_back(']'); }

    /// Writes an object key (and the ":"); a key that is not valid UTF-8 fails as a text does.
    void key(std::string_view name);

    /// A text that is not valid UTF-8 cannot be written: the writer then fails (ok() turns false)
    /// and writes U+FFFD for each byte that is not part of a well-formed sequence, so what it
    /// writes is valid UTF-8 in any case.
    void value(std::string_view text);
    ///@{
    /// A text, as value(std::string_view) writes it.
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    ///@}
    ///@{
    /// An integer.
    void value(std::int64_t number);
    void value(int number) { value(static_cast<std::int64_t>(number)); }
    ///@}
    /// Integral values are written without a fraction ("3600"), others in the shortest form that
    /// reads back to the same value. A value that is not finite cannot be written: the writer
    /// then fails (ok() turns false) and writes null in its place.
    void value(double number);
    /// true or false.
    void value(bool flag);
    /// null.
    void null();
    /// Writes a generic JSON value (objects in the value's own key order).
    void value(const nlohmann::json& json);

    /// Writes "key":value.
    template <class T>
    void field(std::string_view name, const T& v) {
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
            textField(name, v);
        } else {
            key(name);
            value(v);
        }
    }

    /// False once something was given that JSON cannot hold: a number that is not finite, or a
    /// text (value or key) that is not valid UTF-8.
    bool ok() const { return ok_; }

    /// Appends `text` as a JSON string literal with the library's escaping. The output is always
    /// valid UTF-8: a byte that does not belong to a well-formed UTF-8 sequence is written as
    /// U+FFFD, and the result is then false.
    static bool appendEscaped(std::string& out, std::string_view text);

private:
    bool needsComma() const {
        if (out_.size() > start_) {
            const char last = out_.back();
            return last != '{' && last != '[' && last != ':';
        }
        return false;
    }
    void separate() {
        if (needsComma()) {
            out_.push_back(',');
        }
    }
    /// Writes "name":"text" (the same as key() then value()).
    void textField(std::string_view name, std::string_view text);
    /// Writes a text with the separator before it and `after` (unless 0) after it; false when
    /// the text is not valid UTF-8.
    bool writeText(std::string_view text, char after);
    std::string& out_;
    std::size_t start_;
    bool ok_ = true;
};

/// The library's JSON writer (the platform's default encoder settings).
class TARLO_EXPORT JSONEncoder {
public:
    /// The record's JSON text; no value when it cannot be written (a number that is not finite).
    template <class Record>
    std::optional<std::string> encode(const Record& record) const {
        std::string out;
        if (!encode(record, out)) {
            return std::nullopt;
        }
        return out;
    }

    /// Appends the record's JSON text to `out`; false (and `out` unspecified) when it cannot be
    /// written.
    template <class Record>
    bool encode(const Record& record, std::string& out) const {
        JSONWriter writer(out);
        record.encode(writer);
        return writer.ok();
    }
};

/// Holder of the shared writer.
struct TARLO_EXPORT JSON {
    /// The shared writer, created on first use (once, safe from any thread).
    static const JSONEncoder& encoder();
};

/// The deepest nesting of arrays and objects that parseJSON() accepts: a top-level object is
/// one level, an array inside it two. Far above any answer of the wallet service; it keeps every
/// later copy, comparison, writing and destruction of a parsed value (which recurse once per
/// level) within a small, fixed stack depth whatever a peer sends.
inline constexpr std::size_t kMaximumJSONDepth = 128;

/// Whether the bytes are well-formed UTF-8 (RFC 3629: no overlong form, no surrogate, nothing
/// above U+10FFFF), the only text the writer writes as it is.
TARLO_EXPORT bool isValidUTF8(std::string_view bytes);

/// Parses JSON text; no value when it is not valid JSON (invalid UTF-8 included) or nests
/// arrays and objects deeper than kMaximumJSONDepth. The parsing itself never recurses, so any
/// text is safe to hand it; every reader of JSON from outside the library goes through it.
TARLO_EXPORT std::optional<nlohmann::json> parseJSON(std::string_view text);

/// Gives a record `dictionary()` and the keyed read `operator[]`. The members are defined in
/// "tarlo/core/json_value.h"; the library instantiates them for each of its records, so a caller
/// needs that header only to derive a record of its own.
template <class Record>
class TARLO_EXPORT JSONRepresentable {
public:
    /// The record's JSON object as a generic map (empty on any failure).
    Dictionary dictionary() const;

    /// The value under `key` in dictionary(); no value when the key is missing.
    std::optional<nlohmann::json> operator[](std::string_view key) const;
};

}  // namespace tarlo
