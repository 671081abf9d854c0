/*
 * Builds archives in memory, unpacks them into a folder below HOME and compares the resulting tree
 * with the expected one. The fixture's archive helper puts the bytes on disk, extract_lerobot_zip
 * unpacks them, and tree and slurp then show which files exist and what they hold. Names that lead
 * out of the module's folder are skipped and the extraction still succeeds, while a broken,
 * encrypted or oversized archive fails as a whole. The failure tests therefore expect the archive
 * to be the one file left.
 */
#include "setup/services/zip_extract.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/zip_writer.hpp"

namespace quorin::setup {
namespace {

using quorin::test::slurp;
namespace fs = std::filesystem;
using test::make_zip;
using test::ZipItem;
using test::ZipMethod;

// Every path below root, relative, folders with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.insert(rel);
  }
  return out;
}

class ZipExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    // The target lies two levels below root_, so a name that climbs out with ".." lands where a
    // test can still see it.
    modules_ = root_ / "data" / "modules";
    fs::create_directories(modules_);
  }
  // The archive sits in the folder it is unpacked into, which is why its own name appears in the
  // expected listings. A second call overwrites the first archive.
  fs::path archive(const std::string& bytes) {
    fs::path file = modules_ / "lerobot-quorin.zip";
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  fs::path root_;
  fs::path modules_;
};

