// Installing a release archive as the program's tree: unpacked beside the installed tree and
// swapped in whole, or refused with the installed tree untouched.

#include "setup/services/release_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/fd_write.hpp"
#include "support/files.hpp"
#include "support/tar_writer.hpp"

namespace quorin::setup {
namespace {

using quorin::test::names_in;
using quorin::test::slurp;
namespace fs = std::filesystem;
using test::TarItem;

constexpr std::string_view kStagingPrefix = ".quorin-studio-update-";
constexpr std::string_view kRecord = ".quorin-studio-update.record";

// The writing end of a pipe that an installation reads its archive from, opened once the
// installation has opened its reading end: it is then past its first look at the tree and in
// its unpacking. Closed with the object, so that an unpacking never waits for an end that does
// not come.
class ArchivePipe {
 public:
  explicit ArchivePipe(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  ArchivePipe(const ArchivePipe&) = delete;
  ArchivePipe& operator=(const ArchivePipe&) = delete;
  ~ArchivePipe() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  // Blocks until the reader has opened the pipe.
  void open_writing_end() { fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC); }
  void write_and_close(std::string_view bytes) {
    EXPECT_EQ(platform::write_all(fd_, bytes), 0);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// A folder's identity as an installation record writes it: device and inode.
std::string id_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino);
}

class ReleaseTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_tree(); }

  // The installed release made anew, so that a case of a table starts from what the first one
  // found.
  void fresh_tree() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::path(std::getenv("HOME")) / ("release-" + name);
    fs::remove_all(root_);
    fs::create_directories(installed() / "bin");
    std::ofstream(installed() / "bin" / "quorin-studio") << "old program";
    std::ofstream(installed() / "release.txt") << "0.0.6";
    fs::create_directories(installed() / "share" / "quorin-studio");
    std::ofstream(installed() / test::kReleaseFileList)
        << test::release_file_list({"bin/quorin-studio", "release.txt"});
    fs::permissions(installed(), fs::perms(0755));
  }
  // The list of a release whose files are the given ones, as an archive entry.
  static TarItem list_of(const std::vector<std::string>& files) {
    return TarItem::file(std::string("./") + test::kReleaseFileList, test::release_file_list(files));
  }
  fs::path installed() const { return root_ / "opt" / "quorin-studio"; }
  fs::path archive(const std::vector<TarItem>& items) const {
    fs::path file = root_ / "release.tar.gz";
    std::ofstream(file, std::ios::binary) << test::make_tar_gz(items);
    return file;
  }
  void expect_untouched() {
    EXPECT_EQ(slurp(installed() / "release.txt"), "0.0.6");
    EXPECT_EQ(slurp(installed() / "bin" / "quorin-studio"), "old program");
    EXPECT_EQ(names_in(root_ / "opt"), (std::vector<std::string>{"quorin-studio"}));
  }

  fs::path root_;
};

