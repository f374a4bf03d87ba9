// Helpers shared by the tests.
#pragma once

#include <string>

namespace tarlo::test {

/// Path of a file under tests/fixtures.
std::string fixturePath(const std::string& name);

}  // namespace tarlo::test
