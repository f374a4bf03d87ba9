// One field of a structured message to sign.
#pragma once

#include <memory>
#include <string>

#include "tarlo/core/json.h"
#include "tarlo/export.h"

namespace tarlo {

/// A reference type: made only as a std::shared_ptr, shared by the items and forms that hold
/// it; equality is identity (compare the pointers). Its three texts are fixed at creation, so
/// it can be read from any thread. JSON form: {"type","value","name"}, all strings.
class TARLO_EXPORT MessageData : public JSONRepresentable<MessageData> {
    struct Token {};

public:
    /// A field of a structured message: its type (e.g. "address", "uint256"), value and name.
    static std::shared_ptr<MessageData> make(std::string type, std::string value, std::string name);

    /// For make() only (the token is private): use it instead.
    MessageData(Token, std::string type, std::string value, std::string name);
    MessageData(const MessageData&) = delete;
    MessageData& operator=(const MessageData&) = delete;

    /// The field's type, e.g. "address" or "uint256".
    const std::string& type() const { return type_; }
    /// The field's value, as text.
    const std::string& value() const { return value_; }
    /// The field's name.
    const std::string& name() const { return name_; }

    /// Reads "type", "value" and "name", all required strings; other keys are ignored.
    /// Null when the JSON is not that form.
    static std::shared_ptr<MessageData> decode(const nlohmann::json& json);
    /// Writes the JSON form above.
    void encode(JSONWriter& writer) const;

private:
    std::string type_;
    std::string value_;
    std::string name_;
};

}  // namespace tarlo
