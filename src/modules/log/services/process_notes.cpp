#include "modules/log/services/process_notes.hpp"

#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/json/json.hpp"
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

// Read, change and write happen as one step for every caller of this process.
std::mutex g_file_mutex;

Expected<fs::path> notes_file() {
  auto file = process_notes_file();
  if (!file) return err("Failed to get app data directory");
  return std::move(*file);
}

Error damaged(const fs::path& file, std::string_view why) {
  return err("The process notes file " + directory::path_text(file) + " is damaged: " + std::string(why));
}

Expected<ProcessNotes> read_locked(const fs::path& file) {
  std::string content;
  if (const int e = platform::read_file_contents(file, content); e == ENOENT) {
    return ProcessNotes{};
  } else if (e != 0) {
    return err(platform::os_error(e));
  }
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

Status write_locked(const fs::path& file, const ProcessNotes& notes) {
  json::Object entries;
  for (const auto& [id, note] : notes) {
    entries.emplace(id, json::Value(json::Object{{std::string(kPid), json::Value(note.pid)},
                                                 {std::string(kStarted), json::Value(note.started)}}));
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return err(platform::os_error(ec.value()));
  // A file that someone opened up to others is closed again before it is replaced.
  if (fs::exists(file, ec)) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return err(platform::os_error(ec.value()));
  const std::string content = json::to_string_pretty(json::Value(std::move(entries)));
  if (const int e = platform::replace_file_contents(file, content, 0600); e != 0)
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
  auto read = read_locked(*file);
  ProcessNotes notes = read ? std::move(*read) : ProcessNotes{};
  notes.insert_or_assign(std::string(id), std::move(note));
  return write_locked(*file, notes);
}

Status remove_process_notes(const std::vector<std::string>& ids) {
  auto file = notes_file();
  if (!file) return std::move(file).take_error();
  std::lock_guard lock(g_file_mutex);
  auto notes = read_locked(*file);
  if (!notes) return std::move(notes).take_error();
  std::size_t removed = 0;
  for (const std::string& id : ids) removed += notes->erase(id);
  if (removed == 0) return {};
  return write_locked(*file, *notes);
}

}  // namespace quorin::command_log_service
