/*
 * Each change first records the variable's prior state in a map, which the destructor replays into
 * the process environment.
 */
#pragma once
// Sets or unsets environment variables for one test and puts the old values back afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quorin::test {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // Only the first save of a name counts: after set("A", "1") and set("A", "2"), the value from
    // before both is kept.
    if (saved_.count(name) != 0) return;
    const char* old = std::getenv(name.c_str());
    // nullopt marks a variable that was absent, to be unset again; an empty one comes back empty.
    saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorin::test
