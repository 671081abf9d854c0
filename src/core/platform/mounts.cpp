/*
 * Finds mount points under a folder from the process's mount table, and separately asks statx for
 * the id of one path's mount. For the table, each line's mount point is cut out, its escapes are
 * decoded, and it is kept if it lies below the folder.
 */
#include "core/platform/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>

namespace quorin::platform {

namespace fs = std::filesystem;

namespace {

// A mount point as the table writes it: a blank, a tab, a line break and a backslash as octal
// escapes ("\040").
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    // The bound keeps all three digits inside the field; a backslash without them is copied as it
    // stands. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out +=
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

bool strictly_below(const fs::path& path, const fs::path& folder) {
  // Compares whole path components, so /a/bc is not below /a/b; /a/b itself is not either, since
  // nothing of it is left over.
  const auto [mismatch, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch == folder.end() && rest != path.end();
}

}  // namespace

int mounts_below(const fs::path& folder, std::vector<fs::path>& found) {
  found.clear();
  std::ifstream table("/proc/self/mountinfo");
  if (!table.is_open()) return errno != 0 ? errno : ENOENT;
  for (std::string line; std::getline(table, line);) {
    // id parent major:minor root mount-point ...
    std::size_t start = 0;
    std::string_view field;
    for (int i = 0; i < 5; ++i) {
      const std::size_t end = std::min(line.find(' ', start), line.size());
      field = std::string_view(line).substr(start, end - start);
      start = end + 1;
    }
    const fs::path point(unescaped(field));
    if (strictly_below(point, folder)) found.push_back(point);
  }
  if (table.bad()) return EIO;
  std::sort(found.begin(), found.end());
  // Mounts stacked on one point repeat it in the table; unique drops only neighbours, so it needs
  // the sort first.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return 0;
}

std::optional<std::uint64_t> mount_id(const fs::path& path) {
  struct statx info {};
  // A successful statx may still lack the id, so the mask is checked before the field is read.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &info) != 0 ||
      (info.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return info.stx_mnt_id;
}

}  // namespace quorin::platform
