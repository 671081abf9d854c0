#pragma once
// The desktop's launcher for the installed program. `cmake --install` puts the desktop entry
// "ID.desktop" (ID the application id) into share/applications of the program's tree and its
// icons into share/icons/hicolor/NxN/apps. A tree in a folder of its own is on no path that the
// desktop reads, so each start of the window program copies the tree's entry into the user's
// applications folder, with its Exec, TryExec and Icon made the absolute paths of the tree it
// runs from. A copy that says anything else (another tree, the entry of an older release) is
// replaced whole, at once (never half written); one that is already the same is left alone.

#include <filesystem>

#include "core/result.hpp"

namespace quorin::shell {

// The tree's entry of a program run as `executable` (TREE/bin/NAME):
// TREE/share/applications/ID.desktop.
[[nodiscard]] std::filesystem::path installed_entry(const std::filesystem::path& executable);

// Brings the user's copy in `applications` (ID.desktop there) in line with the entry of the
// tree of `executable`. Answers whether it wrote the copy; false too when the program does not
// run from an installed tree (its tree holds no entry), where nothing is written. Fails with the
// reason when the copy cannot be written or a path cannot be written in an entry.
[[nodiscard]] Expected<bool> keep_launcher_entry(const std::filesystem::path& executable,
                                                 const std::filesystem::path& applications);

}  // namespace quorin::shell
