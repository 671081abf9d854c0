#pragma once
// Which process runs behind each running command-log row: its id and its start time, which
// tells it apart from a later process that the system gave the same id. They are kept outside
// the database, in the owner-only file "command_log_processes.json" of the application data
// folder, replaced whole at every change. A start of the program reads them to close the rows
// of processes that ended while no program was watching them.
//
// Every change reads the file and writes it anew under one lock of the process and the file's
// lock beside it, which the program's other processes take for their changes too. A file larger
// than a few MiB is damaged; a link or a FIFO in its place is refused, never followed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorin::command_log_service {

struct ProcessNote {
  std::uint32_t pid = 0;
  std::string started;  // platform::process_start_time's text
  bool operator==(const ProcessNote&) const = default;
};

// By command-log row id.
using ProcessNotes = std::map<std::string, ProcessNote, std::less<>>;

// The file in the application data folder; none when that folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> process_notes_file();

// The notes; none when the file does not exist. A file that is not a notes file is an error
// ("The process notes file ... is damaged: ...").
[[nodiscard]] Expected<ProcessNotes> read_process_notes();

// Adds (or replaces) the note of row `id`. A damaged file is replaced by one with this note; a
// link or anything else but a regular file in its place is an error and stays as it is.
[[nodiscard]] Status add_process_note(std::string_view id, ProcessNote note);

// Removes the notes of the given rows; a row without a note is passed over, and the file is
// not written when nothing changes.
[[nodiscard]] Status remove_process_notes(const std::vector<std::string>& ids);

}  // namespace quorin::command_log_service
