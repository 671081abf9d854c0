#pragma once
// The model-cache folder as the page asks for it.

#include <string>

#include "core/result.hpp"

namespace quorin::model_cache_controller {

// The `ai_models` folder of the model cache, as path text; touches no database.
[[nodiscard]] Expected<std::string> get_ai_model_cache_path();

}  // namespace quorin::model_cache_controller
