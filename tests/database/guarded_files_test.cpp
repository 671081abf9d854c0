// The engine's own files refused when another program puts a link, a FIFO or a mount point at
// their names: the database itself, its rollback journal, its write-ahead log and the WAL's
// shared memory. Each case runs in a forked child with a mount namespace of its own; a FIFO
// that the engine waited on would hold the child, and the test's limit would end it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "database/database.hpp"
#include "migration/src/migrator.hpp"
#include "support/files.hpp"
#include "support/hostile_entry.hpp"
#include "support/temp_folder.hpp"

namespace quorin::db {
namespace {

namespace fs = std::filesystem;
using test::Hostile;

bool check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
  return ok;
}

constexpr std::string_view kOutside = "another program's file, never to be touched";

class GuardedFilesTest : public ::testing::Test {
 protected:
  // A database with the schema and one row, closed again; in WAL mode when asked.
  void make_database(bool wal) const {
    fs::create_directories(data_);
    auto manager = migration::open_database_at(file_);
    ASSERT_TRUE(manager.ok()) << manager.error();
    auto& connection = *manager->connection();
    ASSERT_TRUE(connection.execute("CREATE TABLE IF NOT EXISTS probe (n INTEGER)").ok());
    ASSERT_TRUE(connection.execute("INSERT INTO probe VALUES (1)").ok());
    if (wal) {
      ASSERT_TRUE(connection.query("PRAGMA journal_mode = WAL").ok());
    }
  }

  test::TempFolder folder_{"guarded-db"};
  fs::path data_ = folder_.path() / "data";
  fs::path file_ = data_ / "quorin-studio.db";
  fs::path outside_ = folder_.path() / "outside";
};

TEST_F(GuardedFilesTest, ALinkAFifoOrAMountAtTheDatabaseOrBesideItIsRefusedByNameAndNeverWaitedOn) {
  struct Place {
    const char* suffix;
    bool wal;
  };
  for (const Place place :
       {Place{"", false}, Place{"-journal", false}, Place{"-wal", true}, Place{"-shm", true}}) {
    for (const Hostile kind : test::kHostileKinds) {
      SCOPED_TRACE(std::string(test::hostile_name(kind)) + " at the database" + place.suffix);
      fs::remove_all(data_);
      fs::create_directories(data_);
      fs::create_directories(outside_);
      std::ofstream(outside_ / "file") << kOutside;
      if (*place.suffix != '\0') make_database(place.wal);
      const fs::path at = data_ / ("quorin-studio.db" + std::string(place.suffix));
      fs::remove(at);
      const int code = test::in_mount_namespace([&] {
        if (!test::place_hostile(kind, at, outside_ / "file", false)) return check(false, "not placed");
        bool ok = true;
        // The start, and a write once it is open: each answers, with the refusal named.
        auto manager = migration::open_database_at(file_);
        std::string error;
        if (manager.ok()) {
          auto written = manager->connection()->execute("INSERT INTO probe VALUES (2)");
          error = written.ok() ? std::string() : written.error();
        } else {
          error = manager.error();
        }
        ok &= check(error.find("The database's file " + at.native() + " is refused: ") != std::string::npos,
                    "answered: " + error);
        return ok && check(test::slurp(outside_ / "file") == kOutside, "the other file changed");
      });
      EXPECT_EQ(code, 0);
    }
  }
}

TEST_F(GuardedFilesTest, AFifoPutInTheJournalsPlaceWhileTheDatabaseIsOpenFailsTheWriteAndGoesWithIt) {
  make_database(false);
  auto manager = migration::open_database_at(file_);
  ASSERT_TRUE(manager.ok()) << manager.error();
  auto& connection = *manager->connection();
  const fs::path journal = data_ / "quorin-studio.db-journal";
  ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0);
  auto refused = connection.execute("INSERT INTO probe VALUES (2)");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("The database's file " + journal.native() +
                                 " is refused: it is not a regular file"),
            std::string::npos)
      << refused.error();
  fs::remove(journal);
  ASSERT_TRUE(connection.execute("INSERT INTO probe VALUES (3)").ok());
  auto rows = connection.query("SELECT n FROM probe ORDER BY n");
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows->size(), 2U) << "the refused write left nothing, the next one is kept";
}

TEST_F(GuardedFilesTest, ADataFolderThatIsItselfALinkKeepsWorking) {
  fs::create_directories(outside_);
  fs::create_directory_symlink(outside_, data_);
  make_database(false);
  auto manager = migration::open_database_at(file_);
  ASSERT_TRUE(manager.ok()) << manager.error();
  EXPECT_TRUE(manager->connection()->execute("INSERT INTO probe VALUES (2)").ok());
  EXPECT_TRUE(fs::is_regular_file(outside_ / "quorin-studio.db"));
}

}  // namespace
}  // namespace quorin::db
