// The owner-only fallback file, and the choice of store when no session bus answers.

#include "services/credentials/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/temp_db.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/killed_writer.hpp"

namespace quorin::credentials {
namespace {

namespace fs = std::filesystem;
using test::exit_code;
using test::in_child;
using test::StartGate;

class CredentialFileTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::string content() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  quorin::testing::TempFolder temp_;
  const fs::path& folder_ = temp_.path();
  const fs::path file_ = folder_ / "data" / "credentials.json";
};

unsigned mode_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The folder's entries but the lock file that every change takes (".credentials.json.lock").
std::vector<std::string> names_but_lock(const fs::path& folder) {
  std::vector<std::string> names = test::names_in(folder);
  std::erase(names, ".credentials.json.lock");
  return names;
}

TEST_F(CredentialFileTest, StoresReadsReplacesAndRemovesEntriesInAnOwnerOnlyFile) {
  CredentialStore store(open_credential_file(file_));
  const EntryKey robot = robot_password_entry("arm");
  const EntryKey same_name_other_kind{EntryKind::PageKey, "arm"};

  auto missing = store.read(robot);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(file_)) << "reading creates nothing";

  ASSERT_TRUE(store.store(robot, "first pass").ok());
  ASSERT_TRUE(store.store(same_name_other_kind, "key text").ok());
  EXPECT_EQ(mode_of(file_), 0600U);
  EXPECT_EQ(store.read(robot)->value_or("<none>"), "first pass");

  ASSERT_TRUE(store.store(robot, "second \"pass\" \xC3\xA9").ok());
  EXPECT_EQ(store.read(robot)->value_or("<none>"), "second \"pass\" \xC3\xA9");
  EXPECT_EQ(content().find("first pass"), std::string::npos);
  EXPECT_EQ(mode_of(file_), 0600U);

  // Another store on the same file, as after a restart, sees the same entries.
  CredentialStore again(open_credential_file(file_));
  EXPECT_EQ(again.read(same_name_other_kind)->value_or("<none>"), "key text");

  ASSERT_TRUE(store.remove(robot).ok());
  ASSERT_TRUE(store.remove(robot).ok()) << "removing what is gone succeeds";
  EXPECT_FALSE(store.read(robot)->has_value());
  EXPECT_EQ(store.read(same_name_other_kind)->value_or("<none>"), "key text");

  // Nothing but the file (and its lock file) is left in its folder: every write went through a
  // renamed temporary.
  EXPECT_EQ(names_but_lock(file_.parent_path()), std::vector<std::string>{"credentials.json"});
}

// A store killed in the middle of writing a password leaves a copy of the file with that password
// in clear beside it. The next use of the store removes the copy before it reads anything, so a
// password changed later is the only one left on the disk.
TEST_F(CredentialFileTest, ACopyLeftByAKilledWriteGoesAtTheNextUse) {
  const EntryKey robot = robot_password_entry("arm");
  // The file holding the first password, less its last byte, is what the killed write leaves.
  const fs::path sizing = folder_ / "sizing" / "credentials.json";
  ASSERT_TRUE(CredentialStore(open_credential_file(sizing)).store(robot, "first-secret").ok());
  const auto whole = fs::file_size(sizing);
  ASSERT_TRUE(test::killed_mid_write(
      whole - 1, [&] { (void)CredentialStore(open_credential_file(file_)).store(robot, "first-secret"); }));
  const std::vector<std::string> left = names_but_lock(file_.parent_path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.front().starts_with(".credentials.json.")) << left.front();
  EXPECT_NE(test::slurp(file_.parent_path() / left.front()).find("first-secret"), std::string::npos);

  CredentialStore store(open_credential_file(file_));
  auto read = store.read(robot);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(names_but_lock(file_.parent_path()).empty());
  ASSERT_TRUE(store.store(robot, "second-secret").ok());
  EXPECT_EQ(names_but_lock(file_.parent_path()), std::vector<std::string>{"credentials.json"});
  EXPECT_EQ(content().find("first-secret"), std::string::npos);
}

