/*
 * Follows a recorded command through its life: a row is created as "running", finished with its
 * outcome, or closed at a later start when its process ended with no one watching. Closing relies
 * on a notes file beside the database rows, which maps a row's id to a process id and that
 * process's start mark; the two must agree with a live process for the row to stay open. The tests
 * drive the service functions directly, then compare the returned record with the stored row and
 * the notes with what should remain. Real child processes, forked writers and folder events are
 * used where the behaviour depends on the system. The last tests cover the elapsed-time arithmetic
 * and the key order of the listing.
 */
#include "modules/log/services/command_log_service.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/platform.hpp"
#include "modules/log/services/process_notes.hpp"
#include "modules/registry_test_app.hpp"
#include "services/process/child.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"

namespace quorin::command_log_service {
namespace {

using test::exit_code;
using test::in_child;
using test::RegistryTest;
using test::StartGate;

// A text that does not parse fails the test but lets it go on with a default time, so the
// remaining cases still run.
[[nodiscard]] DateTime at(std::string_view text) {
  auto parsed = DateTime::parse_rfc3339(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : DateTime();
}

class CommandLogRecording : public RegistryTest {
 protected:
  // The base set-up comes first because the helpers below write to its database, and the template
  // comes before the robot that links to it. desk-arm belongs to the follower template, while many
  // tests record it with type "kestrova"; a template link taken from the robot instead of the type
  // would therefore show.
  void SetUp() override {
    RegistryTest::SetUp();
    add_template("tpl-kestrova", "Kestrova Arm", "kestrova");
    add_template("tpl-follower", "Follower", "so100_follower");
    owned_id_ = add_owned("tpl-follower", "desk-arm");
  }

  std::string add_owned(std::string_view robot_id, std::string_view nickname) {
    // The id follows from the nickname ("desk-arm" gives "owned-desk-arm"), so a nickname can be
    // added once per test.
    std::string id = "owned-" + std::string(nickname);
    sql("INSERT INTO owned_robot (id, robot_id, nickname, registration_date, confirmation_date, "
        "last_active_date) "
        "VALUES (?, ?, ?, '2025-07-14T09:30:09+00:00', '2025-07-14T09:30:09+00:00', "
        "'2025-07-14T09:30:09+00:00')",
        {db::SqlValue(id), db::SqlValue(robot_id), db::SqlValue(nickname)});
    return id;
  }

  // On failure the test is marked failed and an empty record returned, which keeps callers free of
  // checks of their own.
  command_log::Model record(CommandLogStart start) {
    auto stored = create_robot_command_log(*connection_, start);
    EXPECT_TRUE(stored.ok()) << stored.error();
    return stored.ok() ? *stored : command_log::Model{};
  }

  // Empty when there is no such row. A failed read also gives empty, but marks the test as failed.
  std::optional<command_log::Model> stored(std::string_view id) {
    auto found = db::find_by_id<command_log::Entity>(*connection_, id);
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : std::nullopt;
  }

  std::string owned_id_;
};

TEST_F(CommandLogRecording, RecordsARunningRowLinkedByTypeAndNickname) {
  const command_log::Model row =
      record({"python -m lerobot.teleoperate --robot.id=desk-arm", "kestrova", "desk-arm"});
  EXPECT_EQ(row.command, "python -m lerobot.teleoperate --robot.id=desk-arm");
  EXPECT_EQ(row.status, "running");
  // The template comes from the robot type given, never from the owned robot's own template.
  EXPECT_EQ(row.robot_id, std::optional<std::string>("tpl-kestrova"));
  EXPECT_EQ(row.owned_robot_id, std::optional<std::string>(owned_id_));
  // The condition is true as soon as one of these fields is set, so a single check covers what a
  // command that has just started cannot know yet.
  EXPECT_FALSE(row.description || row.exit_code || row.output || row.error_message || row.execution_time_ms ||
               row.completed_at || row.deleted_at);
  ASSERT_TRUE(row.created_at && row.updated_at);
  // The start is taken no later than the creation time and that no later than the update time;
  // equal values are allowed, as the clock may not have moved on.
  EXPECT_LE(row.started_at, *row.created_at);
  EXPECT_LE(*row.created_at, *row.updated_at);
  // The text form of a UUID has 36 characters, and the one at index 14 is its version, here 7: an
  // id that begins with the time.
  ASSERT_EQ(row.id.size(), 36u);
  EXPECT_EQ(row.id[14], '7');
  // Compares the whole record with the stored row, so a field that changes on its way through the
  // database would show.
  EXPECT_EQ(stored(row.id), std::optional<command_log::Model>(row));
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_log WHERE profile_id IS NULL"), 1);
}

// A lookup that finds nothing is no error: the row is stored with that link empty. The two lookups
// are independent, so one may hit while the other misses.
TEST_F(CommandLogRecording, LookupsThatMissLeaveTheLinkEmpty) {
  add_template("tpl-retired", "Retired", "retired");
  sql("UPDATE robot SET deleted_at = '2025-07-15T00:00:00+00:00' WHERE id = 'tpl-retired'");
  add_owned("tpl-follower", "parked");
  sql("UPDATE owned_robot SET deleted_at = '2025-07-15T00:00:00+00:00' WHERE nickname = 'parked'");

  struct Case {
    std::optional<std::string> robot_type;
    std::optional<std::string> nickname;
    std::optional<std::string> robot_id;
    bool owned;
  };
  // Both comparisons are exact, so another case or a trailing space misses, and soft-deleted
  // templates and robots are passed over. The first case misses the type and finds the robot; the
  // last does the reverse.
  const Case cases[] = {
      {"Kestrova", "desk-arm", std::nullopt, true},
      {"kestrova ", "desk-arm ", std::nullopt, false},
      {"retired", "parked", std::nullopt, false},
      {"unknown", "nobody", std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"so100_follower", "DESK-ARM", "tpl-follower", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.robot_type.value_or("<none>") + " / " + c.nickname.value_or("<none>"));
    const command_log::Model row = record({"cmd", c.robot_type, c.nickname});
    EXPECT_EQ(row.robot_id, c.robot_id);
    EXPECT_EQ(row.owned_robot_id, c.owned ? std::optional<std::string>(owned_id_) : std::nullopt);
  }
  // One row per case, including the one with neither a type nor a nickname.
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_log"), 6);
}

TEST_F(CommandLogRecording, StoresCommandTextByteForByteWithDistinctIds) {
  std::string previous;
  // The texts hold nested quotes and braces, multi-byte UTF-8 characters, and a backslash followed
  // by the letter n, which must not turn into a line break. An empty command is accepted too.
  for (const char* command :
       {R"cmd(python -c "print({'a': 1})" --x='y z')cmd", "teleop \xC3\xA9\xE2\x9C\x93 \\n", ""}) {
    const command_log::Model row = record({command, "kestrova", "desk-arm"});
    EXPECT_EQ(row.command, command);
    EXPECT_EQ(stored(row.id)->command, command);
    EXPECT_NE(row.id, previous);
    previous = row.id;
  }
}

TEST_F(CommandLogRecording, FailedTemplateLookupStoresNothing) {
  // Here the lookup itself fails because its table is gone, which is different from finding
  // nothing: the error is passed on and no row is inserted.
  sql("ALTER TABLE robot RENAME TO robot_elsewhere");
  auto refused = create_robot_command_log(*connection_, {"cmd", "kestrova", "desk-arm"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("no such table"), std::string::npos) << refused.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_log"), 0);
}

TEST_F(CommandLogRecording, FinishingWritesOutcomeTimesAndLeavesTheRestAlone) {
  const command_log::Model running = record({"cmd --flag", "kestrova", "desk-arm"});
  // Fills two columns that a completion does not carry, to show below that finishing leaves them
  // alone.
  sql("UPDATE command_log SET description = 'kept', output = 'out' WHERE id = ?", {db::SqlValue(running.id)});

  auto failed = finish_command_log(*connection_, {running.id, "failed", 3, "Process exited with code: 3"});
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->exit_code, std::optional<std::int32_t>(3));
  EXPECT_EQ(failed->error_message, std::optional<std::string>("Process exited with code: 3"));
  ASSERT_TRUE(failed->completed_at && failed->updated_at && failed->execution_time_ms);
  EXPECT_LE(failed->started_at, *failed->completed_at);
  EXPECT_LE(*failed->completed_at, *failed->updated_at);
  // The stored run time may be up to 1 ms above the span computed again from the record's own
  // times, so the two checks below accept span or span + 1.
  const std::int64_t span = elapsed_millis(failed->started_at, *failed->completed_at);
  EXPECT_GE(*failed->execution_time_ms, span);
  EXPECT_LE(*failed->execution_time_ms, span + 1);
  EXPECT_EQ(stored(running.id), std::optional<command_log::Model>(*failed));

  // From here on come the columns that finishing must not touch. The links and the start have to
  // survive, as the run time is counted from that start.
  EXPECT_EQ(failed->command, running.command);
  EXPECT_EQ(failed->description, std::optional<std::string>("kept"));
  EXPECT_EQ(failed->output, std::optional<std::string>("out"));
  EXPECT_EQ(failed->robot_id, running.robot_id);
  EXPECT_EQ(failed->owned_robot_id, running.owned_robot_id);
  EXPECT_EQ(failed->started_at, running.started_at);
  EXPECT_EQ(failed->created_at, running.created_at);
  EXPECT_EQ(failed->deleted_at, running.deleted_at);

  // A second completion overwrites the first, clearing what it no longer carries.
  auto success = finish_command_log(*connection_, {running.id, "success", std::nullopt, std::nullopt});
  ASSERT_TRUE(success.ok()) << success.error();
  EXPECT_EQ(success->status, "success");
  EXPECT_FALSE(success->exit_code);
  EXPECT_FALSE(success->error_message);
  // Not less rather than greater, as both completions may fall on the same clock reading.
  EXPECT_GE(*success->completed_at, *failed->completed_at);
  EXPECT_GE(*success->execution_time_ms, *failed->execution_time_ms);
}

// Neither a soft deletion nor an impossible start keeps a row from being finished, so the outcome
// of a process is not lost when its row was deleted while it ran.
TEST_F(CommandLogRecording, FinishingCompletesSoftDeletedAndFutureRows) {
  const command_log::Model row = record({"cmd", std::nullopt, std::nullopt});
  sql("UPDATE command_log SET deleted_at = '2025-07-15T00:00:00+00:00', started_at = "
      "'2999-01-01T00:00:00+00:00' "
      "WHERE id = ?",
      {db::SqlValue(row.id)});
  auto done = finish_command_log(*connection_, {row.id, "success", 0, std::nullopt});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->status, "success");
  // Exit code 0 is stored as 0 and stays distinct from an empty one, which means that no code is
  // known.
  EXPECT_EQ(done->exit_code, std::optional<std::int32_t>(0));
  EXPECT_LT(*done->execution_time_ms, 0) << "a start after the completion gives a negative run time";
}

TEST_F(CommandLogRecording, FinishingAnUnknownRowFailsAndWritesNothing) {
  const command_log::Model row = record({"cmd", "kestrova", std::nullopt});
  auto missing = finish_command_log(*connection_, {"no-such-row", "success", std::nullopt, std::nullopt});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "RecordNotFound Error: Command log not found");
  // The row that does exist must be untouched, so a wrong id cannot end up finishing another
  // command.
  EXPECT_EQ(stored(row.id), std::optional<command_log::Model>(row));
}

// Rows left "running" by an earlier run of the program: real children, one ended and reaped,
// one still running, a process still running that is no child of the program, and a row whose
// process id now names another process.
TEST_F(CommandLogRecording, AStartClosesTheRowsOfProcessesThatEndedUnwatched) {
  process::ChildCommand quick;
  quick.program = "/bin/true";
  auto ended = process::Child::spawn(quick);
  ASSERT_TRUE(ended.ok()) << ended.error();
  process::ChildCommand slow;
  slow.program = "/bin/sleep";
  // Long enough to be running still when the rows are closed; the test ends it itself.
  slow.args = {"300"};
  auto running = process::Child::spawn(slow);
  ASSERT_TRUE(running.ok()) << running.error();

  const command_log::Model of_ended = record({"true", std::nullopt, std::nullopt});
  // Noted before the child is waited for. Until it is reaped its process id cannot pass to another
  // process, even if it has already exited, so the note is sure to describe this child.
  record_command_log_process(of_ended.id, (*ended)->id());
  (void)(*ended)->wait();

  const command_log::Model of_running = record({"sleep 300", std::nullopt, std::nullopt});
  record_command_log_process(of_running.id, (*running)->id());
  // A process that runs on but is no child of the program that looks: this test's own process,
  // as a run of an earlier program is to a later one.
  const command_log::Model of_other = record({"other", std::nullopt, std::nullopt});
  record_command_log_process(of_other.id, platform::current_process_id());

  // The id is this test's own process, which started at another time than the one noted.
  const command_log::Model of_reused = record({"reused", std::nullopt, std::nullopt});
  // The process id is alive, but the start mark is not the one of this process. This stands for an
  // id that the system gave out again: going by the id alone would leave the row "running" for
  // good.
  ASSERT_TRUE(add_process_note(of_reused.id, {platform::current_process_id(), "other-boot/1"}).ok());

  // Without a note nothing is known about the process, so the row has to stay "running".
  const command_log::Model unnoted = record({"unnoted", std::nullopt, std::nullopt});
  const command_log::Model finished = record({"finished", std::nullopt, std::nullopt});
  // Process 1 exists, but not with this start mark, so the note describes a process that has
  // ended. The row already has its outcome, and closing must not overwrite it with a failure.
  ASSERT_TRUE(add_process_note(finished.id, {1, "other-boot/1"}).ok());
  ASSERT_TRUE(finish_command_log(*connection_, {finished.id, "success", 0, std::nullopt}).ok());
  const std::optional<command_log::Model> finished_before = stored(finished.id);
  // A note whose row was deleted meanwhile.
  ASSERT_TRUE(add_process_note("deleted-row", {1, "other-boot/1"}).ok());

  auto closed = close_unwatched_command_logs(*connection_);
  ASSERT_TRUE(closed.ok()) << closed.error();
  // Just the ended child and the reused id count. The finished row and the note without a row are
  // not closed, though their notes go as well.
  EXPECT_EQ(*closed, 2u);
  for (const auto* row : {&of_ended, &of_reused}) {
    const auto now = stored(row->id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, "failed") << row->command;
    // The exit code stays empty, because nobody collected it when the process ended.
    EXPECT_FALSE(now->exit_code) << row->command;
    EXPECT_EQ(now->error_message, std::optional<std::string>(kProcessEndedUnwatched)) << row->command;
    EXPECT_TRUE(now->completed_at) << row->command;
  }
  // Whole records are compared, so even a changed updated_at would show that a row was touched.
  EXPECT_EQ(stored(of_running.id), std::optional<command_log::Model>(of_running));
  EXPECT_EQ(stored(of_other.id), std::optional<command_log::Model>(of_other));
  EXPECT_EQ(stored(unnoted.id), std::optional<command_log::Model>(unnoted));
  EXPECT_EQ(stored(finished.id), finished_before);

  // Only the notes of the processes that still run are kept, in the owner-only file.
  auto notes = read_process_notes();
  ASSERT_TRUE(notes.ok()) << notes.error();
  ASSERT_EQ(notes->size(), 2u);
  ASSERT_TRUE(notes->contains(of_running.id));
  EXPECT_EQ(notes->at(of_running.id).pid, (*running)->id());
  ASSERT_TRUE(notes->contains(of_other.id));
  EXPECT_EQ(notes->at(of_other.id).pid, platform::current_process_id());
  struct stat info {};
  ASSERT_EQ(::stat(process_notes_file()->c_str(), &info), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  (void)(*running)->kill_tree();
}

// The notes are bookkeeping: a damaged file stops the closing at start with its reason and is
// replaced whole by the next note.
TEST_F(CommandLogRecording, ADamagedNotesFileIsReportedAndReplacedByTheNextNote) {
  const command_log::Model row = record({"cmd", std::nullopt, std::nullopt});
  const auto file = process_notes_file();
  ASSERT_TRUE(file);
  std::filesystem::create_directories(file->parent_path());
  // Damaged in more than one way: the process id is negative and the outer brace is never closed.
  std::ofstream(*file) << "{\"" << row.id << "\": {\"pid\": -1}";
  auto closed = close_unwatched_command_logs(*connection_);
  ASSERT_FALSE(closed.ok());
  // Tests the start of the message alone, as the detail after it depends on how the text fails to
  // parse.
  EXPECT_EQ(closed.error().rfind("The process notes file " + file->string() + " is damaged: ", 0), 0u)
      << closed.error();
  // With unreadable notes no row is closed: a file that says nothing reliable must not turn
  // commands that may still run into failures.
  EXPECT_EQ(stored(row.id)->status, "running");

  ASSERT_TRUE(add_process_note(row.id, {1, "other-boot/1"}).ok());
  auto notes = read_process_notes();
  ASSERT_TRUE(notes.ok()) << notes.error();
  // The new note is the file's entire content; nothing is rescued from the damaged text.
  EXPECT_EQ(*notes, (ProcessNotes{{row.id, {1, "other-boot/1"}}}));
  auto now_closed = close_unwatched_command_logs(*connection_);
  ASSERT_TRUE(now_closed.ok()) << now_closed.error();
  // Closing works again at once. The note names a process that does not exist with that start
  // mark, so the row is closed and its note dropped.
  EXPECT_EQ(*now_closed, 1u);
  EXPECT_TRUE(read_process_notes()->empty());
}

// Twenty processes of the program note and drop processes at once, as programs starting
// teleoperations side by side do: every note acknowledged and not dropped is in the file.
TEST_F(CommandLogRecording, TwentyProcessesNotingAtOnceLoseNoNote) {
  constexpr int kWriters = 20;
  constexpr int kNotes = 30;
  // Holds the writers back until all of them have been started. Without it the first ones could be
  // done before the last begin, and there would be little overlap to test.
  StartGate go;
  ASSERT_TRUE(go.ready());
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The body runs in a process of its own, so its reference to `w` sees that process's copy and
    // keeps the value it had at the start, however far the loop here has gone on.
    writers.push_back(in_child([&] {
      go.wait();
      for (int n = 0; n < kNotes; ++n) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(n);
        // A note that is refused ends the writer with false, which shows as an exit code other
        // than 0 below.
        if (!add_process_note(id, {static_cast<std::uint32_t>(n + 1), "boot/" + std::to_string(w)}).ok())
          return false;
        // Every third note is dropped again, as a finished row drops its own.
        if (n % 3 == 2 && !remove_process_notes({id}).ok()) return false;
      }
      return true;
    }));
  }
  go.open();  // the gate opens for all at once
  // Also waits for the writers, so the file is read after the last one is done.
  for (const pid_t pid : writers) EXPECT_EQ(exit_code(pid), 0);
  auto notes = read_process_notes();
  ASSERT_TRUE(notes.ok()) << notes.error();
  // Of the 30 notes of a writer, those with n = 2, 5, ... 29 were dropped, which is 10. That
  // leaves 20 for each of the 20 writers, 400 in all. The ids hold the writer's number, so no two
  // writers share one.
  ProcessNotes expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kNotes; ++n) {
      if (n % 3 != 2)
        expected.emplace("w" + std::to_string(w) + "-" + std::to_string(n),
                         ProcessNote{static_cast<std::uint32_t>(n + 1), "boot/" + std::to_string(w)});
    }
  }
  EXPECT_EQ(notes->size(), expected.size());
  EXPECT_EQ(*notes, expected);
}

