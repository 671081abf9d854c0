#pragma once
// Paths below a folder of the program's own (its data, logs and cache folders), resolved by the
// kernel below that folder: the path never leaves it, follows no symbolic link and crosses no
// mount point on the way, in its folders as at its last name (openat2 with RESOLVE_BENEATH,
// RESOLVE_NO_SYMLINKS and RESOLVE_NO_XDEV from the folder's descriptor; on a kernel without
// openat2, one step per name, each opened without following a link and checked to stay on the
// folder's mount). The folder itself is opened as named, so a folder that is itself a link (a
// user's choice) keeps working. What is opened is never waited on: a FIFO does not hold the open.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/whole_file.hpp"

namespace quorin::platform {

// The error of a path that crosses a mount point below its root (outside the range of errno
// values, as the refusals of whole_file.hpp).
inline constexpr int kCrossesMount = 0x10002;

// Opens `relative` below the open folder `root` as described above. `flags` as for open(2);
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are always added (a caller that wants blocking I/O on
// the regular file it opened clears O_NONBLOCK itself). Without O_DIRECTORY in `flags` what
// the path names must be a regular file. 0 and the new descriptor in `fd`, else ELOOP for a
// symbolic link anywhere on the path, kCrossesMount for a mount point, ENOTDIR for a name on
// the way that is not a folder, kNotRegularFile (whole_file.hpp) for a FIFO, socket, device or
// folder where a file was asked for, EINVAL for an absolute path or "..", or the errno of the
// open.
[[nodiscard]] int open_beneath(int root, const std::filesystem::path& relative, int flags, mode_t mode,
                               int& fd);

// Whether open_beneath still asks the kernel's openat2: false once the kernel has answered that it
// has none, and from the start when the environment holds QUORIN_BENEATH_BY_STEPS=1 (read once,
// when the program starts: every caller then takes the per-name steps below).
[[nodiscard]] bool opens_by_kernel();

// open_beneath one name at a time, each opened with O_NOFOLLOW and checked to be on the mount of
// the folder before it: what open_beneath does where the kernel has no openat2, with the same
// answers.
[[nodiscard]] int open_beneath_by_steps(int root, const std::filesystem::path& relative, int flags,
                                        mode_t mode, int& fd);

// A program below the open folder `root`, opened for running (O_PATH) as open_beneath opens a
// file. With `may_link` its last name may instead be a symbolic link (an environment's
// interpreter, which by that layout is a link to a base interpreter elsewhere): the folders on the
// way are still reached without a link or a mount point, and the last link is followed by the
// kernel, as an exec follows it, to a regular file (else kNotRegularFile). 0 and the descriptor in
// `fd`, else open_beneath's errors.
[[nodiscard]] int open_program_beneath(int root, const std::filesystem::path& relative, bool may_link,
                                       int& fd);

// The mount that the open file `fd` lies on: the mount id where the kernel tells it, else its
// device. 0, else the errno of the look.
[[nodiscard]] int mount_of(int fd, std::uint64_t& mount);

// For a refusal of open_beneath (ELOOP, kCrossesMount, ENOTDIR, kNotRegularFile), the leading
// part of `relative` at fault, found by looking at each name in turn without following it: the
// first that is a link, a mount point, or, before the last name, not a folder. `relative` itself
// when no name on the way is at fault (the last name was changed meanwhile).
[[nodiscard]] std::filesystem::path refused_part(int root, const std::filesystem::path& relative, int error);

// Why `relative` below the root is refused, for a refusal of open_beneath or of a stored file's
// checks: the reason ("it is a symbolic link, which is not followed") when the last name is at
// fault, else "its folder ROOT/PART is refused: " and the reason; empty for any other error.
[[nodiscard]] std::string refusal_text(const std::filesystem::path& shown_root, int root,
                                       const std::filesystem::path& relative, int error);

// Whether the error is one of the refusals above (a link, a mount, a file that is not regular,
// one of another user, a name on the way that is not a folder).
[[nodiscard]] bool is_refusal(int error);

// What the entry `name` of the open folder `dir` is, looked at without following it or opening
// it for reading: 0 for a regular file (a folder when `folder` says so), ENOENT when nothing has
// the name, else the refusal of open_beneath (ELOOP for a link, kCrossesMount for a mount point,
// kNotRegularFile for a FIFO, a socket, a device or a folder where a file is asked for, ENOTDIR
// for anything but a folder where one is asked for).
[[nodiscard]] int entry_kind_at(int dir, const std::string& name, bool folder);

// The text of an error of a path below a root: "ROOT/RELATIVE is refused: " and refusal_text's
// reason for a refusal (the root opened again to find the part at fault), else the system's text.
[[nodiscard]] std::string below_error_text(const std::filesystem::path& root,
                                           const std::filesystem::path& relative, int error);

// A folder below a root, opened as open_beneath opens it: 0 and the folder, else the errors of
// open_beneath. With `create`, missing folders are made (0755, less the umask), each in the
// folder opened before it.
[[nodiscard]] int open_folder_beneath(int root, const std::filesystem::path& relative, bool create,
                                      OpenFolder& folder);

// The names in the open folder `dir` but "." and "..": 0, else the errno of the listing (the
// names read before it stay in `names`).
[[nodiscard]] int folder_names(int dir, std::vector<std::string>& names);

// Removes the entry `name` of the open folder (checked by its opener): a file or a link is
// unlinked (a link itself, never what it points to), a folder is emptied the same way and
// removed, never through a link and never into another mount (kCrossesMount, and what was
// below the mount point is left). 0 (also when nothing had the name), else the errno of the
// first step that failed.
[[nodiscard]] int remove_entry_at(const OpenFolder& folder, const std::string& name);

// The error of a symbolic link below a root whose target leads out of that root.
inline constexpr int kLeavesRoot = 0x10003;

// The most symbolic links that resolve_within follows for one path, as the kernel's own bound.
inline constexpr int kMaxLinksWithin = 40;

// `relative` below the open folder `root` with the symbolic links on it resolved, for a folder
// whose own layout uses links (the model cache): a link is followed only when its target stays
// below `root` (a relative target, or an absolute one below `root_path`, the root's path as
// named), and at most kMaxLinksWithin links in all. 0 and the path without links in `resolved`,
// for open_beneath to open; else ENOENT (a missing name, a dangling link), kLeavesRoot, ELOOP
// for more links than the bound, or the errno of a look.
[[nodiscard]] int resolve_within(int root, const std::filesystem::path& root_path,
                                 const std::filesystem::path& relative, std::filesystem::path& resolved);

}  // namespace quorin::platform
