// The model table brought in line with the model cache in the test's HOME, through the
// dispatcher's sync_ai_models_from_cache on a real database file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "modules/ai_model/ai_model_test_app.hpp"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// Each case builds model folders below the cache, runs the sync command, and checks both the four
// counters it answers and the rows left in the table. Several cases sync repeatedly on one
// database, so every expected count depends on the rows and folders that the earlier steps left
// behind.
class ModelSync : public ModelTest {
 protected:
  std::string sync() { return json::to_string(ok("sync_ai_models_from_cache")); }
  // The name is pasted into the SQL text, so an expression such as length(id) works as well as a
  // plain column; the folder's path is bound as a value and must match model_path exactly.
  std::string column(const std::string& name, const fs::path& folder) {
    return cell("SELECT " + name + " FROM ai_model WHERE model_path = ?", {db::SqlValue(folder.string())});
  }
  // The answer is compared as text, so key order and spacing count: counts(2, 0, 0, 0) is
  // {"added":2,"updated":0,"restored":0,"removed":0}.
  static std::string counts(int added, int updated, int restored, int removed) {
    return "{\"added\":" + std::to_string(added) + ",\"updated\":" + std::to_string(updated) +
           ",\"restored\":" + std::to_string(restored) + ",\"removed\":" + std::to_string(removed) + "}";
  }
};

TEST_F(ModelSync, NewFoldersAreInsertedAndAnUnchangedCacheWritesNothing) {
  const fs::path policy = make_model("policy", {"000100", "000250"});
  const fs::path nested = make_model("org/arm", {"5"});

  EXPECT_EQ(sync(), counts(2, 0, 0, 0));
  EXPECT_EQ(column("name", policy), "policy");
  EXPECT_EQ(column("model_path_relative", policy), "policy");
  EXPECT_EQ(column("latest_checkpoint", policy), "250");
  EXPECT_EQ(column("deleted_at", policy), "<null>");
  EXPECT_EQ(column("model_path_relative", nested), "org/arm");
  EXPECT_EQ(column("length(id)", nested), "36");

  // An equal time stamp after the second sync shows that the row was not rewritten, which the zero
  // counters alone would not prove.
  const std::string stamped = column("updated_at", policy);
  EXPECT_EQ(sync(), counts(0, 0, 0, 0));
  EXPECT_EQ(column("updated_at", policy), stamped);
}

TEST_F(ModelSync, RowsFollowTheirFoldersThroughChangesRemovalAndReturn) {
  const fs::path policy = make_model("policy", {"1"});
  EXPECT_EQ(sync(), counts(1, 0, 0, 0));
  const std::string id = column("id", policy);
  const std::string created = column("created_at", policy);

  // Without this wait the update could carry the same time stamp as the creation, and the strict
  // comparison below would fail.
  wait_for_clock_after(created);
  fs::create_directories(policy / "checkpoints" / "2");
  // The new checkpoint and the changed name fall on one row, so they count as one update, and the
  // name goes back to the folder's.
  sql("UPDATE ai_model SET name = 'renamed by hand'");
  EXPECT_EQ(sync(), counts(0, 1, 0, 0));
  EXPECT_EQ(column("latest_checkpoint", policy), "2");
  EXPECT_EQ(column("name", policy), "policy");
  EXPECT_GT(column("updated_at", policy), created);

  const fs::path kept = policy.parent_path() / "kept";
  // Rows are matched by path, so a moved folder is one added row and one removed row.
  fs::rename(policy, kept);
  EXPECT_EQ(sync(), counts(1, 0, 0, 1));
  EXPECT_NE(column("deleted_at", policy), "<null>");
  EXPECT_LE(column("deleted_at", policy), column("updated_at", policy));
  EXPECT_EQ(sync(), counts(0, 0, 0, 0));

  // The returning folder's row counts twice, as restored and, for checkpoint 3, as updated; the
  // row of "kept" is the one removed.
  fs::rename(kept, policy);
  fs::create_directories(policy / "checkpoints" / "3");
  EXPECT_EQ(sync(), counts(0, 1, 1, 1));
  EXPECT_EQ(column("deleted_at", policy), "<null>");
  EXPECT_EQ(column("latest_checkpoint", policy), "3");
  EXPECT_EQ(column("id", policy), id);
  EXPECT_EQ(column("created_at", policy), created);
}