// While the release is unpacked, its staging folder beside the tree is private (0700, ours), also
// after the archive's entry for the tree's own top folder, which asks for 0755, has been written.
// The archive comes through a pipe, so that the test looks in while the unpacking waits for more.
TEST_F(ReleaseTreeTest, TheStagingFolderIsPrivateWhileTheReleaseIsUnpacked) {
  std::mt19937 noise(7);
  std::string filler(1 << 20, '\0');
  for (char& c : filler) c = static_cast<char>(noise());
  const std::string bytes = test::make_tar_gz(
      {TarItem::folder("./"), TarItem::folder("./bin/"),
       TarItem::file("./bin/quorin-studio", "new program", 0755), TarItem::file("./share/filler.bin", filler),
       TarItem::file("./share/quorin-studio/release.txt", "0.0.7"),
       list_of({"bin/quorin-studio", "share/filler.bin", "share/quorin-studio/release.txt"})});
  const fs::path pipe = root_ / "release.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto installing = std::async(std::launch::async,
                               [&] { return install_release_tree(pipe, installed(), "bin/quorin-studio"); });

  // The writing end. Whatever fails below, the unpacking gets the end of its input before the
  // test waits for it.
  struct WritingEnd {
    explicit WritingEnd(fs::path path) : pipe(std::move(path)) {}
    WritingEnd(const WritingEnd&) = delete;
    WritingEnd& operator=(const WritingEnd&) = delete;
    ~WritingEnd() {
      if (fd == -1) fd = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    fs::path pipe;
    int fd = -1;
  } end{pipe};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (end.fd < 0 && std::chrono::steady_clock::now() < deadline &&
         installing.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    end.fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ASSERT_GE(end.fd, 0) << "the unpacking never opened the archive";
  ASSERT_EQ(::fcntl(end.fd, F_SETFL, 0), 0);

  std::optional<fs::path> staging;
  for (const auto& name : test::names_in(root_ / "opt")) {
    if (name.size() == kStagingPrefix.size() + 6 && name.rfind(kStagingPrefix, 0) == 0)
      staging = root_ / "opt" / name;
  }
  const auto expect_private = [&](const std::string& when) {
    ASSERT_TRUE(staging) << when;
    struct stat st {};
    ASSERT_EQ(::lstat(staging->c_str(), &st), 0) << when;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << when;
    EXPECT_EQ(st.st_mode & 07777, 0700U) << when;
    EXPECT_EQ(st.st_uid, ::geteuid()) << when;
  };
  expect_private("before the first byte");

  // Half of the archive: the program is unpacked, the filler not yet whole.
  const std::size_t half = bytes.size() / 2;
  EXPECT_EQ(platform::write_all(end.fd, std::string_view(bytes).substr(0, half)), 0);
  while (staging && !fs::exists(*staging / "bin" / "quorin-studio") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(staging && fs::exists(*staging / "bin" / "quorin-studio"));
  expect_private("with the top folder's entry written");

  EXPECT_EQ(platform::write_all(end.fd, std::string_view(bytes).substr(half)), 0);
  ::close(end.fd);
  end.fd = -2;  // the archive went through whole
  const Status installed_now = installing.get();
  ASSERT_TRUE(installed_now) << installed_now.error();
  EXPECT_EQ(slurp(installed() / "share" / "quorin-studio" / "release.txt"), "0.0.7");
  EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0755));
  EXPECT_EQ(names_in(root_ / "opt"), (std::vector<std::string>{"quorin-studio"}));
}

TEST_F(ReleaseTreeTest, AWholeReleaseReplacesTheTreeAndNothingIsLeftBeside) {
  const fs::path file = archive({TarItem::folder("./"), TarItem::folder("./bin/"),
                                 TarItem::file("./bin/quorin-studio", "new program", 0755),
                                 TarItem::file("./bin/quorin-helper", "helper", 06755),
                                 TarItem::file("./share/quorin-studio/release.txt", "0.0.7"),
                                 TarItem::link("./lib/libquorin.so", "libquorin.so.1"),
                                 list_of({"bin/quorin-studio", "bin/quorin-helper",
                                          "share/quorin-studio/release.txt", "lib/libquorin.so"})});
  ASSERT_TRUE(install_release_tree(file, installed(), "bin/quorin-studio"));
  EXPECT_EQ(slurp(installed() / "bin" / "quorin-studio"), "new program");
  EXPECT_EQ(slurp(installed() / "share" / "quorin-studio" / "release.txt"), "0.0.7");
  EXPECT_FALSE(fs::exists(installed() / "release.txt"));
  EXPECT_EQ(fs::read_symlink(installed() / "lib" / "libquorin.so"), "libquorin.so.1");
  EXPECT_EQ(fs::status(installed() / "bin" / "quorin-studio").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // A setuid or setgid bit of the archive never reaches the installed file.
  struct stat helper {};
  ASSERT_EQ(::stat((installed() / "bin" / "quorin-helper").c_str(), &helper), 0);
  EXPECT_EQ(helper.st_mode & 07777, 0755U);
  // The tree keeps the installed folder's permissions, not the private staging folder's.
  EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0755));
  EXPECT_EQ(names_in(root_ / "opt"), (std::vector<std::string>{"quorin-studio"}));
}

