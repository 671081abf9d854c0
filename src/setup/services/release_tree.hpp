#pragma once
// Installing a release of the program on Linux: its archive (a .tar.gz of the installed tree,
// the `cmake --install` layout) is unpacked into a private staging folder beside the installed
// tree, which is then exchanged with the installed tree in one rename, so that the program's
// folder always holds one whole release.

#include <filesystem>
#include <string_view>

#include "main/result.hpp"

namespace quorin::setup {

// Unpacks the archive into destination, an empty folder. Entries are regular files, folders
// and symbolic links below destination: an absolute path, a ".." part, a write through a link
// or any other kind of entry fails the unpacking.
[[nodiscard]] Status unpack_release_archive(const std::filesystem::path& archive,
                                            const std::filesystem::path& destination);

// Unpacks the archive into a new private folder beside installed, checks that it holds
// `program` (a path relative to the tree), gives it the installed folder's permissions and
// exchanges the two; the old tree is then removed. On a failure the installed tree is untouched
// and the staging folder is gone.
[[nodiscard]] Status install_release_tree(const std::filesystem::path& archive,
                                          const std::filesystem::path& installed,
                                          const std::filesystem::path& program);

}  // namespace quorin::setup
