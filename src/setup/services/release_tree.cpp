#include "setup/services/release_tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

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

}  // namespace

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
    return err("Failed to install the update: the installed tree " + text::path_text(installed_path) +
               " cannot be read: " + text::os_error(ec.value()));
  }
  struct stat current {};
  if (::lstat(installed.c_str(), &current) != 0 || !S_ISDIR(current.st_mode)) {
    return err("Failed to install the update: the installed tree " + text::path_text(installed) +
               " is not a folder");
  }
  // mkdtemp makes the folder 0700: nobody else can put a file into the tree being staged.
  std::string pattern =
      (installed.parent_path() / ("." + installed.filename().string() + "-update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return err("Failed to install the update: cannot create the staging folder: " + text::os_error(errno));
  }
  StagingFolder staging{fs::path(pattern)};
  if (auto unpacked = unpack_release_archive(archive_path, staging.path()); !unpacked) return unpacked;

  struct stat entry {};
  if (::lstat((staging.path() / program).c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) {
    return err("Failed to install the update: the release holds no " + program.string());
  }
  if (::chmod(staging.path().c_str(), current.st_mode & 07777) != 0) {
    return err("Failed to install the update: " + text::os_error(errno));
  }
  if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    return err("Failed to install the update: cannot swap in the new tree: " + text::os_error(errno));
  }
  // The staging path now holds the old tree, which the guard removes.
  return {};
}

}  // namespace quorin::setup
