#include "core/platform/whole_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/files.hpp"
#include "support/killed_writer.hpp"
#include "support/own_file.hpp"
#include "support/temp_folder.hpp"

namespace quorin::platform {
namespace {

using test::read_own_file;

namespace fs = std::filesystem;
using test::slurp;

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class WholeFileTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  test::TempFolder folder_{"whole-file"};
  fs::path dir_ = folder_.path();
};

TEST_F(WholeFileTest, ReplacesTheContentAndLeavesNoTemporaryFile) {
  const fs::path file = dir_ / "config.json";
  ASSERT_EQ(replace_file_contents(file, "first, and longer"), 0);
  EXPECT_EQ(slurp(file), "first, and longer");
  ASSERT_EQ(replace_file_contents(file, "second"), 0);
  EXPECT_EQ(slurp(file), "second");
  ASSERT_EQ(replace_file_contents(file, ""), 0);
  EXPECT_EQ(slurp(file), "");
  EXPECT_EQ(entries(), 1U);
}

TEST_F(WholeFileTest, ReadsAWholeFileOrAnswersTheErrno) {
  const std::string big(200000, 'b');  // more than one read takes
  for (const std::string& content : {std::string(), std::string("raw \xff\0bytes", 11), big}) {
    ASSERT_EQ(replace_file_contents(dir_ / "f", content), 0);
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
  const std::string new_content((1 << 20) + 17, 'n');
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(replace_file_contents(file, old_content), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(ready[0]);
      for (;;) {
        (void)!::write(ready[1], "w", 1);
        (void)replace_file_contents(file, new_content);
      }
    }
    ::close(ready[1]);
    char mark = 0;
    for (int i = 0; i <= round % 3; ++i) ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ::close(ready[0]);
    const std::string seen = slurp(file);
    EXPECT_TRUE(seen == old_content || seen == new_content)
        << "round " << round << ": " << seen.size() << " bytes";
  }
}

// A writer killed between its first byte and its rename leaves its temporary file, with the new
// content in it. The remover takes that and every other one that no writer holds, and keeps a
// file that a writer still holds, names that only look alike, folders and links.
TEST_F(WholeFileTest, LeftoversOfKilledWritersAreRemovedAndThoseOfRunningWritersKept) {
  const fs::path file = dir_ / "credentials.json";
  ASSERT_EQ(replace_file_contents(file, "old"), 0);
  for (const fs::path& target : {file, dir_ / "config.json"}) {
    ASSERT_TRUE(test::killed_mid_write(
        4096, [&] { (void)replace_file_contents(target, std::string(1 << 20, 's')); }));
  }
  std::vector<std::string> left;
  for (const std::string& name : test::names_in(dir_)) {
    if (name.ends_with(".tmp")) left.push_back(name);
  }
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(test::names_in(dir_));
  EXPECT_EQ(fs::file_size(dir_ / left.front()), 4096u);

  const std::vector<std::string> alike{"credentials.json.1.2.tmp", ".credentials.json.1.tmp",
                                       ".credentials.json.x.2.tmp", "..1.2.tmp",
                                       ".credentials.json.1.2.tmpx"};
  for (const auto& name : alike) std::ofstream(dir_ / name) << "x";
  fs::create_directory(dir_ / ".folder.json.1.2.tmp");
  fs::create_symlink(file, dir_ / ".link.json.1.2.tmp");
  const fs::path held = dir_ / ".remote_config.json.1.2.tmp";
  std::ofstream(held) << "being written";
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);

