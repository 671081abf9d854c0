#include "setup/services/zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/platform/beneath.hpp"
#include "core/platform/fd_write.hpp"
#include "core/platform/os_error.hpp"
#include "services/directory/text.hpp"
#include "setup/services/staging_folder.hpp"
#include "setup/services/zip_reader.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 128 * 1024;

std::string shown(const fs::path& path) { return directory::path_text(path); }

// Moves everything in the open folder `from` into the open folder `into`, entry by entry, by
// name in each: a folder over a folder is merged, anything else replaces what had that name (a
// link there is replaced, never followed; a mount point there is refused, never removed through).
Status move_into(int from, int into, const fs::path& shown_into) {
  std::vector<std::string> names;
  if (const int e = platform::folder_names(from, names); e != 0)
    return err("Failed to write " + shown(shown_into) + ": " + platform::os_error(e));
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return err("Failed to write " + shown(shown_into / name) + ": " + platform::os_error(errno));
    const bool source_dir = S_ISDIR(info.st_mode);
    const int dest = platform::entry_kind_at(into, name, true);
    if (dest == platform::kCrossesMount) {
      return err("Failed to write " + shown(shown_into / name) + ": " +
                 platform::file_error_text(platform::kCrossesMount));
    }
    if (source_dir && dest == 0) {
      int sub_from = -1;
      int sub_into = -1;
      if (const int e = platform::open_beneath(from, name, O_RDONLY | O_DIRECTORY, 0, sub_from); e != 0)
        return err("Failed to write " + shown(shown_into / name) + ": " + platform::file_error_text(e));
      const platform::OpenFolder source(sub_from);
      if (const int e = platform::open_beneath(into, name, O_RDONLY | O_DIRECTORY, 0, sub_into); e != 0)
        return err("Failed to write " + shown(shown_into / name) + ": " + platform::file_error_text(e));
      const platform::OpenFolder target(sub_into);
      if (auto moved = move_into(source.fd(), target.fd(), shown_into / name); !moved) return moved;
      continue;
    }
    if (dest != ENOENT && (source_dir || dest == 0)) {
      const platform::OpenFolder held(::fcntl(into, F_DUPFD_CLOEXEC, 0));
      if (const int e = platform::remove_entry_at(held, name); e != 0)
        return err("Failed to write " + shown(shown_into / name) + ": " + platform::file_error_text(e));
    }
    if (::renameat(from, name.c_str(), into, name.c_str()) != 0) {
      return err("Failed to write " + shown(shown_into / name) + ": " + platform::os_error(errno));
    }
  }
  return {};
}

// Writes the entry to the file `name` of the open folder `dir`, a new regular file (never through
// a link, nor into a FIFO or a device in its place).
Status write_entry(ZipEntryReader& reader, int dir, const std::string& name, const fs::path& display,
                   std::vector<char>& buffer) {
  process::UniqueFd out(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat info {};
  if (out && (::fstat(out.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    out.reset();
    errno = ENXIO;
  }
  if (!out) return err("Failed to create " + shown(display) + ": " + platform::os_error(errno));
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return err("Failed to write " + shown(display) + ": " + n.error());
    if (*n == 0) break;
    if (const int e = platform::write_all(out.get(), std::string_view(buffer.data(), *n)); e != 0) {
      return err("Failed to write " + shown(display) + ": " + platform::os_error(e));
    }
  }
  if (::close(out.release()) != 0)
    return err("Failed to write " + shown(display) + ": " + platform::os_error(errno));
  return {};
}

// The entry's path below the target when it lies in the module's folder: no other entry is
// written, so nothing of the archive lands beside the module (the downloaded archive, the setup's
// own records) or stays after an archive without the module.
std::optional<fs::path> module_entry(std::string_view name) {
  auto relative = enclosed_name(name);
  if (!relative || relative->empty() || *relative->begin() != kModuleFolder) return std::nullopt;
  return relative;
}

// What the entries that would be written declare, added up (saturating).
std::uint64_t declared_total(const ZipArchive& zip) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < zip.size(); ++i) {
    const ZipEntryInfo& info = zip.entry(i);
    if (info.is_dir() || !module_entry(info.name)) continue;
    total = info.size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + info.size;
  }
  return total;
}

// Refuses an archive whose entries declare more than the limit or than target has free. Each
// entry's reader stops at its declared size, so the declared total bounds what is written.
Status check_room(const ZipArchive& zip, const fs::path& archive, int target_fd, const fs::path& target,
                  const ExtractLimits& limits) {
  const std::uint64_t total = declared_total(zip);
  const std::string declares =
      "Refusing to extract " + shown(archive) + ": its entries declare " + std::to_string(total) + " bytes";
  if (total > limits.max_total_bytes) {
    return err(declares + ", more than the limit of " + std::to_string(limits.max_total_bytes) + " bytes");
  }
  struct statvfs disk {};
  if (::fstatvfs(target_fd, &disk) != 0) {
    return err("Failed to read the free space of " + shown(target) + ": " + platform::os_error(errno));
  }
  const auto free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  if (total > free_bytes) {
    return err(declares + ", more than the " + std::to_string(free_bytes) + " bytes free in " +
               shown(target));
  }
  return {};
}

}  // namespace

