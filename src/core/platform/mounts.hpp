#pragma once
// What a folder is mounted from. A bind mount shares the device number of the file system it
// shows, so a folder's device says nothing of whether it is the folder of its parent's tree or
// another tree's shown there: the mount table and the mount id do.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quorin::platform {

// The mount points that lie strictly below `folder` (an absolute path with no link in it, as
// std::filesystem::canonical gives) in this process's mount table (/proc/self/mountinfo),
// sorted. 0, else the errno of reading the table (a table that cannot be read is no proof).
[[nodiscard]] int mounts_below(const std::filesystem::path& folder,
                               std::vector<std::filesystem::path>& found);

// The id of the mount that the path itself (a link not followed) lies on, or none when the
// system cannot tell (statx STATX_MNT_ID).
[[nodiscard]] std::optional<std::uint64_t> mount_id(const std::filesystem::path& path);

}  // namespace quorin::platform