TEST_F(ReleaseTreeTest, ArchivesThatWouldWriteElsewhereOrLackTheProgramAreRefused) {
  struct Case {
    std::string what;
    std::vector<TarItem> items;
    std::string error;
  };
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
      {"no list of its files",
       {TarItem::file("bin/quorin-studio", "x")},
       "Failed to install the update: the release holds no share/quorin-studio/release-files.txt"},
  };
  for (const auto& c : cases) {
    const fs::path file = archive(c.items);
    auto installed_now = install_release_tree(file, installed(), "bin/quorin-studio");
    ASSERT_FALSE(installed_now) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(installed_now.error(), c.error) << c.what;
    }
    expect_untouched();
    EXPECT_FALSE(fs::exists(root_ / "outside.txt")) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "opt" / "outside.txt")) << c.what;
  }
}

// The swap replaces the whole folder, so it is made only over a tree of the release's own:
// anything there that the running release's list does not name (a library or a tool of another
// program, as in a shared prefix such as /usr/local), or no list at all, refuses the update and
// nothing is removed.
TEST_F(ReleaseTreeTest, ATreeThatHoldsMoreThanTheReleaseIsNotReplaced) {
  const fs::path release = archive({TarItem::folder("./"), TarItem::file("./bin/quorin-studio", "new", 0755),
                                    list_of({"bin/quorin-studio"})});
  const std::string tree = installed().string();
  const std::string not_listed =
      ", which the installed release does not list; the program replaces only a folder of its own";
  struct Case {
    std::string what;
    std::vector<std::string> foreign;  // put into the tree: files, or folders with a final "/"
    bool without_list;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another program's files",
       {"lib/libforeign.so", "bin/other-tool"},
       false,
       "Failed to install the update: " + tree + " holds bin/other-tool, lib" + not_listed},
      {"a folder of its own",
       {"var/cache/"},
       false,
       "Failed to install the update: " + tree + " holds var" + not_listed},
      {"no list",
       {},
       true,
       "Failed to install the update: " + tree +
           " holds no list of the release's files (share/quorin-studio/release-files.txt); the program "
           "replaces only a folder of its own that a release installed"},
  };
  for (const auto& c : cases) {
    fresh_tree();
    for (const auto& entry : c.foreign) {
      if (entry.ends_with("/")) {
        fs::create_directories(installed() / entry);
        continue;
      }
      fs::create_directories((installed() / entry).parent_path());
      std::ofstream(installed() / entry) << "not ours";
    }
    if (c.without_list) fs::remove(installed() / test::kReleaseFileList);
    auto done = install_release_tree(release, installed(), "bin/quorin-studio");
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), c.error) << c.what;
    expect_untouched();
    for (const auto& entry : c.foreign) EXPECT_TRUE(fs::exists(installed() / entry)) << c.what;
  }
}

// Each line of a list is one plain relative path inside the tree, named once: a line that is
// absolute, climbs out, spells a path another way or repeats one is refused, in the running
// release's list as in the new one's, before anything is unpacked or swapped.
TEST_F(ReleaseTreeTest, AListLineThatIsNotOnePlainPathInsideTheTreeIsRefused) {
  const std::string program = "bin/quorin-studio";
  struct Case {
    std::string what;
    std::string line;   // put into the list besides the files that the tree holds
    std::string shown;  // the line as the error shows it
    std::string why;
  };
  const std::string not_plain = "is not a plain relative path inside the tree";
  const std::string twice = "names a file that an earlier line names";
  const std::vector<Case> cases = {
      {"an absolute path", "/etc/passwd", "/etc/passwd", not_plain},
      {"the root", "/", "/", not_plain},
      {"a parent part", "../outside.txt", "../outside.txt", not_plain},
      {"a parent part inside", "bin/../../outside.txt", "bin/../../outside.txt", not_plain},
      {"a dot part", "./bin/quorin-studio", "./bin/quorin-studio", not_plain},
      {"a double slash", "bin//quorin-studio", "bin//quorin-studio", not_plain},
      {"a final slash", "bin/", "bin/", not_plain},
      {"an empty line", "", "", not_plain},
      {"a NUL", std::string("bin/quorin-studio\0.txt", 22), "bin/quorin-studio\\x00.txt", not_plain},
      {"the same file twice", program, program, twice},
  };
  // The list's text: the release's own files in order with the line put after the program.
  const auto list_text = [&](const std::vector<std::string>& others, const std::string& line) {
    std::string text = program + "\n" + line + "\n";
    for (const auto& other : others) text += other + "\n";
    return text + test::kReleaseFileList + "\n";
  };
  for (const auto& c : cases) {
    // In the running release's list.
    fresh_tree();
    std::ofstream(installed() / test::kReleaseFileList, std::ios::binary)
        << list_text({"release.txt"}, c.line);
    const fs::path good = archive({TarItem::folder("./"), TarItem::file("./bin/quorin-studio", "new", 0755),
                                   list_of({"bin/quorin-studio"})});
    auto done = install_release_tree(good, installed(), program);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), "Failed to install the update: line 2 of " +
                                (installed() / test::kReleaseFileList).string() + " (\"" + c.shown + "\") " +
                                c.why)
        << c.what;
    expect_untouched();

    // In the new release's list.
    fresh_tree();
    const fs::path bad =
        archive({TarItem::folder("./"), TarItem::file("./bin/quorin-studio", "new", 0755),
                 TarItem::file(std::string("./") + test::kReleaseFileList, list_text({}, c.line))});
    done = install_release_tree(bad, installed(), program);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), "Failed to install the update: line 2 of the release's " +
                                std::string(test::kReleaseFileList) + " (\"" + c.shown + "\") " + c.why)
        << c.what;
    expect_untouched();
  }
}

