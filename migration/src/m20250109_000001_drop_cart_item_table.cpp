/*
 * Going forward, drops the cart_item table; going back, builds it again, empty, with its three
 * indexes. The table's definition sits in its own function and is used only by the reverse step,
 * as the forward step needs just the name. Both directions report through a Status, and the
 * reverse step stops at the first statement that fails.
 */
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "migration/src/migrator.hpp"

namespace quorin::migration {

namespace {

// The engine accepts no named plain index inside a table definition and has no
// gen_random_uuid(), so the reverse step declares the table and then its indexes one by one.
TableCreate cart_item() {
  return TableCreate{
      .table = "cart_item",
      .columns = {ColumnDef("id", "uuid_text").not_null().primary_key(),
                  ColumnDef("account_id", "varchar").not_null(),
                  ColumnDef("store_item_id", "uuid_text").not_null(),
                  ColumnDef("quantity", "integer").not_null(), ColumnDef("price", "real").not_null(),
                  ColumnDef("currency", "varchar").not_null(), ColumnDef("status", "varchar").not_null(),
                  ColumnDef("time_purchased", "timestamp_with_timezone_text"),
                  ColumnDef("created_at", "timestamp_with_timezone_text"),
                  ColumnDef("updated_at", "timestamp_with_timezone_text"),
                  ColumnDef("deleted_at", "timestamp_with_timezone_text")}};
}

class Step final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override { return "m20250109_000001_drop_cart_item_table"; }

  // The if_exists flag lets the step succeed on a database that has no cart_item table. The rows
  // go with the table, and down() brings back only the structure.
  [[nodiscard]] Status up(SchemaManager& schema) const override {
    return schema.drop_table("cart_item", /*if_exists=*/true);
  }

  [[nodiscard]] Status down(SchemaManager& schema) const override {
    if (Status done = schema.create_table(cart_item()); !done) return done;
    const IndexCreate indexes[] = {
        IndexCreate("idx_cart_item_account_id", "cart_item", {"account_id"}).if_not_exists(),
        IndexCreate("idx_cart_item_store_item_id", "cart_item", {"store_item_id"}).if_not_exists(),
        IndexCreate("idx_cart_item_account_store_status", "cart_item",
                    {"account_id", "store_item_id", "status"})
            .if_not_exists()};
    // The table has to exist before this loop, since each index names it. The first failure is
    // returned at once, so the later indexes are not attempted.
    for (const IndexCreate& index : indexes) {
      if (Status done = schema.create_index(index); !done) return done;
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Migration> m20250109_000001_drop_cart_item_table() { return std::make_unique<Step>(); }

}  // namespace quorin::migration
