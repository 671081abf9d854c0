// The owner-only fallback file, and the choice of store when no session bus answers.

#include "services/credentials/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/temp_db.hpp"
#include "support/files.hpp"
#include "support/killed_writer.hpp"

namespace quorin::credentials {
namespace {

namespace fs = std::filesystem;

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

  // Nothing but the file is left in its folder: every write went through a renamed temporary.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file_.parent_path())) ++files;
  EXPECT_EQ(files, 1U);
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
  const std::vector<std::string> left = test::names_in(file_.parent_path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.front().starts_with(".credentials.json.")) << left.front();
  EXPECT_NE(test::slurp(file_.parent_path() / left.front()).find("first-secret"), std::string::npos);

  CredentialStore store(open_credential_file(file_));
  auto read = store.read(robot);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(test::names_in(file_.parent_path()).empty());
  ASSERT_TRUE(store.store(robot, "second-secret").ok());
  EXPECT_EQ(test::names_in(file_.parent_path()), std::vector<std::string>{"credentials.json"});
  EXPECT_EQ(content().find("first-secret"), std::string::npos);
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
