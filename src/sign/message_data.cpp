/*
 * Holds one message's type, value and name and converts them to and from a JSON object with those
 * three keys. Instances are built through `make`, which supplies the `Token` the constructor
 * requires.
 */
#include "tarlo/sign/message_data.h"

#include "core/json_read.h"
#include "tarlo/core/json_value.h"

namespace tarlo {

MessageData::MessageData(Token, std::string type, std::string value, std::string name)
    : type_(std::move(type)), value_(std::move(value)), name_(std::move(name)) {}

std::shared_ptr<MessageData> MessageData::make(std::string type, std::string value,
                                               std::string name) {
    return std::make_shared<MessageData>(Token{}, std::move(type), std::move(value),
                                         std::move(name));
}

// All three members must be strings; if any is missing or of another type, the result is null and
// no partial message is built.
std::shared_ptr<MessageData> MessageData::decode(const nlohmann::json& json) {
    const auto* type = detail::stringMember(json, "type");
    const auto* value = detail::stringMember(json, "value");
    const auto* name = detail::stringMember(json, "name");
    if (type == nullptr || value == nullptr || name == nullptr) {
        return nullptr;
    }
    return make(*type, *value, *name);
}

void MessageData::encode(JSONWriter& writer) const {
    writer.beginObject();
    writer.field("type", type_);
    writer.field("value", value_);
    writer.field("name", name_);
    writer.endObject();
}

template class JSONRepresentable<MessageData>;

}  // namespace tarlo
