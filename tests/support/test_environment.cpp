#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Every test process gets its own HOME and XDG_DATA_HOME, so tests never touch the
// real profile and can run in parallel.
class PrivateHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorin-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    root_ = pattern;
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "data");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // Where tests find the sources and the build's programs; ctest may not pass them on.
    setenv("QUORIN_SOURCE_DIR", QUORIN_TEST_SOURCE_DIR, 0);
    setenv("QUORIN_BINARY_DIR", QUORIN_TEST_BINARY_DIR, 0);
    unsetenv("KESTROVA_PROJECT_ROOT");
    unsetenv("KESTROVA_LOG_MAX_BYTES");
    unsetenv("KESTROVA_LOG_MAX_FILES");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::filesystem::path root_;
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment);

}  // namespace
