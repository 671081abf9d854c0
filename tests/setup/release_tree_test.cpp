// Installing a release archive as the program's tree: unpacked beside the installed tree and
// swapped in whole, or refused with the installed tree untouched.

#include "setup/services/release_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/tar_writer.hpp"

namespace quorin::setup {
namespace {

using quorin::test::names_in;
using quorin::test::slurp;
namespace fs = std::filesystem;
using test::TarItem;

// Each test works in a folder of its own under HOME, named after the test. The installed tree
// stands alone in opt, so a staging or backup folder left beside it would appear as a second name
// there.
class ReleaseTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::path(std::getenv("HOME")) / ("release-" + name);
    // What an earlier run left would otherwise still be there and spoil the checks that list opt.
    fs::remove_all(root_);
    fs::create_directories(installed() / "bin");
    std::ofstream(installed() / "bin" / "quorin-studio") << "old program";
    std::ofstream(installed() / "release.txt") << "0.0.6";
    // Set explicitly because create_directories leaves the mode to the umask, and the first test
    // compares the installed folder's mode with exactly 0755.
    fs::permissions(installed(), fs::perms(0755));
  }
  fs::path installed() const { return root_ / "opt" / "quorin-studio"; }
  // The archive lies outside opt, so it does not disturb the listing of that folder. The path is
  // fixed: a second call in the same test overwrites the first archive.
  fs::path archive(const std::vector<TarItem>& items) const {
    fs::path file = root_ / "release.tar.gz";
    std::ofstream(file, std::ios::binary) << test::make_tar_gz(items);
    return file;
  }
  // Besides the two old files this checks the listing of opt, which catches a staging folder that
  // a refused install left behind.
  void expect_untouched() {
    EXPECT_EQ(slurp(installed() / "release.txt"), "0.0.6");
    EXPECT_EQ(slurp(installed() / "bin" / "quorin-studio"), "old program");
    EXPECT_EQ(names_in(root_ / "opt"), (std::vector<std::string>{"quorin-studio"}));
  }

  fs::path root_;
};

TEST_F(ReleaseTreeTest, AWholeReleaseReplacesTheTreeAndNothingIsLeftBeside) {
  const fs::path file = archive({TarItem::folder("./"), TarItem::folder("./bin/"),
                                 TarItem::file("./bin/quorin-studio", "new program", 0755),
                                 TarItem::file("./share/quorin-studio/release.txt", "0.0.7"),
                                 TarItem::link("./lib/libquorin.so", "libquorin.so.1")});
  ASSERT_TRUE(install_release_tree(file, installed(), "bin/quorin-studio"));
  EXPECT_EQ(slurp(installed() / "bin" / "quorin-studio"), "new program");
  EXPECT_EQ(slurp(installed() / "share" / "quorin-studio" / "release.txt"), "0.0.7");
  // The old tree had release.txt at its top and the archive has none there, so its absence shows a
  // replacement and not a merge over the old files.
  EXPECT_FALSE(fs::exists(installed() / "release.txt"));
  // The archive holds no libquorin.so.1, so the link dangles; read_symlink reads the link itself
  // and needs no target.
  EXPECT_EQ(fs::read_symlink(installed() / "lib" / "libquorin.so"), "libquorin.so.1");
  EXPECT_EQ(fs::status(installed() / "bin" / "quorin-studio").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The tree keeps the installed folder's permissions, not the private staging folder's.
  EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0755));
  EXPECT_EQ(names_in(root_ / "opt"), (std::vector<std::string>{"quorin-studio"}));
}

TEST_F(ReleaseTreeTest, ArchivesThatWouldWriteElsewhereOrLackTheProgramAreRefused) {
  struct Case {
    std::string what;
    std::vector<TarItem> items;
    // Empty when only the refusal counts and its wording is left open.
    std::string error;
  };
  // The first three archives do contain the program, so their refusal cannot come from the check
  // that the last one exercises.
  const std::vector<Case> cases = {
      {"a parent part",
       {TarItem::file("bin/quorin-studio", "x"), TarItem::file("../outside.txt", "x")},
       "Failed to unpack the update: invalid entry ../outside.txt"},
      {"an absolute path",
       {TarItem::file("bin/quorin-studio", "x"), TarItem::file("/tmp/outside.txt", "x")},
       "Failed to unpack the update: invalid entry /tmp/outside.txt"},
      {"a write through a link",
       {TarItem::file("bin/quorin-studio", "x"), TarItem::link("escape", "../.."),
        TarItem::file("escape/outside.txt", "x")},
       ""},
      {"no program",
       {TarItem::file("share/readme.txt", "x")},
       "Failed to install the update: the release holds no bin/quorin-studio"},
  };
  for (const auto& c : cases) {
    const fs::path file = archive(c.items);
    // The installed tree is not rebuilt between cases; each pass relies on the refusal before it
    // having left the tree as it was.
    auto installed_now = install_release_tree(file, installed(), "bin/quorin-studio");
    ASSERT_FALSE(installed_now) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(installed_now.error(), c.error) << c.what;
    }
    expect_untouched();
    // Unpacked in a folder inside opt, the link to ../.. leads here, while ../outside.txt would
    // land in opt, which the next check covers.
    EXPECT_FALSE(fs::exists(root_ / "outside.txt")) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "opt" / "outside.txt")) << c.what;
  }
}

TEST_F(ReleaseTreeTest, ABrokenArchiveIsRefused) {
  const fs::path file = root_ / "release.tar.gz";
  std::string bytes = test::make_tar_gz({TarItem::file("bin/quorin-studio", std::string(100000, 'p'))});
  // Half of the compressed bytes still begin as gzip but end before the stream does, so the
  // archive gives out during unpacking.
  bytes.resize(bytes.size() / 2);
  std::ofstream(file, std::ios::binary) << bytes;
  auto done = install_release_tree(file, installed(), "bin/quorin-studio");
  ASSERT_FALSE(done);
  // rfind with position 0 tests for a prefix only; the reason that follows it is not pinned.
  EXPECT_EQ(done.error().rfind("Failed to unpack the update: ", 0), 0U) << done.error();
  expect_untouched();
}

}  // namespace
}  // namespace quorin::setup