// Twenty processes, each with a store of its own on one file, change their robots' passwords
// and ask for the page key at once: every acknowledged password is the one the file keeps, and
// all twenty agree on one key, the one the file keeps.
TEST_F(CredentialFileTest, TwentyProcessesOnOneFileLoseNoPasswordAndAgreeOnOneKey) {
  constexpr int kWriters = 20;
  const EntryKey page_key{EntryKind::PageKey, "page-state"};
  const fs::path keys = folder_ / "keys";
  fs::create_directories(keys);
  StartGate go;
  ASSERT_TRUE(go.ready());
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(in_child([&] {
      go.wait();  // all start together
      CredentialStore store(open_credential_file(file_));
      const EntryKey robot = robot_password_entry("arm-" + std::to_string(w));
      for (int round = 0; round < 5; ++round) {
        if (!store.store(robot, "pass-" + std::to_string(w) + "-" + std::to_string(round)).ok()) return false;
      }
      auto key = store.read_or_store(page_key, [w] { return "key-of-" + std::to_string(w); });
      if (!key) return false;
      std::ofstream(keys / std::to_string(w)) << *key;
      return true;
    }));
  }
  go.open();  // the gate opens for all at once
  for (const pid_t pid : writers) EXPECT_EQ(exit_code(pid), 0);

  CredentialStore store(open_credential_file(file_));
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(store.read(robot_password_entry("arm-" + std::to_string(w)))->value_or("<none>"),
              "pass-" + std::to_string(w) + "-4");
  }
  const std::string kept = store.read(page_key)->value_or("<none>");
  EXPECT_TRUE(kept.starts_with("key-of-")) << kept;
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(test::slurp(keys / std::to_string(w)), kept) << w;
  EXPECT_EQ(mode_of(file_), 0600U);
}

// What lies in place of the file is refused unless it is a regular file: a link is never
// followed (its target keeps its content and its mode, and is never merged in), a FIFO never
// holds a call up, and so for the lock file beside it. A second name of another file is
// replaced by a file of the store's own, and the other file stays as it was.
TEST_F(CredentialFileTest, ALinkOrAFifoInPlaceOfTheFileIsRefusedAndItsTargetLeftAlone) {
  const fs::path outside = folder_ / "outside.json";
  const std::string outside_text = R"({"robot-password": {"other": "theirs"}})";
  const fs::path lock = file_.parent_path() / ".credentials.json.lock";
  struct Case {
    const char* what;
    fs::path at;
    void (*make)(const fs::path& at, const fs::path& outside);
    std::string error;  // empty: the store works
  } cases[] = {
      {"link", file_, [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); },
       "is refused: it is a symbolic link, which is not followed"},
      {"FIFO", file_, [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "is refused: it is not a regular file (a FIFO, a folder, a socket or a device)"},
      {"lock link", lock, [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); },
       "cannot be opened: it is a symbolic link, which is not followed"},
      {"lock FIFO", lock,
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "cannot be opened: it is not a regular file (a FIFO, a folder, a socket or a device)"},
      {"hard link", file_, [](const fs::path& at, const fs::path& to) { fs::create_hard_link(to, at); }, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(file_.parent_path());
    fs::create_directories(file_.parent_path());
    std::ofstream(outside) << outside_text;
    fs::permissions(outside, fs::perms(0644));
    c.make(c.at, outside);
    CredentialStore store(open_credential_file(file_));
    const Status stored = store.store(robot_password_entry("arm"), "new-secret");
    auto key = store.read_or_store({EntryKind::PageKey, "page-state"}, [] { return std::string("k"); });
    if (c.error.empty()) {
      EXPECT_TRUE(stored.ok()) << c.what << ": " << stored.error();
      EXPECT_TRUE(key.ok()) << c.what;
      EXPECT_FALSE(fs::equivalent(file_, outside)) << c.what;
      EXPECT_EQ(mode_of(file_), 0600U) << c.what;
    } else {
      ASSERT_FALSE(stored.ok()) << c.what;
      // A lock file that cannot be opened is named itself.
      const std::string named =
          c.at == lock ? "The lock file " + lock.string() : "The credential file " + file_.string();
      EXPECT_EQ(stored.error(), named + " " + c.error) << c.what;
      EXPECT_FALSE(key.ok()) << c.what;
    }
    EXPECT_EQ(test::slurp(outside), outside_text) << c.what;
    EXPECT_EQ(mode_of(outside), 0644U) << c.what;
    if (std::string_view(c.what) == "link") {
      EXPECT_TRUE(fs::is_symlink(file_)) << "the link stays as it was";
      auto read = store.read(robot_password_entry("other"));
      ASSERT_FALSE(read.ok()) << "the target is not read";
    }
  }
}