// A release's list is what the next update takes for the release's own files: it must name
// exactly what the release holds. A file listed and not held (which a later update would take
// for the release's and remove), or held and not listed (after which every update would be
// refused), refuses the release with the names.
TEST_F(ReleaseTreeTest, AReleaseWhoseListDiffersFromItsFilesIsRefused) {
  const TarItem program = TarItem::file("./bin/quorin-studio", "new", 0755);
  struct Case {
    std::string what;
    std::vector<TarItem> items;  // besides the program
    std::vector<std::string> listed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a listed file it does not hold",
       {},
       {"bin/quorin-studio", "etc/ghost.conf"},
       "the release lists etc/ghost.conf, which it does not hold"},
      {"listed files it does not hold, named",
       {},
       {"bin/quorin-studio", "a1", "a2", "a3", "a4", "a5", "a6", "a7"},
       "the release lists a1, a2, a3, a4, a5 and 2 more, which it does not hold"},
      {"a listed file that is a folder",
       {TarItem::folder("./share/data/"), TarItem::file("./share/data/x.txt", "x")},
       {"bin/quorin-studio", "share/data", "share/data/x.txt"},
       "the release lists share/data, which it does not hold"},
      {"a listed file below a link",
       {TarItem::folder("./real/"), TarItem::file("./real/x.txt", "x"), TarItem::link("./lib", "real")},
       {"bin/quorin-studio", "lib", "lib/x.txt", "real/x.txt"},
       "the release lists lib/x.txt, which it does not hold"},
      {"a file it does not list",
       {TarItem::file("./share/extra.txt", "x")},
       {"bin/quorin-studio"},
       "the release holds share/extra.txt, which its list does not name"},
      {"a folder it does not list",
       {TarItem::folder("./var/cache/")},
       {"bin/quorin-studio"},
       "the release holds var, which its list does not name"},
      {"a list that does not name itself",
       {TarItem::file(std::string("./") + test::kReleaseFileList, "bin/quorin-studio\n")},
       {},
       "the release holds share, which its list does not name"},
  };
  for (const auto& c : cases) {
    std::vector<TarItem> items = {TarItem::folder("./"), program};
    items.insert(items.end(), c.items.begin(), c.items.end());
    if (!c.listed.empty()) items.push_back(list_of(c.listed));
    auto done = install_release_tree(archive(items), installed(), "bin/quorin-studio");
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), "Failed to install the update: " + c.error) << c.what;
    expect_untouched();
  }
}

