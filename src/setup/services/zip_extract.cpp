#include "setup/services/zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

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

// lstat-based kinds: a link is never taken for what it points to.
bool is_real_dir(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Moves everything in from into into, entry by entry: a folder over a folder is merged, anything
// else replaces what had that name.
Status move_into(const fs::path& from, const fs::path& into, const fs::path& shown_into) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path name = source.filename();
    const fs::path dest = into / name;
    const bool source_dir = is_real_dir(source);
    if (source_dir && is_real_dir(dest)) {
      if (auto moved = move_into(source, dest, shown_into / name); !moved) return moved;
      continue;
    }
    if (exists_no_follow(dest) && (source_dir || is_real_dir(dest))) {
      fs::remove_all(dest, ec);
      if (ec)
        return err("Failed to write " + shown(shown_into / name) + ": " + platform::os_error(ec.value()));
    }
    if (::rename(source.c_str(), dest.c_str()) != 0) {
      return err("Failed to write " + shown(shown_into / name) + ": " + platform::os_error(errno));
    }
  }
  if (ec) return err("Failed to write " + shown(shown_into) + ": " + platform::os_error(ec.value()));
  return {};
}

Status write_entry(ZipEntryReader& reader, const fs::path& file, const fs::path& display,
                   std::vector<char>& buffer) {
  process::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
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
Status check_room(const ZipArchive& zip, const fs::path& archive, const fs::path& target,
                  const ExtractLimits& limits) {
  const std::uint64_t total = declared_total(zip);
  const std::string declares =
      "Refusing to extract " + shown(archive) + ": its entries declare " + std::to_string(total) + " bytes";
  if (total > limits.max_total_bytes) {
    return err(declares + ", more than the limit of " + std::to_string(limits.max_total_bytes) + " bytes");
  }
  struct statvfs disk {};
  if (::statvfs(target.c_str(), &disk) != 0) {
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

Status extract_lerobot_zip(const fs::path& archive, const fs::path& target, const ExtractLimits& limits) {
  process::UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return err("Failed to open " + shown(archive) + ": " + platform::os_error(errno));
  auto zip = ZipArchive::open(std::move(file));
  if (!zip) return err("Failed to read zip: " + zip.error());

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return err("Failed to create directory " + shown(target) + ": " + platform::os_error(ec.value()));
  if (auto room = check_room(*zip, archive, target, limits); !room) return room;
  auto made = StagingFolder::create(target, kExtractStagingPrefix);
  if (!made) {
    return err("Failed to create directory " +
               shown(target / (std::string(kExtractStagingPrefix) + "XXXXXX")) + ": " + made.error());
  }
  const StagingFolder& staging = *made;

  std::vector<char> buffer(kCopyBuffer);
  fs::path last_parent;  // the folder made last, so that a run of files in one folder makes it once
  for (std::size_t i = 0; i < zip->size(); ++i) {
    const ZipEntryInfo& info = zip->entry(i);
    auto reader = zip->open_entry(i);
    if (!reader) return err("Zip entry error: " + reader.error());
    auto relative = module_entry(info.name);
    if (!relative) continue;
    const fs::path staged = staging.path() / *relative;
    const fs::path display = target / *relative;
    if (info.is_dir()) {
      fs::create_directories(staged, ec);
      if (ec)
        return err("Failed to create directory " + shown(display) + ": " + platform::os_error(ec.value()));
      continue;
    }
    const fs::path parent = staged.parent_path();
    if (parent != last_parent) {
      fs::create_directories(parent, ec);
      if (ec) {
        return err("Failed to create directory " + shown(display.parent_path()) + ": " +
                   platform::os_error(ec.value()));
      }
      last_parent = parent;
    }
    if (auto written = write_entry(*reader, staged, display, buffer); !written) return written;
  }
  // Only the module's folder leaves the staging folder; an archive that made none leaves nothing.
  const fs::path staged = staging.path() / kModuleFolder;
  if (!is_real_dir(staged)) return {};
  const fs::path module = target / kModuleFolder;
  if (is_real_dir(module)) return move_into(staged, module, module);
  if (exists_no_follow(module) && ::unlink(module.c_str()) != 0) {
    return err("Failed to write " + shown(module) + ": " + platform::os_error(errno));
  }
  if (::rename(staged.c_str(), module.c_str()) != 0) {
    return err("Failed to write " + shown(module) + ": " + platform::os_error(errno));
  }
  return {};
}

}  // namespace quorin::setup
