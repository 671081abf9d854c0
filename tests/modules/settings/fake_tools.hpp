#pragma once
// Stand-ins for system tools (ipconfig, netsh, nmcli, sudo) put first on PATH for one test:
// each is a small shell script that records its arguments, one per line, and its standard
// input, then does what the test wrote. PATH is restored and the folder removed afterwards.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_folder.hpp"

namespace quorin::test {

// The whole file, or empty when it cannot be read.
[[nodiscard]] inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return bytes.str();
}

class FakeTools {
 public:
  FakeTools() {
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    const std::string joined = dir_.string() + ":" + old_path_;
    ::setenv("PATH", joined.c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", old_path_.c_str(), 1); }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // A tool whose body (sh) runs after its arguments and input were recorded.
  void add(std::string_view name, std::string_view body) {
    const auto file = dir_ / name;
    std::ofstream out(file);
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / name).string() << ".args'\n"
        << "cat > '" << (dir_ / name).string() << ".stdin'\n"
        << body << "\n";
    out.close();
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  // A tool that prints text on standard output and exits with code.
  void add_printing(std::string_view name, std::string_view text, int code = 0) {
    const auto data = dir_ / (std::string(name) + ".out");
    std::ofstream(data, std::ios::binary) << text;
    add(name, "cat '" + data.string() + "'\nexit " + std::to_string(code));
  }

  [[nodiscard]] std::vector<std::string> args(std::string_view name) const {
    std::ifstream in(dir_ / (std::string(name) + ".args"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  [[nodiscard]] std::string input(std::string_view name) const {
    return read_file(dir_ / (std::string(name) + ".stdin"));
  }
  [[nodiscard]] bool ran(std::string_view name) const {
    return std::filesystem::exists(dir_ / (std::string(name) + ".args"));
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  TempFolder folder_{"quorin-tools"};
  std::filesystem::path dir_ = folder_.path();
  std::string old_path_;
};

}  // namespace quorin::test
