#include "services/directory/python_env.hpp"

#include <cstdlib>
#include <string_view>

#include "core/platform/platform.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX gives no header for it

namespace quorin::directory {

namespace {

template <class Convert>
void copy_environment(EnvMap& env, Convert convert) {
  env.clear();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const auto eq = item.find('=', item.empty() ? 0 : 1);
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(convert(item.substr(0, eq)), convert(item.substr(eq + 1)));
  }
}

// The scripts folder, then the separator, then the program's PATH; a PATH that is unset, empty
// or not UTF-8 adds nothing, since an empty entry would make the working folder a search folder.
// An entry already on PATH is not removed: it is simply put in front.
std::string search_path(const std::filesystem::path& scripts) {
  std::string value = path_text(scripts);
  if (const char* current = std::getenv("PATH");
      current != nullptr && *current != '\0' && utf8::is_valid(current)) {
    value.push_back(platform::path_list_separator());
    value.append(current);
  }
  return value;
}

}  // namespace

EnvMap current_environment() {
  EnvMap env;
  copy_environment(env, [](std::string_view s) { return std::string(s); });
  return env;
}

Status build_python_env(EnvMap& env) {
  copy_environment(env, [](std::string_view s) { return std::string(s); });
  auto module = get_lerobot_dir();
  if (!module) return std::move(module).take_error();
  env.insert_or_assign("VIRTUAL_ENV", (*module / ".venv").native());
  auto scripts = get_venv_scripts_dir();
  if (!scripts) return std::move(scripts).take_error();
  env.insert_or_assign("PATH", search_path(*scripts));
  env.insert_or_assign("DISPLAY", ":0");
  return {};
}

Expected<EnvMap> build_remote_python_env() {
  EnvMap env;
  copy_environment(env, [](std::string_view s) { return utf8::lossy(s); });
  auto module = get_lerobot_dir();
  if (!module) return std::move(module).take_error();
  env.insert_or_assign("VIRTUAL_ENV", path_text(*module / ".venv"));
  auto scripts = get_venv_scripts_dir();
  if (!scripts) return std::move(scripts).take_error();
  env.insert_or_assign("PATH", search_path(*scripts));
  env.insert_or_assign("DISPLAY", ":0");
  return env;
}

}  // namespace quorin::directory