TEST(EnclosedNameTest, NamesInsideAndOutsideTheFolder) {
  // One step in and one up stays inside the folder and is shortened; one in and two up is refused.
  // Backslashes separate parts too, and drive and share names are refused, even where the system
  // takes them for plain characters. The explicit length 7 keeps the NUL, at which a plain literal
  // would end.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"lerobot-quorin/a.txt", "lerobot-quorin/a.txt"},
      {"lerobot-quorin/a/../b.txt", "lerobot-quorin/b.txt"},
      {"./lerobot-quorin//c.txt", "lerobot-quorin/c.txt"},
      {"lerobot-quorin\\win\\d.txt", "lerobot-quorin/win/d.txt"},
      {"../outside.txt", std::nullopt},
      {"lerobot-quorin/../../x", std::nullopt},
      {"lerobot-quorin\\..\\..\\x", std::nullopt},
      {"/abs.txt", std::nullopt},
      {"\\abs.txt", std::nullopt},
      {"C:\\windows\\x.txt", std::nullopt},
      {"c:x.txt", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {std::string("a\0b.txt", 7), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    auto got = enclosed_name(name);
    if (expected) {
      ASSERT_TRUE(got) << name;
      EXPECT_EQ(got->string(), *expected) << name;
    } else {
      EXPECT_FALSE(got) << name << " gave " << got->string();
    }
  }
}

TEST_F(ZipExtractTest, WritesTheTreeAndSkipsNamesThatLeaveTheFolder) {
  // The entries mix four compression methods with good and bad names. "top-level.txt" is a
  // harmless name but lies beside the module's folder, so it is dropped like the others. The
  // length 23 is 14 for the folder name, 1 for the slash, 3 for "nul", 1 for the NUL and 4 for
  // ".txt".
  const fs::path file = archive(make_zip({
      {"lerobot-quorin/", ""},
      {"lerobot-quorin/pyproject.toml", "[project]\n", ZipMethod::Deflate},
      {"lerobot-quorin/src/deep/file.py", "print(1)\n", ZipMethod::Zstd},  // no folder entries for it
      {"lerobot-quorin/a/../b.txt", "b", ZipMethod::Bzip2},
      {"lerobot-quorin\\win\\", ""},
      {"top-level.txt", "top", ZipMethod::Stored},
      {"../outside.txt", "escape"},
      {"lerobot-quorin/../../escape.txt", "escape"},
      {"/abs.txt", "escape"},
      {"C:\\drive.txt", "escape"},
      {std::string("lerobot-quorin/nul\0.txt", 23), "escape"},
  }));
  ASSERT_TRUE(extract_lerobot_zip(file, modules_));
  EXPECT_EQ(tree(modules_), (std::set<std::string>{
                                "lerobot-quorin.zip",
                                "lerobot-quorin/",
                                "lerobot-quorin/pyproject.toml",
                                "lerobot-quorin/src/",
                                "lerobot-quorin/src/deep/",
                                "lerobot-quorin/src/deep/file.py",
                                "lerobot-quorin/b.txt",
                                "lerobot-quorin/win/",
                            }));
  EXPECT_EQ(slurp(modules_ / "lerobot-quorin/src/deep/file.py"), "print(1)\n");
  EXPECT_EQ(slurp(modules_ / "lerobot-quorin/b.txt"), "b");
  // Counting from root_ also catches a file that got out: "lerobot-quorin/../../escape.txt" would
  // land in data/, which the listing of modules_ does not show.
  EXPECT_EQ(tree(root_).size(), tree(modules_).size() + 2);  // data/ and data/modules/ besides
  EXPECT_FALSE(fs::exists(root_ / "data" / "outside.txt"));
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
}

// The module's archive writes only into the module's folder: a top-level entry never replaces the
// downloaded archive or the setup's record of its writers, and an archive without the module's
// folder (or with a file in its place) leaves nothing of itself behind.
TEST_F(ZipExtractTest, OnlyTheModulesFolderIsWrittenAndNothingBesideIt) {
  struct Case {
    std::string what;
    std::vector<ZipItem> items;
    std::set<std::string> module;  // what the module's folder then holds, "" for no folder
  };
  // Names are judged after ".." is resolved: "lerobot-quorin/../.lerobot-quorin-setup-writers"
  // begins with the module's folder but ends up beside it. The folder name must also match as a
  // whole part, or "lerobot-quorin-extra" would pass.
  const std::vector<Case> cases = {
      {"the modules folder's own files at the top",
       {{"lerobot-quorin.zip", "forged archive"},
        {".lerobot-quorin-setup-writers", "1 2 /forged\n"},
        {"lerobot-quorin/a.txt", "a"},
        {"./lerobot-quorin/../lerobot-quorin.zip", "forged again"},
        {"lerobot-quorin/../.lerobot-quorin-setup-writers", "forged again"}},
       {"a.txt"}},
      {"another top folder only", {{"other-top/", ""}, {"other-top/a.txt", "a"}}, {""}},
      {"the module's name as a file", {{"lerobot-quorin", "not a folder"}, {"other-top/b.txt", "b"}}, {""}},
      {"a name that only begins like the module's", {{"lerobot-quorin-extra/x.txt", "x"}}, {""}},
  };
  for (const auto& c : cases) {
    fs::remove_all(modules_);
    fs::create_directories(modules_);
    std::ofstream(modules_ / ".lerobot-quorin-setup-writers") << "the setup's own record";
    const fs::path file = archive(make_zip(c.items));
    const std::string bytes = slurp(file);
    // Success does not mean that the module's folder exists: an archive without it passes too, so
    // a caller that needs the folder has to look.
    ASSERT_TRUE(extract_lerobot_zip(file, modules_)) << c.what;
    EXPECT_EQ(slurp(file), bytes) << c.what;
    EXPECT_EQ(slurp(modules_ / ".lerobot-quorin-setup-writers"), "the setup's own record") << c.what;
    std::set<std::string> expected = {"lerobot-quorin.zip", ".lerobot-quorin-setup-writers"};
    // {"a.txt"} adds "lerobot-quorin/a.txt" here and the folder itself below. {""} adds an empty
    // name that is erased again, and the folder is left out.
    for (const auto& name : c.module) expected.insert(name.empty() ? "" : "lerobot-quorin/" + name);
    expected.erase("");
    if (c.module != std::set<std::string>{""}) expected.insert("lerobot-quorin/");
    EXPECT_EQ(tree(modules_), expected) << c.what;
  }
}

TEST_F(ZipExtractTest, AnEmptyArchiveSucceedsAndWritesNothing) {
  // An archive with no entries still has its end record, which the plain text in the next test
  // lacks, so this one succeeds and that one fails.
  const fs::path file = archive(make_zip({}));
  ASSERT_TRUE(extract_lerobot_zip(file, modules_));
  EXPECT_EQ(tree(modules_), (std::set<std::string>{"lerobot-quorin.zip"}));
}

TEST_F(ZipExtractTest, FailuresLeaveNoPartTreeBehind) {
  ZipItem encrypted{"lerobot-quorin/secret.txt", "x", ZipMethod::Stored};
  encrypted.encrypted = true;
  ZipItem bad_crc{"lerobot-quorin/z.txt", "zzz", ZipMethod::Zstd};
  bad_crc.crc = 7;
  // Holds 1048576 zero bytes but declares 1024, so unpacking has to stop at the declared size.
  ZipItem bomb{"lerobot-quorin/bomb.bin", std::string(1 << 20, '\0'), ZipMethod::Deflate};
  bomb.size = 1024;
  struct Case {
    std::string bytes;
    std::string error;
  };
  const fs::path shown = modules_ / "lerobot-quorin";
  // Where an archive has a faulty entry, a good a.txt comes before it, so the listing at the end
  // shows that the good file is not kept either. The write errors name the file's final path in
  // the module's folder.
  const std::vector<Case> cases = {
      {"not a zip archive, just text\n",
       "Failed to read zip: not a zip archive (no end of central directory record)"},
      {make_zip({{"lerobot-quorin/a.txt", "a"}, encrypted}),
       "Zip entry error: encrypted entries are not supported"},
      {make_zip({{"lerobot-quorin/a.txt", "a"}, bad_crc}),
       "Failed to write " + (shown / "z.txt").string() + ": checksum mismatch (CRC-32)"},
      {make_zip({{"lerobot-quorin/a.txt", "a"}, bomb}),
       "Failed to write " + (shown / "bomb.bin").string() + ": content is longer than its declared size"},
  };
  for (const auto& c : cases) {
    const fs::path file = archive(c.bytes);
    auto done = extract_lerobot_zip(file, modules_);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(tree(modules_), (std::set<std::string>{"lerobot-quorin.zip"})) << c.error;
  }
}

// Archives that would unpack into far more than they hold write nothing at all: directory
// records that share one entry's data (an overlap bomb), and entries that declare more in all
// than the limit allows or than the disk has free. Each entry's reader stops at its declared
// size, so the declared sizes bound what any archive writes.
TEST_F(ZipExtractTest, ArchivesThatWouldWriteMoreThanTheyHoldWriteNothing) {
  std::ostringstream overlapping;
  {
    test::ZipWriter writer(overlapping);
    writer.add({"lerobot-quorin/big.bin", std::string(1 << 20, '\0'), ZipMethod::Deflate});
    // 63 aliases and the real entry make 64 records. At 1 MiB each they come to 64 MiB, far below
    // the default limit of 4 GiB, so the overlap check and not the limit has to refuse them.
    for (int i = 1; i < 64; ++i) writer.add_alias("lerobot-quorin/copy-" + std::to_string(i) + ".bin");
    writer.finish();
  }
  ZipItem eight_gib{"lerobot-quorin/bomb.bin", "x", ZipMethod::Zstd};
  // Declares 8589934592 bytes for one byte of content; with the one byte of a.txt the error shows
  // 8589934593. The 64-bit type is needed because the shifted value does not fit an int.
  eight_gib.size = std::uint64_t{8} << 30;
  ZipItem one_pib{"lerobot-quorin/bomb.bin", "x", ZipMethod::Zstd};
  one_pib.size = std::uint64_t{1} << 50;
  const std::string archive_shown = (modules_ / "lerobot-quorin.zip").string();
  struct Case {
    std::string what;
    std::string bytes;
    ExtractLimits limits;
    std::string error_start;
    std::string error_end;
  };
  // An empty {} keeps the default limit. The disk case raises the limit to the largest value so
  // that only the free space can refuse it. The number of free bytes varies, so the text is
  // matched before and after it; an empty error_end matches any ending.
  const std::vector<Case> cases = {
      {"64 records of one entry",
       overlapping.str(),
       {},
       "Failed to read zip: entries overlap in the archive (lerobot-quorin/big.bin and "
       "lerobot-quorin/copy-1.bin)",
       ""},
      {"more than the limit, honestly",
       make_zip({{"lerobot-quorin/a.bin", std::string(2 << 20, 'a'), ZipMethod::Zstd}}),
       {1 << 20},
       "Refusing to extract " + archive_shown +
           ": its entries declare 2097152 bytes, more than the limit of 1048576 bytes",
       ""},
      {"8 GiB declared",
       make_zip({{"lerobot-quorin/a.txt", "a"}, eight_gib}),
       {},
       "Refusing to extract " + archive_shown +
           ": its entries declare 8589934593 bytes, more than the limit of 4294967296 bytes",
       ""},
      {"more than the disk holds",
       make_zip({one_pib}),
       {std::numeric_limits<std::uint64_t>::max()},
       "Refusing to extract " + archive_shown +
           ": its entries declare 1125899906842624 bytes, more than the ",
       " bytes free in " + modules_.string()},
  };
  for (const auto& c : cases) {
    const fs::path file = archive(c.bytes);
    auto done = extract_lerobot_zip(file, modules_, c.limits);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().rfind(c.error_start, 0), 0U) << c.what << ": " << done.error();
    EXPECT_TRUE(done.error().ends_with(c.error_end)) << c.what << ": " << done.error();
    EXPECT_EQ(tree(modules_), (std::set<std::string>{"lerobot-quorin.zip"})) << c.what;
  }
}

