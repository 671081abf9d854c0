#include "modules/ai_model/services/model_cache.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/types/decimal.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"

namespace quorin::ai_model_service {

namespace fs = std::filesystem;

namespace {

// True when the folder is one of `folders` (by identity, not by name): a link back to an
// ancestor.
[[nodiscard]] bool is_one_of(const fs::path& folder, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& other) {
    std::error_code ec;
    return fs::equivalent(folder, other, ec);
  });
}

// A name is Unicode text when its text form keeps every byte (no U+FFFD stood in).
[[nodiscard]] bool is_text_name(const fs::path& name) { return directory::path_text(name) == name.native(); }

[[nodiscard]] bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);  // follows links
}

// An optional single sign, then one or more ASCII digits, within the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse_step(std::string_view name) {
  if (name.starts_with('+')) {
    name.remove_prefix(1);
    if (name.starts_with('-')) return std::nullopt;
  }
  return parse_decimal<std::int64_t>(name);
}

struct Pending {
  fs::path folder;
  std::vector<fs::path> ancestors;  // the folders above it, itself included
};

}  // namespace

fs::path ai_model_cache_root() {
  auto cache = directory::get_lerobot_cache_dir();
  fs::path base = cache ? std::move(*cache) : fs::path(".") / ".cache" / "huggingface" / "lerobot";
  return base / "ai_models";
}

std::optional<std::int64_t> find_latest_checkpoint(const fs::path& folder) {
  const fs::path checkpoints = folder / "checkpoints";
  if (!is_folder(checkpoints)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(checkpoints, ec);
  if (ec) return std::nullopt;
  std::optional<std::int64_t> latest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (!is_text_name(name) || !is_folder(it->path())) continue;
    if (auto step = parse_step(name.native()); step && (!latest || *step > *latest)) latest = step;
  }
  return latest;
}

std::vector<ScannedModel> scan_model_cache(const fs::path& root) {
  std::vector<ScannedModel> found;
  if (!is_folder(root)) return found;

  std::vector<Pending> stack;
  stack.push_back(Pending{root, {root}});
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current.folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path entry = current.folder / it->path().filename();
      if (!is_folder(entry)) continue;
      const std::string name = entry.filename().string();
      if (!is_text_name(entry.filename()) || name.starts_with('.')) continue;
      if (find_latest_checkpoint(entry)) {
        found.push_back(ScannedModel{name, directory::path_text(entry)});
        continue;
      }
      // A link back to an ancestor would make the walk endless; acyclic trees are walked whole.
      if (is_one_of(entry, current.ancestors)) continue;
      Pending next{entry, current.ancestors};
      next.ancestors.push_back(entry);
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