// A link, a FIFO or a folder in place of the notes file is refused with its reason, by the start
// and by a new note alike, and never followed: a link's target keeps its content and its mode.
// A link or a FIFO in place of the lock file beside it is refused the same way.
TEST_F(CommandLogRecording, ALinkOrAFifoInPlaceOfTheNotesFileIsRefusedAndLeftAlone) {
  const auto file = process_notes_file();
  ASSERT_TRUE(file);
  const std::filesystem::path folder = file->parent_path();
  const std::filesystem::path lock = folder / ".command_log_processes.json.lock";
  // Lies outside the notes folder and serves as the link's target in the two link cases.
  const std::filesystem::path outside = folder.parent_path() / "outside.json";
  // Well-formed notes, so a refusal cannot be put down to the content and must come from the link
  // itself.
  const std::string outside_text = R"({"r": {"pid": 1, "process_started": "x"}})";
  const std::string link_error = "it is a symbolic link, which is not followed";
  const std::string other_error = "it is not a regular file (a FIFO, a folder, a socket or a device)";
  struct Case {
    std::string what;
    std::filesystem::path at;
    int kind;  // 0 link, 1 FIFO, 2 folder
  } cases[] = {{"link", *file, 0},
               {"FIFO", *file, 1},
               {"folder", *file, 2},
               {"lock link", lock, 0},
               {"lock FIFO", lock, 1}};
  const command_log::Model row = record({"cmd", std::nullopt, std::nullopt});
  for (const auto& c : cases) {
    // Clears what the previous case put there. For a link this removes the link and not the file
    // it points to.
    for (const auto& path : {*file, lock}) std::filesystem::remove_all(path);
    std::filesystem::create_directories(folder);
    std::ofstream(outside) << outside_text;
    // Deliberately wider than the notes file's own 0600: had the link been followed and the mode
    // tightened, the check below would see it.
    std::filesystem::permissions(outside, std::filesystem::perms(0644));
    if (c.kind == 0) std::filesystem::create_symlink(outside, c.at);
    if (c.kind == 1) {
      // Opening a FIFO with no one at its other end can block, so that the calls below return at
      // all is part of what is tested.
      ASSERT_EQ(::mkfifo(c.at.c_str(), 0600), 0);
    }
    if (c.kind == 2) std::filesystem::create_directory(c.at);
    const std::string reason = c.kind == 0 ? link_error : other_error;
    const bool of_lock = c.at == lock;
    const std::string expected = of_lock
                                     ? "The lock file " + lock.string() + " cannot be opened: " + reason
                                     : "The process notes file " + file->string() + " is refused: " + reason;
    const Status added = add_process_note(row.id, {1, "other-boot/1"});
    ASSERT_FALSE(added.ok()) << c.what;
    EXPECT_EQ(added.error(), expected) << c.what;
    // For the lock file just the new note is tried; the start is checked against the notes file's
    // own cases.
    if (!of_lock) {
      auto closed = close_unwatched_command_logs(*connection_);
      ASSERT_FALSE(closed.ok()) << c.what;
      EXPECT_EQ(closed.error(), expected) << c.what;
    }
    EXPECT_EQ(test::slurp(outside), outside_text) << c.what;
    EXPECT_EQ(std::filesystem::status(outside).permissions(), std::filesystem::perms(0644)) << c.what;
    // `symlink_status` looks at the entry itself and not at a link's target, so a link replaced by
    // a regular file would be noticed.
    EXPECT_EQ(std::filesystem::symlink_status(c.at).type(), c.kind == 0 ? std::filesystem::file_type::symlink
                                                            : c.kind == 1
                                                                ? std::filesystem::file_type::fifo
                                                                : std::filesystem::file_type::directory)
        << c.what << " stays as it was";
  }
  // The refused starts closed nothing, although the row had been recorded before the first case.
  EXPECT_EQ(stored(row.id)->status, "running");
  for (const auto& path : {*file, lock}) std::filesystem::remove_all(path);
}

