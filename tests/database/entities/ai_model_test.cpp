/*
 * Checks the ai_model record on its two ways in and out: through the database and through JSON.
 * Rows are built, inserted and read back, and the record the insert returns is compared with one
 * decoded from a plain SELECT. The JSON test compares accepted input by value and refused input by
 * its exact error text.
 */
#include "database/entities/ai_model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "database/temp_db.hpp"

namespace quorin::ai_model {
namespace {

using AiModelTest = quorin::testing::DatabaseTest;

TEST_F(AiModelTest, BuilderKeepsItsArgumentsAndTheRowReadsBackByName) {
  auto with = db::insert<Entity>(conn(), new_ai_model_record("act", "/cache/act", "act", 3000));
  auto without =
      db::insert<Entity>(conn(), new_ai_model_record("act", "/cache/act", std::nullopt, std::nullopt));
  ASSERT_TRUE(with.ok() && without.ok());  // names and paths need not be unique
  EXPECT_EQ(with->model_path_relative, "act");
  EXPECT_EQ(with->latest_checkpoint, 3000);
  // A missing argument stays an empty optional after the trip through the database and does not
  // turn into an empty text or zero.
  EXPECT_EQ(without->model_path_relative, std::nullopt);
  EXPECT_EQ(without->latest_checkpoint, std::nullopt);
  auto rows = conn().query("SELECT * FROM ai_model WHERE id = ?", {db::SqlValue(with->id)});
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  EXPECT_EQ(*ai_model_from_row(rows->front()), *with);
}

TEST(AiModelJson, ReadsTheArgumentFormAndRefusesBadOnes) {
  auto minimal = json::from_value<Model>(*json::parse(R"({"id":"m1","name":"act","model_path":"/p"})"));
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  Model expected;
  expected.id = "m1";
  expected.name = "act";
  expected.model_path = "/p";
  // Keys absent from the input read as empty optionals, yet writing the record back gives all
  // eight keys, with null for the empty ones.
  EXPECT_EQ(*minimal, expected);
  EXPECT_EQ(json::to_string(*minimal),
            "{\"id\":\"m1\",\"name\":\"act\",\"model_path\":\"/p\",\"model_path_relative\":null,"
            "\"latest_checkpoint\":null,\"created_at\":null,\"updated_at\":null,\"deleted_at\":null}");

  struct Case {
    std::string text;
    std::string error;
  };
  // The array form goes by position and must be complete: seven elements are refused, even though
  // the missing last one could be null.
  const Case refused[] = {
      {R"({"name":"act","model_path":"/p"})", "missing field `id`"},
      {R"({"id":"m1","name":"act","model_path":"/p","latest_checkpoint":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"(["m1","act","/p",null,null,null,null])", "invalid length 7, expected struct Model with 8 elements"},
  };
  for (const Case& c : refused) {
    auto decoded = json::from_value<Model>(*json::parse(c.text));
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace quorin::ai_model
