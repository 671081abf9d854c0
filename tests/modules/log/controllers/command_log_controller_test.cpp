/*
 * Runs the command-log commands by name with JSON arguments and checks both the JSON answer and
 * what the table then holds. Rows get in by two routes: through `add_command_log`, which brings
 * dates into their stored form, or straight by SQL, for states that a test wants set up without
 * the command. `ok` hands back the answer of a call that must succeed and `fails` the error text
 * of one that must not. The listing tests share one pattern: a fixed set of rows, then a table of
 * filters or pages with the expected ids, newest start first. The last test stands apart from the
 * fixture and uses an app that has no database.
 */
#include "modules/log/controllers/command_log_controller.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "modules/registry_test_app.hpp"

namespace quorin::test {
namespace {

class CommandLogCommands : public RegistryTest {
 protected:
  // Soft-deleted rows count too, as the query has no condition on deleted_at. That is how the
  // tests tell a hidden row from a removed one.
  std::int64_t log_rows() { return count("SELECT COUNT(*) FROM command_log"); }

  // Writes past the commands, so dates land in the table exactly as passed. Callers give them in
  // the stored form, with +00:00 rather than Z, because the date filters are checked against these
  // rows. An empty optional becomes NULL.
  void add_row(std::string_view id, std::string_view status, std::optional<std::string> robot_id,
               std::optional<std::string> owned_robot_id, std::string_view command,
               std::string_view started_at, std::optional<std::string> completed_at = std::nullopt,
               std::optional<std::string> deleted_at = std::nullopt) {
    sql("INSERT INTO command_log (id, command, status, robot_id, owned_robot_id, started_at, completed_at, "
        "deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {db::SqlValue(id), db::SqlValue(command), db::SqlValue(status), db::SqlValue(robot_id),
         db::SqlValue(owned_robot_id), db::SqlValue(started_at), db::SqlValue(completed_at),
         db::SqlValue(deleted_at)});
  }

  // The ids of a listing's page, in order.
  std::vector<std::string> ids(const json::Value& page) {
    std::vector<std::string> out;
    const json::Value& data = member(page, "data");
    // An answer without a data array yields no ids, so the caller's comparison reports it instead
    // of `as_array` being called on some other kind of value.
    if (!data.is_array()) return out;
    for (const json::Value& row : data.as_array()) out.push_back(text(row, "id"));
    return out;
  }

  // Both parts are pasted in as raw JSON text, so a case can pass null, leave a key out or give an
  // array in place of an object. The default `{}` leaves page and size to the command, which
  // answers with page 1 and 20 rows.
  json::Value list(std::string_view filters, std::string_view pagination = "{}") {
    return ok("get_command_logs_paginated",
              "{\"filters\":" + std::string(filters) + ",\"pagination\":" + std::string(pagination) + "}");
  }
};

// Each odd value has a purpose: a negative exit code, a run time beyond 32 bits, an escaped line
// break, a start with an offset and half a second, a key the answer does not carry (profile_id),
// and no created_at at all.
constexpr const char* kFullRecord =
    R"({"id":"log-1","command":"python run.py --x 'a b'","description":"manual","status":"queued",)"
    R"("exit_code":-5,"output":"line\nline","error_message":"boom","robot_id":null,"owned_robot_id":null,)"
    R"("execution_time_ms":9000000000,"started_at":"2999-01-01T00:00:00.5+02:00","completed_at":null,)"
    R"("profile_id":"ignored","updated_at":"2025-07-14T09:30:09.000001Z"})";

TEST_F(CommandLogCommands, AddStoresTheRecordExactlyAsGiven) {
  json::Value added = ok("add_command_log", std::string(R"({"commandLog":)") + kFullRecord + "}");
  EXPECT_EQ(text(added, "status"), "queued");
  EXPECT_EQ(text(added, "command"), "python run.py --x 'a b'");
  EXPECT_EQ(member(added, "exit_code"), json::Value(-5));
  // 9000000000 is above 4294967295, the largest unsigned 32-bit number, so a narrower type
  // anywhere on the way would change it.
  EXPECT_EQ(member(added, "execution_time_ms"), json::Value(9000000000LL));
  // Midnight at +02:00 is 22:00 UTC on the day before, which here also moves the year back to
  // 2998. The fraction .5 comes back with three digits, while the six digits of updated_at below
  // are kept.
  EXPECT_EQ(text(added, "started_at"), "2998-12-31T22:00:00.500Z");
  EXPECT_EQ(text(added, "updated_at"), "2025-07-14T09:30:09.000001Z");
  EXPECT_TRUE(member(added, "created_at").is_null()) << "the command makes up no time of its own";
  EXPECT_EQ(added.find("profile_id"), nullptr);
  // The table writes the UTC offset as +00:00 where the answer writes Z. The count also shows that
  // the given profile_id was dropped and not stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_log WHERE profile_id IS NULL AND "
                  "started_at = '2998-12-31T22:00:00.500+00:00'"),
            1);
  // Reading the row back must give the very same JSON, so the answer to an add can stand for what
  // was stored.
  EXPECT_EQ(ok("get_command_log", R"({"id":"log-1"})"), added);
}

