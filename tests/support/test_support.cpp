#include "support/test_support.h"

namespace tarlo::test {

std::string fixturePath(const std::string& name) { return std::string(TARLO_TEST_FIXTURES) + "/" + name; }

}  // namespace tarlo::test
