#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "migration/src/migrator.hpp"

namespace quorin::migration {

namespace {

// The process behind a command-log row: its id and its start time, which tells it apart from a
// later process that the system gave the same id. A start of the program reads it to close the
// rows of processes that ended while no program was watching them.
TableCreate command_log_process() {
  return TableCreate{
      .table = "command_log_process",
      .columns = {ColumnDef("command_log_id", "varchar").not_null().primary_key(),
                  ColumnDef("pid", "bigint").not_null(), ColumnDef("process_started", "varchar").not_null()},
      .foreign_keys = {ForeignKeyDef{"fk_command_log_process_command_log", "command_log_id", "command_log",
                                     "id", "CASCADE"}}};
}

class Step final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override {
    return "m20261215_000001_add_command_log_process_table";
  }

  [[nodiscard]] Status up(SchemaManager& schema) const override {
    return schema.create_table(command_log_process());
  }

  [[nodiscard]] Status down(SchemaManager& schema) const override {
    return schema.drop_table("command_log_process");
  }
};

}  // namespace

std::unique_ptr<Migration> m20261215_000001_add_command_log_process_table() {
  return std::make_unique<Step>();
}

}  // namespace quorin::migration
