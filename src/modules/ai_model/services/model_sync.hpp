#pragma once
// Brings the model table in line with the model cache: a live row for every model folder
// found (inserted, refreshed or revived), and live rows of folders no longer found
// soft-deleted. Rows and folders are matched by model_path text alone.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <tuple>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"

namespace quorin::ai_model_service {

struct AiModelSyncResult {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;   // every changed row, revivals included
  std::uint64_t restored = 0;  // revived rows, also counted in updated
  std::uint64_t removed = 0;
  friend bool operator==(const AiModelSyncResult&, const AiModelSyncResult&) = default;
};

// One pass over the cache at ai_model_cache_root(). Stops at the first failed statement with
// the database error's text; the writes made before it stay. Each write is committed alone.
[[nodiscard]] Expected<AiModelSyncResult> sync_model_table(db::Connection& connection);

// The same below another root (tests, and callers that already hold the root).
[[nodiscard]] Expected<AiModelSyncResult> sync_model_table_at(db::Connection& connection,
                                                              const std::filesystem::path& root);

}  // namespace quorin::ai_model_service

template <>
struct quorin::json::Record<quorin::ai_model_service::AiModelSyncResult> {
  using M = quorin::ai_model_service::AiModelSyncResult;
  static constexpr std::string_view name = "AiModelSyncResult";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields =
      std::make_tuple(json::field("added", &M::added), json::field("updated", &M::updated),
                      json::field("restored", &M::restored), json::field("removed", &M::removed));
};
