#include "support/test_support.h"

namespace tarlo::test {

std::string fixturePath(const std::string& name) {
    return std::string(TARLO_TEST_FIXTURES) + "/" + name;
}

}  // namespace tarlo::test

#include <filesystem>

namespace tarlo::test {

void copyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace tarlo::test
