#pragma once
// A .tar.gz made in memory with libarchive, entries exactly as given (also ones that tar itself
// would refuse to write, such as "../outside").

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quorin::test {

struct TarItem {
  enum Kind { File, Folder, Link };
  std::string name;
  std::string content;   // for files
  unsigned mode = 0644;  // file or folder permissions
  Kind kind = File;
  std::string link_target;  // for links

  static TarItem file(std::string name, std::string content, unsigned mode = 0644) {
    return TarItem{std::move(name), std::move(content), mode, File, {}};
  }
  static TarItem folder(std::string name) { return TarItem{std::move(name), {}, 0755, Folder, {}}; }
  static TarItem link(std::string name, std::string target) {
    return TarItem{std::move(name), {}, 0777, Link, std::move(target)};
  }
};

// The release's list of its files, as the install writes it: the given paths and the list's own,
// sorted, one a line.
inline constexpr const char* kReleaseFileList = "share/quorin-studio/release-files.txt";
inline std::string release_file_list(std::vector<std::string> paths) {
  paths.emplace_back(kReleaseFileList);
  std::sort(paths.begin(), paths.end());
  std::string text;
  for (const auto& path : paths) text += path + "\n";
  return text;
}

inline std::string make_tar_gz(const std::vector<TarItem>& items) {
  std::vector<char> buffer(16 * 1024 * 1024);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& item : items) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    if (item.kind == TarItem::Folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, item.mode);
    } else if (item.kind == TarItem::Link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, item.link_target.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, item.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    }
    archive_write_header(a, entry);
    if (item.kind == TarItem::File) archive_write_data(a, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

}  // namespace quorin::test