// The refusals come from the table's own constraints, and SQLite's text reaches the caller. A
// refused add must neither change the row already there nor leave a new one.
TEST_F(CommandLogCommands, AddLeavesRowsTheDatabaseRefuses) {
  // The template has to exist first, because the row below links to it by robot_id and foreign
  // keys are enforced, as the last part of this test shows.
  add_template("tpl", "Arm", "kestrova");
  ok("add_command_log", R"({"commandLog":{"id":"log-1","command":"a","status":"running",)"
                        R"("started_at":"2025-07-14T09:30:09Z","robot_id":"tpl"}})");
  const std::string duplicate =
      fails("add_command_log", R"({"commandLog":{"id":"log-1","command":"b",)"
                               R"("status":"other","started_at":"2025-07-14T09:30:09Z"}})");
  EXPECT_NE(duplicate.find("UNIQUE constraint failed: command_log.id"), std::string::npos) << duplicate;
  // The refused record carried command "b"; still reading "a" proves that a repeated id is not
  // treated as an update.
  EXPECT_EQ(text(ok("get_command_log", R"({"id":"log-1"})"), "command"), "a");

  const std::string unknown = fails("add_command_log", R"({"commandLog":{"id":"log-2","command":"b",)"
                                                       R"("status":"x","started_at":"2025-07-14T09:30:09Z",)"
                                                       R"("owned_robot_id":"nobody"}})");
  EXPECT_NE(unknown.find("FOREIGN KEY constraint failed"), std::string::npos) << unknown;
  EXPECT_EQ(log_rows(), 1);
}

TEST_F(CommandLogCommands, SoftDeletedRowIsStoredAndAnsweredButNotRead) {
  json::Value added = ok("add_command_log", R"({"commandLog":{"id":"gone","command":"a","status":"success",)"
                                            R"("started_at":"2025-07-14T09:30:09Z",)"
                                            R"("deleted_at":"2025-07-15T00:00:00Z"}})");
  EXPECT_EQ(text(added, "deleted_at"), "2025-07-15T00:00:00Z");
  // A soft-deleted row reads as null, the same answer as for an id that was never stored. Neither
  // is an error, so a caller cannot tell the two apart here.
  EXPECT_TRUE(ok("get_command_log", R"({"id":"gone"})").is_null());
  EXPECT_TRUE(ok("get_command_log", R"({"id":"never"})").is_null());
}

