#pragma once
// Command bodies of the AI model library: database lookup, then the service.

#include <optional>
#include <string>

#include "database/entities/ai_model.hpp"
#include "database/paging.hpp"
#include "main/handle/app_handle.hpp"
#include "main/models/listing.hpp"
#include "main/result.hpp"
#include "modules/ai_model/services/model_sync.hpp"

namespace quorin::ai_model_controller {

[[nodiscard]] Expected<ai_model::Model> add_ai_model(AppHandle& app, ai_model::Model model);
[[nodiscard]] Expected<ai_model::Model> update_ai_model(AppHandle& app, ai_model::Model model);
[[nodiscard]] Expected<std::optional<ai_model::Model>> get_ai_model(AppHandle& app, std::string id);
[[nodiscard]] Expected<bool> delete_ai_model(AppHandle& app, std::string id);
[[nodiscard]] Expected<db::PaginatedResult<ai_model::Model>> get_ai_models_paginated(
    AppHandle& app, PaginationParameters pagination);
[[nodiscard]] Expected<ai_model::AiModelSyncResult> sync_ai_models_from_cache(AppHandle& app);

// Trims the id ("repo_id is required" when blank), runs the download on the blocking pool and
// waits for it ("Download task failed: ..." when that job ends abnormally), then brings the
// model table in line with the cache. The download's files stay when the table update fails.
[[nodiscard]] Expected<std::string> download_ai_model_from_huggingface(AppHandle& app, std::string repo_id,
                                                                       std::optional<std::string> model_name);

}  // namespace quorin::ai_model_controller
