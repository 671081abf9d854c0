#pragma once
// A fresh folder of its own in the temporary folder for one test (or one fixture), removed with
// all it holds when the test ends.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorin::test {

class TempFolder {
 public:
  // "<temporary folder>/<prefix>-XXXXXX", made with mode 0700; a folder that cannot be made ends
  // the test program, as nothing a test does could be trusted without it.
  explicit TempFolder(std::string_view prefix = "quorin-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror(("mkdtemp " + pattern).c_str());
      std::abort();
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorin::test
