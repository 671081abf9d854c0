#include "main/shell/relaunch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/platform/os_error.hpp"

namespace quorin::shell {

namespace {

// Read when the program is loaded, before anything can have moved the running file.
const std::string kStartedFrom = [] {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : path.string();
}();

}  // namespace

Expected<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return err("cannot read /proc/self/cmdline");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string raw = buffer.str();
  std::vector<std::string> args;
  std::size_t start = 0;
  // Every argument ends with a NUL, so an empty argument stays an argument.
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) {
      args.push_back(raw.substr(start));
      break;
    }
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return err("the process has no arguments");
  return args;
}

Status exec_self(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv(kStartedFrom.c_str(), argv.data());
  return err("cannot restart the program: " + platform::os_error(errno));
}

}  // namespace quorin::shell
