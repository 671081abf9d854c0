// The stored files of the program: what lies in a stored file's place or in a folder above it
// (links, FIFOs, folders, another user's file, a huge file), a read that finds no file, and a
// read that meets a writer of another process, on real files and real processes.

#include "core/json/record_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/temp_folder.hpp"

namespace quorin::json {
namespace {

namespace fs = std::filesystem;

using test::exit_code;
using test::in_child;
using test::slurp;
using test::TempFolder;

class StoredFileTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.path() / "data"; }
  fs::path file() const { return root() / "robot" / "config.json"; }
  StoredFile stored() const { return StoredFile("config file", root(), fs::path("robot") / "config.json"); }
  fs::path outside() const { return temp_.path() / "outside"; }
  void SetUp() override {
    fs::create_directories(root() / "robot");
    fs::create_directories(outside());
    std::ofstream(outside() / "config.json") << kOutsideText;
    fs::permissions(outside() / "config.json", fs::perms(0755));
  }
  static constexpr std::string_view kOutsideText = R"({"someone":"else"})";
  TempFolder temp_;
};

std::string refused(const fs::path& file, std::string_view why) {
  return "The config file " + file.string() + " is refused: " + std::string(why);
}

constexpr std::string_view kLink = "it is a symbolic link, which is not followed";
constexpr std::string_view kNotRegular = "it is not a regular file (a FIFO, a folder, a socket or a device)";

// Every kind of thing in the file's place that is not a regular file of the program's own is
// refused by a read and by a write, at once (a FIFO never holds either up), and left as it was:
// a link's target keeps its content and its mode.
TEST_F(StoredFileTest, WhatIsNotARegularFileOfItsOwnIsRefusedByReadAndWriteAndLeftAlone) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&, const fs::path&)> make;  // at, outside folder
    std::string read_error;
    bool written;  // a write replaces the name by a file of its own
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       std::string(kNotRegular), true},
      {"link to a file",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "config.json", at); },
       std::string(kLink), true},
      {"link to a folder",
       [](const fs::path& at, const fs::path& out) { fs::create_directory_symlink(out, at); },
       std::string(kLink), true},
      {"dangling link", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "none", at); },
       std::string(kLink), true},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       std::string(kNotRegular), false},
      {"another user's file",
       [](const fs::path& at, const fs::path&) {
         std::ofstream(at) << R"({"planted":true})";
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       "it belongs to another user", true},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file());
    c.make(file(), outside());
    auto read = stored().read();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), refused(file(), c.read_error));
    // A write replaces the name, never what it points to; a folder cannot be replaced.
    const Status written = stored().write(R"({"mine":true})");
    EXPECT_EQ(written.ok(), c.written) << (written.ok() ? "" : written.error());
    if (c.written) {
      EXPECT_EQ(slurp(file()), R"({"mine":true})");
    }
    EXPECT_EQ(slurp(outside() / "config.json"), kOutsideText);
    EXPECT_EQ(fs::status(outside() / "config.json").permissions(), fs::perms(0755));
    EXPECT_EQ(test::names_in(outside()), std::vector<std::string>{"config.json"});
  }
}

