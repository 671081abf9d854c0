/*
 * Exercises opening, making and removing entries below an already open root folder while a link, a
 * FIFO or a mount stands somewhere on the path. A twin tree outside the root acts as the detector:
 * anything that goes through the hostile entry would find or change a file there. The hostile
 * cases run inside in_mount_namespace, so their results come back as a bool turned into an exit
 * code, with details on stderr. The other tests use ordinary gtest checks in the test process.
 */
#include "core/platform/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/whole_file.hpp"
#include "support/files.hpp"
#include "support/hostile_entry.hpp"
#include "support/temp_folder.hpp"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::Hostile;

using Opener = int (*)(int, const fs::path&, int, mode_t, int&);

struct OpenerCase {
  const char* name;
  Opener open;
};

// Both ways of opening run against the same expectations, so a caller must not be able to tell
// them apart by their answers.
constexpr OpenerCase kOpeners[] = {{"kernel", &open_beneath}, {"steps", &open_beneath_by_steps}};

// Gives the answer an open must return for each kind of entry. ELOOP is the system's own errno for
// a link that may not be followed, while the other two are codes of the guard itself.
int expected_error(Hostile kind) {
  switch (kind) {
    case Hostile::Link:
      return ELOOP;
    case Hostile::Fifo:
      return kNotRegularFile;
    case Hostile::Mount:
      return kCrossesMount;
  }
  return 0;
}

// In a child of its own: prints what went wrong and answers false.
bool check(bool ok, const std::string& what) {
  // A gtest failure recorded in a child process would not reach the parent's result, hence the
  // text on stderr and the bool.
  if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
  return ok;
}

class BeneathTest : public ::testing::Test {
 protected:
  // The tree the hostile entry stands in: root/a/b/file, with the same tree outside, so that a
  // followed link or a crossed mount would find a file to open.
  void make_outside() const {
    fs::create_directories(outside_ / "a" / "b");
    std::ofstream(outside_ / "a" / "b" / "file") << "outside";
  }
  // The content shows whether the file was written to, and the counts show whether a new entry was
  // made beside it or one level up.
  [[nodiscard]] bool outside_untouched() const {
    return test::slurp(outside_ / "a" / "b" / "file") == "outside" &&
           test::names_in(outside_ / "a" / "b").size() == 1 && test::names_in(outside_ / "a").size() == 1;
  }

  // Members are initialised in the order they are declared, so folder_ must stay ahead of the two
  // paths built from it.
  test::TempFolder folder_{"beneath"};
  fs::path root_ = folder_.path() / "root";
  fs::path outside_ = folder_.path() / "outside";
};

TEST_F(BeneathTest, ALinkAFifoOrAMountAtAnyLevelIsRefusedNamedAndNeverGoneThrough) {
  make_outside();
  const std::vector<std::string> positions = {"a", "a/b", "a/b/file"};
  for (const Hostile kind : test::kHostileKinds) {
    for (const auto& position : positions) {
      const bool at_file = position == "a/b/file";
      for (const auto& opener : kOpeners) {
        SCOPED_TRACE(std::string(test::hostile_name(kind)) + " at " + position + ", " + opener.name);
        // Each combination starts from an empty root with only the parents of the position made,
        // which leaves the name itself free for the hostile entry. For "a/b" that is root/a.
        fs::remove_all(root_);
        fs::create_directories(root_ / fs::path(position).parent_path());
        const int code = test::in_mount_namespace([&] {
          // The target is the twin of the position itself. An entry at "a/b" points to
          // outside/a/b, so following it on the way to a/b/file would really reach a file.
          const fs::path target = outside_ / position;
          if (!test::place_hostile(kind, root_ / position, target, !at_file))
            return check(false, "not placed");
          const OpenFolder root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          const int expected = expected_error(kind);
          bool ok = true;
          // The modes that write and create are included because a refusal must come before a file
          // is made or appended to, not only before one is read. The descriptor must also stay
          // negative.
          for (const int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, O_RDWR}) {
            int fd = -1;
            const int e = opener.open(root.fd(), "a/b/file", flags, 0644, fd);
            ok &= check(e == expected && fd < 0,
                        "open flags " + std::to_string(flags) + " answered " + std::to_string(e));
            // The part named is where the path was refused, not the path asked for: with a link at
            // "a/b", asking for a/b/file must name "a/b".
            ok &= check(refused_part(root.fd(), "a/b/file", e) == fs::path(position),
                        "named " + refused_part(root.fd(), "a/b/file", e).native());
          }
          if (!at_file) {
            // The hostile entry as the last name of a folder asked for, and on the way to one.
            OpenFolder last;
            const int at_last = open_folder_beneath(root.fd(), position, false, last);
            ok &= check(at_last == expected, "folder itself answered " + std::to_string(at_last));
            OpenFolder made;
            // Here creation is asked for, and the hostile entry stands above the last name, so "c"
            // must not be made on its far side.
            const int e = open_folder_beneath(root.fd(), "a/b/c", true, made);
            ok &= check(e == expected, "folder answered " + std::to_string(e));
            const std::string text = refusal_text(root_, root.fd(), "a/b/c", e);
            // A FIFO gets wording of its own, since a folder was expected in its place. For the
            // other kinds the first two characters of file_error_text are dropped so that the rest
            // can follow the folder's path.
            const std::string reason = kind == Hostile::Fifo
                                           ? " is not a folder (a FIFO, a socket or a device)"
                                           : file_error_text(expected).substr(2);
            ok &= check(text == "its folder " + (root_ / position).native() + reason, "text " + text);
          } else {
            // When the refused entry is the file itself, the text is the plain file error, with no
            // folder named before it.
            ok &= check(refusal_text(root_, root.fd(), "a/b/file", expected) == file_error_text(expected),
                        "text of the file");
          }
          return ok && check(outside_untouched(), "outside changed");
        });
        EXPECT_EQ(code, 0);
      }
    }
  }
}

