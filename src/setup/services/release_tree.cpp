#include "setup/services/release_tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/mounts.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/text.hpp"
#include "services/process/unique_fd.hpp"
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

// A writer's error with the system's cause when libarchive's text leaves it out ("Write failed"
// on a full disk: "Write failed: No space left on device (os error 28)").
std::string write_error(archive* a) {
  std::string text = archive_error(a);
  const int cause = archive_errno(a);
  if (cause > 0 && text.find(std::strerror(cause)) == std::string::npos)
    text += ": " + platform::os_error(cause);
  return text;
}

bool is_plain_file(const fs::path& path) {
  struct stat entry {};
  return ::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode);
}

// A line of the list shown in an error: its bytes below 0x20 (a NUL among them) as \xNN.
std::string shown_line(std::string_view line) {
  std::string out;
  for (const char c : utf8::lossy(line)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
      continue;
    }
    std::array<char, 5> escaped{};
    std::snprintf(escaped.data(), escaped.size(), "\\x%02X", byte);
    out += escaped.data();
  }
  return out;
}

// Whether the line names a path inside the tree in one spelling only: relative, no empty, "." or
// ".." part (so neither "./a", "a/", "a//b" nor "/a"), no NUL.
bool is_plain_relative_path(std::string_view line) {
  if (line.empty() || line.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t end = std::min(line.find('/', start), line.size());
    const std::string_view part = line.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Up to five of the names, then how many more.
std::string named(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 5;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

struct HeldFiles {
  std::vector<std::string> strays;   // held and not listed, sorted (a folder once, not its content)
  std::vector<std::string> missing;  // listed and not held as a file or a link, sorted
};

// The tree's list read and compared with what the tree holds. The list must be a file of the
// tree whose every line is a plain relative path, each once; list_name names it in errors.
Expected<HeldFiles> held_release_files(const fs::path& tree_path, const std::string& list_name) {
  const std::string tree = directory::path_text(tree_path);
  const fs::path list_path = tree_path / kReleaseFileList;
  std::ifstream list(list_path, std::ios::binary);
  if (!list.is_open() || !is_plain_file(list_path)) {
    return err("Failed to install the update: " + tree + " holds no list of the release's files (" +
               std::string(kReleaseFileList) +
               "); the program replaces only a folder of its own that a release installed");
  }
  std::set<std::string> files;
  std::set<std::string> folders;
  std::size_t number = 0;
  for (std::string line; std::getline(list, line);) {
    ++number;
    const auto bad = [&](std::string_view why) {
      return err("Failed to install the update: line " + std::to_string(number) + " of " + list_name +
                 " (\"" + shown_line(line) + "\") " + std::string(why));
    };
    if (!is_plain_relative_path(line)) return bad("is not a plain relative path inside the tree");
    if (!files.insert(line).second) return bad("names a file that an earlier line names");
    for (fs::path up = fs::path(line).parent_path(); !up.empty(); up = up.parent_path()) {
      folders.insert(up.generic_string());
    }
  }
  if (list.bad()) return err("Failed to install the update: cannot read " + list_name);
  HeldFiles held;
  std::set<std::string> seen;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree_path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(tree_path).generic_string();
    std::error_code kind;
    const bool folder = it->symlink_status(kind).type() == fs::file_type::directory;
    if (folder ? folders.count(relative) != 0 : files.count(relative) != 0) {
      if (!folder) seen.insert(relative);
      continue;
    }
    held.strays.push_back(relative);
    if (folder) it.disable_recursion_pending();
  }
  if (ec)
    return err("Failed to install the update: cannot read " + tree + ": " + platform::os_error(ec.value()));
  std::sort(held.strays.begin(), held.strays.end());
  std::set_difference(files.begin(), files.end(), seen.begin(), seen.end(), std::back_inserter(held.missing));
  return held;
}

// The record of an installation under way, beside the tree: the staging folder's name and the
// identities (device, inode) of the staging folder and of the installed tree. The staging name
// holds the new tree until the swap and the old tree after it; a later start removes what the
// name holds only while it is one of the two that the record identifies.
constexpr std::string_view kRecordSuffix = "-update.record";

std::string staging_prefix(const fs::path& installed) {
  return "." + installed.filename().string() + "-update-";
}
fs::path record_path(const fs::path& installed) {
  return installed.parent_path() / ("." + installed.filename().string() + std::string(kRecordSuffix));
}

struct Identity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> folder_identity(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return Identity{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
}

struct InstallRecord {
  std::string staging;  // a name in the tree's parent
  Identity staging_id;
  Identity tree_id;
};

Status write_install_record(const fs::path& installed, const InstallRecord& record) {
  const fs::path file = record_path(installed);
  const std::string content =
      "staging " + record.staging + "\nstaging-id " + std::to_string(record.staging_id.device) + " " +
      std::to_string(record.staging_id.inode) + "\ntree-id " + std::to_string(record.tree_id.device) + " " +
      std::to_string(record.tree_id.inode) + "\n";
  process::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
      ::fsync(fd.get()) != 0) {
    return err("cannot write " + directory::path_text(file) + ": " + platform::os_error(errno));
  }
  if (const int e = platform::sync_folder(file.parent_path()); e != 0) {
    return err("cannot write " + directory::path_text(file) + ": " + platform::os_error(e));
  }
  return {};
}

// The record, when it is a plain file of this user's in the form write_install_record writes
// and names a folder of the staging form directly beside the tree.
std::optional<InstallRecord> read_install_record(const fs::path& installed) {
  const fs::path file = record_path(installed);
  process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size > 4096) {
    return std::nullopt;
  }
  std::string content(static_cast<std::size_t>(info.st_size), '\0');
  if (::read(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    return std::nullopt;
  std::istringstream in(content);
  InstallRecord record;
  std::string key;
  std::string key2;
  std::string key3;
  if (!(in >> key >> record.staging >> key2 >> record.staging_id.device >> record.staging_id.inode >> key3 >>
        record.tree_id.device >> record.tree_id.inode) ||
      key != "staging" || key2 != "staging-id" || key3 != "tree-id") {
    return std::nullopt;
  }
  const std::string prefix = staging_prefix(installed);
  const bool staging_form = record.staging.size() == prefix.size() + 6 &&
                            record.staging.rfind(prefix, 0) == 0 &&
                            record.staging.find('/') == std::string::npos;
  if (!staging_form) return std::nullopt;
  return record;
}

void remove_install_record(const fs::path& installed) {
  std::error_code ignored;
  fs::remove(record_path(installed), ignored);
}

// Removes an old tree by its own list: its listed files, then its folders once empty. What
// else it holds was written into the tree while the update ran: it is moved into the installed
// tree at its own place instead. Answers the names that could be kept nowhere (they stay in old,
// which then stays too).
std::vector<std::string> remove_old_tree(const fs::path& old, const fs::path& installed) {
  std::set<std::string> folders;
  {
    std::ifstream list(old / kReleaseFileList, std::ios::binary);
    std::vector<std::string> files;
    for (std::string line; std::getline(list, line);) {
      if (is_plain_relative_path(line)) files.push_back(line);
    }
    // The list goes last: a removal cut short is taken up again by the same list.
    const auto list_line = std::find(files.begin(), files.end(), std::string(kReleaseFileList));
    if (list_line != files.end()) std::rotate(list_line, list_line + 1, files.end());
    for (const std::string& line : files) {
      bool through_link = false;
      for (fs::path up = fs::path(line).parent_path(); !up.empty(); up = up.parent_path()) {
        folders.insert(up.generic_string());
        struct stat info {};
        if (::lstat((old / up).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) through_link = true;
      }
      if (!through_link) (void)::unlink((old / line).c_str());
    }
  }
  const auto remove_empty_folders = [&] {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)::rmdir((old / *it).c_str());
    (void)::rmdir(old.c_str());
  };
  remove_empty_folders();
  if (!folder_identity(old)) return {};
  std::vector<std::string> unkept;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(old, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(old).generic_string();
    std::error_code kind;
    const bool folder = it->symlink_status(kind).type() == fs::file_type::directory;
    if (folder && folders.count(relative) != 0) continue;
    if (folder) it.disable_recursion_pending();
    const fs::path target = installed / relative;
    std::error_code made;
    fs::create_directories(target.parent_path(), made);
    if (made || ::renameat2(AT_FDCWD, it->path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      unkept.push_back(relative);
    }
  }
  remove_empty_folders();
  return unkept;
}

}  // namespace

Status check_release_tree(const fs::path& installed) {
  // A mount in the tree shows another tree under the same device number: replacing or removing
  // the tree would write in that one.
  std::vector<fs::path> mounts;
  if (const int e = platform::mounts_below(installed, mounts); e != 0) {
    return err("Failed to install the update: the mount table cannot be read: " + platform::os_error(e));
  }
  if (!mounts.empty()) {
    return err("Failed to install the update: " + directory::path_text(mounts.front()) +
               " is a mount point in the installed tree; the program replaces only a folder of its own");
  }
  auto held = held_release_files(installed, directory::path_text(installed / kReleaseFileList));
  if (!held) return std::move(held).take_error();
  if (held->strays.empty()) return {};
  return err("Failed to install the update: " + directory::path_text(installed) + " holds " +
             named(held->strays) +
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
    // No file of a release runs with its owner's or group's rights (setuid, setgid).
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return err("Failed to unpack the update: " + write_error(writer.get()));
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
          return err("Failed to unpack the update: " + write_error(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return err("Failed to unpack the update: " + write_error(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return err("Failed to unpack the update: " + write_error(writer.get()));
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
  const std::string prefix = staging_prefix(installed);
  // An old tree that a killed installation left goes by its list first, as it may hold a file
  // written into it during that installation.
  remove_killed_install_leftovers(installed);
  // A record that stays names what could not go: a new one would lose it.
  if (const auto left = read_install_record(installed); left || fs::is_symlink(record_path(installed))) {
    return err(
        "Failed to install the update: " + directory::path_text(record_path(installed)) +
        " names what an earlier update left, which could not be removed" +
        (left ? " (" + directory::path_text(installed.parent_path() / left->staging) + ")" : std::string()));
  }
  remove_leftover_folders(installed.parent_path(), prefix);
  auto made = StagingFolder::create(installed.parent_path(), prefix);
  if (!made) return err("Failed to install the update: cannot create the staging folder: " + made.error());
  StagingFolder& staging = *made;
  const auto staging_id = folder_identity(staging.path());
  const auto tree_id = folder_identity(installed);
  if (!staging_id || !tree_id) return err("Failed to install the update: the staging folder cannot be read");
  // The installed tree is held as the staging folder is: after the exchange it is the old tree,
  // which a start of the program meanwhile then leaves to this installation.
  process::UniqueFd tree_lock(::open(installed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (tree_lock) (void)::flock(tree_lock.get(), LOCK_EX | LOCK_NB);
  if (auto recorded =
          write_install_record(installed, {staging.path().filename().string(), *staging_id, *tree_id});
      !recorded) {
    return err("Failed to install the update: " + recorded.error());
  }
  // Gone with whatever this installation leaves by its end, once nothing it names is left.
  struct RecordGuard {
    fs::path installed;
    bool keep = false;
    ~RecordGuard() {
      if (!keep) remove_install_record(installed);
    }
  } record{installed};
  if (auto unpacked = unpack_release_archive(archive_path, staging.path()); !unpacked) return unpacked;

  for (const fs::path& needed : {program, fs::path(kReleaseFileList)}) {
    if (!is_plain_file(staging.path() / needed)) {
      return err("Failed to install the update: the release holds no " + needed.string());
    }
  }
  // The list is what the next update replaces: it names exactly what the release holds.
  auto held = held_release_files(staging.path(), "the release's " + std::string(kReleaseFileList));
  if (!held) return std::move(held).take_error();
  if (!held->missing.empty()) {
    return err("Failed to install the update: the release lists " + named(held->missing) +
               ", which it does not hold");
  }
  if (!held->strays.empty()) {
    return err("Failed to install the update: the release holds " + named(held->strays) +
               ", which its list does not name");
  }
  if (::chmod(staging.path().c_str(), current.st_mode & 07777) != 0) {
    return err("Failed to install the update: " + platform::os_error(errno));
  }
  // What was written into the tree while the release was unpacked is somebody's: the tree is
  // checked again at the swap, and what comes in after this check is kept by the removal below.
  if (auto own = check_release_tree(installed); !own) return own;
  // The new tree is on the disk whole before its name changes, and the exchange before the old
  // tree goes: a power cut at any moment leaves the old tree or the new one, each whole, under the
  // installed name, with the record telling which the staging name holds.
  if (const int e = platform::sync_file_system(staging.path()); e != 0) {
    return err("Failed to install the update: cannot write the new tree to the disk: " +
               platform::os_error(e));
  }
  if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    return err("Failed to install the update: cannot swap in the new tree: " + platform::os_error(errno));
  }
  if (const int e = platform::sync_folder(installed.parent_path()); e != 0) {
    // The old tree stays, under the staging name, for the next start to remove.
    staging.keep();
    record.keep = true;
    return err(
        "Failed to install the update: the new release is installed, but the exchange cannot be written "
        "to the disk: " +
        platform::os_error(e));
  }
  // The staging path now holds the old tree, which goes by its own list only.
  const fs::path old = staging.path();
  staging.keep();
  const std::vector<std::string> unkept = remove_old_tree(old, installed);
  if (!unkept.empty()) {
    // The record stays: the next start tries again to keep them, by the list alone.
    record.keep = true;
    return err("Failed to install the update: the new release is installed, but " + named(unkept) +
               ", written into the tree during the update, could not be kept in it and stays in " +
               directory::path_text(old));
  }
  return {};
}

void remove_killed_install_leftovers(const fs::path& installed_path) {
  std::error_code ec;
  const fs::path installed = fs::canonical(installed_path, ec);
  if (ec) return;
  const auto record = read_install_record(installed);
  if (!record) return;
  const fs::path named = installed.parent_path() / record->staging;
  struct stat info {};
  if (::lstat(named.c_str(), &info) != 0) {
    if (errno == ENOENT) remove_install_record(installed);
    return;
  }
  const auto id = folder_identity(named);
  const auto tree = folder_identity(installed);
  // Only the record's own two folders, never the installed tree whichever of them it is now.
  if (!id || info.st_uid != ::geteuid() || !tree || *id == *tree) return;
  const bool staging = *id == record->staging_id;
  if (!staging && *id != record->tree_id) return;
  // A folder still locked is an installation that runs.
  process::UniqueFd held(::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Nothing is removed through a mount made in it since.
  std::vector<fs::path> mounts;
  if (platform::mounts_below(named, mounts) != 0 || !mounts.empty()) return;
  if (staging) {
    std::error_code ignored;
    fs::remove_all(named, ignored);
  } else if (!remove_old_tree(named, installed).empty()) {
    return;
  }
  remove_install_record(installed);
}

}  // namespace quorin::setup
