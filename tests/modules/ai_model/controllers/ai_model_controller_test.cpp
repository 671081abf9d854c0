// The model table's record commands through the dispatcher, on a real database file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/ai_model/ai_model_test_app.hpp"

namespace quorin::test {
namespace {

using json::to_string;

// Drives the record commands by name with JSON text and checks both the answer and the rows left
// behind. Tests seed rows through raw SQL, bypassing the commands, then call them through `ok` or
// `fails` and read single cells back with `cell`, so a wrong answer and a wrong write show up
// separately. The base fixture opens the database in `SetUp` unless a derived fixture has switched
// that off beforehand.
class AiModelCommands : public ModelTest {
 protected:
  // A live row with the given id and created_at (SQL NULL when empty).
  void add_row(const std::string& id, const std::string& created_at, const char* deleted_at = nullptr) {
    // `updated_at` is left NULL, so a later non-null value shows that a command wrote to the row.
    sql("INSERT INTO ai_model (id, name, model_path, created_at, updated_at, deleted_at) VALUES (?, ?, ?, ?, "
        "?, ?)",
        {db::SqlValue(id), db::SqlValue("n-" + id), db::SqlValue("/m/" + id),
         created_at.empty() ? db::SqlValue() : db::SqlValue(created_at), db::SqlValue(),
         deleted_at == nullptr ? db::SqlValue() : db::SqlValue(deleted_at)});
  }
  // Rows r00 .. r<n-1>, r<k> created k seconds after midnight: higher numbers are newer.
  void add_rows(int n) {
    // Two digits keep ids and times in step: k = 44 gives r44 at 00:00:44, and k = 75 would give
    // r75 at 00:01:15.
    for (int k = 0; k < n; ++k) {
      char id[8];
      std::snprintf(id, sizeof id, "r%02d", k);
      char at[40];
      std::snprintf(at, sizeof at, "2025-01-01T00:%02d:%02d+00:00", k / 60, k % 60);
      add_row(id, at);
    }
  }
  // Keeps the page's own order, which the paging test relies on when it compares the first and
  // last id.
  std::vector<std::string> ids(const json::Value& page) {
    std::vector<std::string> out;
    for (const json::Value& record : member(page, "data").as_array())
      out.push_back(member(record, "id").as_string());
    return out;
  }
};

class NoDatabase : public ModelTest {
 protected:
  // The flag has to change in the constructor, because the base `SetUp` reads it right after
  // construction to decide whether to open a database.
  NoDatabase() { with_database_ = false; }
};

TEST_F(NoDatabase, EveryTableCommandAnswersDatabaseNotInitialized) {
  // The arguments are complete for each command, so the expected error comes from the absent
  // database and not from decoding.
  const std::string model = R"({"model":{"id":"a","name":"n","model_path":"/p"}})";
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, std::string>>{{"add_ai_model", model},
                                                        {"update_ai_model", model},
                                                        {"get_ai_model", R"({"id":"a"})"},
                                                        {"delete_ai_model", R"({"id":"a"})"},
                                                        {"get_ai_models_paginated", R"({"pagination":{}})"},
                                                        {"sync_ai_models_from_cache", "{}"}}) {
    EXPECT_EQ(fails(name, args), "Database not initialized") << name;
  }
}

TEST_F(AiModelCommands, AddStoresTheRecordAsGivenAndAnswersEveryKeyInUtc) {
  // The offset is folded into the time: 11:30:09.5 at +02:00 becomes 09:30:09.500Z. The unknown
  // key `extra` is dropped, and the optional fields left out come back as null.
  const json::Value stored =
      ok("add_ai_model",
         R"({"model":{"id":"m1","name":"policy","model_path":"/c/policy","latest_checkpoint":250,)"
         R"("created_at":"2025-07-14T11:30:09.5+02:00","extra":"ignored"}})");
  EXPECT_EQ(
      to_string(stored),
      R"({"id":"m1","name":"policy","model_path":"/c/policy","model_path_relative":null,)"
      R"("latest_checkpoint":250,"created_at":"2025-07-14T09:30:09.500Z","updated_at":null,"deleted_at":null})");
  EXPECT_EQ(to_string(ok("get_ai_model", R"({"id":"m1"})")), to_string(stored));

  // The same id again is the database's refusal, and the first row stays as it was.
  const std::string duplicate =
      fails("add_ai_model", R"({"model":{"id":"m1","name":"other","model_path":"/x"}})");
  // Only the prefix is compared; the text after it is left open.
  EXPECT_TRUE(duplicate.starts_with("Execution Error: ")) << duplicate;
  EXPECT_EQ(cell("SELECT name FROM ai_model WHERE id = 'm1'"), "policy");
  EXPECT_EQ(cell("SELECT COUNT(*) FROM ai_model"), "1");
}

TEST_F(AiModelCommands, ArgumentsThatDoNotDecodeAreRefusedBeforeAnyWrite) {
  EXPECT_NE(fails("add_ai_model", R"({"model":{"name":"n","model_path":"/p"}})").find("missing field `id`"),
            std::string::npos);
  EXPECT_NE(
      fails("add_ai_model", R"({"model":{"id":"a","name":"n","model_path":"/p","created_at":"yesterday"}})"),
      "");
  EXPECT_NE(
      fails("get_ai_models_paginated", R"({"pagination":{"page":-1}})").find("invalid args `pagination`"),
      std::string::npos);
  EXPECT_NE(fails("get_ai_models_paginated", "{}"), "");
  // One count after all the refusals covers both failed adds: neither left a row.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM ai_model"), "0");
}

TEST_F(AiModelCommands, UpdateWritesEveryColumnButIdAndAnswersTheStoredRow) {
  // The row starts out soft-deleted and with old values in the optional columns, so each one the
  // update clears can be seen to change.
  add_row("m1", "2025-01-01T00:00:00+00:00", "2025-02-01T00:00:00+00:00");
  sql("UPDATE ai_model SET model_path_relative = 'old', latest_checkpoint = 7 WHERE id = 'm1'");

  // A soft-deleted row is found; every field of the record is written, nulls included.
  const json::Value stored = ok(
      "update_ai_model", R"({"model":{"id":"m1","name":"renamed","model_path":"/new","latest_checkpoint":9,)"
                         R"("updated_at":"2025-03-01T00:00:00Z"}})");
  // An update replaces the record and does not merge: `model_path_relative`, `created_at` and
  // `deleted_at` are absent from the arguments and become null, which also brings the deleted row
  // back to life.
  EXPECT_EQ(
      to_string(stored),
      R"({"id":"m1","name":"renamed","model_path":"/new","model_path_relative":null,"latest_checkpoint":9,)"
      R"("created_at":null,"updated_at":"2025-03-01T00:00:00Z","deleted_at":null})");
  EXPECT_EQ(cell("SELECT model_path FROM ai_model WHERE id = 'm1'"), "/new");
  EXPECT_EQ(cell("SELECT deleted_at FROM ai_model WHERE id = 'm1'"), "<null>");

  EXPECT_EQ(fails("update_ai_model", R"({"model":{"id":"nobody","name":"n","model_path":"/p"}})"),
            "RecordNotFound Error: Failed to find updated item");
  // Updating an unknown id must not insert it, so the count stays at one.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM ai_model"), "1");
}

TEST_F(AiModelCommands, DeleteMarksTheRowAndRestampsADeletedOne) {
  add_row("m1", "2025-01-01T00:00:00+00:00");
  add_row("m2", "2025-01-01T00:00:01+00:00");

  // Deleting an unknown id still answers true, so the answer alone doesn't tell whether a row was
  // marked; the count below shows that neither row was touched.
  EXPECT_EQ(ok("delete_ai_model", R"({"id":"nobody"})"), json::Value(true));
  EXPECT_EQ(cell("SELECT COUNT(*) FROM ai_model WHERE deleted_at IS NOT NULL OR updated_at IS NOT NULL"),
            "0");

  EXPECT_EQ(ok("delete_ai_model", R"({"id":"m1"})"), json::Value(true));
  // A soft-deleted row reads as null here, not as an error, although it is still in the table.
  EXPECT_TRUE(ok("get_ai_model", R"({"id":"m1"})").is_null());
  EXPECT_EQ(ids(ok("get_ai_models_paginated", R"({"pagination":{}})")), std::vector<std::string>{"m2"});
  const std::string first = cell("SELECT deleted_at FROM ai_model WHERE id = 'm1'");
  ASSERT_NE(first, "<null>");
  // The stamps are compared as text, which follows time order as long as both are written in the
  // same format and offset.
  EXPECT_LE(first, cell("SELECT updated_at FROM ai_model WHERE id = 'm1'"));
  EXPECT_EQ(cell("SELECT name FROM ai_model WHERE id = 'm1'"), "n-m1");

  // Without the wait both deletes could fall on the same clock reading, and the strict comparison
  // below would fail.
  wait_for_clock_after(first);
  EXPECT_EQ(ok("delete_ai_model", R"({"id":"m1"})"), json::Value(true));
  EXPECT_GT(cell("SELECT deleted_at FROM ai_model WHERE id = 'm1'"), first);
}

TEST_F(AiModelCommands, PagesHoldTheNewestLiveRowsWithTheirCounts) {
  add_rows(45);
  add_row("undated", "");
  // Its 2030 creation time would put this row first on page one if deleted rows were not filtered
  // out.
  add_row("gone", "2030-01-01T00:00:00+00:00", "2030-01-02T00:00:00+00:00");

  struct Case {
    std::string pagination;
    std::size_t rows;
    std::string first, last;
    std::string counts;  // total, page, page_size, total_pages, has_next, has_previous
  };
  // 45 dated rows and the undated one make 46 live rows. With 20 a page that is 3 pages, the last
  // holding 46 - 40 = 6 rows: r04 to r00, then the undated row, which sorts last. With 18 a page,
  // page 2 skips r44 to r27 and runs from r26 to r09. A page size of zero gives zero pages, and
  // `has_previous` is true on page 2 even then.
  const std::vector<Case> cases = {
      {"{}", 20, "r44", "r25",
       R"("total":46,"page":1,"page_size":20,"total_pages":3,"has_next":true,"has_previous":false)"},
      {R"({"page":null,"page_size":null})", 20, "r44", "r25",
       R"("total":46,"page":1,"page_size":20,"total_pages":3,"has_next":true,"has_previous":false)"},
      {R"({"page":3})", 6, "r04", "undated",
       R"("total":46,"page":3,"page_size":20,"total_pages":3,"has_next":false,"has_previous":true)"},
      {R"({"page":4})", 0, "", "",
       R"("total":46,"page":4,"page_size":20,"total_pages":3,"has_next":false,"has_previous":true)"},
      {R"({"page":2,"page_size":18})", 18, "r26", "r09",
       R"("total":46,"page":2,"page_size":18,"total_pages":3,"has_next":true,"has_previous":true)"},
      {R"({"page_size":0})", 0, "", "",
       R"("total":46,"page":1,"page_size":0,"total_pages":0,"has_next":false,"has_previous":false)"},
      {R"({"page":2,"page_size":0})", 0, "", "",
       R"("total":46,"page":2,"page_size":0,"total_pages":0,"has_next":false,"has_previous":true)"},
  };
  for (const Case& c : cases) {
    const json::Value page = ok("get_ai_models_paginated", R"({"pagination":)" + c.pagination + "}");
    const std::vector<std::string> got = ids(page);
    // Must stop the test on a mismatch, since `front` and `back` below are undefined on an empty
    // vector.
    ASSERT_EQ(got.size(), c.rows) << c.pagination;
    if (c.rows > 0) {
      EXPECT_EQ(got.front(), c.first) << c.pagination;
      EXPECT_EQ(got.back(), c.last) << c.pagination;
    }
    std::string text = to_string(page);
    EXPECT_TRUE(text.starts_with(R"({"data":[)")) << text;
    // Matching the end of the text also fixes the order of the count keys and that nothing follows
    // them.
    EXPECT_TRUE(text.ends_with("]," + c.counts + "}")) << c.pagination << ": " << text;
  }
}

TEST_F(AiModelCommands, AnEmptyTableAndWindowsBeyondTheDatabaseRange) {
  // With no rows there are zero pages, yet the answer still reports page 1.
  EXPECT_EQ(
      to_string(ok("get_ai_models_paginated", R"({"pagination":{}})")),
      R"({"data":[],"total":0,"page":1,"page_size":20,"total_pages":0,"has_next":false,"has_previous":false})");
  // Neither asks for rows that a LIMIT and OFFSET can name; refused rather than read as "no limit".
  EXPECT_FALSE(fails("get_ai_models_paginated", R"({"pagination":{"page":0}})").empty());
  // This is 2^64 - 1, the largest unsigned 64-bit value and beyond a signed 64-bit integer.
  EXPECT_FALSE(
      fails("get_ai_models_paginated", R"({"pagination":{"page_size":18446744073709551615}})").empty());
}

}  // namespace
}  // namespace quorin::test
