// The credential store against a real Secret Service: quorin-ipc runs inside its own
// dbus-run-session with a gnome-keyring-daemon unlocked for it, and a second run is the restart.
// The keyring's files live in the test process's private data folder, so they outlast a run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "services/credentials/protected_secret.hpp"
#include "services/process/process_test_support.hpp"
#include "support/quorin_ipc.hpp"

namespace quorin::credentials {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct IpcRun {
  std::vector<json::Value> answers;  // one per input line, in order
  std::string err;
};

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc_ = test::quorin_ipc_binary();
    ASSERT_TRUE(fs::exists(ipc_)) << ipc_;
    home_ = std::getenv("HOME");
    data_ = std::getenv("XDG_DATA_HOME");
    fs::remove_all(home_ / ".cache" / "huggingface");
    // Each case starts with no keyring and no credential file: a keyring an earlier case made
    // would give the Secret Service a default collection.
    fs::remove_all(data_ / "keyrings");
    fs::remove_all(data_ / "QuorinStudio");
  }

  // One run of the program on its own session bus with the keyring unlocked; every process of
  // the session has ended when it returns.
  // Without the unlock the daemon has no keyring of its own: no default collection.
  IpcRun run(const std::vector<std::string>& lines, bool unlock = true) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    // The daemon goes to the background, out of the session's process tree: the script notes
    // which process owns the service, and the run waits for it to end (it ends with its bus), so
    // that it is not still removing its files while the test looks at them or the next run starts.
    const process::testing::TempDir scratch;
    const fs::path owner_file = scratch.path() / "keyring-daemon";
    test::IpcStart start;
    start.program = "dbus-run-session";
    start.args = {"--",
                  "sh",
                  "-c",
                  std::string(unlock ? "printf %s \"$1\" | gnome-keyring-daemon --unlock"
                                     : "gnome-keyring-daemon </dev/null") +
                      " --components=secrets --daemonize >/dev/null 2>&1 || exit 99\n"
                      // The daemon claims its bus name after it has gone to the background.
                      "gdbus wait --session --timeout 60 org.freedesktop.secrets || exit 98\n"
                      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
                      " --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets"
                      " >\"$2\" || exit 97\n"
                      "shift 2\nexec \"$@\"",
                  "sh",
                  "keyring-pass",
                  owner_file.string(),
                  ipc_.string()};
    const test::IpcRun ran = test::run_quorin_ipc(input, start);
    // "(uint32 PID,)"
    const std::string owner = process::testing::read_file(owner_file);
    const auto digits = owner.find_first_of("0123456789", owner.find(' '));
    if (owner.starts_with("(uint32 ") && digits != std::string::npos) {
      const pid_t daemon = std::stoi(owner.substr(digits));
      EXPECT_TRUE(
          process::testing::eventually([&] { return !process::testing::process_exists(daemon); }, 60s))
          << "the keyring daemon of the run did not end with its bus";
    }
    IpcRun result;
    EXPECT_TRUE(owner.starts_with("(uint32 ")) << "no process owned the Secret Service: " << owner << ran.err;
    EXPECT_EQ(ran.status, 0) << ran.err;
    result.err = ran.err;
    std::string out;
    for (const std::string& line : ran.lines) {
      out += line + "\n";
      auto parsed = json::parse(line);
      EXPECT_TRUE(parsed.ok()) << line;
      if (parsed) result.answers.push_back(*parsed);
    }
    EXPECT_EQ(result.answers.size(), lines.size()) << out << ran.err;
    return result;
  }

  static std::string ok_text(const IpcRun& run, std::size_t i, std::string_view field = "") {
    if (i >= run.answers.size()) return "<no answer>";
    const json::Value* ok = run.answers[i].find("ok");
    if (ok == nullptr) return "<error " + json::to_string(run.answers[i]) + ">";
    if (field.empty()) return ok->is_string() ? ok->as_string() : json::to_string(*ok);
    const json::Value* member = ok->find(field);
    return member != nullptr && member->is_string() ? member->as_string() : "<no " + std::string(field) + ">";
  }
  static std::string err_text(const IpcRun& run, std::size_t i) {
    if (i >= run.answers.size()) return "<no answer>";
    const json::Value* e = run.answers[i].find("err");
    return e != nullptr && e->is_string() ? e->as_string()
                                          : "<answered " + json::to_string(run.answers[i]) + ">";
  }

  // Every regular file below the test's HOME and data folder that holds the bytes.
  std::vector<fs::path> files_holding(std::string_view bytes) const {
    std::vector<fs::path> found;
    for (const fs::path& root : {home_, data_}) {
      for (const auto& entry :
           fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        std::error_code ec;
        if (!entry.is_regular_file(ec)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        if (s.str().find(bytes) != std::string::npos) found.push_back(entry.path());
      }
    }
    return found;
  }

  static std::string write_line(std::string_view nickname, std::string_view password) {
    json::Value args(json::Object{
        {"nickname", json::Value(nickname)},
        {"config", *json::parse(R"({"remote_ip":"10.1.2.3","remote_port":"22","username":"pi","password":"",)"
                                R"("left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":30})")}});
    args.as_object()["config"].as_object()["password"] = json::Value(password);
    return json::to_string(
        json::Value(json::Object{{"cmd", json::Value("write_remote_config")}, {"args", args}}));
  }
  static std::string read_line(std::string_view nickname) {
    return R"({"cmd":"read_remote_config","args":{"nickname":")" + std::string(nickname) + R"("}})";
  }

  fs::path ipc_;
  fs::path home_;
  fs::path data_;
};

