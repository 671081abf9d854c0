/*
 * Keeps the watches in a map and mirrors them to a JSON file when a path was given. Each lookup
 * reads the file afresh, so a change written by another program of the user is seen without a
 * restart. Each change takes the file's lock, reads, alters one entry and writes the whole map
 * back. One mutex guards the map and the reason the file could not be read, and that reason turns
 * a failed lookup into a doubtful watch instead of none.
 */
#include "modules/control/services/communication/run_watches.hpp"

#include <cerrno>
#include <utility>

#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"

namespace quorin {

namespace ssh_service {
namespace {

constexpr std::string_view kFileName = "robot_host_runs.json";

// The file's form: by robot computer.
struct RunWatchFile {
  // The key is robot_computer's text, address and login joined by a newline, so two nicknames for
  // one computer share an entry.
  std::map<std::string, RunWatch> runs;
};

}  // namespace
}  // namespace ssh_service

template <>
struct json::Record<ssh_service::RunWatch> {
  static constexpr std::string_view name = "RunWatch";
  static constexpr unsigned operations = json::kDecodeText | json::kEncodePretty;
  static constexpr auto fields = std::make_tuple(json::field("end_key", &ssh_service::RunWatch::end_key),
                                                 json::field("boot", &ssh_service::RunWatch::boot),
                                                 json::field("looked", &ssh_service::RunWatch::looked));
};

template <>
struct json::Record<ssh_service::RunWatchFile> {
  static constexpr std::string_view name = "RunWatchFile";
  static constexpr unsigned operations = json::kDecodeText | json::kEncodePretty;
  static constexpr auto fields = std::make_tuple(json::field("runs", &ssh_service::RunWatchFile::runs));
};

namespace ssh_service {

namespace {

json::StoredFile stored(const std::filesystem::path& file) {
  return json::StoredFile("robot host run file", file.parent_path(), file.filename(),
                          {0600, platform::ExistingMode::Replace, std::size_t{1} << 20});
}

}  // namespace

std::optional<std::filesystem::path> run_watch_file() {
  auto folder = platform::app_data_dir();
  if (!folder) return std::nullopt;
  return *folder / kFileName;
}

RunWatches::RunWatches(std::filesystem::path file) : file_(std::move(file)) {
  std::lock_guard lock(mutex_);
  // The result can be dropped: a failure stays in unreadable_, and the next find or change reads
  // again.
  static_cast<void>(reload());
}

bool RunWatches::reload() const {
  if (!file_) return true;
  const auto doubt = [&](std::string why) {
    // Every find reloads, so a lasting fault is printed once and again only when its text changes.
    if (why != unreadable_) platform::err_line("[WARN] " + why);
    unreadable_ = std::move(why);
    return false;
  };
  auto text = stored(*file_).read();
  if (!text) return doubt(text.error());
  // No stored text counts as no watches and ends an earlier doubt.
  if (!text->has_value()) {
    watches_.clear();
    unreadable_.clear();
    return true;
  }
  // Parsed into a local first, so that a damaged file leaves watches_ untouched.
  auto read = json::from_str<RunWatchFile>(**text);
  if (!read) return doubt("the robot host run file " + file_->string() + " is damaged: " + read.error());
  unreadable_.clear();
  watches_.clear();
  for (auto& [computer, watch] : read->runs) watches_.emplace(computer, std::move(watch));
  return true;
}

std::optional<RunWatch> RunWatches::find(const std::string& computer) const {
  std::lock_guard lock(mutex_);
  static_cast<void>(reload());
  const auto it = watches_.find(computer);
  // A known watch goes before the doubt, so its end key can still be matched while the file is
  // unreadable.
  if (it != watches_.end()) return it->second;
  // What the file holds cannot be known: any computer may have a run of this program's on it.
  if (!unreadable_.empty()) return RunWatch{{}, {}, true, unreadable_};
  return std::nullopt;
}

void RunWatches::set(const std::string& computer, const RunWatch& watch) { change(computer, watch); }

void RunWatches::erase(const std::string& computer) { change(computer, std::nullopt); }

void RunWatches::change(const std::string& computer, const std::optional<RunWatch>& watch) {
  std::lock_guard lock(mutex_);
  std::optional<json::StoredFile::Locked> held;
  if (file_) {
    auto locked = stored(*file_).lock();
    // A file that cannot be read is kept as it is, for whoever looks into it: the change stays
    // in memory.
    if (locked && reload()) {
      held.emplace(std::move(locked).value());
    } else if (locked) {
      platform::err_line(
          "[WARN] The robot host runs this program started are not kept across its restarts "
          "while its run file cannot be read");
    } else {
      platform::err_line("[WARN] The robot host run file could not be locked: " + locked.error());
    }
  }
  if (watch) {
    watches_[computer] = *watch;
    // A watch that find made up carries a doubt; a stored entry must not.
    watches_[computer].doubt.clear();
  } else {
    watches_.erase(computer);
  }
  // Empty without a file, and also when locking or reading failed, so an unreadable file is not
  // overwritten.
  if (!held) return;
  RunWatchFile file;
  for (const auto& [key, value] : watches_) file.runs.emplace(key, value);
  if (auto written = held->write(json::to_string_pretty(file)); !written)
    platform::err_line("[WARN] The robot host runs this program started are not kept across its restarts: " +
                       written.error());
}

}  // namespace ssh_service
}  // namespace quorin
