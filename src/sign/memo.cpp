/*
 * Holds a memo's text and theme and converts them to and from a JSON object with "text" and
 * "theme" keys. The constructor needs a `Token` value, which `make` supplies. `decode` returns
 * null unless both members are strings.
 */
#include "tarlo/sign/memo.h"

#include "core/json_read.h"
#include "tarlo/core/json_value.h"

namespace tarlo {

Memo::Memo(Token, std::string text, std::string theme)
    : text_(std::move(text)), theme_(std::move(theme)) {}

std::shared_ptr<Memo> Memo::make(std::string text, std::string theme) {
    return std::make_shared<Memo>(Token{}, std::move(text), std::move(theme));
}

std::shared_ptr<Memo> Memo::decode(const nlohmann::json& json) {
    const auto* text = detail::stringMember(json, "text");
    const auto* theme = detail::stringMember(json, "theme");
    if (text == nullptr || theme == nullptr) {
        return nullptr;
    }
    return make(*text, *theme);
}

void Memo::encode(JSONWriter& writer) const {
    writer.beginObject();
    writer.field("text", text_);
    writer.field("theme", theme_);
    writer.endObject();
}

template class JSONRepresentable<Memo>;

}  // namespace tarlo
