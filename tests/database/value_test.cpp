/*
 * Checks how Row::get converts a stored value to the type asked for, and which error text it gives
 * when it cannot. Both tests read the same sample row, which holds good values next to a null, an
 * oversized integer and a text that is no date.
 */
#include "database/value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorin::db {
namespace {

Row sample() {
  return Row({"A_id", "A_count", "A_big", "A_when", "A_none", "A_bad_when"},
             {SqlValue("x1"), SqlValue(std::int64_t{7}), SqlValue(std::int64_t{1} << 40),
              SqlValue("2025-07-14T11:30:09.250+02:00"), SqlValue(), SqlValue("yesterday")});
}

TEST(RowGet, RequiredFieldsFailOnNullMissingOrWrongKind) {
  const Row row = sample();
  // Returns the result unopened, so that a test can look at its error.
  auto text = [](const Row& r, std::string_view c) { return r.get<std::string>(c); };
  EXPECT_EQ(text(row, "A_none").error(),
            "Type Error: A null value was encountered while decoding \"A_none\"");
  EXPECT_EQ(text(row, "A_absent").error(), "Query Error: no column found for name: A_absent");
  EXPECT_EQ(
      text(row, "A_count").error(),
      "Query Error: error occurred while decoding column \"A_count\": mismatched types; expected TEXT, found "
      "INTEGER");
  // 1 << 40 is 1099511627776, beyond 32 bits; it is refused rather than cut short, while the
  // 64-bit read further down accepts it.
  EXPECT_EQ(row.get<std::int32_t>("A_big").error(),
            "Query Error: error occurred while decoding column \"A_big\": integer 1099511627776 out of range "
            "for i32");
  EXPECT_FALSE(row.get<DateTime>("A_bad_when").ok());
  EXPECT_FALSE(row.get<std::optional<std::int64_t>>("A_id").ok());  // a value of the wrong kind is no "none"
}

TEST(RowGet, OptionalFieldsReadNullAndMissingColumnsAsNone) {
  const Row row = sample();
  EXPECT_EQ(*row.get<std::optional<std::string>>("A_none"), std::nullopt);
  // An optional read turns an absent column into none, where a required read of the same name is
  // an error, so a misspelt name goes unreported here.
  EXPECT_EQ(*row.get<std::optional<std::string>>("A_absent"), std::nullopt);
  EXPECT_EQ(*row.get<std::optional<std::string>>("A_id"), std::optional<std::string>("x1"));
  EXPECT_EQ(*row.get<std::int64_t>("A_big"), std::int64_t{1} << 40);
  // Any offset reads as the same instant in UTC.
  EXPECT_EQ(row.get<DateTime>("A_when")->to_db_text(), "2025-07-14T09:30:09.250+00:00");
}

}  // namespace
}  // namespace quorin::db
