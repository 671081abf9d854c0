// The password checks, the hand-over to chpasswd (a stand-in sudo) and the changed marker.

#include "modules/settings/services/password_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "modules/settings/fake_tools.hpp"

namespace quorin::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// "nobody" is a local account of every Debian system that is not root.
constexpr std::string_view kAccount = "nobody";

TEST(SetPiPassword, ChecksComeFirstAndRefuseBeforeAnythingRuns) {
  test::FakeTools tools;
  tools.add("sudo", "exit 0");
  tools.add("chpasswd", "exit 0");
  // Eight blanks are long enough but still count as empty. chpasswd reads "name:password" lines,
  // which explains the refused characters: a colon in the name would shift where the password
  // starts, and a line break in either value would add an entry, as "abcdefgh\nroot:owned" would
  // for root.
  struct Case {
    HostMode mode;
    std::optional<std::string> username;
    std::string password;
    std::string expected;
  } cases[] = {
      {HostMode::Kiosk, std::string(kAccount), "        ", "Password cannot be empty"},
      {HostMode::Kiosk, std::string(kAccount), "", "Password cannot be empty"},
      {HostMode::Kiosk, std::string(kAccount), "abcdefg", "Password must be at least 8 characters"},
      {HostMode::Desktop, std::string(kAccount), "abcdefgh",
       "Setting system password is only supported in kiosk mode"},
      {HostMode::Kiosk, std::nullopt, "abcdefgh", "Username cannot be empty"},
      {HostMode::Kiosk, "root:x", "abcdefgh", "Username contains characters that are not allowed"},
      {HostMode::Kiosk, "nobody\nroot", "abcdefgh", "Username contains characters that are not allowed"},
      {HostMode::Kiosk, std::string(kAccount), "abcdefgh\nroot:owned", "Password cannot contain line breaks"},
      {HostMode::Kiosk, "no-such-account-here", "abcdefgh",
       "No local account named \"no-such-account-here\""},
      {HostMode::Kiosk, "root", "abcdefgh", "Setting the password of a root account is not allowed"},
  };
  for (const auto& c : cases) {
    auto status = set_pi_password(c.mode, c.username, c.password);
    ASSERT_FALSE(status.ok()) << c.expected;
    EXPECT_EQ(status.error(), c.expected);
  }
  // Asked once after the loop, which covers all the cases, since they share the same tools.
  EXPECT_FALSE(tools.ran("sudo"));
  EXPECT_FALSE(tools.ran("chpasswd"));
}

TEST(SetPiPassword, HandsTheLineToChpasswdOnStandardInputOnly) {
  test::FakeTools tools;
  tools.add("sudo", "exit 0");
  // Seven letters with a blank on each side pass; so do seven two-byte letters.
  for (const std::string password :
       {" abcdefg ", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}) {
    // Length is counted in bytes and without trimming: the first password has 9 bytes, blanks
    // included, and the seven two-byte letters have 14, so both reach 8.
    auto status = set_pi_password(HostMode::Kiosk, std::string(kAccount), password);
    ASSERT_TRUE(status.ok()) << status.error();
    // The complete argument list is compared, so the password can't be among the arguments, where
    // other processes could see it.
    EXPECT_EQ(tools.args("sudo"), (std::vector<std::string>{"-n", "chpasswd"}));
    // The blanks around the password must arrive as well, and the line ends in exactly one line
    // break.
    EXPECT_EQ(tools.input("sudo"), std::string(kAccount) + ":" + password + "\n");
  }
}

TEST(SetPiPassword, ToolFailureIsReportedWithItsMessage) {
  test::FakeTools tools;
  // echo ends the message with a line break, yet the expected error has none: the tool's text is
  // trimmed before it is reported.
  tools.add("sudo", "echo 'sudo: a password is required' >&2\nexit 1");
  auto status = set_pi_password(HostMode::Kiosk, std::string(kAccount), "abcdefgh");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Failed to set password: sudo: a password is required");
  EXPECT_THAT(status.error(), ::testing::Not(HasSubstr("abcdefgh")));
}

TEST(PasswordMarker, SetTwiceClearTwiceAndFollowsTheHomeFolder) {
  const fs::path marker = fs::path(std::getenv("HOME")) / ".kestrova_ssh_password_changed";
  fs::create_directories(marker.parent_path());
  EXPECT_EQ(ssh_password_marker_path(), marker);
  // Relies on a HOME that holds no marker yet, so the test needs a home folder of its own.
  EXPECT_FALSE(get_ssh_password_changed_status());
  ASSERT_TRUE(set_ssh_password_changed_status(true).ok());
  // Setting it again must succeed and leave the content at "true", not append a second one.
  ASSERT_TRUE(set_ssh_password_changed_status(true).ok());
  EXPECT_EQ(test::read_file(marker), "true");
  EXPECT_TRUE(get_ssh_password_changed_status());
  ASSERT_TRUE(set_ssh_password_changed_status(false).ok());
  // Nothing is left to clear the second time, and that still has to count as success.
  ASSERT_TRUE(set_ssh_password_changed_status(false).ok());
  EXPECT_FALSE(get_ssh_password_changed_status());
}

TEST(PasswordMarker, WithoutAHomeFolderUsesTheWorkingFolder) {
  // Copied before unsetenv, since the pointer from getenv may not outlive the change and the value
  // is needed to restore HOME.
  const std::string home = std::getenv("HOME");
  const fs::path work = fs::path(home) / "cwd";
  fs::create_directories(work);
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  unsetenv("HOME");
  EXPECT_EQ(ssh_password_marker_path(), fs::path(".") / ".kestrova_ssh_password_changed");
  // The results are kept and checked only after HOME and the working folder are back, because both
  // belong to the whole process and later tests depend on them.
  const bool wrote = set_ssh_password_changed_status(true).ok();
  const bool seen = get_ssh_password_changed_status();
  setenv("HOME", home.c_str(), 1);
  fs::current_path(previous);
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(seen);
  // The relative marker path was resolved while work was the current folder, so the file has to be
  // there.
  EXPECT_TRUE(fs::exists(work / ".kestrova_ssh_password_changed"));
}

TEST(PasswordMarker, UnwritableFolderGivesTheSystemText) {
  // Root isn't held back by permission bits, so the write would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  const std::string home = std::getenv("HOME");
  const fs::path locked = fs::path(home) / "locked";
  fs::create_directories(locked);
  // Without the write permission the folder can be entered but no file can be created in it.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  setenv("HOME", locked.c_str(), 1);
  auto status = set_ssh_password_changed_status(true);
  // HOME and the permissions are restored before the first ASSERT, which would leave the test on
  // failure and skip the lines after it.
  setenv("HOME", home.c_str(), 1);
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Failed to write password status file: Permission denied (os error 13)");
}

}  // namespace
}  // namespace quorin::settings
