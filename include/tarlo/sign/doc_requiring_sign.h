// The sign document: an address and the sign items it is to sign, sent with a prepare request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarlo/core/json.h"
#include "tarlo/export.h"
#include "tarlo/sign/hash_data.h"

namespace tarlo {

/// A reference type: made only as a std::shared_ptr; equality is identity. Both fields are fixed
/// at creation (the items themselves stay shared and writable, see HashData).
///
/// JSON form: {"address":string,"hashData":[HashData objects]}. A null item is written as null.
class TARLO_EXPORT DocRequiringSign : public JSONRepresentable<DocRequiringSign> {
    struct Token {};

public:
    /// A document of the address whose user signs and the sign items.
    static std::shared_ptr<DocRequiringSign> make(std::string address,
                                                  std::vector<std::shared_ptr<HashData>> hashData);

    /// For make() only (the token is private): use it instead.
    DocRequiringSign(Token, std::string address, std::vector<std::shared_ptr<HashData>> hashData);
    DocRequiringSign(const DocRequiringSign&) = delete;
    DocRequiringSign& operator=(const DocRequiringSign&) = delete;

    /// The address whose user signs.
    const std::string& address() const { return address_; }
    /// The sign items, in order.
    const std::vector<std::shared_ptr<HashData>>& hashData() const { return hashData_; }

    /// Reads "address" (required string) and "hashData" (required array, each element read as a
    /// HashData; one failing element fails the whole). Null when the JSON is not that form.
    static std::shared_ptr<DocRequiringSign> decode(const nlohmann::json& json);
    /// Writes the JSON form above.
    void encode(JSONWriter& writer) const;

private:
    std::string address_;
    std::vector<std::shared_ptr<HashData>> hashData_;
};

}  // namespace tarlo