// A link in a folder's place below the data folder is not followed either, for a read, a lock
// or a write; the data folder itself may be a link, as the user may have made it.
TEST_F(StoredFileTest, ALinkInPlaceOfAFolderBelowTheRootIsRefused) {
  fs::remove_all(root() / "robot");
  fs::create_directory_symlink(outside(), root() / "robot");
  auto read = stored().read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "The config file " + file().string() + " is refused: its folder " +
                              (root() / "robot").string() + " is a symbolic link, which is not followed");
  EXPECT_FALSE(stored().write("{}").ok());
  EXPECT_EQ(test::names_in(outside()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(slurp(outside() / "config.json"), kOutsideText);

  fs::remove(root() / "robot");
  fs::create_directories(outside() / "real" / "robot");
  fs::rename(root(), temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", root());
  ASSERT_TRUE(stored().write("{}").ok());
  EXPECT_EQ(slurp(temp_.path() / "elsewhere" / "robot" / "config.json"), "{}");
}

// A folder swapped for a link while a writer holds the lock does not move the write: it goes to
// the folder the lock was taken in, and nothing reaches the link's target.
TEST_F(StoredFileTest, AFolderSwappedForALinkUnderTheLockDoesNotMoveTheWrite) {
  auto locked = stored().lock();
  ASSERT_TRUE(locked.ok()) << locked.error();
  fs::rename(root() / "robot", root() / "moved");
  fs::create_directory_symlink(outside(), root() / "robot");
  ASSERT_TRUE(locked->write(R"({"mine":true})").ok());
  EXPECT_EQ(slurp(root() / "moved" / "config.json"), R"({"mine":true})");
  EXPECT_EQ(test::names_in(outside()), std::vector<std::string>{"config.json"});
}

// A second name of another file in the file's place: the read answers what the name holds, a
// write gives the name a file of its own, and the other file keeps its content.
TEST_F(StoredFileTest, AHardLinkInTheFilesPlaceIsReplacedNotWrittenThrough) {
  fs::create_hard_link(outside() / "config.json", file());
  ASSERT_TRUE(stored().write(R"({"mine":true})").ok());
  EXPECT_EQ(slurp(outside() / "config.json"), kOutsideText);
  EXPECT_FALSE(fs::equivalent(file(), outside() / "config.json"));
}

// A file over the bound is refused with the bound, without being read into memory: a 100 MB file
// costs the reading process next to nothing.
TEST_F(StoredFileTest, AHugeFileIsRefusedWithTheBoundWithoutBeingRead) {
  {
    std::ofstream out(file());
    const std::string line = R"("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)";
    out << R"({"valid_tokens":[)";
    for (std::size_t written = 0; written < (std::size_t{100} << 20); written += line.size()) out << line;
    out << R"("x"]})";
  }
  const pid_t reader = in_child([&] {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto read = stored().read();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const bool refused_with_bound = !read.ok() && read.error() == "The config file " + file().string() +
                                                                      " is refused: it is larger than " +
                                                                      std::to_string(StoredFile::kMaxBytes) +
                                                                      " bytes";
    // ru_maxrss is in KiB: less than the bound grew the process.
    return refused_with_bound && after.ru_maxrss - before.ru_maxrss < 4096;
  });
  EXPECT_EQ(exit_code(reader), 0);
}

// A read that finds no file creates nothing: no file, no folder and no lock file.
TEST_F(StoredFileTest, AReadOfAMissingFileWritesNothing) {
  fs::remove_all(root());
  auto read = stored().read();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(fs::exists(root()));
}

// A lock file that cannot be opened or is not the program's own is refused at once and named as
// the lock file: another user's, which that user holds for ever, would hold every change; a link
// is not followed to make or lock its target.
TEST_F(StoredFileTest, ALockFileThatIsNotOneOfItsOwnIsRefusedAtOnceAndNamed) {
  const fs::path lock = root() / "robot" / ".config.json.lock";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string_view why;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, kNotRegular},
      {"link to a file", [&] { fs::create_symlink(outside() / "config.json", lock); }, kLink},
      {"dangling link", [&] { fs::create_symlink(outside() / "made.lock", lock); }, kLink},
      {"another user's, held by them",
       [&] {
         std::ofstream(lock).flush();
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
       },
       "it belongs to another user"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root() / "robot");
    fs::create_directories(root() / "robot");
    c.make();
    // The lock's owner holds it, through an open file of its own.
    const int held =
        fs::is_regular_file(fs::symlink_status(lock)) ? ::open(lock.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (held >= 0) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    const fs::path answer = temp_.path() / "answer";
    const pid_t writer = in_child([&] {
      const Status written = stored().write("{}");
      std::ofstream(answer) << (written.ok() ? "written" : written.error());
      return true;
    });
    const bool ended = test::ends_before(writer, [&] { return test::someone_waits_for_lock(lock); });
    if (!ended) ::kill(writer, SIGKILL);
    EXPECT_EQ(exit_code(writer), ended ? 0 : 128 + SIGKILL);
    if (held >= 0) ::close(held);
    ASSERT_TRUE(ended) << "the write waited for the lock";
    EXPECT_EQ(slurp(answer), "The lock file " + lock.string() + " cannot be opened: " + std::string(c.why));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(test::names_in(outside()), std::vector<std::string>{"config.json"});
  }
}

