// Helpers shared by the tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarlo::test {

/// Path of a file under tests/fixtures.
std::string fixturePath(const std::string& name);

/// Copies a file (replacing the target).
void copyFile(const std::string& from, const std::string& to);

/// The bytes as lower-case hexadecimal text, two digits a byte (what Python's bytes.hex() and
/// bytes.fromhex() speak, to hand bytes to an independent checker).
std::string hex(std::string_view bytes);
/// The bytes of hexadecimal text written by hex() or by Python's bytes.hex().
std::string unhex(std::string_view text);

/// A readable test name for row `index` of a parametrised table, made from `text`: its letters
/// and digits, every other run as one '_', cut to 48 characters, then the index (which keeps the
/// names unique). A table row of JSON {"userid":"u1"} at index 3 is "userid_u1_3".
std::string caseName(std::string_view text, std::size_t index);

}  // namespace tarlo::test
