#pragma once
// Installing a release of the program on Linux: its archive (a .tar.gz of the installed tree,
// the `cmake --install` layout) is unpacked into a private staging folder beside the installed
// tree, which is then exchanged with the installed tree in one rename, so that the program's
// folder always holds one whole release. Each release lists its own files, and only a tree that
// holds nothing else is ever replaced: never a shared prefix such as /usr/local.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace quorin::setup {

// Unpacks the archive into destination, an empty folder. Entries are regular files, folders
// and symbolic links below destination: an absolute path, a ".." part, a write through a link
// or any other kind of entry fails the unpacking.
[[nodiscard]] Status unpack_release_archive(const std::filesystem::path& archive,
                                            const std::filesystem::path& destination);

// The list of a release's files in its tree: one path relative to the tree per line, itself
// among them. `cmake --install` and scripts/release-archive.sh write it.
inline constexpr std::string_view kReleaseFileList = "share/quorin-studio/release-files.txt";

// Refuses the tree unless everything in it is a file its list names or a folder on the way to
// one: the error names what else it holds.
[[nodiscard]] Status check_release_tree(const std::filesystem::path& installed);

// Checks that the installed tree is the release's own (check_release_tree), removes the staging
// folders that killed installations left beside it, unpacks the archive into a new private
// folder there, checks that it holds `program` (a path relative to the tree) and its list, gives
// it the installed folder's permissions, checks the installed tree again and exchanges the two.
// The old tree is then removed by its own list: a file written into it after that last check is
// moved into the new tree. On a failure before the exchange the installed tree is untouched and
// the staging folder is gone. While it runs, a record beside the tree names the staging folder.
[[nodiscard]] Status install_release_tree(const std::filesystem::path& archive,
                                          const std::filesystem::path& installed,
                                          const std::filesystem::path& program);

// Removes what an installation of this tree that was killed left, as its record beside the
// tree names it: the staging folder before the exchange, or the old tree (by its list) after it.
// A record that names anything else, a folder that is not this user's, or one that a running
// installation holds, removes nothing. Called once at the program's start.
void remove_killed_install_leftovers(const std::filesystem::path& installed);

}  // namespace quorin::setup
