#include "modules/ai_model/services/model_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/platform/beneath.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/decimal.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"

namespace quorin::ai_model_service {

namespace fs = std::filesystem;

namespace {

// A name is Unicode text when its text form keeps every byte (no U+FFFD stood in).
[[nodiscard]] bool is_text_name(const fs::path& name) { return directory::path_text(name) == name.native(); }

// An optional single sign, then one or more ASCII digits, within the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse_step(std::string_view name) {
  if (name.starts_with('+')) {
    name.remove_prefix(1);
    if (name.starts_with('-')) return std::nullopt;
  }
  return parse_decimal<std::int64_t>(name);
}

using FolderId = std::pair<dev_t, ino_t>;

// The cache's root, opened as named (it may be a link), with its path.
struct CacheRoot {
  platform::OpenFolder folder;
  fs::path path;
};

std::optional<CacheRoot> open_root(const fs::path& root) {
  platform::OpenFolder folder(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) return std::nullopt;
  return CacheRoot{std::move(folder), root};
}

// The entry `name` of the folder at `real` (a path below the root without links) when it is a
// folder: a folder of its own, or a link that leads to a folder below the root within the bound
// of links. The entry's path without links, and whether a link led there.
struct EntryFolder {
  fs::path real;
  bool through_link = false;
};

std::optional<EntryFolder> entry_folder(const CacheRoot& root, const fs::path& real,
                                        const std::string& name) {
  EntryFolder entry{real / name, false};
  struct stat info {};
  if (::fstatat(root.folder.fd(), entry.real.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) {
    fs::path resolved;
    if (platform::resolve_within(root.folder.fd(), root.path, entry.real, resolved) != 0) return std::nullopt;
    entry = EntryFolder{resolved, true};
  } else if (!S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  return entry;
}

// The folder at `real` below the root, opened as the kernel resolves it there (no link, no
// mount point), or none.
std::optional<platform::OpenFolder> open_real(const CacheRoot& root, const fs::path& real) {
  int fd = -1;
  if (platform::open_beneath(root.folder.fd(), real, O_RDONLY | O_DIRECTORY, 0, fd) != 0) return std::nullopt;
  return platform::OpenFolder(fd);
}

std::vector<std::string> names_in(const platform::OpenFolder& folder) {
  std::vector<std::string> names;
  // A folder that cannot be listed whole is walked as far as it was read.
  (void)platform::folder_names(folder.fd(), names);
  return names;
}

std::optional<std::int64_t> latest_checkpoint_at(const CacheRoot& root, const fs::path& real) {
  auto checkpoints = entry_folder(root, real, "checkpoints");
  if (!checkpoints) return std::nullopt;
  auto folder = open_real(root, checkpoints->real);
  if (!folder) return std::nullopt;
  std::optional<std::int64_t> latest;
  for (const auto& name : names_in(*folder)) {
    if (!is_text_name(name) || !entry_folder(root, checkpoints->real, name)) continue;
    if (auto step = parse_step(name); step && (!latest || *step > *latest)) latest = step;
  }
  return latest;
}

struct Pending {
  fs::path named;                   // the folder's path below the root as the walk reached it
  fs::path real;                    // the same folder's path below the root without links
  std::vector<FolderId> ancestors;  // the folders above it, itself included
};

}  // namespace

fs::path ai_model_cache_root() {
  auto cache = directory::get_lerobot_cache_dir();
  fs::path base = cache ? std::move(*cache) : fs::path(".") / ".cache" / "huggingface" / "lerobot";
  return base / "ai_models";
}

std::optional<std::int64_t> find_latest_checkpoint(const fs::path& root, const fs::path& relative) {
  auto opened = open_root(root);
  if (!opened) return std::nullopt;
  fs::path real;
  if (!relative.empty() && platform::resolve_within(opened->folder.fd(), root, relative, real) != 0) {
    return std::nullopt;
  }
  return latest_checkpoint_at(*opened, real);
}

std::vector<ScannedModel> scan_model_cache(const fs::path& root) {
  std::vector<ScannedModel> found;
  auto opened = open_root(root);
  if (!opened) return found;
  struct stat info {};
  if (::fstat(opened->folder.fd(), &info) != 0) return found;

  // A folder reached through a link is walked once in all, so that links between folders,
  // however many, never make the walk longer than the folders' depth times their number.
  std::set<FolderId> entered_through_links;
  std::vector<Pending> stack;
  stack.push_back(Pending{{}, {}, {FolderId{info.st_dev, info.st_ino}}});
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    auto folder = open_real(*opened, current.real);
    if (!folder) continue;
    for (const auto& name : names_in(*folder)) {
      auto entry = entry_folder(*opened, current.real, name);
      if (!entry) continue;
      if (!is_text_name(name) || name.starts_with('.')) continue;
      auto entry_open = open_real(*opened, entry->real);
      if (!entry_open) continue;
      const fs::path named = current.named / name;
      if (latest_checkpoint_at(*opened, entry->real)) {
        found.push_back(ScannedModel{name, directory::path_text(root / named)});
        continue;
      }
      struct stat entry_info {};
      if (::fstat(entry_open->fd(), &entry_info) != 0) continue;
      const FolderId id{entry_info.st_dev, entry_info.st_ino};
      // A link back to an ancestor would make the walk endless; acyclic trees are walked whole.
      if (std::find(current.ancestors.begin(), current.ancestors.end(), id) != current.ancestors.end())
        continue;
      if (entry->through_link && !entered_through_links.insert(id).second) continue;
      Pending next{named, entry->real, current.ancestors};
      next.ancestors.push_back(id);
      stack.push_back(std::move(next));
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const ScannedModel& a, const ScannedModel& b) { return a.model_path < b.model_path; });
  return found;
}

std::optional<std::string> relative_model_path(const fs::path& root, const fs::path& folder) {
  auto r = root.begin();
  auto f = folder.begin();
  while (r != root.end() && f != folder.end() && *r == *f) {
    ++r;
    ++f;
  }
  if (r == root.end() && f != folder.end()) {
    fs::path rest;
    for (; f != folder.end(); ++f) rest /= *f;
    std::string rest_text = directory::path_text(rest);
    if (!rest_text.empty()) return rest_text;
  }
  const fs::path name = folder.filename();
  if (name.empty() || !is_text_name(name)) return std::nullopt;
  return name.string();
}

}  // namespace quorin::ai_model_service
