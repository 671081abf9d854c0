#include "modules/log/services/process_notes.hpp"

#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "core/platform/platform.hpp"
#include "services/directory/text.hpp"

namespace quorin::command_log_service {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "command_log_processes.json";
constexpr std::string_view kPid = "pid";
constexpr std::string_view kStarted = "process_started";

// Read, change and write happen as one step for every caller of this process, and under the
// file's lock (json::StoredFile) for every process of the program.
std::mutex g_file_mutex;

// A notes file is a few notes of running processes; one this large is not a notes file, and is
// not read whole into memory.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

// A failure that is not the file's content: a notes file that is a link or a FIFO is refused,
// never replaced, and the error of a read that failed is passed on.
struct ReadFailure {
  Error error;
  bool damaged = false;  // the file is there and regular, but not a notes file
};

Expected<json::StoredFile> notes_file() {
  auto file = process_notes_file();
  if (!file) return err("Failed to get app data directory");
  // Owner-only whatever the mode of the file it replaces: one that someone opened up to others
  // is closed again.
  return json::StoredFile("process notes file", file->parent_path(), file->filename(),
                          {0600, platform::ExistingMode::Replace, kMaxFileBytes});
}

Error damaged(const fs::path& file, std::string_view why) {
  return err("The process notes file " + directory::path_text(file) + " is damaged: " + std::string(why));
}

Expected<ProcessNotes> parse_notes(const fs::path& file, std::string_view content) {
  auto parsed = json::parse(content);
  if (!parsed) return damaged(file, parsed.error());
  if (!parsed->is_object()) return damaged(file, "not an object");
  ProcessNotes notes;
  for (const auto& [id, entry] : parsed->as_object()) {
    const json::Value* pid = entry.find(kPid);
    const json::Value* started = entry.find(kStarted);
    const auto number = pid != nullptr ? pid->as_u64() : std::nullopt;
    if (!number || *number > std::numeric_limits<std::uint32_t>::max() || started == nullptr ||
        !started->is_string()) {
      return damaged(file, "the note of " + id + " has no process id and start time");
    }
    notes.emplace(id, ProcessNote{static_cast<std::uint32_t>(*number), started->as_string()});
  }
  return notes;
}

// The notes from what reading the file gave, or why there are none to read.
std::variant<ProcessNotes, ReadFailure> notes_of(const json::StoredFile& file, int read,
                                                 const std::string& content) {
  if (read == ENOENT) return ProcessNotes{};
  if (read == EFBIG) {
    return ReadFailure{damaged(file.path(), "larger than " + std::to_string(kMaxFileBytes) + " bytes"), true};
  }
  if (read != 0) return ReadFailure{err(file.error_text(read))};
  auto notes = parse_notes(file.path(), content);
  if (!notes) return ReadFailure{std::move(notes).take_error(), true};
  return std::move(*notes);
}

Expected<ProcessNotes> read_or_fail(std::variant<ProcessNotes, ReadFailure> read) {
  if (auto* failure = std::get_if<ReadFailure>(&read)) return std::move(failure->error);
  return std::move(std::get<ProcessNotes>(read));
}

Status write_locked(const json::StoredFile::Locked& locked, const ProcessNotes& notes) {
  json::Object entries;
  for (const auto& [id, note] : notes) {
    entries.emplace(id, json::Value(json::Object{{std::string(kPid), json::Value(note.pid)},
                                                 {std::string(kStarted), json::Value(note.started)}}));
  }
  return locked.write(json::to_string_pretty(json::Value(std::move(entries))));
}

}  // namespace

std::optional<fs::path> process_notes_file() {
  auto folder = platform::app_data_dir();
  if (!folder) return std::nullopt;
  return *folder / kFileName;
}

Expected<ProcessNotes> read_process_notes() {
  auto file = notes_file();
  if (!file) return std::move(file).take_error();
  std::lock_guard lock(g_file_mutex);
  std::string content;
  const int read = file->read_raw(content);
  return read_or_fail(notes_of(*file, read, content));
}

Status add_process_note(std::string_view id, ProcessNote note) {
  auto file = notes_file();
  if (!file) return std::move(file).take_error();
  std::lock_guard lock(g_file_mutex);
  auto locked = file->lock();
  if (!locked) return std::move(locked).take_error();
  std::string content;
  auto read = notes_of(*file, locked->read_raw(content), content);
  ProcessNotes notes;
  if (auto* failure = std::get_if<ReadFailure>(&read)) {
    if (!failure->damaged) return std::move(failure->error);
  } else {
    notes = std::move(std::get<ProcessNotes>(read));
  }
  notes.insert_or_assign(std::string(id), std::move(note));
  return write_locked(*locked, notes);
}

Status remove_process_notes(const std::vector<std::string>& ids) {
  auto file = notes_file();
  if (!file) return std::move(file).take_error();
  // No file, no note to remove: nothing is created for it.
  std::error_code ec;
  if (ids.empty() || (!fs::exists(fs::symlink_status(file->path(), ec)) && !ec)) return {};
  std::lock_guard lock(g_file_mutex);
  auto locked = file->lock();
  if (!locked) return std::move(locked).take_error();
  std::string content;
  auto notes = read_or_fail(notes_of(*file, locked->read_raw(content), content));
  if (!notes) return std::move(notes).take_error();
  std::size_t removed = 0;
  for (const std::string& id : ids) removed += notes->erase(id);
  if (removed == 0) return {};
  return write_locked(*locked, *notes);
}

}  // namespace quorin::command_log_service