// A password that would make the file larger than a read of it accepts is refused, before it is
// stored: every password stored before it, and the page key, stay readable, and smaller ones
// can still be stored.
TEST_F(CredentialFileTest, APasswordThatWouldMakeTheFileUnreadableIsRefusedAndTheOthersKept) {
  CredentialStore store(open_credential_file(file_));
  const EntryKey page_key{EntryKind::PageKey, "page"};
  auto key = store.read_or_store(page_key, [] { return std::string("key-text"); });
  ASSERT_TRUE(key.ok()) << key.error();
  const std::string big(2'500'000, 'p');
  ASSERT_TRUE(store.store(robot_password_entry("first"), big).ok());
  const Status second = store.store(robot_password_entry("second"), big);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(
      second.error().rfind("The credential file " + file_.string() + " is not written: its new content (", 0),
      0U)
      << second.error();
  CredentialStore next(open_credential_file(file_));
  EXPECT_EQ(next.read(robot_password_entry("first")).value(), std::optional<std::string>(big));
  EXPECT_EQ(next.read(robot_password_entry("second")).value(), std::nullopt);
  EXPECT_EQ(next.read(page_key).value(), std::optional<std::string>("key-text"));
  EXPECT_TRUE(next.store(robot_password_entry("third"), "small").ok());
  EXPECT_EQ(next.read(robot_password_entry("third")).value(), std::optional<std::string>("small"));
}

TEST_F(CredentialFileTest, DamagedFileIsReportedAndKept) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << "{\"robot-password\": ";
  CredentialStore store(open_credential_file(file_));
  auto read = store.read(robot_password_entry("arm"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().rfind("The credential file " + file_.string() + " is damaged: ", 0), 0U)
      << read.error();
  EXPECT_FALSE(store.store(robot_password_entry("arm"), "pw").ok());
  EXPECT_EQ(content(), "{\"robot-password\": ");
}

TEST_F(CredentialFileTest, WithoutASessionBusTheStoreIsTheFileInTheApplicationDataFolder) {
  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old_bus != nullptr ? old_bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder_ / "no-bus").string()).c_str(), 1);

  CredentialStore store;
  ::testing::internal::CaptureStderr();
  const Status stored = store.store(robot_password_entry("arm"), "pw");
  const Status again = store.store(robot_password_entry("arm"), "pw2");
  const std::string said = ::testing::internal::GetCapturedStderr();
  if (old_bus != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_TRUE(again.ok()) << again.error();
  const fs::path expected = fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio" / "credentials.json";
  EXPECT_EQ(
      said.rfind("Credential store: owner-only file " + expected.string() + " (no Secret Service answered: ",
                 0),
      0U)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line, at the first use only: " << said;
  EXPECT_EQ(mode_of(expected), 0600U);
  EXPECT_EQ(store.read(robot_password_entry("arm"))->value_or("<none>"), "pw2");
  std::error_code ignored;
  fs::remove(expected, ignored);
}

}  // namespace
}  // namespace quorin::credentials