// A disk that fills up during the unpacking (a small file system of the test's own, in a mount
// namespace of a child process) fails the update with the system's cause, and leaves the
// installed tree whole with nothing beside it.
TEST_F(ReleaseTreeTest, AFullDiskFailsTheUnpackingWithItsCause) {
  std::mt19937 noise(11);
  std::string filler(4 << 20, '\0');
  for (char& c : filler) c = static_cast<char>(noise());
  const fs::path release = archive({TarItem::folder("./"), TarItem::file("./bin/quorin-studio", "new", 0755),
                                    TarItem::file("./share/filler.bin", filler),
                                    list_of({"bin/quorin-studio", "share/filler.bin"})});
  const fs::path small = root_ / "small";
  const fs::path answer = root_ / "answer.txt";
  fs::create_directories(small);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      ::_exit(77);
    }
    // The installed tree on the small file system, as the test's own one is laid out.
    fs::create_directories(small / "opt");
    fs::copy(root_ / "opt" / "quorin-studio", small / "opt" / "quorin-studio", fs::copy_options::recursive);
    const Status done = install_release_tree(release, small / "opt" / "quorin-studio", "bin/quorin-studio");
    std::ofstream(answer) << (done ? std::string("(installed)") : done.error()) << "\n"
                          << slurp(small / "opt" / "quorin-studio" / "release.txt") << "\n"
                          << names_in(small / "opt").size();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small file system";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::istringstream lines(slurp(answer));
  std::string error, release_text, beside;
  std::getline(lines, error);
  std::getline(lines, release_text);
  std::getline(lines, beside);
  EXPECT_EQ(error.rfind("Failed to unpack the update: ", 0), 0U) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(release_text, "0.0.6");
  EXPECT_EQ(beside, "1");  // the installed tree alone, no staging folder
}

// The tree is looked at again at the swap: a file written into it while the release is unpacked
// is somebody's, and the installation is refused with its name; the file and the old tree stay.
TEST_F(ReleaseTreeTest, AFileWrittenIntoTheTreeDuringTheUnpackIsKeptAndNamed) {
  const std::string bytes = test::make_tar_gz({TarItem::folder("./"), TarItem::folder("./bin/"),
                                               TarItem::file("./bin/quorin-studio", "new program", 0755),
                                               list_of({"bin/quorin-studio"})});
  ArchivePipe pipe(root_ / "release.pipe");
  auto installing = std::async(std::launch::async, [&] {
    return install_release_tree(pipe.path(), installed(), "bin/quorin-studio");
  });
  pipe.open_writing_end();
  std::ofstream(installed() / "notes.txt") << "mine";
  pipe.write_and_close(bytes);
  const Status done = installing.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to install the update: " + installed().string() +
                              " holds notes.txt, which the installed release does not list; the program "
                              "replaces only a folder of its own");
  expect_untouched();
  EXPECT_EQ(slurp(installed() / "notes.txt"), "mine");
}

// What a self-update killed midway left beside the tree goes at the next start, as its record
// names it: the staging folder of a kill during the unpacking, or the old tree of a kill just
// after the swap, which goes by its own list (a file written into it meanwhile is moved into the
// installed tree). The installation runs in a child process that is killed while it unpacks.
TEST_F(ReleaseTreeTest, WhatAKilledInstallationLeftGoesAtTheNextStart) {
  const auto kill_during_unpack = [&] {
    ArchivePipe pipe(root_ / "release.pipe");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)install_release_tree(pipe.path(), installed(), "bin/quorin-studio");
      ::_exit(0);
    }
    pipe.open_writing_end();
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  };
  const auto staging = [&]() -> std::optional<fs::path> {
    for (const auto& name : names_in(root_ / "opt")) {
      if (name.rfind(kStagingPrefix, 0) == 0 && name.size() == kStagingPrefix.size() + 6)
        return root_ / "opt" / name;
    }
    return std::nullopt;
  };

  kill_during_unpack();
  ASSERT_TRUE(staging());
  EXPECT_TRUE(fs::exists(root_ / "opt" / kRecord));
  remove_killed_install_leftovers(installed());
  expect_untouched();

  // Killed just after the swap: the new tree is installed and the old one holds the staging name.
  fresh_tree();
  kill_during_unpack();
  const auto left = staging();
  ASSERT_TRUE(left);
  fs::create_directories(*left / "bin");
  std::ofstream(*left / "bin" / "quorin-studio") << "new program";
  fs::create_directories(*left / "share" / "quorin-studio");
  std::ofstream(*left / test::kReleaseFileList) << test::release_file_list({"bin/quorin-studio"});
  ASSERT_EQ(::renameat2(AT_FDCWD, left->c_str(), AT_FDCWD, installed().c_str(), RENAME_EXCHANGE), 0);
  fs::create_directories(*left / "data");
  std::ofstream(*left / "data" / "notes.txt") << "mine";
  remove_killed_install_leftovers(installed());
  EXPECT_EQ(names_in(root_ / "opt"), (std::vector<std::string>{"quorin-studio"}));
  EXPECT_EQ(slurp(installed() / "bin" / "quorin-studio"), "new program");
  EXPECT_EQ(slurp(installed() / "data" / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(installed() / "release.txt"));

  // A file of the old tree that has no free place in the new one stays with the old tree and
  // the record, and the next installation names them instead of removing them.
  fs::remove_all(installed() / "data");
  const fs::path old_tree = root_ / "opt" / (std::string(kStagingPrefix) + "abcdef");
  fs::create_directories(old_tree / "bin");
  std::ofstream(old_tree / "bin" / "quorin-studio") << "mine";
  std::ofstream(root_ / "opt" / kRecord) << "staging " << old_tree.filename().string()
                                         << "\nstaging-id 0 0\ntree-id " << id_of(old_tree) << "\n";
  remove_killed_install_leftovers(installed());
  EXPECT_EQ(slurp(old_tree / "bin" / "quorin-studio"), "mine");
  const Status refused =
      install_release_tree(archive({TarItem::folder("./"), list_of({})}), installed(), "bin/quorin-studio");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to install the update: " + (root_ / "opt" / kRecord).string() +
                                 " names what an earlier update left, which could not be removed (" +
                                 old_tree.string() + ")");
  EXPECT_EQ(slurp(old_tree / "bin" / "quorin-studio"), "mine");
  EXPECT_EQ(slurp(installed() / "bin" / "quorin-studio"), "new program");
}