// Counts the renames onto one name in a folder, by the folder's own events.
class RenameCounter {
 public:
  RenameCounter(const std::filesystem::path& folder, std::string name) : name_(std::move(name)) {
    // Non-blocking, so that `take` stops when the queue is empty instead of waiting for another
    // event. The folder must exist by now, and renames made before the watch is added are not
    // counted.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The folder is watched and not the file, because a rename puts a different file under the
    // name and a watch on the old one would not follow. IN_MOVED_TO is reported for the name that
    // the rename ends on.
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0);
  }
  ~RenameCounter() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice.
  RenameCounter(const RenameCounter&) = delete;
  RenameCounter& operator=(const RenameCounter&) = delete;
  // The renames since the last call (the events are all queued once the renames returned).
  std::size_t take() {
    std::size_t count = 0;
    // The bytes are read below as event structures, which need that alignment; a plain char array
    // does not promise it.
    alignas(inotify_event) char buffer[65536];
    // One read may return several events. Reading goes on until it returns nothing or fails, which
    // is how an empty non-blocking queue ends the loop.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // The name is padded with zero bytes that are counted in `len`. Comparing it as a C string
        // stops at the first of them, and events for other names in the folder are passed over.
        if (event->len > 0 && name_ == event->name) ++count;
        // Events differ in length: a fixed head and then `len` bytes of name. A step by the head's
        // size alone would land inside the name.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Many notes of processes that ended while no program ran are closed by one rewrite of the
// notes file, not one per note; a note of a process that still runs stays.
TEST_F(CommandLogRecording, AStartClosesManyNotesWithOneRewrite) {
  constexpr int kRows = 400;
  const auto file = process_notes_file();
  ASSERT_TRUE(file);
  std::string content = "{";
  std::vector<std::string> ids;
  for (int i = 0; i < kRows; ++i) {
    ids.push_back(record({"cmd " + std::to_string(i), std::nullopt, std::nullopt}).id);
    // Process 1 with a start mark that is not its own counts as ended, so each of these rows is
    // due to be closed. The file is written by hand to have the notes in place without going
    // through `add_process_note`.
    content += (i == 0 ? "\"" : ",\"") + ids.back() + R"(": {"pid": 1, "process_started": "other-boot/1"})";
  }
  const command_log::Model live = record({"live", std::nullopt, std::nullopt});
  // The true start mark of this process. Together with its id it makes the one note that must be
  // taken as still running.
  const auto own = platform::process_start_time(platform::current_process_id());
  ASSERT_TRUE(own);
  content += ",\"" + live.id + "\": {\"pid\": " + std::to_string(platform::current_process_id()) +
             ", \"process_started\": \"" + *own + "\"}}";
  std::filesystem::create_directories(file->parent_path());
  std::ofstream(*file) << content;

  // Starts counting once the file is in place, so the rename counted below belongs to the closing.
  RenameCounter renames(file->parent_path(), file->filename().string());
  auto closed = close_unwatched_command_logs(*connection_);
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(*closed, static_cast<std::size_t>(kRows));
  // One rename for 400 closed rows. A rewrite per note would give 400, with the cost growing with
  // the square of the number of notes.
  EXPECT_EQ(renames.take(), 1u);
  // The first and the last row stand for the rest, whose number the count above has settled.
  for (const std::string& id : {ids.front(), ids.back()}) EXPECT_EQ(stored(id)->status, "failed");
  EXPECT_EQ(*read_process_notes(), (ProcessNotes{{live.id, {platform::current_process_id(), *own}}}));
  // Nothing left to close: nothing is written.
  ASSERT_TRUE(close_unwatched_command_logs(*connection_).ok());
  EXPECT_EQ(renames.take(), 0u);
}

