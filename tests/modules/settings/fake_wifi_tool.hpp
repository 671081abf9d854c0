#pragma once
// A stand-in for nmcli or netsh first on PATH: it logs every call's arguments (one call a line,
// arguments joined by spaces), answers each kind of call with the output, standard error and
// exit code the test recorded for it, and keeps a copy of a secret file it is handed (with the
// mode of the file, not of a link that names it) before the caller removes it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "modules/settings/fake_tools.hpp"

namespace quorin::test {

class FakeWifiTool {
 public:
  // kinds: shell `case` patterns on "$*" and the kind each stands for, tried in order.
  // secret_marker: the argument before a secret file's path ("passwd-file"), or the prefix of
  // the argument that holds it ("filename=").
  FakeWifiTool(std::string_view name, const std::vector<std::pair<std::string, std::string>>& kinds,
               std::string_view secret_marker, bool marker_is_prefix)
      : name_(name) {
    const std::string dir = tools_.dir().string();
    std::string body = "printf '%s\\n' \"$*\" >> '" + dir + "/calls'\n";
    if (marker_is_prefix) {
      body += "for a in \"$@\"; do case \"$a\" in '" + std::string(secret_marker) + "'*) f=${a#" +
              std::string(secret_marker) + "}; cp \"$f\" '" + dir + "/secret'; stat -L -c %a \"$f\" > '" +
              dir + "/secret.mode';; esac; done\n";
    } else {
      body += "next=; for a in \"$@\"; do if [ -n \"$next\" ]; then cp \"$a\" '" + dir +
              "/secret'; stat -L -c %a \"$a\" > '" + dir + "/secret.mode'; next=; fi; [ \"$a\" = '" +
              std::string(secret_marker) + "' ] && next=1; done\n";
    }
    body += "key=other\ncase \"$*\" in\n";
    for (const auto& [pattern, kind] : kinds) body += "  " + pattern + ") key=" + kind + ";;\n";
    body += "esac\n";
    body += "[ -f '" + dir + "/'$key.out ] && cat '" + dir + "/'$key.out\n";
    body += "[ -f '" + dir + "/'$key.err ] && cat '" + dir + "/'$key.err >&2\n";
    body += "[ -f '" + dir + "/'$key.code ] && exit $(cat '" + dir + "/'$key.code)\nexit 0";
    tools_.add(name, body);
  }

  // What the kind of call prints and how it ends; kinds not set print nothing and end with 0.
  void respond(const std::string& kind, std::string_view out, std::string_view err = "", int code = 0) {
    std::ofstream(tools_.dir() / (kind + ".out"), std::ios::binary) << out;
    std::ofstream(tools_.dir() / (kind + ".err"), std::ios::binary) << err;
    std::ofstream(tools_.dir() / (kind + ".code")) << code;
  }
  // Forgets the calls and the secret file seen so far.
  void reset() {
    std::error_code ignored;
    for (const char* f : {"calls", "secret", "secret.mode"})
      std::filesystem::remove(tools_.dir() / f, ignored);
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::ifstream in(tools_.dir() / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  [[nodiscard]] std::string secret() const { return read_file(tools_.dir() / "secret"); }
  [[nodiscard]] std::string secret_mode() const { return read_file(tools_.dir() / "secret.mode"); }
  [[nodiscard]] const std::filesystem::path& dir() const { return tools_.dir(); }

 private:
  FakeTools tools_;
  std::string name_;
};

// A temporary folder of the test's own as TMPDIR, so that what the code leaves there can be
// seen; the old TMPDIR comes back afterwards.
class PrivateTmpdir {
 public:
  explicit PrivateTmpdir(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TMPDIR", folder_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (had_) {
      ::setenv("TMPDIR", old_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;
  [[nodiscard]] std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) found.push_back(entry.path());
    return found;
  }

 private:
  std::filesystem::path folder_;
  bool had_ = false;
  std::string old_;
};

}  // namespace quorin::test
