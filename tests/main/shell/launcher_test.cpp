// The user's copy of the installed program's desktop entry: made from the tree's entry at a
// start, pointing at the tree the program runs from, and made true again after the tree moved
// or changed (a self-update), whole or not at all.

#include "main/shell/launcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace quorin::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntry = "com.quorin.QuorinStudio.desktop";

class LauncherTest : public ::testing::Test {
 protected:
  // An installed tree at `tree` whose entry holds `entry`; its program's path.
  fs::path install(const fs::path& tree, const std::string& entry) const {
    fs::create_directories(tree / "bin");
    std::ofstream(tree / "bin" / "quorin-studio") << "";
    fs::create_directories(tree / "share" / "applications");
    std::ofstream(tree / "share" / "applications" / kEntry) << entry;
    return tree / "bin" / "quorin-studio";
  }
  [[nodiscard]] std::string copy() const { return test::slurp(applications_ / kEntry); }

  test::TempFolder folder_{"launcher"};
  const fs::path dir_ = folder_.path();
  const fs::path applications_ = dir_ / "data" / "applications";
};

const std::string kInstalled =
    "[Desktop Entry]\nType=Application\nName=Quorin Studio\nExec=quorin-studio\nTryExec=quorin-studio\n"
    "Icon=com.quorin.QuorinStudio\nTerminal=false\n";

std::string expected_copy(const std::string& exec, const std::string& try_exec, const std::string& icon) {
  return "[Desktop Entry]\nType=Application\nName=Quorin Studio\nExec=" + exec + "\nTryExec=" + try_exec +
         "\nIcon=" + icon + "\nTerminal=false\n";
}

TEST_F(LauncherTest, TheCopyPointsAtTheTreeTheProgramRunsFromAndFollowsItWhenItMoves) {
  const fs::path tree = dir_ / "opt" / "quorin";
  const fs::path program = install(tree, kInstalled);
  const std::string icon = (tree / "share/icons/hicolor/256x256/apps/com.quorin.QuorinStudio.png").string();

  auto kept = keep_launcher_entry(program, applications_);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(*kept);
  EXPECT_EQ(copy(), expected_copy(program.string(), program.string(), icon));
  EXPECT_EQ(fs::status(applications_ / kEntry).permissions(), fs::perms(0644));

  // A start of the same tree leaves the copy as it is.
  const auto before = fs::last_write_time(applications_ / kEntry);
  struct stat first {};
  ASSERT_EQ(::stat((applications_ / kEntry).c_str(), &first), 0);
  kept = keep_launcher_entry(program, applications_);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_FALSE(*kept);
  struct stat again {};
  ASSERT_EQ(::stat((applications_ / kEntry).c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(fs::last_write_time(applications_ / kEntry), before);

  // The tree moved, and a later release's entry says more: the copy follows both.
  const fs::path moved = dir_ / "home" / "apps" / "quorin-2";
  fs::create_directories(moved.parent_path());
  fs::rename(tree, moved);
  const fs::path moved_program = moved / "bin" / "quorin-studio";
  std::ofstream(moved / "share" / "applications" / kEntry) << kInstalled << "StartupNotify=true\n";
  kept = keep_launcher_entry(moved_program, applications_);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(*kept);
  EXPECT_EQ(copy(),
            expected_copy(moved_program.string(), moved_program.string(),
                          (moved / "share/icons/hicolor/256x256/apps/com.quorin.QuorinStudio.png").string()) +
                "StartupNotify=true\n");
  // Only the copy is in the folder: it was replaced whole, by a rename.
  EXPECT_EQ(test::names_in(applications_), std::vector<std::string>{std::string(kEntry)});
}

// The paths go into the entry as the desktop reads them: quoted where a character would split
// or change the program's path, '%' doubled, backslashes doubled once more for the entry's
// string form; the field codes behind the program stay. A path that an entry of one line per
// key cannot hold writes nothing.
TEST_F(LauncherTest, PathsAreWrittenInTheEntrysOwnQuotingAndAPathWithALineBreakIsRefused) {
  struct Case {
    std::string tree;
    std::string installed_exec;
    std::string exec;  // with TREE for the tree's path
  } cases[] = {
      {"plain", "quorin-studio %U", "TREE/bin/quorin-studio %U"},
      {"with space", "quorin-studio", "\"TREE/bin/quorin-studio\""},
      {"100% $HOME `x` \"q\"", "quorin-studio", "\"TREE/bin/quorin-studio\""},
      {"back\\slash", "quorin-studio", "\"TREE/bin/quorin-studio\""},
  };
  for (const auto& c : cases) {
    fs::remove_all(applications_);
    const fs::path tree = dir_ / c.tree;
    const std::string entry = "[Desktop Entry]\nExec=" + c.installed_exec + "\n";
    const fs::path program = install(tree, entry);
    auto kept = keep_launcher_entry(program, applications_);
    ASSERT_TRUE(kept.ok()) << c.tree << ": " << kept.error();
    // The tree's path as it stands in the Exec value: escaped inside quotes, '%' doubled.
    std::string quoted_tree;
    const bool quoted = c.exec.starts_with('"');
    for (const char ch : tree.string()) {
      if (quoted && (ch == '"' || ch == '`' || ch == '$' || ch == '\\')) quoted_tree += '\\';
      if (ch == '%') quoted_tree += '%';
      quoted_tree += ch;
    }
    std::string exec = c.exec;
    exec.replace(exec.find("TREE"), 4, quoted_tree);
    std::string value;
    for (const char ch : exec) {
      if (ch == '\\') value += '\\';
      value += ch;
    }
    EXPECT_EQ(copy(), "[Desktop Entry]\nExec=" + value + "\n") << c.tree;
  }
  const fs::path broken = dir_ / "line\nbreak";
  auto refused = keep_launcher_entry(install(broken, kInstalled), applications_ / "other");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error(),
      "Failed to write the desktop entry: the program's path holds a line break or a control character");
  EXPECT_FALSE(fs::exists(applications_ / "other"));
}

// Where the program runs from no installed tree (a build folder), no copy is made; a copy that
// is a link is replaced by a file of its own, and the link's target stays as it was.
TEST_F(LauncherTest, NoTreeNoCopyAndALinkInPlaceOfTheCopyIsReplaced) {
  fs::create_directories(dir_ / "build" / "bin");
  auto none = keep_launcher_entry(dir_ / "build" / "bin" / "quorin-studio", applications_);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(applications_));

  const fs::path program = install(dir_ / "tree", kInstalled);
  fs::create_directories(applications_);
  const fs::path other = dir_ / "other.desktop";
  std::ofstream(other) << "someone else's";
  fs::create_symlink(other, applications_ / kEntry);
  auto kept = keep_launcher_entry(program, applications_);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(*kept);
  EXPECT_FALSE(fs::is_symlink(applications_ / kEntry));
  EXPECT_EQ(test::slurp(other), "someone else's");
  EXPECT_NE(copy().find("Exec=" + program.string() + "\n"), std::string::npos) << copy();
}

}  // namespace
}  // namespace quorin::shell