// A notes file larger than any the program writes is damaged: it is not read into memory, the
// start reports it, and the next note replaces it.
TEST_F(CommandLogRecording, ANotesFileBeyondTheBoundIsReportedAsDamaged) {
  const auto file = process_notes_file();
  ASSERT_TRUE(file);
  std::filesystem::create_directories(file->parent_path());
  {
    // The inner block closes the stream, so the content is fully written before the file is looked
    // at.
    std::ofstream out(*file);
    out << "{";
    // Valid notes, more than 4 MiB of them.
    for (int i = 0; out.tellp() <= (std::streamoff{4} << 20); ++i)
      out << (i == 0 ? "\"" : ",\"") << "row-" << i << R"(": {"pid": 1, "process_started": "other-boot/1"})";
    out << "}";
  }
  auto closed = close_unwatched_command_logs(*connection_);
  ASSERT_FALSE(closed.ok());
  // 4194304 is 4 * 1024 * 1024. The loop stops once the text is past that, and the notes are
  // well-formed, so size is the sole reason for the refusal. The message is compared whole.
  EXPECT_EQ(closed.error(),
            "The process notes file " + file->string() + " is damaged: larger than 4194304 bytes");
  const command_log::Model row = record({"cmd", std::nullopt, std::nullopt});
  ASSERT_TRUE(add_process_note(row.id, {1, "other-boot/1"}).ok());
  // The thousands of earlier notes are gone: the replacement starts from an empty set, as with any
  // damaged file.
  EXPECT_EQ(*read_process_notes(), (ProcessNotes{{row.id, {1, "other-boot/1"}}}));
}