  EXPECT_EQ(remove_leftover_temp_files(dir_, "credentials.json"), 1u);
  EXPECT_EQ(remove_leftover_temp_files(dir_), 1u);
  std::vector<std::string> expected = alike;
  expected.insert(expected.end(), {".folder.json.1.2.tmp", ".link.json.1.2.tmp",
                                   ".remote_config.json.1.2.tmp", "credentials.json"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::names_in(dir_), expected);
  EXPECT_EQ(slurp(file), "old");

  // Once its writer is gone, the held one goes too.
  ::close(held_fd);
  EXPECT_EQ(remove_leftover_temp_files(dir_), 1u);
  EXPECT_FALSE(fs::exists(held));
}

// A new file's name appears only once the file is whole; a name taken meanwhile is left to the
// file that took it; a maker that gives up, or is killed, leaves nothing under the name.
TEST_F(WholeFileTest, ANewFileGetsItsNameOnlyOnceWhole) {
  const fs::path file = dir_ / "robots.db";
  std::string made_at;
  ASSERT_EQ(create_file_whole(file,
                              [&](const std::string& temp) {
                                made_at = temp;
                                EXPECT_FALSE(fs::exists(file));
                                EXPECT_EQ(fs::path(temp).parent_path(), dir_);
                                std::ofstream(temp, std::ios::binary) << "whole";
                                return true;
                              }),
            0);
  EXPECT_EQ(slurp(file), "whole");
  EXPECT_EQ(test::names_in(dir_), std::vector<std::string>{"robots.db"});
  // While being made, it is a temporary file that a remover leaves to its live maker.
  EXPECT_TRUE(made_at.ends_with(".tmp")) << made_at;

  const fs::path taken = dir_ / "taken.db";
  ASSERT_EQ(create_file_whole(taken,
                              [&](const std::string& temp) {
                                EXPECT_EQ(remove_leftover_temp_files(dir_), 0u);
                                std::ofstream(taken) << "the other's";
                                std::ofstream(temp) << "ours";
                                return true;
                              }),
            0);
  EXPECT_EQ(slurp(taken), "the other's");

  const fs::path given_up = dir_ / "given-up.db";
  EXPECT_EQ(create_file_whole(given_up,
                              [&](const std::string& temp) {
                                std::ofstream(temp) << "half";
                                return false;
                              }),
            ECANCELED);
  EXPECT_EQ(test::names_in(dir_), (std::vector<std::string>{"robots.db", "taken.db"}));

  const fs::path killed = dir_ / "killed.db";
  ASSERT_TRUE(test::killed_mid_write(4096, [&] {
    (void)create_file_whole(killed, [](const std::string& temp) {
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string bytes(1 << 20, 'k');
      for (std::size_t at = 0; fd >= 0 && at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      return true;
    });
  }));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_EQ(remove_leftover_temp_files(dir_), 1u);
  EXPECT_EQ(test::names_in(dir_), (std::vector<std::string>{"robots.db", "taken.db"}));
}

unsigned mode_of(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A file of the program's own is read only when it is a regular file under its own name: a link
// is not followed, a FIFO is refused at once (no writer ever comes), a file larger than the bound
// is not read into memory.
TEST_F(WholeFileTest, AnOwnFileIsReadOnlyWhenItIsARegularFileWithinTheBound) {
  const fs::path outside = dir_ / "outside.json";
  std::ofstream(outside) << R"({"someone else's": "data"})";
  const fs::path link = dir_ / "link.json";
  fs::create_symlink(outside, link);
  const fs::path dangling = dir_ / "dangling.json";
  fs::create_symlink(dir_ / "nowhere", dangling);
  const fs::path fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_ / "folder.json";
  fs::create_directory(folder);
  const fs::path hard = dir_ / "hard.json";
  fs::create_hard_link(outside, hard);
  const fs::path big = dir_ / "big.json";
  std::ofstream(big) << std::string(1001, 'x');
  struct Case {
    fs::path file;
    std::size_t bound;
    int error;
  } cases[] = {
      {outside, 1000, 0},
      {link, 1000, ELOOP},
      {dangling, 1000, ELOOP},
      {fifo, 1000, kNotRegularFile},
      {folder, 1000, kNotRegularFile},
      {big, 1000, EFBIG},
      {big, 1001, 0},
      {dir_ / "missing.json", 1000, ENOENT},
      // A second name of a regular file reads as the file: it is replaced, never written into.
      {hard, 1000, 0},
  };
  for (const auto& c : cases) {
    std::string bytes = "unchanged";
    EXPECT_EQ(read_own_file(c.file, bytes, c.bound), c.error) << c.file;
    if (c.error != 0) {
      EXPECT_EQ(bytes, "unchanged") << c.file;
    }
  }
  EXPECT_EQ(file_error_text(ELOOP), "it is a symbolic link, which is not followed");
  EXPECT_EQ(file_error_text(kNotRegularFile),
            "it is not a regular file (a FIFO, a folder, a socket or a device)");
  EXPECT_EQ(file_error_text(ENOENT), "No such file or directory (os error 2)");
}

// A replacement replaces the name: a link there, or a second name of another file, becomes a
// file of its own, and the file it pointed to keeps its content and its mode. A given mode is the
// new file's, whatever the old one had.
TEST_F(WholeFileTest, AReplacementNeverWritesThroughALinkAndCanSetTheMode) {
  const fs::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << "outside";
  fs::permissions(outside, fs::perms(0644));
  const fs::path link = dir_ / "link.txt";
  fs::create_symlink(outside, link);
  ASSERT_EQ(replace_file_contents(link, "mine", 0600, ExistingMode::Replace), 0);
  const fs::path hard = dir_ / "hard.txt";
  fs::create_hard_link(outside, hard);
  ASSERT_EQ(replace_file_contents(hard, "mine too", 0600, ExistingMode::Replace), 0);
  const fs::path opened = dir_ / "opened.txt";
  std::ofstream(opened) << "old";
  fs::permissions(opened, fs::perms(0666));
  ASSERT_EQ(replace_file_contents(opened, "narrowed", 0600, ExistingMode::Replace), 0);
  // A link's target gives no mode to keep either.
  const fs::path kept_link = dir_ / "kept-link.txt";
  fs::create_symlink(outside, kept_link);
  ASSERT_EQ(replace_file_contents(kept_link, "kept", 0640), 0);

  EXPECT_EQ(slurp(outside), "outside");
  EXPECT_EQ(mode_of(outside), 0644U);
  for (const auto& [file, content, mode] :
       {std::tuple{link, "mine", 0600U}, std::tuple{hard, "mine too", 0600U},
        std::tuple{opened, "narrowed", 0600U}, std::tuple{kept_link, "kept", 0640U & ~current_umask()}}) {
    EXPECT_FALSE(fs::is_symlink(file)) << file;
    EXPECT_EQ(slurp(file), content) << file;
    EXPECT_EQ(mode_of(file), mode) << file;
  }
}

// A secret for a tool lives in memory: it reads whole through its /proc name, and no folder of
// the file system holds it.
TEST_F(WholeFileTest, AMemoryFileHoldsItsBytesAndHasNoName) {
  int fd = -1;
  ASSERT_EQ(write_memory_file("secret-for-tool", "psk:pass\n", fd), 0);
  const std::string named = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(slurp(named), "psk:pass\n");
  EXPECT_TRUE(fs::read_symlink(named).string().starts_with("/memfd:secret-for-tool"))
      << fs::read_symlink(named);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_EQ(info.st_nlink, 0U) << "no folder names it";
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "no child gets it unasked";
  ::close(fd);
}

// The remover may run at any moment beside a writer, in the same process or another: it never
// takes a temporary file from under a write.
TEST_F(WholeFileTest, ARemoverBesideAWriterNeverBreaksItsWrites) {
  const fs::path file = dir_ / "pairing_state.json";
  std::atomic<bool> writing{true};
  std::thread remover([&] {
    while (writing) (void)remove_leftover_temp_files(dir_);
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string content = "content " + std::to_string(i);
    ASSERT_EQ(replace_file_contents(file, content), 0) << "write " << i;
    ASSERT_EQ(slurp(file), content);
  }
  writing = false;
  remover.join();
  EXPECT_EQ(test::names_in(dir_), std::vector<std::string>{"pairing_state.json"});
}

}  // namespace
}  // namespace quorin::platform