TEST_F(ZipExtractTest, AMissingArchiveFailsToOpen) {
  auto done = extract_lerobot_zip(modules_ / "none.zip", modules_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to open " + (modules_ / "none.zip").string() +
                              ": No such file or directory (os error 2)");
}

TEST_F(ZipExtractTest, OverwritesEarlierFilesKeepsOthersAndNeverFollowsLinks) {
  fs::create_directories(modules_ / "lerobot-quorin");
  std::ofstream(modules_ / "lerobot-quorin" / "a.txt") << "old";
  std::ofstream(modules_ / "lerobot-quorin" / "keep.txt") << "keep";
  const fs::path victim = root_ / "victim.txt";
  std::ofstream(victim) << "victim";
  // The link leads out of modules_, so writing through it would change a file that is not part of
  // the module. The link has to be replaced by a plain file instead.
  fs::create_symlink(victim, modules_ / "lerobot-quorin" / "link.txt");

  const fs::path file =
      archive(make_zip({{"lerobot-quorin/a.txt", "new"}, {"lerobot-quorin/link.txt", "via link"}}));
  ASSERT_TRUE(extract_lerobot_zip(file, modules_));
  EXPECT_EQ(slurp(modules_ / "lerobot-quorin" / "a.txt"), "new");
  // Extraction merges into an existing folder: files that the archive does not name stay, so
  // leftovers of an earlier installation remain unless the caller clears the folder first.
  EXPECT_EQ(slurp(modules_ / "lerobot-quorin" / "keep.txt"), "keep");
  EXPECT_EQ(slurp(victim), "victim");
  EXPECT_FALSE(fs::is_symlink(modules_ / "lerobot-quorin" / "link.txt"));
  EXPECT_EQ(slurp(modules_ / "lerobot-quorin" / "link.txt"), "via link");
}

}  // namespace
}  // namespace quorin::setup
