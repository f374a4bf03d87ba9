// Texts as file names: a text that is a plain file name names its file itself, any other one is
// replaced by a digest, so that a text from outside never reaches another folder or a device name.
#pragma once

#include <string>
#include <string_view>

namespace tarlo::platform {

/// Whether the text can name a file as it is: letters, digits, ".", "-" and "_", not starting
/// with "." or "-", at most 128 characters; on Windows, not a device name (CON, NUL, COM1, ...
/// with or without an extension).
bool isSafeFileName(std::string_view text);

/// A file name that stands for the text: the text itself when it is a safe file name, else
/// "id-" and the first 32 hexadecimal digits of its SHA-256, so that two texts never share a
/// name. Empty only when the crypto facility fails.
std::string fileNameFor(std::string_view text);

}  // namespace tarlo::platform
