// The note that goes with a sign item to the wallet.
#pragma once

#include <memory>
#include <string>

#include "tarlo/core/json.h"
#include "tarlo/export.h"

namespace tarlo {

/// A text with a theme name. A reference type: made only as a std::shared_ptr, shared by the
/// items that hold it; equality is identity (compare the pointers). Both texts are fixed at
/// creation, so it can be read from any thread. JSON form: {"text","theme"}, both strings.
class TARLO_EXPORT Memo : public JSONRepresentable<Memo> {
    struct Token {};

public:
    /// A memo of the text and the theme.
    static std::shared_ptr<Memo> make(std::string text, std::string theme);

    /// For make() only (the token is private): use it instead.
    Memo(Token, std::string text, std::string theme);
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;

    /// The text shown with a sign item.
    const std::string& text() const { return text_; }
    /// The theme it is shown in, e.g. "green".
    const std::string& theme() const { return theme_; }

    /// Reads "text" and "theme", both required strings; other keys are ignored. Null when the
    /// JSON is not that form.
    static std::shared_ptr<Memo> decode(const nlohmann::json& json);
    /// Writes the JSON form above.
    void encode(JSONWriter& writer) const;

private:
    std::string text_;
    std::string theme_;
};

}  // namespace tarlo
