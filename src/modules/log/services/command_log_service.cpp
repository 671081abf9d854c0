/*
 * Keeps the command-log rows of robot runs, from the opening of a row to its outcome, along with
 * lookups, listing and deletion. A run passes through create_robot_command_log, then
 * record_command_log_process, which notes the process outside the database, and finally
 * finish_command_log, which updates the row and drops the note. Where that last step did not
 * happen, close_unwatched_command_logs goes through the remaining notes and closes the rows whose
 * process is gone. Database failures go back to the caller as errors, while
 * record_command_log_process prints its own.
 */
#include "modules/log/services/command_log_service.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "modules/log/services/process_notes.hpp"
#include "modules/robot/services/owned_robot_service.hpp"
#include "modules/robot/services/robot_service.hpp"

namespace quorin::command_log_service {

namespace {

using db::Params;
using db::SqlValue;

constexpr std::string_view kCommandLogNotFound = "Command log not found";

// The WHERE clause of the listing: fixed condition texts, every filter value a bound parameter.
struct Conditions {
  std::string sql;
  Params params;

  // Text and value are added together, so the n-th "?" in sql belongs to the n-th entry of params.
  // Each condition must therefore hold exactly one placeholder.
  void add(std::string_view condition, SqlValue value) {
    sql += " AND ";
    sql += condition;
    params.push_back(std::move(value));
  }
};

[[nodiscard]] Conditions listing_conditions(const CommandLogFilters& filters) {
  // The deleted_at test opens the clause, so add can put AND before each condition, and a listing
  // without filters still has a valid WHERE.
  Conditions where{" WHERE \"command_log\".\"deleted_at\" IS NULL", {}};
  if (filters.robot_id) where.add("\"command_log\".\"robot_id\" = ?", *filters.robot_id);
  if (filters.owned_robot_id) where.add("\"command_log\".\"owned_robot_id\" = ?", *filters.owned_robot_id);
  if (filters.status) where.add("\"command_log\".\"status\" = ?", *filters.status);
  if (filters.command) where.add("\"command_log\".\"command\" LIKE ?", "%" + *filters.command + "%");
  // Bound as stored text (numeric zero offset, fewest fraction digits): that form orders like
  // the instants it names, so text comparison keeps both ends inclusive.
  if (filters.started_after) where.add("\"command_log\".\"started_at\" >= ?", *filters.started_after);
  if (filters.started_before) where.add("\"command_log\".\"started_at\" <= ?", *filters.started_before);
  // A row without completed_at fails either comparison, as SQL comparisons with NULL do, so giving
  // one of these bounds leaves out runs that have not completed.
  if (filters.completed_after) where.add("\"command_log\".\"completed_at\" >= ?", *filters.completed_after);
  if (filters.completed_before) where.add("\"command_log\".\"completed_at\" <= ?", *filters.completed_before);
  return where;
}

}  // namespace

std::int64_t elapsed_millis(const DateTime& from, const DateTime& to) {
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  // This is 9223372035, one second below what fits in 64-bit nanoseconds. The spare second leaves
  // room for the nanosecond difference added to the product at the end.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  std::int64_t seconds = to.unix_seconds() - from.unix_seconds();
  // The two parts may differ in sign: from 1.9 s to 3.1 s gives 2 seconds and -800,000,000
  // nanoseconds, which add up to 1200 ms.
  std::int64_t nanos = static_cast<std::int64_t>(to.nanos()) - static_cast<std::int64_t>(from.nanos());
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) {
    // Centuries apart, where the nanosecond sum would overflow: give both parts the sign of the
    // whole span first, so that cutting the nanoseconds cuts the whole toward zero.
    if (seconds > 0 && nanos < 0) {
      // With 10,000,000,000 seconds and -1 nanosecond this gives 9,999,999,999 and 999,999,999,
      // hence 9,999,999,999,999 ms. Left as they were, -1 would be cut to 0 and the result would
      // be one millisecond too long.
      --seconds;
      nanos += 1'000'000'000;
    } else if (seconds < 0 && nanos > 0) {
      ++seconds;
      nanos -= 1'000'000'000;
    }
    return seconds * 1000 + nanos / kNanosPerMilli;
  }
  return (seconds * 1'000'000'000 + nanos) / kNanosPerMilli;
}

Expected<command_log::Model> create_robot_command_log(db::Connection& connection,
                                                      const CommandLogStart& start) {
  // Stays empty when no type was given or no robot has it, and the row is inserted all the same.
  // Only a lookup that fails ends the call, before anything is written.
  std::optional<std::string> robot_id;
  if (start.robot_type) {
    auto found = robot_service::get_robot_by_type(connection, *start.robot_type);
    if (!found) return std::move(found).take_error();
    if (*found) robot_id = (*found)->id;
  }
  std::optional<std::string> owned_robot_id;
  if (start.nickname) {
    auto found = owned_robot_service::get_owned_robot_by_nickname(connection, *start.nickname);
    if (!found) return std::move(found).take_error();
    if (*found) owned_robot_id = (*found)->id;
  }
  command_log::ChangeSet record = command_log::new_command_log_record();
  record.set(&command_log::Model::command, start.command);
  record.set(&command_log::Model::robot_id, std::move(robot_id));
  record.set(&command_log::Model::owned_robot_id, std::move(owned_robot_id));
  return command_log::insert_command_log(connection, record);
}

namespace {

// The row's update of finish_command_log, leaving its process note as it is.
Expected<command_log::Model> finish_row(db::Connection& connection, const CommandLogFinish& finish) {
  auto stored = db::find_by_id<command_log::Entity>(connection, finish.id);
  if (!stored) return std::move(stored).take_error();
  // The outer result tells whether the query worked, the inner one whether there was a row, so a
  // missing row becomes an error of its own.
  if (!*stored) return db::errors::record_not_found(kCommandLogNotFound);
  const command_log::Model& row = **stored;

  using command_log::Model;
  command_log::ChangeSet changes = command_log::ChangeSet::from_model(row);
  changes.set(&Model::status, finish.status);
  // Exit code and error message are set even when empty, so values from an earlier completion do
  // not survive beside the new status.
  changes.set(&Model::exit_code, finish.exit_code);
  changes.set(&Model::error_message, finish.error_message);
  const DateTime completed_at = DateTime::now();
  changes.set(&Model::completed_at, completed_at);
  // The run time has its own clock reading, taken after completed_at, so it can be slightly longer
  // than the difference of the two stored times.
  const DateTime run_time_reading = DateTime::now();
  changes.set(&Model::execution_time_ms, elapsed_millis(row.started_at, run_time_reading));
  changes.set(&Model::updated_at, DateTime::now());
  return db::update<command_log::Entity>(connection, changes);
}

}  // namespace

Expected<command_log::Model> finish_command_log(db::Connection& connection, const CommandLogFinish& finish) {
  // When the row update fails, the note is kept, so close_unwatched_command_logs can still find
  // the run later.
  auto updated = finish_row(connection, finish);
  // The row's process is no longer looked for at the next start; a note that cannot be removed
  // here is dropped then, with its row no longer running.
  if (updated) (void)remove_process_notes({finish.id});
  return updated;
}

// Failures are printed and not returned, so the caller carries on. The row then has no new note,
// and close_unwatched_command_logs, which goes by the notes alone, will not reach it through this
// call.
void record_command_log_process(std::string_view id, std::uint32_t pid) {
  constexpr std::string_view kFailure = "Failed to record the process of a command log: ";
  auto started = platform::process_start_time(pid);
  if (!started) {
    platform::err_line(std::string(kFailure) + "no process with id " + std::to_string(pid));
    return;
  }
  if (Status noted = add_process_note(id, {pid, std::move(*started)}); !noted)
    platform::err_line(std::string(kFailure) + noted.error());
}

Expected<std::size_t> close_unwatched_command_logs(db::Connection& connection) {
  auto notes = read_process_notes();
  if (!notes) return std::move(notes).take_error();
  std::vector<std::string> done;  // notes of rows that no longer run, or no longer exist
  // Counts only the rows closed here, so it can be smaller than done. With three notes, one of a
  // deleted row, one of a live process and one of an ended process, done gets two ids and closed
  // is 1.
  std::size_t closed = 0;
  for (const auto& [id, note] : *notes) {
    auto row = db::find_by_id<command_log::Entity>(connection, id);
    if (!row) return std::move(row).take_error();
    if (!*row || (*row)->status != "running") {
      done.push_back(id);
      continue;
    }
    // A process still running keeps both its row and its note, so a later call checks it again.
    if (platform::process_runs_since(note.pid, note.started)) continue;
    // Calls finish_row and not finish_command_log, which would rewrite the notes file for each
    // row. The exit code stays empty because nobody saw the process end.
    auto finished = finish_row(connection, {id, "failed", std::nullopt, std::string(kProcessEndedUnwatched)});
    if (!finished) {
      // What was closed so far loses its notes all the same.
      (void)remove_process_notes(done);
      return std::move(finished).take_error();
    }
    done.push_back(id);
    ++closed;
  }
  // One rewrite of the notes file for the whole start, whatever the number of rows closed.
  if (Status removed = remove_process_notes(done); !removed) return std::move(removed).take_error();
  return closed;
}

Expected<command_log::Model> add_command_log(db::Connection& connection, const command_log::Model& record) {
  return command_log::insert_command_log(connection, command_log::ChangeSet::from_model(record));
}

Expected<command_log::Model> update_command_log(db::Connection& connection,
                                                const command_log::Model& record) {
  return db::update_model<command_log::Entity>(connection, record);
}

Expected<std::optional<command_log::Model>> get_command_log(db::Connection& connection, std::string_view id) {
  auto row =
      connection.query_one(db::select_sql<command_log::Entity>() +
                               " WHERE \"command_log\".\"id\" = ? AND \"command_log\".\"deleted_at\" IS NULL"
                               " LIMIT 1",
                           Params{SqlValue(id)});
  if (!row) return std::move(row).take_error();
  // An absent or soft-deleted row is a success with an empty optional, which callers can tell from
  // a failed query.
  if (!*row) return std::optional<command_log::Model>{};
  auto model = command_log::command_log_from_row(**row);
  if (!model) return std::move(model).take_error();
  return std::optional<command_log::Model>{std::move(*model)};
}

Expected<bool> delete_command_log(db::Connection& connection, std::string_view id) {
  auto removed = db::delete_by_id<command_log::Entity>(connection, id);
  if (!removed) return std::move(removed).take_error();
  return true;
}

Expected<bool> delete_all_command_logs(db::Connection& connection) {
  // Without a WHERE clause, soft-deleted rows go too. Process notes are not touched here;
  // close_unwatched_command_logs drops a note once it finds no row for it.
  auto removed = connection.execute("DELETE FROM \"command_log\"");
  if (!removed) return std::move(removed).take_error();
  return true;
}

Expected<db::PaginatedResult<CommandLogWithRobot>> get_command_logs_paginated(
    db::Connection& connection, const CommandLogFilters& filters, const PaginationParameters& pagination) {
  // Worked out before any query runs, so a refused page never reaches the database.
  auto window = db::page_window(pagination);
  if (!window) return std::move(window).take_error();

  Conditions where = listing_conditions(filters);

  // The left join on robot's primary key neither adds nor drops rows, so the count needs no join.
  auto total = db::count_total(connection, "SELECT COUNT(*) AS \"total\" FROM \"command_log\"" + where.sql,
                               where.params);
  if (!total) return std::move(total).take_error();

  // The count above takes only the filter values. LIMIT and OFFSET are the last placeholders, so
  // their values go at the end: with a robot and a status filter the order is robot_id, status,
  // limit, offset.
  Params page_params = where.params;
  page_params.emplace_back(window->limit);
  page_params.emplace_back(window->offset);
  auto rows = connection.query(db::joined_select_sql<command_log::Entity>() + where.sql +
                                   " ORDER BY \"command_log\".\"started_at\" DESC LIMIT ? OFFSET ?",
                               page_params);
  if (!rows) return std::move(rows).take_error();
  std::vector<CommandLogWithRobot> data;
  data.reserve(rows->size());
  for (const db::Row& row : *rows) {
    auto item = command_log_with_robot_from_row(row);
    // One row that cannot be converted fails the whole page, so the caller never gets a list with
    // silent gaps.
    if (!item) return std::move(item).take_error();
    data.push_back(std::move(*item));
  }
  return db::make_page(std::move(data), *total, window->page, window->page_size);
}

}  // namespace quorin::command_log_service