// An update replaces the whole record and does not merge: what the new record leaves out becomes
// NULL. A caller that wants to change one field must send the others along.
TEST_F(CommandLogCommands, UpdateWritesEveryColumnOfTheRecord) {
  ok("add_command_log", R"({"commandLog":{"id":"log-1","command":"a","status":"running",)"
                        R"("started_at":"2025-07-14T09:30:09Z","error_message":"old"}})");
  json::Value updated =
      ok("update_command_log", R"({"commandLog":{"id":"log-1","command":"b","status":"failed","exit_code":2,)"
                               R"("started_at":"2025-07-14T09:30:08Z","completed_at":"2025-07-14T09:31:00Z",)"
                               R"("execution_time_ms":52000,"deleted_at":"2025-07-16T00:00:00Z"}})");
  EXPECT_EQ(text(updated, "command"), "b");
  EXPECT_EQ(text(updated, "status"), "failed");
  EXPECT_EQ(member(updated, "exit_code"), json::Value(2));
  EXPECT_TRUE(member(updated, "error_message").is_null()) << "a column the record leaves empty is cleared";
  EXPECT_EQ(text(updated, "started_at"), "2025-07-14T09:30:08Z");
  EXPECT_EQ(text(updated, "deleted_at"), "2025-07-16T00:00:00Z");
  // Asks the table itself, so that an answer merely echoing the request would not be enough.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM command_log WHERE command = 'b' AND status = 'failed' AND exit_code = 2 "
            "AND error_message IS NULL AND execution_time_ms = 52000"),
      1);

  // The row is now soft-deleted; an update still reaches it.
  json::Value again =
      ok("update_command_log", R"({"commandLog":{"id":"log-1","command":"c","status":"success",)"
                               R"("started_at":"2025-07-14T09:30:08Z"}})");
  EXPECT_EQ(text(again, "command"), "c");
  // The record has no deleted_at, so by the same rule the update clears it and the row is no
  // longer soft-deleted.
  EXPECT_TRUE(member(again, "deleted_at").is_null());

  // An unknown id is an error for an update, unlike for a delete, which answers true.
  fails("update_command_log", R"({"commandLog":{"id":"log-9","command":"c","status":"success",)"
                              R"("started_at":"2025-07-14T09:30:08Z"}})");
  EXPECT_EQ(log_rows(), 1) << "an update of an unknown id creates no row";
}

// The answer true means that the statement ran, not that a row was removed. A delete takes the row
// out of the table for good, including one that was already soft-deleted.
TEST_F(CommandLogCommands, DeletesAnswerTrueUnlessTheStatementFails) {
  add_row("live", "running", std::nullopt, std::nullopt, "a", "2025-07-14T09:30:09+00:00");
  add_row("gone", "success", std::nullopt, std::nullopt, "b", "2025-07-14T09:30:10+00:00", std::nullopt,
          "2025-07-15T00:00:00+00:00");
  EXPECT_EQ(ok("delete_command_log", R"({"id":"never"})"), json::Value(true));
  EXPECT_EQ(log_rows(), 2);
  EXPECT_EQ(ok("delete_command_log", R"({"id":"gone"})"), json::Value(true));
  EXPECT_EQ(log_rows(), 1);

  // The trigger makes a delete fail on demand. It fires per row, so a row has to be in the table
  // for it to have any effect; "live" is that row for both commands.
  sql("CREATE TRIGGER keep_log BEFORE DELETE ON command_log BEGIN SELECT RAISE(ABORT, 'kept by test'); END");
  EXPECT_NE(fails("delete_command_log", R"({"id":"live"})").find("kept by test"), std::string::npos);
  EXPECT_NE(fails("delete_all_command_logs").find("kept by test"), std::string::npos);
  EXPECT_EQ(log_rows(), 1);
  // Must go before the deletes below, which are expected to succeed.
  sql("DROP TRIGGER keep_log");

  add_row("gone-too", "success", std::nullopt, std::nullopt, "c", "2025-07-14T09:30:11+00:00", std::nullopt,
          "2025-07-15T00:00:00+00:00");
  // Takes the ordinary row "live" and the soft-deleted "gone-too" alike. The repeat below finds an
  // empty table and still answers true.
  EXPECT_EQ(ok("delete_all_command_logs"), json::Value(true));
  EXPECT_EQ(log_rows(), 0);
  EXPECT_EQ(ok("delete_all_command_logs"), json::Value(true));
}

