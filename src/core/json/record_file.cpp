/*
 * Reads, checks and replaces one file below a root folder, reaching it through a descriptor of its
 * parent folder. Reads without a lock resolve that folder anew on each call, while changes go
 * through lock(), which hands the open folder and the lock to a Locked object. Low-level steps
 * return an int code, 0 for success, which text_of() and error_text() turn into a result or a
 * message. A change that depends on the old content must read and write through one Locked object,
 * or another writer can come in between.
 */
#include "core/json/record_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/platform/beneath.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/utf8.hpp"

namespace quorin::json {

namespace fs = std::filesystem;

// Follows links and accepts a folder too, unlike StoredFile's checks. A dangling link, or an error
// such as a parent that may not be searched, gives false instead of an exception.
bool file_present(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

StoredFile::StoredFile(std::string label, fs::path root, fs::path relative, Options options)
    : label_(std::move(label)), root_(std::move(root)), relative_(std::move(relative)), options_(options) {}

fs::path StoredFile::lock_path() const { return platform::FileLock::lock_file_of(path()); }

std::string StoredFile::shown() const { return path().native(); }

int StoredFile::read_raw(std::string& bytes) const {
  platform::OpenFolder folder;
  if (const int e = platform::open_folder_below(root_, relative_.parent_path(), false, folder); e != 0)
    return e;
  return platform::read_own_file_at(folder, relative_.filename().native(), bytes, options_.max_bytes);
}

int StoredFile::status(struct stat& info) const {
  platform::OpenFolder folder;
  if (const int e = platform::open_folder_below(root_, relative_.parent_path(), false, folder); e != 0)
    return e;
  int probe = -1;
  // O_PATH yields a descriptor without opening the content, so a FIFO cannot block here and no
  // read permission on the file is needed.
  if (const int e = platform::open_beneath(folder.fd(), relative_.filename(), O_PATH, 0, probe); e != 0) {
    return e == EISDIR ? platform::kNotRegularFile : e;
  }
  const platform::OpenFolder probed(probe);
  if (::fstat(probe, &info) != 0) return errno;
  if (S_ISLNK(info.st_mode)) return ELOOP;
  if (!S_ISREG(info.st_mode)) return platform::kNotRegularFile;
  if (info.st_uid != ::geteuid()) return platform::kNotOwnFile;
  return 0;
}

std::string StoredFile::error_text(int error) const {
  if (platform::is_refusal(error)) {
    // open() fails on an empty path, so an empty root is opened as the current folder.
    const platform::OpenFolder root(
        ::open(root_.empty() ? "." : root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return "The " + label_ + " " + shown() +
           " is refused: " + platform::refusal_text(root_, root.fd(), relative_, error);
  }
  if (error == platform::kLockHeld) return "The " + label_ + " " + shown() + " is busy";
  if (error == EFBIG) {
    return "The " + label_ + " " + shown() + " is refused: it is larger than " +
           std::to_string(options_.max_bytes) + " bytes";
  }
  return "The " + label_ + " " + shown() + " cannot be read or written: " + platform::os_error(error);
}

// Keeps absent and empty apart: ENOENT is a success holding no string, while a file of zero bytes
// gives a present, empty string.
Expected<std::optional<std::string>> StoredFile::text_of(int error, std::string bytes) const {
  if (error == ENOENT) return std::optional<std::string>();
  if (error != 0) return err(error_text(error));
  if (!utf8::is_valid(bytes)) return err("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(bytes));
}

Expected<std::optional<std::string>> StoredFile::read() const {
  std::string bytes;
  // A separate statement, because the order of evaluating arguments is unspecified: within one
  // call, bytes could be moved out before it was filled.
  const int e = read_raw(bytes);
  return text_of(e, std::move(bytes));
}

Expected<StoredFile::Locked> StoredFile::lock() const {
  platform::OpenFolder folder;
  if (const int e = platform::open_folder_below(root_, relative_.parent_path(), true, folder); e != 0) {
    return err(error_text(e));
  }
  platform::FileLock lock;
  if (const int e = lock.lock_at(folder, relative_.filename().native()); e == platform::kLockHeld) {
    return err(error_text(e) + ": " + platform::FileLock::held_text("it", lock.holder()));
  } else if (e != 0) {
    return err("The lock file " + lock_path().native() +
               " cannot be opened: " + platform::file_error_text(e));
  }
  // Locked gets its own copy of this StoredFile, so it may outlive the object it came from. The
  // folder moves along, so later steps stay in the folder where the lock was taken, even if its
  // path is renamed meanwhile.
  return Locked(*this, std::move(folder), std::move(lock));
}

Status StoredFile::write(std::string_view bytes) const {
  auto locked = lock();
  if (!locked) return std::move(locked).take_error();
  return locked->write(bytes);
}

int StoredFile::Locked::read_raw(std::string& bytes) const {
  return platform::read_own_file_at(folder_, file_.relative_.filename().native(), bytes,
                                    file_.options_.max_bytes);
}

Expected<std::optional<std::string>> StoredFile::Locked::read() const {
  std::string bytes;
  const int e = read_raw(bytes);
  return file_.text_of(e, std::move(bytes));
}

Status StoredFile::Locked::write(std::string_view bytes) const { return write(bytes, {}); }

Status StoredFile::Locked::write(std::string_view bytes, const std::function<Status()>& before_rename) const {
  // The bound itself is allowed: with the default of 4194304 bytes, that size passes and 4194305
  // is refused, leaving the old file untouched.
  if (bytes.size() > file_.options_.max_bytes) {
    return err("The " + file_.label_ + " " + file_.shown() + " is not written: its new content (" +
               std::to_string(bytes.size()) + " bytes) is larger than the " +
               std::to_string(file_.options_.max_bytes) + " bytes that a read accepts");
  }
  Status step;
  std::function<bool()> hook;
  if (before_rename) {
    // The hook can only answer yes or no, so the callback's error is kept in step for the return
    // below. Without a callback the hook stays empty and step stays ok.
    hook = [&] {
      step = before_rename();
      return step.ok();
    };
  }
  if (const int e = platform::replace_file_contents_at(folder_, file_.relative_.filename().native(), bytes,
                                                       file_.options_.mode, file_.options_.existing, hook);
      e != 0) {
    if (!step) return step;
    return err(file_.error_text(e));
  }
  return {};
}

Status StoredFile::Locked::remove() const {
  // Unlinks the name itself, so a link found there is removed and its target kept. ENOENT counts
  // as done.
  if (::unlinkat(folder_.fd(), file_.relative_.filename().c_str(), 0) != 0 && errno != ENOENT) {
    return err(file_.error_text(errno));
  }
  (void)::fsync(folder_.fd());
  return {};
}

// Holding the lock tells a leftover from a copy in use: StoredFile writes only through Locked, so
// no other such writer is halfway through a replacement.
std::size_t StoredFile::Locked::remove_leftovers() const {
  return platform::remove_leftover_temp_files_at(folder_, file_.relative_.filename().native());
}

}  // namespace quorin::json
