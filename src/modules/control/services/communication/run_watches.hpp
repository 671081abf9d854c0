#pragma once
// What this program knows of the robot host runs it started: for each robot computer
// (robot_computer), the end key of the last run it started there whose whole end it has not seen
// yet, the robot's boot id then, and whether a stop has looked for what that run left since. The
// run's supervisor gives the robot's answers that key only once it has seen every process of the
// run end, and no process of the run can read it: a run whose supervisor was killed and whose
// records on the robot were removed as well is never taken for one that ended whole.
//
// Kept in memory, and across the program's restarts in a file of its own (run_watch_file), read
// and written whole under its lock, so that two programs of the user share it. While that file
// cannot be read (damaged, not a file of the user's own), every computer counts as watched, with
// the reason, and the file is left as it is.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorin::ssh_service {

struct RunWatch {
  std::string end_key;
  std::string boot;
  bool looked = false;
  // Not kept: why this program cannot say which runs it started (its run file cannot be read).
  // Such a watch has no end key and never ends; the file's owner removes or mends the file.
  std::string doubt;
  bool operator==(const RunWatch&) const = default;
};

// The file in the application data folder; none when that folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> run_watch_file();

class RunWatches {
 public:
  // In memory only.
  RunWatches() = default;
  // In the file as well: what it holds is read now, and each change is written to it.
  explicit RunWatches(std::filesystem::path file);

  [[nodiscard]] std::optional<RunWatch> find(const std::string& computer) const;
  void set(const std::string& computer, const RunWatch& watch);
  void erase(const std::string& computer);

 private:
  // The file's watches read into watches_; false (and watches_ as they were) when it cannot be
  // read. Under mutex_.
  bool reload() const;
  void change(const std::string& computer, const std::optional<RunWatch>& watch);

  mutable std::mutex mutex_;
  mutable std::map<std::string, RunWatch, std::less<>> watches_;
  mutable std::string unreadable_;
  std::optional<std::filesystem::path> file_;
};

}  // namespace quorin::ssh_service
