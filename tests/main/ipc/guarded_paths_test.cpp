// The real program on a data folder in which another program has put a link, a FIFO or a mount
// point below the folder's root: the log folder and the logs, and the database's journal. Every
// command answers, at once, with the refusal named, and nothing outside is read, written or
// removed. A mount is made in a mount namespace of the program's own (unshare), so that it goes
// with the program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "support/files.hpp"
#include "support/hostile_entry.hpp"
#include "support/quorin_ipc.hpp"
#include "support/temp_folder.hpp"

namespace quorin {
namespace {

namespace fs = std::filesystem;
using test::Hostile;

constexpr std::string_view kOutside = "2026-01-01 00:00:00.000 another program's line";

class GuardedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(home_);
    fs::create_directories(outside_);
    std::ofstream(outside_ / "a.log") << kOutside << "\n";
    std::ofstream(outside_ / "file.log") << kOutside << "\n";
  }

  // The program on the data folder; for a mount, `outside` is bound over `at` in the program's
  // own mount namespace first (a folder or a file made there for it).
  test::IpcStart start(Hostile kind, const fs::path& at, const fs::path& outside) const {
    test::IpcStart start;
    start.env = test::environment_with(
        {{"XDG_DATA_HOME", (folder_.path() / "xdg").native()}, {"HOME", home_.native()}});
    if (kind == Hostile::Mount) {
      start.program = "unshare";
      start.args = {
          "-m",
          "--propagation",
          "private",
          "sh",
          "-c",
          R"(if [ -d "$1" ]; then mkdir "$2"; else : > "$2"; fi && mount --bind "$1" "$2" && exec "$3")",
          "sh",
          outside.native(),
          at.native(),
          test::quorin_ipc_binary().native()};
    } else {
      EXPECT_TRUE(test::place_hostile(kind, at, outside, false));
    }
    return start;
  }

  [[nodiscard]] bool outside_untouched() const {
    return test::slurp(outside_ / "a.log") == std::string(kOutside) + "\n" &&
           test::slurp(outside_ / "file.log") == std::string(kOutside) + "\n" &&
           test::names_in(outside_).size() == 2;
  }

  test::TempFolder folder_{"guarded-paths"};
  fs::path data_ = folder_.path() / "xdg" / "QuorinStudio";
  fs::path home_ = folder_.path() / "home";
  fs::path outside_ = folder_.path() / "outside";
};

// The log commands on a log folder, or a log, that is not the program's own.
TEST_F(GuardedPathsTest, TheLogCommandsRefuseALinkAFifoOrAMountAtTheLogFolderOrALogByName) {
  struct Case {
    std::string at;  // below the data folder
    bool folder;     // the log folder itself, else a log in it
  };
  const std::vector<Case> cases = {{"logs", true}, {"logs/frontend.log", false}, {"logs/zz.log", false}};
  for (const auto& c : cases) {
    for (const Hostile kind : test::kHostileKinds) {
      SCOPED_TRACE(std::string(test::hostile_name(kind)) + " at " + c.at);
      fs::remove_all(data_);
      fs::create_directories(data_ / "logs");
      if (c.folder) fs::remove(data_ / "logs");
      const fs::path at = data_ / c.at;
      const fs::path outside = c.folder ? outside_ : outside_ / "file.log";
      test::IpcSession session(start(kind, at, outside));
      ASSERT_TRUE(session.started());
      const std::string refused = at.native() + " is refused: ";
      const std::string tail = session.call("get_frontend_log_tail", std::string(R"({"maxLines": 10})"));
      const std::string all = session.call("get_log_tail_all", std::string(R"({})"));
      const std::string written = session.call(
          "write_frontend_log", std::string(R"({"level": "info", "message": "a line of ours"})"));
      const std::string cleared = session.call("clear_log_dir", std::string(R"({})"));
      const std::string mode = session.call("get_app_mode", std::string(R"({})"));
      EXPECT_NE(mode.find(R"("ok")"), std::string::npos) << mode;
      // A log folder that is not the program's own fails each command, naming it; a failed write
      // into the folder is only printed, and says what was refused.
      EXPECT_EQ(written, c.folder ? written : std::string(R"({"ok":null})"));
      if (c.folder) {
        for (const auto* answer : {&tail, &all, &cleared, &written}) {
          EXPECT_NE(answer->find(R"("err")"), std::string::npos) << *answer;
          EXPECT_NE(answer->find(refused), std::string::npos) << *answer;
        }
      } else {
        if (c.at == "logs/frontend.log") {
          EXPECT_NE(tail.find(refused), std::string::npos) << tail;
        } else {
          EXPECT_EQ(tail, R"({"ok":[]})") << "frontend.log was not there";
        }
        EXPECT_NE(all.find(refused), std::string::npos) << all;
        EXPECT_EQ(all.find("another program"), std::string::npos) << all;
        // The folder's own logs go, and a link itself; a FIFO or a mount point in a log's place is
        // left alone.
        const int count = (c.at == "logs/frontend.log" ? 0 : 1) + (kind == Hostile::Link ? 1 : 0);
        EXPECT_EQ(cleared, R"({"ok":)" + std::to_string(count) + "}") << cleared;
      }
      EXPECT_EQ(session.finish(), 0);
      if (c.at == "logs/frontend.log") {
        EXPECT_NE(session.err().find("Failed to open log file: " + refused), std::string::npos)
            << session.err();
      }
      EXPECT_TRUE(outside_untouched());
      if (kind == Hostile::Fifo || (kind == Hostile::Link && c.folder)) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << "left in place";
      }
    }
  }
}

// A FIFO in the journal's place once held the program before its first answer; now the start
// answers, the commands that need no database answer, and those that need it say why not.
TEST_F(GuardedPathsTest, AFifoLinkOrMountInTheJournalsPlaceNeverHoldsTheProgram) {
  {
    test::IpcSession first(start(Hostile::Link, folder_.path() / "unused-link", outside_));
    ASSERT_TRUE(first.started());
    EXPECT_NE(first.call("get_all_robots", std::string(R"({})")).find(R"("ok")"), std::string::npos);
    EXPECT_EQ(first.finish(), 0);
  }
  ASSERT_TRUE(fs::is_regular_file(data_ / "quorin-studio.db"));
  for (const Hostile kind : test::kHostileKinds) {
    SCOPED_TRACE(test::hostile_name(kind));
    const fs::path journal = data_ / "quorin-studio.db-journal";
    fs::remove(journal);
    test::IpcSession session(start(kind, journal, outside_ / "file.log"));
    ASSERT_TRUE(session.started());
    const std::string mode = session.call("get_app_mode", std::string(R"({})"));
    EXPECT_NE(mode.find(R"("ok")"), std::string::npos) << mode;
    const std::string robots = session.call("get_all_robots", std::string(R"({})"));
    EXPECT_NE(robots.find(R"("err")"), std::string::npos) << robots;
    EXPECT_EQ(session.finish(), 0);
    EXPECT_NE(session.err().find("The database's file " + journal.native() + " is refused: "),
              std::string::npos)
        << session.err();
    EXPECT_TRUE(outside_untouched());
    if (kind != Hostile::Mount) fs::remove(journal);
  }
}

}  // namespace
}  // namespace quorin