TEST(ElapsedMillis, CountsWholeMillisecondsTowardZero) {
  struct Case {
    const char* from;
    const char* to;
    std::int64_t expected;
  };
  // Fractions are cut toward zero in both directions: one nanosecond forward or back is 0, not -1.
  // The whole difference is cut and not each time by itself, so .0005 to .0025 is exactly 2.
  // Across the 300 years, 109572 days make 9467020800000 ms; starting half a millisecond later
  // leaves 9467020799999.5, which is cut to ...799999.
  const Case cases[] = {
      {"2025-07-14T09:30:00Z", "2025-07-14T09:30:01.9999Z", 1999},
      {"2025-07-14T09:30:01.5Z", "2025-07-14T09:30:00Z", -1500},
      {"2025-07-14T09:30:00.999999999Z", "2025-07-14T09:30:01Z", 0},
      {"2025-07-14T09:30:01Z", "2025-07-14T09:30:00.999999999Z", 0},
      {"2025-07-14T09:30:00.0005Z", "2025-07-14T09:30:00.0025Z", 2},
      {"2025-07-14T09:30:00Z", "2025-07-15T09:30:00Z", 86'400'000},
      // Spans over about 292 years, beyond what a nanosecond count can hold.
      {"1700-01-01T00:00:00.5Z", "2000-01-01T00:00:00Z", 9'467'020'799'500},
      {"2000-01-01T00:00:00Z", "1700-01-01T00:00:00.5Z", -9'467'020'799'500},
      {"1700-01-01T00:00:00.0005Z", "2000-01-01T00:00:00Z", 9'467'020'799'999},
      {"2000-01-01T00:00:00Z", "1700-01-01T00:00:00.0005Z", -9'467'020'799'999},
      {"1700-01-01T00:00:00Z", "2000-01-01T00:00:00.0025Z", 9'467'020'800'002},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elapsed_millis(at(c.from), at(c.to)), c.expected) << c.from << " -> " << c.to;
  }
}

