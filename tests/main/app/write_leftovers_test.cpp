// The start's sweep of what killed writers left: the temporary copies go from the program's own
// folders, opened below the data and cache folders, and a link, a FIFO or a mount point that
// another program put in a folder's place, at any level, is passed over: what lies behind it is
// never removed.

#include "main/app/write_leftovers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/hostile_entry.hpp"
#include "support/temp_folder.hpp"

namespace quorin {
namespace {

namespace fs = std::filesystem;
using test::Hostile;

// A leftover of a killed writer: unlocked, as a killed writer leaves it.
void leave(const fs::path& copy, const std::string& text) {
  fs::create_directories(copy.parent_path());
  std::ofstream(copy) << text;
}

TEST(WriteLeftoversTest, TheSweepNeverRemovesThroughALinkAFifoOrAMountInAFoldersPlace) {
  const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio";
  const fs::path cache = fs::path(std::getenv("HOME")) / ".cache" / "huggingface" / "lerobot";
  struct Case {
    fs::path at;    // the folder whose place is taken
    fs::path copy;  // the leftover below it, as the sweep would reach it
  };
  const std::vector<Case> cases = {
      {data / "setup", data / "setup" / ".lerobot_quorin_installed.4242.1.tmp"},
      {cache / "arm", cache / "arm" / ".remote_config.json.4242.1.tmp"},
      {cache / "calibration", cache / "calibration" / "robots" / "so101" / ".left.json.4242.1.tmp"},
      {cache / "calibration" / "robots" / "so101",
       cache / "calibration" / "robots" / "so101" / ".left.json.4242.1.tmp"},
      {cache / "ai_models", cache / "ai_models" / "org--model" / "status" / ".download.json.4242.1.tmp"},
      {cache / "ai_models" / "org--model",
       cache / "ai_models" / "org--model" / "status" / ".download.json.4242.1.tmp"},
      {cache / "ai_models" / "org--model" / "status",
       cache / "ai_models" / "org--model" / "status" / ".download.json.4242.1.tmp"},
  };
  const test::TempFolder folder{"write-leftovers"};
  for (const Hostile kind : test::kHostileKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(test::hostile_name(kind)) + " at " + c.at.native());
      std::error_code ignored;
      fs::remove_all(data, ignored);
      fs::remove_all(cache, ignored);
      const fs::path outside = folder.path() / "outside";
      fs::remove_all(outside, ignored);
      // What the folder's place leads to holds the leftover at the same place below it.
      const fs::path behind = outside / c.copy.lexically_relative(c.at);
      leave(behind, "another program's file");
      // The program's own folder beside it, swept as before.
      const fs::path own = cache / "bot" / ".config.json.4242.1.tmp";
      leave(own, "a killed writer's copy");
      const int code = test::in_mount_namespace([&] {
        if (!test::place_hostile(kind, c.at, outside, true)) {
          std::fprintf(stderr, "could not place it\n");
          return false;
        }
        remove_write_leftovers();
        return true;
      });
      ASSERT_EQ(code, 0);
      EXPECT_EQ(test::slurp(behind), "another program's file");
      EXPECT_FALSE(fs::exists(own));
    }
  }
  // Without anything in the way, each of those leftovers goes.
  std::error_code ignored;
  fs::remove_all(cache, ignored);
  for (const Case& c : cases) leave(c.copy, "a killed writer's copy");
  remove_write_leftovers();
  for (const Case& c : cases) EXPECT_FALSE(fs::exists(c.copy)) << c.copy;
}

}  // namespace
}  // namespace quorin
