#include "setup/services/release_tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/platform/os_error.hpp"
#include "services/directory/text.hpp"
#include "setup/services/staging_folder.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

bool is_plain_file(const fs::path& path) {
  struct stat entry {};
  return ::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode);
}

}  // namespace

Status check_release_tree(const fs::path& installed) {
  const std::string tree = directory::path_text(installed);
  std::ifstream list(installed / kReleaseFileList);
  if (!list.is_open() || !is_plain_file(installed / kReleaseFileList)) {
    return err("Failed to install the update: " + tree + " holds no list of the release's files (" +
               std::string(kReleaseFileList) +
               "); the program replaces only a folder of its own that a release installed");
  }
  std::set<std::string> files;
  std::set<std::string> folders;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    files.insert(line);
    for (fs::path up = fs::path(line).parent_path(); !up.empty(); up = up.parent_path()) {
      folders.insert(up.generic_string());
    }
  }
  std::vector<std::string> strays;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(installed, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(installed).generic_string();
    std::error_code kind;
    const bool folder = it->symlink_status(kind).type() == fs::file_type::directory;
    if (folder ? folders.count(relative) != 0 : files.count(relative) != 0) continue;
    strays.push_back(relative);
    if (folder) it.disable_recursion_pending();
  }
  if (ec)
    return err("Failed to install the update: cannot read " + tree + ": " + platform::os_error(ec.value()));
  if (strays.empty()) return {};
  std::sort(strays.begin(), strays.end());
  std::string named = strays.front();
  if (strays.size() > 1) named += " and " + std::to_string(strays.size() - 1) + " more";
  return err("Failed to install the update: " + tree + " holds " + named +
             ", which the installed release does not list; the program replaces only a folder of its own");
}

Status unpack_release_archive(const fs::path& archive_path, const fs::path& destination) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return err("Failed to unpack the update: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Entry names are checked below and written below destination, an absolute path; libarchive
  // refuses to follow a link that an earlier entry made.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return err("Failed to unpack the update: " + archive_error(reader.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return err("Failed to unpack the update: " + archive_error(reader.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const fs::path relative = fs::path(name).lexically_normal();
    if (name.empty() || relative.is_absolute())
      return err("Failed to unpack the update: invalid entry " + name);
    for (const auto& part : relative) {
      if (part == "..") return err("Failed to unpack the update: invalid entry " + name);
    }
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return err("Failed to unpack the update: unsupported entry " + name);
    }
    if (archive_entry_hardlink(entry) != nullptr)
      return err("Failed to unpack the update: unsupported entry " + name);
    const fs::path target = relative == "." ? destination : destination / relative;
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return err("Failed to unpack the update: " + archive_error(writer.get()));
    }
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) return err("Failed to unpack the update: " + archive_error(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return err("Failed to unpack the update: " + archive_error(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return err("Failed to unpack the update: " + archive_error(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return err("Failed to unpack the update: " + archive_error(writer.get()));
  }
  return {};
}

Status install_release_tree(const fs::path& archive_path, const fs::path& installed_path,
                            const fs::path& program) {
  std::error_code ec;
  const fs::path installed = fs::canonical(installed_path, ec);
  if (ec) {
    return err("Failed to install the update: the installed tree " + directory::path_text(installed_path) +
               " cannot be read: " + platform::os_error(ec.value()));
  }
  struct stat current {};
  if (::lstat(installed.c_str(), &current) != 0 || !S_ISDIR(current.st_mode)) {
    return err("Failed to install the update: the installed tree " + directory::path_text(installed) +
               " is not a folder");
  }
  if (auto own = check_release_tree(installed); !own) return own;
  // The folder is 0700: nobody else can put a file into the tree being staged.
  const std::string prefix = "." + installed.filename().string() + "-update-";
  remove_leftover_folders(installed.parent_path(), prefix);
  auto made = StagingFolder::create(installed.parent_path(), prefix);
  if (!made) return err("Failed to install the update: cannot create the staging folder: " + made.error());
  const StagingFolder& staging = *made;
  if (auto unpacked = unpack_release_archive(archive_path, staging.path()); !unpacked) return unpacked;

  for (const fs::path& needed : {program, fs::path(kReleaseFileList)}) {
    if (!is_plain_file(staging.path() / needed)) {
      return err("Failed to install the update: the release holds no " + needed.string());
    }
  }
  if (::chmod(staging.path().c_str(), current.st_mode & 07777) != 0) {
    return err("Failed to install the update: " + platform::os_error(errno));
  }
  if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    return err("Failed to install the update: cannot swap in the new tree: " + platform::os_error(errno));
  }
  // The staging path now holds the old tree, which the guard removes.
  return {};
}

}  // namespace quorin::setup