// The rows start one minute apart, so the order by start has no ties: row-44 is the newest and
// row-0 the oldest.
TEST_F(CommandLogCommands, PagesThroughFortyFiveRowsNewestFirst) {
  for (int i = 0; i < 45; ++i) {
    char started[40];
    std::snprintf(started, sizeof started, "2025-07-14T10:%02d:00+00:00", i);
    add_row("row-" + std::to_string(i), "success", std::nullopt, std::nullopt, "cmd", started);
  }
  // Starts later than the 45 others, so if soft-deleted rows were listed it would lead the first
  // page and raise the total to 46.
  add_row("deleted", "success", std::nullopt, std::nullopt, "cmd", "2025-07-14T11:00:00+00:00", std::nullopt,
          "2025-07-15T00:00:00+00:00");

  struct Case {
    const char* pagination;
    std::size_t rows;
    // An empty page has -1 here, which goes unread because the loop over the ids does not run.
    int newest;  // index of the page's first row
    std::uint64_t page, page_size, total_pages;
    bool has_next, has_previous;
  };
  // Page 2 of size 7 skips 7 rows, so it begins at 44 - 7 = 37, and 45 rows need 7 pages. Page 4
  // of size 20 lies past the end: no rows, yet it has a previous page. Size 0 gives 0 pages rather
  // than a division by zero. The array form `[5, 10]` sets page and size by position: 40 rows are
  // skipped, leaving row-4 down to row-0.
  const Case cases[] = {
      {"{}", 20, 44, 1, 20, 3, true, false},
      {R"({"page":2})", 20, 24, 2, 20, 3, true, true},
      {R"({"page":3,"page_size":20})", 5, 4, 3, 20, 3, false, true},
      {R"({"page":4,"page_size":null})", 0, -1, 4, 20, 3, false, true},
      {R"({"page_size":100})", 45, 44, 1, 100, 1, false, false},
      {R"({"page":2,"page_size":7})", 7, 37, 2, 7, 7, true, true},
      {R"({"page_size":0})", 0, -1, 1, 0, 0, false, false},
      {R"([5, 10])", 5, 4, 5, 10, 5, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pagination);
    json::Value page = list("{}", c.pagination);
    const std::vector<std::string> got = ids(page);
    // Asserted, not just expected, so the loop below runs over the right number of rows.
    ASSERT_EQ(got.size(), c.rows);
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k], "row-" + std::to_string(c.newest - static_cast<int>(k)));
    }
    EXPECT_EQ(member(page, "total"), json::Value(45));
    EXPECT_EQ(member(page, "page"), json::Value(c.page));
    EXPECT_EQ(member(page, "page_size"), json::Value(c.page_size));
    EXPECT_EQ(member(page, "total_pages"), json::Value(c.total_pages));
    EXPECT_EQ(member(page, "has_next"), json::Value(c.has_next));
    EXPECT_EQ(member(page, "has_previous"), json::Value(c.has_previous));
  }

  // Pages count from 1, so 0 is refused. So is 18446744073709551615, although it fits an unsigned
  // 64-bit integer.
  fails("get_command_logs_paginated", R"({"filters":{},"pagination":{"page":0}})");
  fails("get_command_logs_paginated", R"({"filters":{},"pagination":{"page":18446744073709551615}})");
}

// With no rows the data is an empty array, not null, and the page is still numbered 1 although
// there are 0 pages.
TEST_F(CommandLogCommands, EmptyLogGivesAnEmptyFirstPage) {
  json::Value page = list("{}");
  EXPECT_EQ(member(page, "data"), json::Value(json::Array{}));
  EXPECT_EQ(member(page, "total"), json::Value(0));
  EXPECT_EQ(member(page, "page"), json::Value(1));
  EXPECT_EQ(member(page, "page_size"), json::Value(20));
  EXPECT_EQ(member(page, "total_pages"), json::Value(0));
  EXPECT_EQ(member(page, "has_next"), json::Value(false));
  EXPECT_EQ(member(page, "has_previous"), json::Value(false));
}