// A record that names anything but the killed installation's own two folders removes nothing:
// a name outside the staging form, a folder of the staging form that is not one the record
// identifies, or a link in the staging folder's place.
TEST_F(ReleaseTreeTest, AForgedRecordRemovesNothing) {
  struct Case {
    std::string what;
    std::function<std::string()> arrange;  // answers the record's content
  };
  const fs::path other = root_ / "opt" / "other";
  const fs::path lookalike = root_ / "opt" / ".quorin-studio-update-abcdef";
  const std::vector<Case> cases = {
      {"a name outside the staging form",
       [&] {
         return "staging ../opt/other\nstaging-id " + id_of(other) + "\ntree-id " + id_of(other) + "\n";
       }},
      {"a folder of the staging form that the record does not identify",
       [&] {
         fs::create_directories(lookalike);
         std::ofstream(lookalike / "keep.txt") << "mine";
         return "staging " + lookalike.filename().string() + "\nstaging-id " + id_of(other) + "\ntree-id " +
                id_of(other) + "\n";
       }},
      {"a link in the staging folder's place",
       [&] {
         fs::create_directory_symlink(other, lookalike);
         return "staging " + lookalike.filename().string() + "\nstaging-id " + id_of(other) + "\ntree-id " +
                id_of(other) + "\n";
       }},
  };
  for (const auto& c : cases) {
    fresh_tree();
    fs::create_directories(other);
    std::ofstream(other / "keep.txt") << "mine";
    std::ofstream(root_ / "opt" / kRecord) << c.arrange();
    remove_killed_install_leftovers(installed());
    EXPECT_EQ(slurp(other / "keep.txt"), "mine") << c.what;
    EXPECT_EQ(slurp(installed() / "release.txt"), "0.0.6") << c.what;
    if (fs::is_directory(fs::symlink_status(lookalike))) {
      EXPECT_EQ(slurp(lookalike / "keep.txt"), "mine") << c.what;
    }
  }
}

// The calls of an installation that put things on the disk, in order, as the recorder linked into
// this binary notes them while QUORIN_SYNC_LOG names its file.
std::vector<std::string> recorded_install(const fs::path& log, const std::function<void()>& install) {
  fs::remove(log);
  ::setenv("QUORIN_SYNC_LOG", log.c_str(), 1);
  install();
  ::unsetenv("QUORIN_SYNC_LOG");
  std::vector<std::string> calls;
  std::istringstream lines(fs::exists(log) ? slurp(log) : std::string());
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  return calls;
}

