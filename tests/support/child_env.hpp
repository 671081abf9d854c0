#pragma once
// The test process's environment as a map, for building the whole environment of a child.

#include <map>
#include <string>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace quorin::test {

using Env = std::map<std::string, std::string, std::less<>>;

inline Env program_environment() {
  Env all;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item(*entry);
    const auto eq = item.find('=');
    if (eq != std::string::npos) all[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return all;
}

}  // namespace quorin::test