TEST_F(CommandLogCommands, FiltersNarrowAloneAndTogether) {
  add_template("tpl-a", "A", "a");
  add_template("tpl-b", "B", "b");
  // The robots need their templates in place first. Their dates are fillers, as no filter tried
  // here looks at them.
  sql("INSERT INTO owned_robot (id, robot_id, nickname, registration_date, confirmation_date, "
      "last_active_date) "
      "VALUES ('own-1', 'tpl-a', 'one', 'x', 'x', 'x'), ('own-2', 'tpl-b', 'two', 'x', 'x', 'x')");
  // Starts lie an hour apart. Some rows are there for an edge: r3 has no completion and an
  // upper-case command, r4 has an empty status and no links, and r6 is soft-deleted, so it must
  // stay out of each result although it fits many filters.
  add_row("r1", "success", "tpl-a", "own-1", "python teleop.py --fps 30", "2025-07-14T08:00:00+00:00",
          "2025-07-14T08:05:00+00:00");
  add_row("r2", "failed", "tpl-a", "own-2", "python infer.py --model x_y", "2025-07-14T09:00:00+00:00",
          "2025-07-14T09:01:00+00:00");
  add_row("r3", "running", "tpl-b", "own-2", "PYTHON calibrate.py", "2025-07-14T10:00:00+00:00");
  add_row("r4", "", std::nullopt, std::nullopt, "xy", "2025-07-14T11:00:00+00:00",
          "2025-07-14T11:00:30+00:00");
  add_row("r5", "success", "tpl-b", "own-1", "python teleop.py --fps 60", "2025-07-14T12:00:00+00:00",
          "2025-07-14T12:30:00+00:00");
  add_row("r6", "success", "tpl-a", "own-1", "python teleop.py", "2025-07-14T13:00:00+00:00",
          "2025-07-14T13:10:00+00:00", "2025-07-15T00:00:00+00:00");

  struct Case {
    const char* filters;
    std::vector<std::string> expected;
  };
  // The command filter finds a part of the text, ignores case ("pyth" finds "PYTHON") and lets %
  // and _ act as wildcards: "fps _0" finds both 30 and 60, while "x_y" misses r4's "xy" because _
  // needs one character. A null filter is no filter, but an empty one is compared, so status ""
  // finds just r4. Date bounds are inclusive and may carry an offset: 11:00+02:00 is 09:00Z, the
  // start of r2. r3, with no completion, drops out of both completed filters.
  const Case cases[] = {
      {"{}", {"r5", "r4", "r3", "r2", "r1"}},
      {R"({"robot_id":"tpl-a"})", {"r2", "r1"}},
      {R"({"owned_robot_id":"own-1"})", {"r5", "r1"}},
      {R"({"owned_robot_id":""})", {}},
      {R"({"status":"success"})", {"r5", "r1"}},
      {R"({"status":""})", {"r4"}},
      {R"({"status":null,"robot_id":null})", {"r5", "r4", "r3", "r2", "r1"}},
      {R"({"command":"teleop"})", {"r5", "r1"}},
      {R"({"command":"pyth"})", {"r5", "r3", "r2", "r1"}},
      {R"({"command":"y"})", {"r5", "r4", "r3", "r2", "r1"}},
      {R"({"command":"fps _0"})", {"r5", "r1"}},
      {R"({"command":"calib%py"})", {"r3"}},
      {R"({"command":"x_y"})", {"r2"}},
      {R"({"command":"%"})", {"r5", "r4", "r3", "r2", "r1"}},
      {R"({"command":"teleop.py --fps 30"})", {"r1"}},
      {R"({"command":"'; DROP TABLE command_log; --"})", {}},
      {R"({"started_after":"2025-07-14T09:00:00Z"})", {"r5", "r4", "r3", "r2"}},
      {R"({"started_before":"2025-07-14T09:00:00Z"})", {"r2", "r1"}},
      {R"({"started_after":"2025-07-14T11:00:00+02:00","started_before":"2025-07-14T10:00:00.000Z"})",
       {"r3", "r2"}},
      {R"({"started_after":"2025-07-14T00:00:00Z","started_before":"2025-07-14T23:59:59.999Z"})",
       {"r5", "r4", "r3", "r2", "r1"}},
      {R"({"completed_after":"2025-07-14T09:01:00Z"})", {"r5", "r4", "r2"}},
      {R"({"completed_before":"2025-07-14T23:59:59Z"})", {"r5", "r4", "r2", "r1"}},
      {R"({"completed_after":"2025-07-14T08:05:00Z","completed_before":"2025-07-14T11:00:30Z"})",
       {"r4", "r2", "r1"}},
      {R"({"status":"success","owned_robot_id":"own-1","started_after":"2025-07-14T10:00:00Z"})", {"r5"}},
      {R"({"robot_id":"tpl-a","command":"teleop"})", {"r1"}},
      {R"({"robot_id":"tpl-b","status":"running","command":"calibrate","started_before":"2025-07-14T10:00:00Z"})",
       {"r3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    json::Value page = list(c.filters);
    EXPECT_EQ(ids(page), c.expected);
    // The total counts the rows that pass the filters, not the table. It equals the page's length
    // here because the results fit the default page of 20.
    EXPECT_EQ(member(page, "total"), json::Value(c.expected.size()));
  }
  // The six rows, r6 among them, are still there: the filter holding a DROP TABLE statement was
  // handled as text to look for.
  EXPECT_EQ(log_rows(), 6);
}

// In UTC the starts run d0 (09), d1 (09.25), d3 (09.250000001), d2 (09.250001), d4 (10), so the
// order by time differs from the order of the ids. A comparison that cut fractions to milliseconds
// or microseconds could not keep d1 and d3 apart.
TEST_F(CommandLogCommands, DateBoundsAreInclusiveAcrossOffsetsAndFractionDigits) {
  const char* starts[] = {"2025-07-14T09:30:09Z", "2025-07-14T11:30:09.250+02:00",
                          "2025-07-14T09:30:09.250001Z", "2025-07-14T04:30:09.250000001-05:00",
                          "2025-07-14T09:30:10Z"};
  int n = 0;
  for (const char* started : starts) {
    // Goes through the command rather than `add_row`, so the dates with offsets get the stored
    // form that the filters compare with.
    ok("add_command_log", std::string(R"({"commandLog":{"id":"d)") + std::to_string(n++) +
                              R"(","command":"c","status":"s","started_at":")" + started + R"("}})");
  }
  struct Case {
    const char* filters;
    std::vector<std::string> expected;
  };
  // The same moment written with more or fewer digits has to match: .250000000 still includes d1,
  // stored from .250. The bound .2500005 falls between d3 and d2. 05:30:10-04:00 is 09:30:10Z and
  // so includes d4, while a bound one nanosecond later finds nothing.
  const Case cases[] = {
      {R"({"started_after":"2025-07-14T09:30:09Z"})", {"d4", "d2", "d3", "d1", "d0"}},
      {R"({"started_before":"2025-07-14T09:30:09Z"})", {"d0"}},
      {R"({"started_after":"2025-07-14T11:30:09.25+02:00"})", {"d4", "d2", "d3", "d1"}},
      {R"({"started_before":"2025-07-14T09:30:09.250000000Z"})", {"d1", "d0"}},
      {R"({"started_after":"2025-07-14T09:30:09.250001Z","started_before":"2025-07-14T09:30:09.250001000Z"})",
       {"d2"}},
      {R"({"started_before":"2025-07-14T09:30:09.2500005Z"})", {"d3", "d1", "d0"}},
      {R"({"started_after":"2025-07-14T09:30:09.250000001Z","started_before":"2025-07-14T09:30:09.250000001Z"})",
       {"d3"}},
      {R"({"started_after":"2025-07-14T05:30:10-04:00"})", {"d4"}},
      {R"({"started_after":"2025-07-14T09:30:10.000000001Z"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    EXPECT_EQ(ids(list(c.filters)), c.expected);
  }
}

// A listed row carries the template it links to. A soft-deleted template is still shown, with its
// deleted_at set, whereas one removed from the table leaves null.
TEST_F(CommandLogCommands, RowsCarryTheirTemplateOrNull) {
  add_template("tpl-live", "Live", "live");
  add_template("tpl-retired", "Retired", "retired");
  add_template("tpl-removed", "Removed", "removed");
  sql("UPDATE robot SET deleted_at = '2025-07-15T00:00:00+00:00' WHERE id = 'tpl-retired'");
  add_row("with-live", "s", "tpl-live", std::nullopt, "c", "2025-07-14T09:00:04+00:00");
  add_row("with-retired", "s", "tpl-retired", std::nullopt, "c", "2025-07-14T09:00:03+00:00");
  add_row("with-removed", "s", "tpl-removed", std::nullopt, "c", "2025-07-14T09:00:02+00:00");
  add_row("without", "s", std::nullopt, std::nullopt, "c", "2025-07-14T09:00:01+00:00");
  // Comes after the rows were added, since a row cannot be stored with a link to a missing
  // template.
  sql("DELETE FROM robot WHERE id = 'tpl-removed'");

  json::Value page = list("{}");
  const json::Array& data = member(page, "data").as_array();
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(text(member(data[0], "robot"), "name"), "Live");
  EXPECT_EQ(text(member(data[1], "robot"), "name"), "Retired");
  EXPECT_FALSE(member(member(data[1], "robot"), "deleted_at").is_null());
  EXPECT_TRUE(member(data[2], "robot").is_null());
  EXPECT_TRUE(member(data[2], "robot_id").is_null()) << "removing a template clears the rows' link";
  EXPECT_TRUE(member(data[3], "robot").is_null());
  // The 15 fields of the row and the added robot.
  EXPECT_EQ(data[0].as_object().size(), 16u);
}

TEST_F(CommandLogCommands, FailedListingIsPrintedAndRejectedWithTheDatabaseText) {
  // With the table renamed the listing's statement itself fails, while the database stays open.
  sql("ALTER TABLE command_log RENAME TO command_log_elsewhere");
  ::testing::internal::CaptureStdout();
  const std::string refused = fails("get_command_logs_paginated", R"({"filters":{},"pagination":{}})");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(refused.find("no such table"), std::string::npos) << refused;
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // caller gets the plain database text, and the prefix belongs to the printed line alone.
  EXPECT_EQ(refused.rfind("Error in service", 0), std::string::npos);
  EXPECT_EQ(printed, "Error in service: " + refused + "\n");
}

// Without a database the commands fail with one fixed text. The failed listing of the test before
// prints a line; this failure must not.
TEST(CommandLogCommandsWithoutDatabase, RejectEveryCommandAndPrintNothing) {
  RegistryTestApp app;
  // A complete record, so that the arguments are accepted and the missing database is what gets
  // reported.
  const char* record = R"({"id":"x","command":"c","status":"s","started_at":"2025-07-14T09:30:09Z"})";
  struct Case {
    const char* command;
    std::string args;
  };
  const Case cases[] = {
      {"add_command_log", std::string(R"({"commandLog":)") + record + "}"},
      {"update_command_log", std::string(R"({"commandLog":)") + record + "}"},
      {"get_command_log", R"({"id":"x"})"},
      {"delete_command_log", R"({"id":"x"})"},
      {"delete_all_command_logs", "{}"},
      {"get_command_logs_paginated", R"({"filters":{},"pagination":{}})"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    // The output is collected right after the call and before the assertions, since a failed
    // ASSERT leaves the test and would leave the capture open.
    auto answer = app.call(c.command, c.args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.command;
    ASSERT_FALSE(answer.ok()) << c.command;
    EXPECT_EQ(answer.error(), "Database not initialized") << c.command;
  }
  // With an argument missing the error names the argument and not the database, so arguments are
  // checked first.
  auto missing = app.call("get_command_logs_paginated", R"({"filters":{}})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("invalid args `pagination` for command `get_command_logs_paginated`: ", 0),
            0u)
      << missing.error();
}

}  // namespace
}  // namespace quorin::test