TEST_F(ModelSync, RowsThatMatchNoScannedPathTextAreSoftDeleted) {
  const fs::path policy = make_model("policy", {"1"});
  // Another spelling of the same folder is a different path text.
  sql("INSERT INTO ai_model (id, name, model_path) VALUES ('hand', 'policy', ?)",
      {db::SqlValue(cache_.string() + "//policy")});
  // This row is already deleted, so the sync must neither count it nor replace its time stamp.
  sql("INSERT INTO ai_model (id, name, model_path, deleted_at) VALUES ('old', 'x', '/gone', "
      "'2025-01-01T00:00:00+00:00')");
  EXPECT_EQ(sync(), counts(1, 0, 0, 1));
  EXPECT_NE(cell("SELECT deleted_at FROM ai_model WHERE id = 'hand'"), "<null>");
  EXPECT_EQ(cell("SELECT deleted_at FROM ai_model WHERE id = 'old'"), "2025-01-01T00:00:00+00:00");

  // Without a cache every live row goes.
  fs::remove_all(cache_);
  EXPECT_EQ(sync(), counts(0, 0, 0, 1));
  EXPECT_EQ(cell("SELECT COUNT(*) FROM ai_model WHERE deleted_at IS NULL"), "0");
  EXPECT_EQ(column("deleted_at", policy) == "<null>", false);
}

TEST_F(ModelSync, OfRowsSharingAPathOnlyTheOneReadLastTakesPart) {
  const fs::path policy = make_model("policy", {"1"});
  sql("INSERT INTO ai_model (id, name, model_path) VALUES ('first', 'a', ?)",
      {db::SqlValue(policy.string())});
  sql("INSERT INTO ai_model (id, name, model_path) VALUES ('second', 'b', ?)",
      {db::SqlValue(policy.string())});
  // Both rows hold the same path, yet one update is counted: the row inserted first keeps its name
  // and, below, stays live even after the folder is gone.
  EXPECT_EQ(sync(), counts(0, 1, 0, 0));
  EXPECT_EQ(cell("SELECT name FROM ai_model WHERE id = 'first'"), "a");
  EXPECT_EQ(cell("SELECT name FROM ai_model WHERE id = 'second'"), "policy");

  fs::remove_all(policy);
  EXPECT_EQ(sync(), counts(0, 0, 0, 1));
  EXPECT_EQ(cell("SELECT deleted_at FROM ai_model WHERE id = 'first'"), "<null>");
}

TEST_F(ModelSync, AFailedWriteStopsTheRunWithTheDatabaseErrorAndKeepsEarlierWrites) {
  make_model("a-first", {"1"});
  make_model("b-refused", {"1"});
  make_model("c-never", {"1"});
  // The trigger refuses only the middle model, which shows that the insert before it stays and the
  // one after it is never tried.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON ai_model WHEN NEW.name = 'b-refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const std::string failure = fails("sync_ai_models_from_cache");
  EXPECT_TRUE(failure.starts_with("Execution Error: ")) << failure;
  EXPECT_NE(failure.find("refused by test"), std::string::npos) << failure;
  EXPECT_EQ(cell("SELECT group_concat(name) FROM ai_model"), "a-first");

  sql("DROP TRIGGER refuse");
  // The next run picks up where the failed one stopped: "a-first" is already there, so two rows
  // are added.
  EXPECT_EQ(sync(), counts(2, 0, 0, 0));
}

}  // namespace
}  // namespace quorin::test
