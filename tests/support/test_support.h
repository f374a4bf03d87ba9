// Helpers shared by the tests.
#pragma once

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

}  // namespace tarlo::test
