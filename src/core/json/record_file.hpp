#pragma once
// Files kept in a data folder of the program's own (the credential file, the process notes, the
// per-robot configurations and calibrations, the pairing state) and records kept in them as
// JSON: read whole and within a bound, replaced whole, and never read or written through a
// link, a FIFO or any other file than a regular one of the program's own. Every error is the
// system's own text ("... (os error N)"), a refusal that names the file, or the JSON layer's
// message, for the caller to pass on.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/platform/file_lock.hpp"
#include "core/platform/whole_file.hpp"
#include "core/result.hpp"

namespace quorin::json {

// True when the file's metadata can be read: the rule by which a file counts as present.
[[nodiscard]] bool file_present(const std::filesystem::path& file);

// A file of the program's own below a data folder `root`: no link is followed below the root,
// in the folders or at the file itself. Every change holds the lock beside the file (the
// platform's FileLock) across all its steps, so that two processes of the program never write
// over each other's change, and a change that reads first sees the last one acknowledged. A
// read takes no lock: every write renames a whole file into place.
class StoredFile {
 public:
  // Above this a file is refused rather than read into memory.
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

  struct Options {
    mode_t mode = 0644;
    platform::ExistingMode existing = platform::ExistingMode::Keep;
    std::size_t max_bytes = kMaxBytes;
  };

  // `label` names the file in errors ("credential file"); `relative` is the file's path below
  // `root`.
  StoredFile(std::string label, std::filesystem::path root, std::filesystem::path relative, Options options);
  StoredFile(std::string label, std::filesystem::path root, std::filesystem::path relative)
      : StoredFile(std::move(label), std::move(root), std::move(relative), Options{}) {}

  [[nodiscard]] std::filesystem::path path() const { return root_ / relative_; }
  [[nodiscard]] std::filesystem::path lock_path() const;

  // Reads the file into `bytes`: 0, else ENOENT for a file (or folder) that is not there,
  // ELOOP, platform::kNotRegularFile or platform::kNotOwnFile for a refused one, EFBIG for one
  // over the bound, or the errno of the step that failed. Never creates or changes anything.
  [[nodiscard]] int read_raw(std::string& bytes) const;
  // The file's metadata, with the checks of read_raw but without opening it: 0, ENOENT, ELOOP,
  // platform::kNotRegularFile or platform::kNotOwnFile.
  [[nodiscard]] int status(struct stat& info) const;
  // The text of an error of read_raw or of a write, naming the file.
  [[nodiscard]] std::string error_text(int error) const;
  // The file's text; none when it is not there. Text that is not UTF-8 is refused as well.
  [[nodiscard]] Expected<std::optional<std::string>> read() const;

  // The file held under its lock (below).
  class Locked;

  // Creates the missing folders and waits for the lock, at most the lock's bound; a lock that
  // another process kept that long is reported with its holder, a lock file that cannot be
  // opened or taken with the lock file's name.
  [[nodiscard]] Expected<Locked> lock() const;
  // Writes the bytes under the lock. Bytes over the bound that a read accepts are refused before
  // anything is written: what is written can be read back.
  [[nodiscard]] Status write(std::string_view bytes) const;

 private:
  [[nodiscard]] std::string shown() const;
  [[nodiscard]] Expected<std::optional<std::string>> text_of(int error, std::string bytes) const;
  std::string label_;
  std::filesystem::path root_;
  std::filesystem::path relative_;
  Options options_;
};

// The file held under its lock: what is read here is the last acknowledged write, and what is
// written here is not lost to another writer.
class StoredFile::Locked {
 public:
  [[nodiscard]] int read_raw(std::string& bytes) const;
  [[nodiscard]] Expected<std::optional<std::string>> read() const;
  [[nodiscard]] Status write(std::string_view bytes) const;
  // Writes the bytes, and runs `before_rename` once they are on the disk beside the file, before
  // they become the file's: its error gives the write up, the file left as it was, and is the
  // answer. An error after it (the rename's) is answered as the write's own.
  [[nodiscard]] Status write(std::string_view bytes, const std::function<Status()>& before_rename) const;
  // Removes the file (and the folder entry reaches the disk); removing one that is not there succeeds.
  [[nodiscard]] Status remove() const;
  // Removes the temporary copies of the file that killed writers left beside it, in the folder
  // the lock was taken in (platform::remove_leftover_temp_files_at); answers how many went.
  std::size_t remove_leftovers() const;

 private:
  friend class StoredFile;
  Locked(StoredFile file, platform::OpenFolder folder, platform::FileLock lock)
      : file_(std::move(file)), folder_(std::move(folder)), lock_(std::move(lock)) {}
  StoredFile file_;
  platform::OpenFolder folder_;
  platform::FileLock lock_;
};

// Writes the record's pretty form under the file's lock.
template <class T>
[[nodiscard]] Status write_record_file(const StoredFile& file, const T& record) {
  return file.write(to_string_pretty(record));
}

// The record held by `text`; parse_prefix and the reader's message when it does not decode.
template <class T>
[[nodiscard]] Expected<T> decode_record(const std::string& text, std::string_view parse_prefix) {
  auto record = from_str<T>(text);
  if (!record) return err(std::string(parse_prefix) + record.error());
  return record;
}

// The record held by the file; when there is none, the default, written there under the lock,
// and only if no other writer made the file first (then its record is answered). A text that
// does not decode fails with parse_prefix and the reader's message, and the file is left as it
// was.
template <class T>
[[nodiscard]] Expected<T> read_or_create_record_file(const StoredFile& file, std::string_view parse_prefix,
                                                     const std::function<T()>& make_default) {
  // Most reads find the file, without waiting for a writer.
  if (auto text = file.read(); !text) {
    return std::move(text).take_error();
  } else if (*text) {
    return decode_record<T>(**text, parse_prefix);
  }
  auto locked = file.lock();
  if (!locked) return std::move(locked).take_error();
  auto text = locked->read();
  if (!text) return std::move(text).take_error();
  if (*text) return decode_record<T>(**text, parse_prefix);
  T fallback = make_default();
  if (Status written = locked->write(to_string_pretty(fallback)); !written)
    return std::move(written).take_error();
  return fallback;
}

}  // namespace quorin::json
