/*
 * Stores and reads model records over the caller's connection, treating deletion as a time stamp
 * on the row. The single read and the paged listing share one SELECT that leaves stamped rows out,
 * while update and delete go by id alone and so reach stamped rows too. Failures travel back in
 * the Expected result, and functions that run two statements open no transaction of their own
 * around them.
 */
#include "modules/ai_model/services/ai_model_service.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorin::ai_model_service {

namespace {

using db::Params;
using db::SqlValue;

constexpr std::string_view kUpdatedItemNotFound = "Failed to find updated item";

// Callers append to this text, so it has to end inside the WHERE clause: get_ai_model adds a
// further AND, the listing an ORDER BY.
[[nodiscard]] std::string live_rows_sql() {
  return db::select_sql<ai_model::Entity>() + " WHERE \"ai_model\".\"deleted_at\" IS NULL";
}

}  // namespace

Expected<ai_model::Model> add_ai_model(db::Connection& connection, const ai_model::Model& record) {
  return db::insert<ai_model::Entity>(connection, ai_model::ChangeSet::from_model(record));
}

Expected<ai_model::Model> update_ai_model(db::Connection& connection, const ai_model::Model& record) {
  auto stored = db::update_model<ai_model::Entity>(connection, record);
  // The case is recognised by the error's text, so this comparison depends on the exact message of
  // record_not_updated; other errors pass through unchanged.
  if (!stored && stored.error() == db::errors::record_not_updated().message) {
    return db::errors::record_not_found(kUpdatedItemNotFound);
  }
  return stored;
}

Expected<std::optional<ai_model::Model>> get_ai_model(db::Connection& connection, std::string_view id) {
  auto row =
      connection.query_one(live_rows_sql() + " AND \"ai_model\".\"id\" = ? LIMIT 1", Params{SqlValue(id)});
  if (!row) return std::move(row).take_error();
  // No live row is an empty optional, not an error; a soft-deleted row ends here as well.
  if (!*row) return std::optional<ai_model::Model>{};
  auto model = ai_model::ai_model_from_row(**row);
  if (!model) return std::move(model).take_error();
  return std::optional<ai_model::Model>{std::move(*model)};
}

Expected<ai_model::Model> soft_delete(db::Connection& connection, std::string_view id) {
  ai_model::ChangeSet changes;
  changes.keep(&ai_model::Model::id, std::string(id));
  changes.set(&ai_model::Model::deleted_at, DateTime::now());
  changes.set(&ai_model::Model::updated_at, DateTime::now());
  return db::update<ai_model::Entity>(connection, changes);
}

Expected<bool> delete_ai_model(db::Connection& connection, std::string_view id) {
  auto stored = db::find_by_id<ai_model::Entity>(connection, id);
  if (!stored) return std::move(stored).take_error();
  // Without this lookup a missing id would reach the update, which reports an unmatched row as an
  // error.
  if (!*stored) return true;
  auto stamped = soft_delete(connection, id);
  if (!stamped) return std::move(stamped).take_error();
  return true;
}

Expected<db::PaginatedResult<ai_model::Model>> get_ai_models_paginated(
    db::Connection& connection, const PaginationParameters& pagination) {
  auto window = db::page_window(pagination);
  if (!window) return std::move(window).take_error();

  const std::string base = live_rows_sql();
  // Counting over the same text as the page query keeps the total and the listed rows under one
  // filter.
  auto total =
      db::count_total(connection, "SELECT COUNT(*) AS \"total\" FROM (" + base + ") AS \"sub_query\"");
  if (!total) return std::move(total).take_error();

  // SQLite puts NULL below every value, so undated rows come last in descending order.
  auto rows = connection.query(base + " ORDER BY \"ai_model\".\"created_at\" DESC LIMIT ? OFFSET ?",
                               Params{SqlValue(window->limit), SqlValue(window->offset)});
  if (!rows) return std::move(rows).take_error();
  std::vector<ai_model::Model> data;
  data.reserve(rows->size());
  for (const db::Row& row : *rows) {
    auto model = ai_model::ai_model_from_row(row);
    // One row that cannot be turned into a model fails the whole page, so a page is never silently
    // short.
    if (!model) return std::move(model).take_error();
    data.push_back(std::move(*model));
  }
  return db::make_page(std::move(data), *total, window->page, window->page_size);
}

}  // namespace quorin::ai_model_service