// The bound is the file's size: a file of exactly the bound is read, one byte more is refused.
TEST_F(StoredFileTest, AFileOfTheBoundIsReadAndOneByteMoreIsRefused) {
  std::string text = "[" + std::string(StoredFile::kMaxBytes - 2, ' ') + "]";
  std::ofstream(file()) << text;
  auto read = stored().read();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value_or("").size(), StoredFile::kMaxBytes);
  std::ofstream(file(), std::ios::app) << " ";
  read = stored().read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "The config file " + file().string() + " is refused: it is larger than " +
                              std::to_string(StoredFile::kMaxBytes) + " bytes");
}

// What is written can be read back: a write of exactly the bound is kept and read, one byte more is
// refused before anything is written, naming the file and both sizes, and the file keeps what the
// write before it stored.
TEST_F(StoredFileTest, AWriteOverTheBoundThatAReadAcceptsIsRefusedBeforeItIsWritten) {
  const std::string whole = "[" + std::string(StoredFile::kMaxBytes - 2, ' ') + "]";
  ASSERT_TRUE(stored().write(whole).ok());
  auto read = stored().read();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value_or("").size(), StoredFile::kMaxBytes);
  ASSERT_TRUE(stored().write("{}").ok());
  const Status over = stored().write(whole + " ");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "The config file " + file().string() + " is not written: its new content (" +
                              std::to_string(StoredFile::kMaxBytes + 1) + " bytes) is larger than the " +
                              std::to_string(StoredFile::kMaxBytes) + " bytes that a read accepts");
  EXPECT_EQ(slurp(file()), "{}");
  EXPECT_EQ(test::names_in(file().parent_path()),
            (std::vector<std::string>{".config.json.lock", "config.json"}));
}

// A read that finds no file while another process writes the file waits for that write and
// answers it, instead of writing the default over it: held by the writer's lock, which the test
// gives up only once the reader waits for it.
TEST_F(StoredFileTest, AReadOrCreateBesideAWriterAnswersTheWriteAndKeepsIt) {
  using Record = std::map<std::string, int>;
  const fs::path answer = temp_.path() / "answer";
  // The reader is forked before the lock is taken, so that it holds no copy of the lock.
  test::StartGate gate;
  ASSERT_TRUE(gate.ready());
  const pid_t reader = in_child([&] {
    gate.wait();
    auto read = read_or_create_record_file<Record>(stored(), "Failed to parse config file: ", [] {
      return Record{{"value", 0}};
    });
    if (!read) return false;
    std::ofstream(answer) << to_string(*read);
    return true;
  });
  auto locked = stored().lock();
  ASSERT_TRUE(locked.ok()) << locked.error();
  std::optional<StoredFile::Locked> writer(std::move(*locked));
  gate.open();
  while (!test::someone_waits_for_lock(stored().lock_path()))
    ASSERT_TRUE(::usleep(1000) == 0 || errno == EINTR);
  ASSERT_TRUE(writer->write(R"({"value": 7})").ok());
  writer.reset();
  EXPECT_EQ(exit_code(reader), 0);
  EXPECT_EQ(slurp(answer), R"({"value":7})");
  EXPECT_EQ(slurp(file()), R"({"value": 7})");
}

}  // namespace
}  // namespace quorin::json
