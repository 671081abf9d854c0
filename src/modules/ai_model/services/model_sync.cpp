/*
 * Works in three phases: the cache folders are scanned, the table rows are decoded into an index
 * by path, and only then is anything written. One SyncRun carries that index, the paths seen and
 * the counts from folder to folder. All reconcile calls must come before remove_unseen, which
 * takes a path missing from the seen set as a folder that is gone. A row that cannot be decoded
 * ends the pass before the first write.
 */
#include "modules/ai_model/services/model_sync.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/entities/ai_model.hpp"
#include "modules/ai_model/services/ai_model_service.hpp"
#include "modules/ai_model/services/model_cache.hpp"

namespace quorin::ai_model_service {

namespace {

using ai_model::ai_model_from_row;
using ai_model::ChangeSet;
using ai_model::Entity;
using ai_model::Model;
using ai_model::new_ai_model_record;

// Holds references to the connection and the root, so it must not outlive the call that made it.
// The index keeps the rows as they were read; later writes are not put back into it.
struct SyncRun {
  db::Connection& connection;
  const std::filesystem::path& root;
  std::unordered_map<std::string, Model> index;
  std::unordered_set<std::string> seen;
  AiModelSyncResult counts;

  [[nodiscard]] Status reconcile(const ScannedModel& scanned) {
    // Marked before any early return, so that an unchanged folder also counts as seen and
    // remove_unseen leaves its row alone.
    seen.insert(scanned.model_path);
    std::optional<std::string> relative = relative_model_path(root, scanned.model_path);
    // The relative path is worked out from the text alone: /c/a/b below the root /c gives a/b.
    std::optional<std::int64_t> latest =
        find_latest_checkpoint(root, std::filesystem::path(scanned.model_path).lexically_relative(root));

    auto match = index.find(scanned.model_path);
    if (match == index.end()) {
      auto inserted = db::insert<Entity>(
          connection, new_ai_model_record(scanned.name, scanned.model_path, std::move(relative), latest));
      if (!inserted) return std::move(inserted).take_error();
      ++counts.added;
      return {};
    }

    const Model& row = match->second;
    ChangeSet changes;
    changes.keep(&Model::id, row.id);
    bool changed = false;
    if (row.name != scanned.name) {
      changes.set(&Model::name, scanned.name);
      changed = true;
    }
    if (row.model_path_relative != relative) {
      changes.set(&Model::model_path_relative, std::move(relative));
      changed = true;
    }
    if (row.latest_checkpoint != latest) {
      changes.set(&Model::latest_checkpoint, latest);
      changed = true;
    }
    // A revival alone makes the row changed: with the same name and checkpoint it adds 1 to
    // restored and 1 to updated.
    if (row.deleted_at) {
      changes.set(&Model::deleted_at, std::nullopt);
      ++counts.restored;
      changed = true;
    }
    // Returning before updated_at is set keeps the time of an unchanged row and spares the write.
    if (!changed) return {};
    changes.set(&Model::updated_at, DateTime::now());
    auto stored = db::update<Entity>(connection, changes);
    if (!stored) return std::move(stored).take_error();
    ++counts.updated;
    return {};
  }

  [[nodiscard]] Status remove_unseen() {
    for (const auto& [path, row] : index) {
      // Rows deleted in an earlier pass are skipped, so they keep their first deletion time and
      // are not counted again.
      if (seen.contains(path) || row.deleted_at) continue;
      auto stamped = ai_model_service::soft_delete(connection, row.id);
      if (!stamped) return std::move(stamped).take_error();
      ++counts.removed;
    }
    return {};
  }
};

}  // namespace

Expected<AiModelSyncResult> sync_model_table(db::Connection& connection) {
  return sync_model_table_at(connection, ai_model_cache_root());
}

Expected<AiModelSyncResult> sync_model_table_at(db::Connection& connection,
                                                const std::filesystem::path& root) {
  const std::vector<ScannedModel> scanned = scan_model_cache(root);

  auto rows = connection.query(db::select_sql<Entity>());
  if (!rows) return std::move(rows).take_error();
  SyncRun run{connection, root, {}, {}, {}};
  for (const db::Row& row : *rows) {
    auto model = ai_model_from_row(row);
    if (!model) return std::move(model).take_error();
    std::string path = model->model_path;
    // Of several rows with one path, the one read last takes part.
    run.index.insert_or_assign(std::move(path), std::move(*model));
  }

  for (const ScannedModel& model : scanned) {
    if (Status done = run.reconcile(model); !done) return std::move(done).take_error();
  }
  if (Status done = run.remove_unseen(); !done) return std::move(done).take_error();
  return run.counts;
}

}  // namespace quorin::ai_model_service