// The guard's tests run a second time with QUORIN_BENEATH_BY_STEPS=1 (their "/by_steps" names):
// then no open below a root asks the kernel's openat2, for every caller, as on a kernel without it.
TEST_F(BeneathTest, UnderTheStepsSwitchNoOpenAsksTheKernel) {
  // Without the switch the test returns early and passes, so it proves something only in the
  // second run.
  const char* by_steps = std::getenv("QUORIN_BENEATH_BY_STEPS");
  if (by_steps == nullptr || std::string(by_steps) != "1") return;
  fs::create_directories(root_ / "a");
  const OpenFolder root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  OpenFolder made;
  EXPECT_EQ(open_folder_beneath(root.fd(), "a/b", true, made), 0);
  EXPECT_FALSE(opens_by_kernel());
}

TEST_F(BeneathTest, TheRootItselfMayBeALinkAndAPlainTreeOpensAndIsMade) {
  fs::create_directories(root_ / "a");
  fs::create_directory_symlink(root_, folder_.path() / "root-link");
  // This open has no O_NOFOLLOW, so a link to the root is followed. The rule against links applies
  // only to what lies beneath the resulting descriptor.
  const OpenFolder root(::open((folder_.path() / "root-link").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.fd(), 0);
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    // Each opener starts without a/b, so the second cannot pass on the file the first one left.
    fs::remove_all(root_ / "a" / "b");
    OpenFolder made;
    ASSERT_EQ(open_folder_beneath(root.fd(), "a/b", true, made), 0);
    int fd = -1;
    ASSERT_EQ(opener.open(made.fd(), "file", O_WRONLY | O_CREAT, 0600, fd), 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    ASSERT_EQ(opener.open(root.fd(), "a/b/file", O_RDONLY, 0, fd), 0);
    ::close(fd);
    ASSERT_EQ(opener.open(root.fd(), "a/./b", O_RDONLY | O_DIRECTORY, 0, fd), 0);
    ::close(fd);
    EXPECT_EQ(test::slurp(root_ / "a" / "b" / "file"), "x");
    // Nothing climbs out of the root, nor starts elsewhere.
    EXPECT_EQ(opener.open(root.fd(), "a/../a/b/file", O_RDONLY, 0, fd), EINVAL);
    // Both paths name a file that lies inside the root, yet ".." and an absolute path are refused
    // by their form alone. A "." is allowed, as the open of "a/./b" shows.
    EXPECT_EQ(opener.open(root.fd(), root_ / "a/b/file", O_RDONLY, 0, fd), EINVAL);
    // A folder where a file is asked for.
    EXPECT_EQ(opener.open(root.fd(), "a/b", O_RDONLY, 0, fd), EISDIR);
    // Asking for creation does not change the answer when a folder already has the name.
    EXPECT_EQ(opener.open(root.fd(), "a/b", O_WRONLY | O_CREAT, 0600, fd), EISDIR);
    // A plain file where a folder belongs is no refusal, only in the way.
    EXPECT_EQ(opener.open(root.fd(), "a/b/file/more", O_RDONLY, 0, fd), ENOTDIR);
  }
}

TEST_F(BeneathTest, ARemovalTakesLinksAwayButNeverWhatTheyPointToNorWhatIsBelowAMount) {
  make_outside();
  for (const Hostile kind : {Hostile::Link, Hostile::Fifo, Hostile::Mount}) {
    SCOPED_TRACE(test::hostile_name(kind));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tree" / "sub");
    std::ofstream(root_ / "tree" / "sub" / "own") << "own";
    const int code = test::in_mount_namespace([&] {
      if (!test::place_hostile(kind, root_ / "tree" / "sub" / "entry", outside_ / "a", true))
        return check(false, "not placed");
      const OpenFolder root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // A link or a FIFO deep in the tree is itself removed along with the rest. A mount stops the
      // removal with kCrossesMount and its mount point must remain; what becomes of the file "own"
      // beside it is not checked.
      const int e = remove_entry_at(root, "tree");
      bool ok = true;
      if (kind == Hostile::Mount) {
        ok &= check(e == kCrossesMount, "answered " + std::to_string(e));
        ok &= check(fs::exists(root_ / "tree" / "sub" / "entry"), "mount point gone");
      } else {
        ok &= check(e == 0, "answered " + std::to_string(e));
        // symlink_status looks at the entry itself, so even a link with a missing target would
        // count as something left behind.
        ok &= check(!fs::exists(fs::symlink_status(root_ / "tree")), "tree left");
      }
      // A missing entry is nothing to do.
      ok &= check(remove_entry_at(root, "missing") == 0, "missing entry");
      return ok && check(outside_untouched(), "outside changed");
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace quorin::platform