// A power cut at any moment leaves the old tree or the new one under the installed name, each
// whole: the record of the installation is on the disk before anything else, the new tree is on
// the disk before the exchange, and the exchange is on the disk before the old tree's first file
// goes.
TEST_F(ReleaseTreeTest, TheNewTreeIsOnTheDiskBeforeTheExchangeAndTheExchangeBeforeTheOldTreeGoes) {
  const fs::path file =
      archive({TarItem::folder("./"), TarItem::file("./bin/quorin-studio", "new program", 0755),
               list_of({"bin/quorin-studio"})});
  const fs::path opt = fs::canonical(root_ / "opt");
  const fs::path tree = opt / "quorin-studio";
  const auto calls = recorded_install(
      root_ / "sync.log", [&] { EXPECT_TRUE(install_release_tree(file, installed(), "bin/quorin-studio")); });
  std::string all;
  for (const auto& call : calls) all += call + "\n";
  const auto find = [&](const std::function<bool(const std::string&)>& is, std::size_t from = 0) {
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (is(calls[i])) return i;
    }
    return calls.size();
  };
  const std::string staging_start = opt.string() + "/.quorin-studio-update-";
  const std::size_t record = find(
      [&](const std::string& c) { return c == "fsync " + (opt / ".quorin-studio-update.record").string(); });
  ASSERT_LT(record + 1, calls.size()) << all;
  EXPECT_EQ(calls[record + 1], "fsync " + opt.string()) << all;
  const std::size_t synced =
      find([&](const std::string& c) { return c.rfind("syncfs " + staging_start, 0) == 0; });
  ASSERT_LT(synced, calls.size()) << all;
  EXPECT_LT(record, synced) << all;
  const std::string staging = calls[synced].substr(std::string("syncfs ").size());
  const std::size_t exchanged = find(
      [&](const std::string& c) { return c == "renameat2 " + staging + " " + tree.string() + " exchange"; });
  ASSERT_LT(exchanged, calls.size()) << all;
  EXPECT_LT(synced, exchanged) << all;
  ASSERT_LT(exchanged + 1, calls.size()) << all;
  EXPECT_EQ(calls[exchanged + 1], "fsync " + opt.string()) << all;
  // Nothing of the old tree went before that.
  const std::size_t first_removal = find([&](const std::string& c) {
    return c.rfind("unlink " + staging + "/", 0) == 0 || c.rfind("rmdir " + staging, 0) == 0;
  });
  ASSERT_LT(first_removal, calls.size()) << all;
  EXPECT_GT(first_removal, exchanged + 1) << all;
  EXPECT_EQ(slurp(installed() / "bin" / "quorin-studio"), "new program");
}

// A mount in the installed tree (a folder of another tree bound there, on the same file system) is
// no folder of the release's own: the installation is refused by the mount point's name, and
// neither tree loses a file. The mount is made in a mount namespace of a child's own.
TEST_F(ReleaseTreeTest, AMountInTheInstalledTreeIsRefusedByName) {
  const fs::path release = archive({TarItem::folder("./"), TarItem::file("./bin/quorin-studio", "new", 0755),
                                    list_of({"bin/quorin-studio"})});
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "theirs.txt") << "theirs";
  const fs::path answer = root_ / "answer.txt";
  const fs::path point = fs::canonical(installed() / "share");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(elsewhere.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    const Status done = install_release_tree(release, installed(), "bin/quorin-studio");
    remove_killed_install_leftovers(installed());
    std::ofstream(answer) << (done ? std::string("(installed)") : done.error());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a bind mount";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(answer), "Failed to install the update: " + point.string() +
                               " is a mount point in the installed tree; the program replaces only a folder "
                               "of its own");
  EXPECT_EQ(slurp(elsewhere / "theirs.txt"), "theirs");
  EXPECT_EQ(names_in(elsewhere), (std::vector<std::string>{"theirs.txt"}));
  expect_untouched();
}

TEST_F(ReleaseTreeTest, ABrokenArchiveIsRefused) {
  const fs::path file = root_ / "release.tar.gz";
  std::string bytes = test::make_tar_gz({TarItem::file("bin/quorin-studio", std::string(100000, 'p'))});
  bytes.resize(bytes.size() / 2);
  std::ofstream(file, std::ios::binary) << bytes;
  auto done = install_release_tree(file, installed(), "bin/quorin-studio");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("Failed to unpack the update: ", 0), 0U) << done.error();
  expect_untouched();
}

}  // namespace
}  // namespace quorin::setup