TEST_F(SecretServiceTest, PasswordComesBackAfterARestartAndIsInNoFileInTheClear) {
  const std::string password = "Robot-Pass-7f3a9c";
  const IpcRun first = run({write_line("arm one", password), read_line("arm one")});
  EXPECT_EQ(ok_text(first, 0), "null");
  EXPECT_EQ(ok_text(first, 1, "password"), password);
  EXPECT_NE(first.err.find("Credential store: Secret Service\n"), std::string::npos) << first.err;

  const IpcRun restarted = run({read_line("arm one"), read_line("arm two")});
  EXPECT_EQ(ok_text(restarted, 0, "password"), password);
  EXPECT_EQ(ok_text(restarted, 0, "remote_ip"), "10.1.2.3");
  EXPECT_EQ(ok_text(restarted, 1, "password"), "");

  EXPECT_EQ(files_holding(password), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(data_ / "QuorinStudio" / "credentials.json"));
}

// Its first store would wait for a prompt to create a keyring, which nobody answers.
TEST_F(SecretServiceTest, AServiceWithoutADefaultCollectionGivesWayToTheOwnerOnlyFile) {
  const IpcRun ran = run({write_line("arm one", "Robot-Pass-2b"), read_line("arm one")}, false);
  EXPECT_EQ(ok_text(ran, 0), "null");
  EXPECT_EQ(ok_text(ran, 1, "password"), "Robot-Pass-2b");
  EXPECT_NE(ran.err.find("(no Secret Service answered: the Secret Service has no default collection)"),
            std::string::npos)
      << ran.err;
  EXPECT_TRUE(fs::exists(data_ / "QuorinStudio" / "credentials.json"));
}

TEST_F(SecretServiceTest, ClearPasswordOfAnOlderFileMovesToTheStoreAtTheNextWriteAndCanBeReplaced) {
  const fs::path file = home_ / ".cache" / "huggingface" / "lerobot" / "old" / "remote_config.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"remote_ip":"h","remote_port":"22","username":"u","password":"Older-Clear-91",)"
                         R"("left_arm_port":"","right_arm_port":"","keyboard":"","fps":1})";

  const IpcRun first = run({read_line("old"), write_line("old", "Older-Clear-91")});
  EXPECT_EQ(ok_text(first, 0, "password"), "Older-Clear-91");
  EXPECT_EQ(ok_text(first, 1), "null");
  EXPECT_EQ(files_holding("Older-Clear-91"), std::vector<fs::path>{});

  const IpcRun second = run({read_line("old"), write_line("old", "Replaced-Pass-22"), read_line("old")});
  EXPECT_EQ(ok_text(second, 0, "password"), "Older-Clear-91");
  EXPECT_EQ(ok_text(second, 2, "password"), "Replaced-Pass-22");
  const IpcRun third = run({read_line("old")});
  EXPECT_EQ(ok_text(third, 0, "password"), "Replaced-Pass-22");
  EXPECT_EQ(files_holding("Replaced-Pass-22"), std::vector<fs::path>{});
}

TEST_F(SecretServiceTest, ProtectedSecretsOpenAfterARestartAndRefuseOtherTexts) {
  const IpcRun first = run({R"({"cmd":"protect_secret","args":{"plain":"kiosk-token-5e1d"}})"});
  const std::string sealed = ok_text(first, 0);
  ASSERT_EQ(sealed.rfind(kProtectedPrefix, 0), 0U) << sealed;

  SecretKey other{};
  other.fill(3);
  std::string tampered = sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  const auto unprotect = [](const std::string& text) {
    return json::to_string(
        json::Value(json::Object{{"cmd", json::Value("unprotect_secret")},
                                 {"args", json::Value(json::Object{{"protected", json::Value(text)}})}}));
  };
  const IpcRun restarted =
      run({unprotect(sealed), unprotect(tampered), unprotect(seal(other, "kiosk-token-5e1d"))});
  EXPECT_EQ(ok_text(restarted, 0), "kiosk-token-5e1d");
  EXPECT_EQ(err_text(restarted, 1),
            "Failed to unprotect secret: the text was protected under another key or has been changed");
  EXPECT_EQ(err_text(restarted, 2),
            "Failed to unprotect secret: the text was protected under another key or has been changed");
}

}  // namespace
}  // namespace quorin::credentials