TEST_F(CommandLogRecording, ListingReplyKeepsItsKeyOrder) {
  // Recorded without a robot type, so the reply ends the row with a null robot, which the last key
  // below relies on.
  record({"cmd", std::nullopt, std::nullopt});
  // Empty filters and paging mean the defaults, which the end of the reply shows as page 1 with 20
  // rows.
  auto page = get_command_logs_paginated(*connection_, {}, {});
  ASSERT_TRUE(page.ok()) << page.error();
  // The order of keys can be seen in the written text, so the check works on that and not on the
  // parsed value.
  const std::string written = json::to_string(*page);
  const std::string element_keys[] = {
      "\"id\"",         "\"command\"",       "\"description\"", "\"status\"",         "\"exit_code\"",
      "\"output\"",     "\"error_message\"", "\"robot_id\"",    "\"owned_robot_id\"", "\"execution_time_ms\"",
      "\"started_at\"", "\"completed_at\"",  "\"created_at\"",  "\"updated_at\"",     "\"deleted_at\"",
      "\"robot\":null}"};
  std::size_t at_position = written.find("{\"data\":[{");
  ASSERT_EQ(at_position, 0u) << written;
  for (const std::string& key : element_keys) {
    // Each search begins where the previous key was found. A key that comes too early is therefore
    // not found, and the assertion names it. The quotes belong to the search, so "robot_id" is not
    // taken for the end of "owned_robot_id".
    const std::size_t next = written.find(key, at_position);
    ASSERT_NE(next, std::string::npos) << key << " in " << written;
    at_position = next;
  }
  // The paging fields follow the rows in this order, with has_previous closing the reply.
  EXPECT_NE(written.find(R"(}],"total":1,"page":1,"page_size":20,"total_pages":1,"has_next":false,)"
                         R"("has_previous":false})"),
            std::string::npos)
      << written;
}

}  // namespace
}  // namespace quorin::command_log_service
