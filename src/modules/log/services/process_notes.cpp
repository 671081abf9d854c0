#include "modules/log/services/process_notes.hpp"

#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "core/json/json.hpp"
#include "core/platform/file_lock.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "services/directory/text.hpp"

namespace quorin::command_log_service {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "command_log_processes.json";
constexpr std::string_view kPid = "pid";
constexpr std::string_view kStarted = "process_started";

// Read, change and write happen as one step for every caller of this process, and under the
// file's lock (platform::FileLock) for every process of the program.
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

Expected<fs::path> notes_file() {
  auto file = process_notes_file();
  if (!file) return err("Failed to get app data directory");
  return std::move(*file);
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

// The notes, or why there are none to read.
std::variant<ProcessNotes, ReadFailure> read_notes(const fs::path& file) {
  std::string content;
  if (const int e = platform::read_own_file(file, content, kMaxFileBytes); e == ENOENT) {
    return ProcessNotes{};
  } else if (e == EFBIG) {
    return ReadFailure{damaged(file, "larger than " + std::to_string(kMaxFileBytes) + " bytes"), true};
  } else if (e == ELOOP || e == platform::kNotRegularFile) {
    return ReadFailure{err("The process notes file " + directory::path_text(file) +
                           " is refused: " + platform::file_error_text(e))};
  } else if (e != 0) {
    return ReadFailure{err(platform::os_error(e))};
  }
  auto notes = parse_notes(file, content);
  if (!notes) return ReadFailure{std::move(notes).take_error(), true};
  return std::move(*notes);
}

Expected<ProcessNotes> read_locked(const fs::path& file) {
  auto read = read_notes(file);
  if (auto* failure = std::get_if<ReadFailure>(&read)) return std::move(failure->error);
  return std::move(std::get<ProcessNotes>(read));
}

Expected<platform::FileLock> lock_notes(const fs::path& file) {
  platform::FileLock lock;
  if (const int e = lock.lock(file); e != 0) {
    return err("The process notes file " + directory::path_text(file) +
               " cannot be locked: " + platform::file_error_text(e));
  }
  return lock;
}

Status write_locked(const fs::path& file, const ProcessNotes& notes) {
  json::Object entries;
  for (const auto& [id, note] : notes) {
    entries.emplace(id, json::Value(json::Object{{std::string(kPid), json::Value(note.pid)},
                                                 {std::string(kStarted), json::Value(note.started)}}));
  }
  const std::string content = json::to_string_pretty(json::Value(std::move(entries)));
  // Owner-only whatever the mode of the file it replaces: one that someone opened up to others
  // is closed again.
  if (const int e = platform::replace_file_contents(file, content, 0600, platform::ExistingMode::Replace);
      e != 0)
    return err(platform::os_error(e));
  return {};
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
  return read_locked(*file);
}

Status add_process_note(std::string_view id, ProcessNote note) {
  auto file = notes_file();
  if (!file) return std::move(file).take_error();
  std::lock_guard lock(g_file_mutex);
  auto file_lock = lock_notes(*file);
  if (!file_lock) return std::move(file_lock).take_error();
  auto read = read_notes(*file);
  ProcessNotes notes;
  if (auto* failure = std::get_if<ReadFailure>(&read)) {
    if (!failure->damaged) return std::move(failure->error);
  } else {
    notes = std::move(std::get<ProcessNotes>(read));
  }
  notes.insert_or_assign(std::string(id), std::move(note));
  return write_locked(*file, notes);
}

Status remove_process_notes(const std::vector<std::string>& ids) {
  auto file = notes_file();
  if (!file) return std::move(file).take_error();
  // No file, no note to remove: nothing is created for it.
  std::error_code ec;
  if (ids.empty() || (!fs::exists(fs::symlink_status(*file, ec)) && !ec)) return {};
  std::lock_guard lock(g_file_mutex);
  auto file_lock = lock_notes(*file);
  if (!file_lock) return std::move(file_lock).take_error();
  auto notes = read_locked(*file);
  if (!notes) return std::move(notes).take_error();
  std::size_t removed = 0;
  for (const std::string& id : ids) removed += notes->erase(id);
  if (removed == 0) return {};
  return write_locked(*file, *notes);
}

}  // namespace quorin::command_log_service
