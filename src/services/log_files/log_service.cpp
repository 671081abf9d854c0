/*
 * Finds the log folder, reads and merges the ends of its log files, clears them and appends
 * frontend messages. Every operation on logs starts with resolve_log_dir, so the folder is
 * prepared before it is read or written. The merged view gives each line a millisecond key taken
 * from its leading time stamp, sorts on that key and keeps the newest lines. Requested limits are
 * clamped before they reach the readers.
 */
#include "services/log_files/log_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/types/decimal.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"
#include "services/log_files/rotating_log.hpp"

namespace quorin::log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFrontendLog = "frontend.log";

// With a fallback of 400 and a maximum of 2000, an absent value gives 400, 0 gives 1 and 5000
// gives 2000. Clamping comes before the cast, so a huge request cannot be cut down to an arbitrary
// size_t.
std::size_t clamp_limit(std::optional<std::uint64_t> given, std::uint64_t fallback, std::uint64_t most) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(given.value_or(fallback), 1, most));
}

// The n digits at `from` of a line at least from + n long (n at most 4).
bool digits(std::string_view s, std::size_t from, std::size_t n, int& out) {
  const auto value = parse_decimal<unsigned>(s.substr(from, n));
  out = static_cast<int>(value.value_or(0));
  return value.has_value();
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end. January and February
  // therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0 becomes year -1, which must fall in era
  // -1 and not in era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the last term moves day 0 to 1970-01-01. That date
  // has era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// m must be 1 to 12, as it indexes the table; log_line_sort_key tests the month before it calls
// this.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The sort key of a line without a time stamp: before every stamped line.
constexpr std::int64_t kNoTimestamp = std::numeric_limits<std::int64_t>::min();

}  // namespace

Expected<fs::path> resolve_log_dir() {
  fs::path base;
  // The project root is looked up only when the platform gives no data folder.
  if (auto data = platform::app_data_dir()) {
    base = *data;
  } else {
    auto root = directory::resolve_project_root();
    if (!root) return err("Failed to resolve log directory: " + root.error());
    base = *root;
  }
  fs::path dir = base / "logs";
  if (Status made = make_log_folder(dir); !made) return err("Failed to create log dir: " + made.error());
  return dir;
}

std::int64_t log_line_sort_key(std::string_view line) {
  constexpr std::int64_t kNone = kNoTimestamp;
  // The stamp "YYYY-MM-DD HH:MM:SS.mmm" takes 23 characters. This length check must come first,
  // because the fixed positions read below rely on it.
  if (line.size() < 23 || line[19] != '.') return kNone;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(line, 0, 4, y) || line[4] != '-' || !digits(line, 5, 2, mo) || line[7] != '-' ||
      !digits(line, 8, 2, d) || line[10] != ' ' || !digits(line, 11, 2, h) || line[13] != ':' ||
      !digits(line, 14, 2, mi) || line[16] != ':' || !digits(line, 17, 2, s)) {
    return kNone;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 59) return kNone;
  int fraction = 0;
  // A sign with two digits is accepted in place of three digits: ".-05" counts as minus 5
  // milliseconds and sorts just before its second.
  if (line[20] == '+' || line[20] == '-') {
    int two = 0;
    if (!digits(line, 21, 2, two)) return kNone;
    fraction = line[20] == '-' ? -two : two;
  } else if (!digits(line, 20, 3, fraction)) {
    return kNone;
  }
  // No time zone is applied, so keys only order lines written in the same zone. "1970-01-02
  // 00:00:01.250" gives 86401 seconds and the key 86401250.
  const std::int64_t seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return seconds * 1000 + fraction;
}

Expected<std::vector<std::string>> read_all_log_tails(const fs::path& folder, std::size_t total,
                                                      std::size_t per_file) {
  struct Entry {
    std::int64_t key;
    std::string line;
  };
  std::vector<std::string> result;
  if (total == 0 || per_file == 0) return result;
  platform::OpenFolder dir;
  auto names = log_folder_entries(folder, dir);
  if (!names) return std::move(names).take_error();
  std::vector<Entry> entries;  // in reading order, which breaks ties in the sort below
  for (const auto& name : *names) {
    struct stat info {};
    // Sub-folders are not logs; anything else that is no regular file of the folder's own (a
    // link, a FIFO, a mount point) is refused by the read below, by name.
    if (::fstatat(dir.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) continue;
    // The text ".log" may stand anywhere in the name, so "app.log.1" is read as well.
    if (!utf8::is_valid(name) || name.find(".log") == std::string::npos) continue;
    auto lines = read_log_tail(folder / name, per_file);
    // One unreadable file fails the whole call; lines already gathered from other files are
    // dropped.
    if (!lines) return std::move(lines).take_error();
    // A line without a time stamp (a traceback's, a message's second line) belongs to the
    // stamped line before it in its file and stays under it; only lines before the file's
    // first stamp sort first.
    std::int64_t previous = kNoTimestamp;
    // Only the file's last per_file lines are seen here, so a continuation line whose stamped line
    // was cut off has no key to inherit and sorts first.
    for (auto& line : *lines) {
      std::int64_t key = log_line_sort_key(line);
      if (key == kNoTimestamp) key = previous;
      previous = key;
      entries.push_back(Entry{key, std::move(line)});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // The oldest entries are at the front, so the surplus is skipped there: 450 entries with a total
  // of 400 start at index 50.
  const std::size_t skip = entries.size() > total ? entries.size() - total : 0;
  result.reserve(entries.size() - skip);
  for (std::size_t i = skip; i < entries.size(); ++i) result.push_back(std::move(entries[i].line));
  return result;
}

Expected<std::string> get_log_dir() {
  auto dir = resolve_log_dir();
  if (!dir) return std::move(dir).take_error();
  // The text form replaces invalid UTF-8, so for such a path it may not name the real folder; code
  // that opens files uses resolve_log_dir instead.
  return directory::path_text(*dir);
}

Expected<std::uint64_t> clear_log_dir() {
  auto dir = resolve_log_dir();
  if (!dir) return std::move(dir).take_error();
  return clear_log_files(*dir);
}

Expected<std::vector<std::string>> get_log_tail_all(std::optional<std::uint64_t> max_lines,
                                                    std::optional<std::uint64_t> max_lines_per_file) {
  auto dir = resolve_log_dir();
  if (!dir) return std::move(dir).take_error();
  return read_all_log_tails(*dir, clamp_limit(max_lines, 400, 2000),
                            clamp_limit(max_lines_per_file, 200, 1000));
}

Expected<std::vector<std::string>> get_frontend_log_tail(std::optional<std::uint64_t> max_lines) {
  auto dir = resolve_log_dir();
  if (!dir) return std::move(dir).take_error();
  return read_log_tail(*dir / kFrontendLog, clamp_limit(max_lines, 200, 1000));
}

// The level becomes part of the tag, so "warn" is written as "frontend/warn". The only error
// returned is a failure to resolve the log folder.
Status write_frontend_log(std::string_view level, std::string_view message) {
  auto dir = resolve_log_dir();
  if (!dir) return std::move(dir).take_error();
  append_log_line(*dir / kFrontendLog, "frontend/" + std::string(level), message);
  return {};
}

Expected<std::string> get_lerobot_quorin_dir() {
  auto dir = directory::get_lerobot_dir();
  if (!dir) return std::move(dir).take_error();
  return directory::path_text(*dir);
}

}  // namespace quorin::log
