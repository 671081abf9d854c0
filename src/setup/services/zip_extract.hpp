#pragma once
// Unpacking the runtime module archive into the modules folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/whole_file.hpp"
#include "core/result.hpp"

namespace quorin::setup {

// The entry name as a relative path that stays inside the folder it is joined to, or none:
// "\" counts as "/"; a name with a NUL, a root, a drive or device prefix, or a ".." that would
// climb above its start is refused; "." and empty components are dropped.
[[nodiscard]] std::optional<std::filesystem::path> enclosed_name(std::string_view name);

// What an archive may unpack into: the runtime's source tree is far smaller.
struct ExtractLimits {
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
};

// The module's folder in the modules folder, the one top-level folder of the module archive.
inline constexpr std::string_view kModuleFolder = "lerobot-quorin";

// Unpacks every entry with an enclosed name below the module's folder (kModuleFolder) into
// target, in the order of the archive's directory, and skips the others silently: nothing else
// in target is ever written or replaced. Nothing is written when the entries' declared sizes
// add up to more than the limit or than the free space of target; entries whose bytes overlap in
// the archive fail its reading, and an entry that holds more than it declares fails its writing. Everything
// is first written into a fresh folder inside target and moved into place only once every entry has been
// written and has passed its size and checksum test, so a failed run (or an archive without the module's
// folder) leaves nothing behind, and nothing that a later run could take for an unpacked module. Files are
// created as regular files only (never through a link); file times and permissions stored in the archive are
// not applied. Over files already in the module's folder, the archive's files win and other files stay.
[[nodiscard]] Status extract_lerobot_zip(const std::filesystem::path& archive,
                                         const std::filesystem::path& target,
                                         const ExtractLimits& limits = {});

// The same for the archive `archive_name` in the open folder `target` (opened by a guard of the
// caller's, `target_path` its path in errors): the archive, the staging folder and every file and
// folder written are opened by name below that folder, and a link, a FIFO or a mount point in the
// archive's or the module folder's place is refused.
[[nodiscard]] Status extract_lerobot_zip_at(const platform::OpenFolder& target,
                                            const std::filesystem::path& target_path,
                                            const std::string& archive_name,
                                            const ExtractLimits& limits = {});

// The prefix of the staging folders that extract_lerobot_zip makes in its target.
inline constexpr std::string_view kExtractStagingPrefix = ".extract-";

}  // namespace quorin::setup
