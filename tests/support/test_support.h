// Helpers shared by the tests.
#pragma once

#include <string>

namespace tarlo::test {

/// Path of a file under tests/fixtures.
std::string fixturePath(const std::string& name);

}  // namespace tarlo::test

namespace tarlo::test {

/// Copies a file (replacing the target).
void copyFile(const std::string& from, const std::string& to);

}  // namespace tarlo::test