std::optional<fs::path> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (slashed.empty() || slashed.front() == '/') return std::nullopt;
  // A drive letter ("C:"), which on Windows roots the path.
  if (slashed.size() >= 2 && std::isalpha(static_cast<unsigned char>(slashed[0])) != 0 && slashed[1] == ':') {
    return std::nullopt;
  }
  fs::path out;
  int depth = 0;
  std::size_t start = 0;
  while (start <= slashed.size()) {
    const std::size_t end = std::min(slashed.find('/', start), slashed.size());
    const std::string_view part = std::string_view(slashed).substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
      out = out.parent_path();
      continue;
    }
    ++depth;
    out /= std::string(part);
  }
  return out;
}

namespace {

// A folder below the staging folder, made when missing (never through a link or a mount point).
Status staged_folder(int staging, const fs::path& relative, const fs::path& display,
                     platform::OpenFolder& folder) {
  if (const int e = platform::open_folder_beneath(staging, relative, true, folder); e != 0) {
    return err("Failed to create directory " + shown(display) + ": " + platform::file_error_text(e));
  }
  return {};
}

Status extract_from(process::UniqueFd file, const fs::path& archive, const platform::OpenFolder& target,
                    const fs::path& target_path, const ExtractLimits& limits) {
  auto zip = ZipArchive::open(std::move(file));
  if (!zip) return err("Failed to read zip: " + zip.error());
  if (auto room = check_room(*zip, archive, target.fd(), target_path, limits); !room) return room;
  auto made = StagingFolder::create(target, target_path, kExtractStagingPrefix);
  if (!made) {
    return err("Failed to create directory " +
               shown(target_path / (std::string(kExtractStagingPrefix) + "XXXXXX")) + ": " + made.error());
  }
  const StagingFolder& staging = *made;

  std::vector<char> buffer(kCopyBuffer);
  // The folder opened last, so that a run of files in one folder opens it once.
  std::optional<fs::path> last_parent;
  platform::OpenFolder parent_folder;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    const ZipEntryInfo& info = zip->entry(i);
    auto reader = zip->open_entry(i);
    if (!reader) return err("Zip entry error: " + reader.error());
    auto relative = module_entry(info.name);
    if (!relative) continue;
    const fs::path display = target_path / *relative;
    if (info.is_dir()) {
      platform::OpenFolder folder;
      if (auto madeit = staged_folder(staging.fd(), *relative, display, folder); !madeit) return madeit;
      continue;
    }
    const fs::path parent = relative->parent_path();
    if (!last_parent || parent != *last_parent) {
      last_parent.reset();
      if (auto madeit = staged_folder(staging.fd(), parent, display.parent_path(), parent_folder); !madeit)
        return madeit;
      last_parent = parent;
    }
    if (auto written =
            write_entry(*reader, parent_folder.fd(), relative->filename().native(), display, buffer);
        !written)
      return written;
  }
  // Only the module's folder leaves the staging folder; an archive that made none leaves nothing.
  const std::string module_name(kModuleFolder);
  struct stat info {};
  if (::fstatat(staging.fd(), module_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
    return {};
  const fs::path module = target_path / kModuleFolder;
  const int present = platform::entry_kind_at(target.fd(), module_name, true);
  if (present == 0) {
    int from = -1;
    int into = -1;
    if (const int e = platform::open_beneath(staging.fd(), module_name, O_RDONLY | O_DIRECTORY, 0, from);
        e != 0)
      return err("Failed to write " + shown(module) + ": " + platform::file_error_text(e));
    const platform::OpenFolder source(from);
    if (const int e = platform::open_beneath(target.fd(), module_name, O_RDONLY | O_DIRECTORY, 0, into);
        e != 0)
      return err("Failed to write " + shown(module) + ": " + platform::file_error_text(e));
    const platform::OpenFolder destination(into);
    return move_into(source.fd(), destination.fd(), module);
  }
  if (platform::is_refusal(present)) {
    return err("Failed to write " + shown(module) + ": it is refused: " + platform::file_error_text(present));
  }
  // A plain file in the module folder's place is replaced.
  if (present == ENOTDIR && ::unlinkat(target.fd(), module_name.c_str(), 0) != 0) {
    return err("Failed to write " + shown(module) + ": " + platform::os_error(errno));
  }
  if (::renameat(staging.fd(), module_name.c_str(), target.fd(), module_name.c_str()) != 0) {
    return err("Failed to write " + shown(module) + ": " + platform::os_error(errno));
  }
  return {};
}

}  // namespace

Status extract_lerobot_zip(const fs::path& archive, const fs::path& target, const ExtractLimits& limits) {
  process::UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return err("Failed to open " + shown(archive) + ": " + platform::os_error(errno));
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return err("Failed to create directory " + shown(target) + ": " + platform::os_error(ec.value()));
  const platform::OpenFolder folder(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0)
    return err("Failed to create directory " + shown(target) + ": " + platform::os_error(errno));
  return extract_from(std::move(file), archive, folder, target, limits);
}

Status extract_lerobot_zip_at(const platform::OpenFolder& target, const fs::path& target_path,
                              const std::string& archive_name, const ExtractLimits& limits) {
  const fs::path archive = target_path / archive_name;
  int fd = -1;
  if (const int e = platform::open_beneath(target.fd(), archive_name, O_RDONLY, 0, fd); e != 0) {
    if (platform::is_refusal(e))
      return err("Failed to open " + shown(archive) + ": it is refused: " + platform::file_error_text(e));
    return err("Failed to open " + shown(archive) + ": " + platform::os_error(e));
  }
  // Read with blocking reads: the guard opened a regular file.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return extract_from(process::UniqueFd(fd), archive, target, target_path, limits);
}

}  // namespace quorin::setup
