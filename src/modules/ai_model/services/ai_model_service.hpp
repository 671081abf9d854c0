#pragma once
// The model table record by record: rows stored as the caller gives them, soft delete, and the
// paged listing of live rows, newest first.

#include <optional>
#include <string_view>

#include "core/models/listing.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "database/entities/ai_model.hpp"
#include "database/paging.hpp"

namespace quorin::ai_model_service {

// Inserts all eight columns of the record unchanged (its own id and times; null stays null)
// and returns the row as stored. An id that any row already has fails with the database error.
[[nodiscard]] Expected<ai_model::Model> add_ai_model(db::Connection& connection,
                                                     const ai_model::Model& record);

// Writes every column but id of the row with the record's id, live or soft-deleted, and
// returns the row as stored; "RecordNotFound Error: Failed to find updated item" when no row
// has that id.
[[nodiscard]] Expected<ai_model::Model> update_ai_model(db::Connection& connection,
                                                        const ai_model::Model& record);

// The live row of this id.
[[nodiscard]] Expected<std::optional<ai_model::Model>> get_ai_model(db::Connection& connection,
                                                                    std::string_view id);

// Stamps deleted_at and then updated_at of the row with this id (live or not) with the current
// time; true also when no row has the id.
[[nodiscard]] Expected<bool> delete_ai_model(db::Connection& connection, std::string_view id);

// The row with this id stamped as soft-deleted (deleted_at, then updated_at, now); its other
// columns unchanged.
[[nodiscard]] Expected<ai_model::Model> soft_delete(db::Connection& connection, std::string_view id);

// Live rows ordered by created_at descending (undated rows last), one page with its counts.
// Page 0, and a window beyond the database's signed 64-bit LIMIT and OFFSET, are refused.
[[nodiscard]] Expected<db::PaginatedResult<ai_model::Model>> get_ai_models_paginated(
    db::Connection& connection, const PaginationParameters& pagination);

}  // namespace quorin::ai_model_service
