/*
 * Answers the cache directory's path with ai_models appended, as text; a failed directory lookup
 * is passed on, and nothing here creates the folder.
 */
#include "modules/ai_model/controllers/model_cache_controller.hpp"

#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"

namespace quorin::model_cache_controller {

Expected<std::string> get_ai_model_cache_path() {
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return directory::path_text(*cache / "ai_models");
}

}  // namespace quorin::model_cache_controller
