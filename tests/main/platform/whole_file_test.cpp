/*
 * Exercises replacing and reading whole files against a real scratch folder. The fixture makes a
 * fresh folder for each test and removes it afterwards, so counting its entries reveals any
 * temporary file left behind. Calls answer 0 or an errno value, and the tests check that number
 * together with what is then on disk. The last test forks a writer and kills it to check that a
 * replacement is never seen half done.
 */
#include "main/platform/whole_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "support/files.hpp"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::slurp;

class WholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string,
    // and dir_ is taken from it only after the call has succeeded.
    std::string pattern = (fs::temp_directory_path() / "whole-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Counts direct children only; a folder counts as one entry whatever it holds.
  [[nodiscard]] std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(WholeFileTest, ReplacesTheContentAndLeavesNoTemporaryFile) {
  const fs::path file = dir_ / "config.json";
  ASSERT_EQ(replace_file_contents(file, "first, and longer"), 0);
  EXPECT_EQ(slurp(file), "first, and longer");
  // The second content is shorter than the first, so writing over the old bytes without cutting
  // the file would leave a tail of them.
  ASSERT_EQ(replace_file_contents(file, "second"), 0);
  EXPECT_EQ(slurp(file), "second");
  ASSERT_EQ(replace_file_contents(file, ""), 0);
  EXPECT_EQ(slurp(file), "");
  EXPECT_EQ(entries(), 1U);
}

TEST_F(WholeFileTest, ReadsAWholeFileOrAnswersTheErrno) {
  const std::string big(200000, 'b');  // more than one read takes
  // The explicit length 11 keeps the bytes after the NUL: four for "raw ", one for \xff, one for
  // the NUL and five for "bytes".
  for (const std::string& content : {std::string(), std::string("raw \xff\0bytes", 11), big}) {
    ASSERT_EQ(replace_file_contents(dir_ / "f", content), 0);
    // Reading has to replace what the string held; appending would give "stale" plus the content.
    std::string read = "stale";
    ASSERT_EQ(read_file_contents(dir_ / "f", read), 0);
    EXPECT_EQ(read, content);
  }
  std::string untouched = "kept";
  EXPECT_EQ(read_file_contents(dir_ / "missing", untouched), ENOENT);
  EXPECT_EQ(read_file_contents(dir_, untouched), EISDIR);
  EXPECT_EQ(untouched, "kept");
}

TEST_F(WholeFileTest, KeepsTheModeOfAnExistingFile) {
  const fs::path file = dir_ / "secret";
  ASSERT_EQ(replace_file_contents(file, "a", 0600), 0);
  // The mode now differs from the 0600 the file was created with, so the next call, which passes
  // no mode, must take 0640 from the file itself.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(replace_file_contents(file, "b"), 0);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640U);
}

TEST_F(WholeFileTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const fs::path file = dir_ / "config.json";
  ASSERT_EQ(replace_file_contents(file, "old"), 0);
  // A folder in the file's place cannot be replaced by a file.
  EXPECT_EQ(replace_file_contents(dir_ / "missing" / "x.json", "new"), ENOENT);
  // This folder is the second of the two entries counted at the end.
  fs::create_directory(dir_ / "taken");
  EXPECT_EQ(replace_file_contents(dir_ / "taken", "new"), EISDIR);
  EXPECT_EQ(slurp(file), "old");
  EXPECT_EQ(entries(), 2U);  // config.json and the folder
}

// A writer killed at any moment leaves the old content or the new one, never an empty or
// partial file. The writer reports each write it begins, and is killed after a varying number.
TEST_F(WholeFileTest, AWriterKilledMidWriteLeavesAWholeFile) {
  const fs::path file = dir_ / "calibration.json";
  const std::string old_content(1 << 20, 'o');
  // The 17 extra bytes make the two contents differ in size as well, so the size in the failure
  // message tells which one was cut short.
  const std::string new_content((1 << 20) + 17, 'n');
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(replace_file_contents(file, old_content), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(ready[0]);
      // The child never leaves this loop, so it cannot return into the test runner and run the
      // remaining tests a second time.
      for (;;) {
        (void)!::write(ready[1], "w", 1);
        (void)replace_file_contents(file, new_content);
      }
    }
    ::close(ready[1]);
    char mark = 0;
    // Waits for one to three marks: round 0 reads one, round 2 reads three. A third mark means two
    // replacements are finished and the next is about to begin.
    for (int i = 0; i <= round % 3; ++i) ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ::kill(writer, SIGKILL);
    int status = 0;
    // Reaping the child before reading the file ensures that nothing is still writing to it.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ::close(ready[0]);
    const std::string seen = slurp(file);
    EXPECT_TRUE(seen == old_content || seen == new_content)
        << "round " << round << ": " << seen.size() << " bytes";
  }
}

}  // namespace
}  // namespace quorin::platform
