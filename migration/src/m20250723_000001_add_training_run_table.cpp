/*
 * Adds the training_run table with its foreign keys and seven indexes, and removes them in the
 * opposite order on the way back. The column list and the index list come from two functions; both
 * directions read the same index list, so an index added there is created by one and dropped by
 * the other. The tables profile, robot and owned_robot have to exist first, because the foreign
 * keys refer to them.
 */
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "migration/src/migrator.hpp"

namespace quorin::migration {

namespace {

// Fifty columns in creation order.
std::vector<ColumnDef> columns() {
  // Only id and status are NOT NULL, so a run can be stored before its progress, metrics or end
  // are known. The profile_id, robot_id and owned_robot_id columns must stay nullable for the SET
  // NULL rule of their foreign keys.
  return {
      ColumnDef("id", "varchar").not_null().primary_key(),
      ColumnDef("name", "varchar"),
      ColumnDef("description", "text"),
      ColumnDef("model_name", "varchar"),
      ColumnDef("dataset_name", "varchar"),
      ColumnDef("training_config", "text"),
      ColumnDef("status", "varchar").not_null(),
      ColumnDef("current_step", "bigint"),
      ColumnDef("total_steps", "bigint"),
      ColumnDef("current_epoch", "integer"),
      ColumnDef("total_epochs", "integer"),
      ColumnDef("progress_percentage", "double"),
      ColumnDef("loss", "double"),
      ColumnDef("accuracy", "double"),
      ColumnDef("learning_rate", "double"),
      ColumnDef("validation_loss", "double"),
      ColumnDef("validation_accuracy", "double"),
      ColumnDef("batch_size", "integer"),
      ColumnDef("num_workers", "integer"),
      ColumnDef("seed", "integer"),
      ColumnDef("output_dir", "varchar"),
      ColumnDef("checkpoint_path", "varchar"),
      ColumnDef("log_dir", "varchar"),
      ColumnDef("gpu_count", "integer"),
      ColumnDef("gpu_models", "text"),
      ColumnDef("gpu_memory_used", "bigint"),
      ColumnDef("gpu_utilization", "double"),
      ColumnDef("multi_gpu", "boolean"),
      ColumnDef("cpu_count", "integer"),
      ColumnDef("memory_used", "bigint"),
      ColumnDef("system_info", "text"),
      ColumnDef("started_at", "timestamp_with_timezone_text"),
      ColumnDef("completed_at", "timestamp_with_timezone_text"),
      ColumnDef("duration_seconds", "bigint"),
      ColumnDef("exit_code", "integer"),
      ColumnDef("error_message", "text"),
      ColumnDef("output_log", "text"),
      ColumnDef("samples_per_second", "double"),
      ColumnDef("steps_per_second", "double"),
      ColumnDef("throughput", "double"),
      ColumnDef("profile_id", "varchar"),
      ColumnDef("robot_id", "varchar"),
      ColumnDef("owned_robot_id", "varchar"),
      ColumnDef("wandb_run_id", "varchar"),
      ColumnDef("wandb_project", "varchar"),
      ColumnDef("mlflow_run_id", "varchar"),
      ColumnDef("tensorboard_url", "varchar"),
      ColumnDef("created_at", "timestamp_with_timezone_text"),
      ColumnDef("updated_at", "timestamp_with_timezone_text"),
      ColumnDef("deleted_at", "timestamp_with_timezone_text"),
  };
}

// The name is a bare pointer that the struct does not own; it stays valid because indexes() fills
// it with string literals.
struct Index {
  const char* name;
  std::vector<std::string> columns;
};

// Column order counts in the last entry: with status first, the index can serve a filter on status
// together with a range or sort on created_at, but not well a search on created_at alone, which
// has its own index.
std::vector<Index> indexes() {
  return {{"idx_training_run_status", {"status"}},
          {"idx_training_run_profile_id", {"profile_id"}},
          {"idx_training_run_robot_id", {"robot_id"}},
          {"idx_training_run_owned_robot_id", {"owned_robot_id"}},
          {"idx_training_run_created_at", {"created_at"}},
          {"idx_training_run_started_at", {"started_at"}},
          {"idx_training_run_status_created_at", {"status", "created_at"}}};
}

class Step final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override { return "m20250723_000001_add_training_run_table"; }

  [[nodiscard]] Status up(SchemaManager& schema) const override {
    // Deleting a profile, robot or owned robot keeps its training runs and only clears the
    // reference.
    TableCreate table{
        .table = "training_run",
        .columns = columns(),
        .foreign_keys = {
            ForeignKeyDef{"fk_training_run_profile", "profile_id", "profile", "id", "SET NULL"},
            ForeignKeyDef{"fk_training_run_robot", "robot_id", "robot", "id", "SET NULL"},
            ForeignKeyDef{"fk_training_run_owned_robot", "owned_robot_id", "owned_robot", "id", "SET NULL"}}};
    if (Status done = schema.create_table(table); !done) return done;
    // Runs after the table exists, as an index needs its table. A failure ends the step at that
    // index and is returned, with the later ones not attempted.
    for (const Index& index : indexes()) {
      if (Status done = schema.create_index(IndexCreate(index.name, "training_run", index.columns)); !done) {
        return done;
      }
    }
    return {};
  }

  [[nodiscard]] Status down(SchemaManager& schema) const override {
    // Kept in a variable because indexes() returns a new vector on each call, and rbegin() and
    // rend() must come from the same one. Walking backwards drops
    // idx_training_run_status_created_at first and idx_training_run_status last.
    const std::vector<Index> all = indexes();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (Status done = schema.drop_index(it->name); !done) return done;
    }
    // The table goes last: dropping it takes its indexes along, and the drops by name above would
    // then find nothing.
    return schema.drop_table("training_run");
  }
};

}  // namespace

std::unique_ptr<Migration> m20250723_000001_add_training_run_table() { return std::make_unique<Step>(); }

}  // namespace quorin::migration
