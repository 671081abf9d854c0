#pragma once
// Replacing a file's whole content so that a crash, a kill or a full disk during the write never
// leaves it empty or half written: the new content goes to a temporary file in the same folder,
// is flushed to the disk, and is then renamed over the old file. A reader sees the old file or
// the new one, whole. Every file that the program writes whole goes through here.
//
// The temporary file holds the new content in full (a credential file's secrets among it), so
// a writer that is killed before its rename leaves that copy behind. Each writer holds a lock on
// its temporary file until the rename; remove_leftover_temp_files removes the ones no writer
// holds any more.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quorin::platform {

// Reads the file's whole content into `bytes`. 0 on success, else the errno of the step that
// failed (ENOENT for a file that does not exist).
[[nodiscard]] int read_file_contents(const std::filesystem::path& file, std::string& bytes);

// The error of a stored file that is something else than a regular file: a FIFO, a folder, a
// socket or a device (outside the range of errno values).
inline constexpr int kNotRegularFile = 0x10000;

// The error of a stored file that is a regular file of another user.
inline constexpr int kNotOwnFile = 0x10001;

// An open folder, closed when it goes.
class OpenFolder {
 public:
  OpenFolder() = default;
  explicit OpenFolder(int fd) : fd_(fd) {}
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();
  [[nodiscard]] int fd() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens the folder `relative` below `root` as open_folder_beneath (beneath.hpp) does, never
// through a symbolic link below `root` (ELOOP), across a mount point (kCrossesMount of
// beneath.hpp) nor into anything but a folder (ENOTDIR), creating `root` and the missing folders
// (0755, less the umask) when `create` says so; `root` itself is opened as named. 0, else the
// errno of the step that failed (ENOENT for a missing folder when not creating).
[[nodiscard]] int open_folder_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    bool create, OpenFolder& folder);

// Reads the file `name` in the open folder, a file that the program keeps for itself (its credential file,
// its process notes) as read_file_contents does, but never through a symbolic link (ELOOP) or a mount
// point (kCrossesMount), never from
// anything but a regular file (kNotRegularFile; a FIFO is refused without waiting for a writer), never from
// one of another user (kNotOwnFile), and never more than `max_bytes` (EFBIG, also for a file that grows past
// it while it is read).
[[nodiscard]] int read_own_file_at(const OpenFolder& folder, const std::string& name, std::string& bytes,
                                   std::size_t max_bytes);

// The text of an error of read_own_file or replace_file_contents: the two refusals above said
// plainly, else the system's text with the error number.
[[nodiscard]] std::string file_error_text(int error);

// What a temporary file's name adds to the name of the file it stands for, at most: "." before
// it, then ".<pid>.<counter>.tmp" (a pid of up to 7 digits, the kernel's limit, and a 32-bit
// counter). A file whose name is longer than 255 bytes less this cannot be replaced.
inline constexpr std::size_t kTempNameExtraBytes = 1 + 1 + 7 + 1 + 10 + 4;

// Whether a replaced file keeps the mode of the file it replaces or takes the one given.
enum class ExistingMode { Keep, Replace };

// Writes bytes as the file's new content (created with `mode`, less the umask, when it did not
// exist; an existing regular file's mode is kept unless `existing` says Replace). What the name
// held is replaced, never written through: a symbolic link there is replaced by the file, and
// neither its target's content nor its target's mode is touched. 0 on success, else the errno
// of the step that failed, with the old file left as it was and the temporary file removed.
[[nodiscard]] int replace_file_contents(const std::filesystem::path& file, std::string_view bytes,
                                        mode_t mode = 0644, ExistingMode existing = ExistingMode::Keep);

// replace_file_contents for the file `name` in the open folder: the temporary file, the rename
// and the sync all stay in that folder, whatever happens to its path meanwhile.
[[nodiscard]] int replace_file_contents_at(const OpenFolder& folder, const std::string& name,
                                           std::string_view bytes, mode_t mode, ExistingMode existing);
// The same, with a step between the new content reaching the disk and the rename that makes it
// the file's: `before_rename` answers false to give the write up (ECANCELED, the old file left
// as it was). A change that also changes another store makes its other change there, once the
// step that needs the disk's room has passed.
[[nodiscard]] int replace_file_contents_at(const OpenFolder& folder, const std::string& name,
                                           std::string_view bytes, mode_t mode, ExistingMode existing,
                                           const std::function<bool()>& before_rename);

// Makes a file that does not exist yet so that its name appears only once it is whole: `make`
// writes it at the path it is given, a temporary file beside `file` (named and locked as above,
// so that remove_leftover_temp_files takes what a killed maker left), which is then flushed to
// the disk and given the name, unless a file took the name meanwhile: that one is kept and this
// one removed. `make` answers whether its file is to be kept. 0 when the name is taken (by this
// file or the other), ECANCELED when `make` answered false, else the errno of the step that
// failed; but for a success, nothing is left behind.
[[nodiscard]] int create_file_whole(const std::filesystem::path& file,
                                    const std::function<bool(const std::string&)>& make, mode_t mode = 0644);

// Puts on the disk everything written so far to the file system that holds `folder` (syncfs):
// a tree written file by file is on the disk whole before a record vouches for it or an older
// tree goes. 0, else the errno of the open or of the sync (a write-back error among them).
[[nodiscard]] int sync_file_system(const std::filesystem::path& folder);

// Puts on the disk the names made, renamed or removed in the folder (the folder synced).
[[nodiscard]] int sync_folder(const std::filesystem::path& folder);

// Removes the file (a link there is removed, not its target) and puts the removal on the disk.
// 0, also for a file that was not there; else the errno of the step that failed.
[[nodiscard]] int remove_file_durably(const std::filesystem::path& file);

// Removes from `folder` the temporary files that writers of replace_file_contents killed before
// their rename left there (".NAME.PID.N.tmp"); with a `target` file name only those of that
// file. A temporary file whose writer still runs, in this process or in another, is kept. Not
// recursive; answers how many files went, none when the folder cannot be read.
std::size_t remove_leftover_temp_files(const std::filesystem::path& folder, std::string_view target = {});
// The same in the open folder `folder` (opened by a guard of its own): each leftover is opened
// and removed by its name in that folder, only a regular file (never through a link, nor a FIFO
// or a mount point in its place).
std::size_t remove_leftover_temp_files_at(const OpenFolder& folder, std::string_view target = {});

// Writes bytes to a new file in the user's temporary folder ($TMPDIR, else /tmp; the user's
// temporary folder on Windows), created exclusively, readable and writable by the user only,
// under a unique name made of stem, six random characters and suffix: for a secret that a tool
// reads from a file. 0 and the file's path in `created`, else the errno of the step that failed
// with nothing left behind.
[[nodiscard]] int write_private_temp_file(std::string_view stem, std::string_view suffix,
                                          std::string_view bytes, std::filesystem::path& created);

// Writes bytes to a new file that lives in memory only (memfd_create, close-on-exec), for a
// secret that a tool reads from a file: it has no name in any folder, so that no kill, of the
// program or of the tool, can leave it on a disk; it ends with the last descriptor of it. 0 and
// the descriptor in `fd` (the caller's to close), else the errno of the step that failed.
[[nodiscard]] int write_memory_file(std::string_view name, std::string_view bytes, int& fd);

}  // namespace quorin::platform
