/*
 * Finds a row's value by column name and converts it to the C++ type asked for, or to an error
 * that names the column. Row::get calls find first, settles missing and NULL values itself, and
 * passes what remains to one of the readers here. The readers check the stored kind before they
 * use an accessor, because the accessors throw on the wrong kind.
 */
#include "database/value.hpp"

#include <limits>
#include <string>

#include "database/database.hpp"

namespace quorin::db {

const SqlValue* Row::find(std::string_view column) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // Names and values are parallel, matched by index. The comparison is exact, case included, and
    // when a join yields the same name twice the first column wins.
    if (names_[i] == column) return &values_[i];
  }
  return nullptr;
}

namespace detail {
namespace {

std::string_view kind_name(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValue::Kind::Null:
      return "NULL";
    case SqlValue::Kind::Integer:
      return "INTEGER";
    case SqlValue::Kind::Real:
      return "REAL";
    case SqlValue::Kind::Text:
      return "TEXT";
  }
  return "NULL";
}

Error decode_error(std::string_view column, std::string_view cause) {
  std::string text(errors::kQuery);
  text += "error occurred while decoding column \"";
  text += column;
  text += "\": ";
  text += cause;
  return err(std::move(text));
}

// For an INTEGER in a text column the cause reads "mismatched types; expected TEXT, found
// INTEGER".
Error mismatch(const SqlValue& v, std::string_view column, std::string_view wanted) {
  std::string cause = "mismatched types; expected ";
  cause += wanted;
  cause += ", found ";
  cause += kind_name(v);
  return decode_error(column, cause);
}

}  // namespace

Error null_value_error(std::string_view column) {
  std::string text(errors::kType);
  text += "A null value was encountered while decoding \"";
  text += column;
  text += '"';
  return err(std::move(text));
}

Error column_not_found_error(std::string_view column) {
  std::string text(errors::kQuery);
  text += "no column found for name: ";
  text += column;
  return err(std::move(text));
}

Expected<std::string> read_text(const SqlValue& v, std::string_view column) {
  if (v.kind() != SqlValue::Kind::Text) return mismatch(v, column, "TEXT");
  return v.as_text();
}

Expected<std::int64_t> read_i64(const SqlValue& v, std::string_view column) {
  if (v.kind() != SqlValue::Kind::Integer) return mismatch(v, column, "INTEGER");
  return v.as_integer();
}

Expected<std::int32_t> read_i32(const SqlValue& v, std::string_view column) {
  if (v.kind() != SqlValue::Kind::Integer) return mismatch(v, column, "INTEGER");
  const std::int64_t i = v.as_integer();
  // Checked before the cast, which would otherwise change the number silently: 2147483648 is
  // refused, 2147483647 passes.
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
    return decode_error(column, "integer " + std::to_string(i) + " out of range for i32");
  }
  return static_cast<std::int32_t>(i);
}

Expected<double> read_f64(const SqlValue& v, std::string_view column) {
  if (v.kind() == SqlValue::Kind::Real) return v.as_real();
  // Whole numbers are accepted for a real column; beyond 2^53 the conversion may round.
  if (v.kind() == SqlValue::Kind::Integer) return static_cast<double>(v.as_integer());
  return mismatch(v, column, "REAL");
}

Expected<bool> read_bool(const SqlValue& v, std::string_view column) {
  if (v.kind() != SqlValue::Kind::Integer) return mismatch(v, column, "BOOLEAN");
  // Booleans are stored as integers, and every nonzero value reads as true, so 2 does as well as
  // 1.
  return v.as_integer() != 0;
}

Expected<DateTime> read_datetime(const SqlValue& v, std::string_view column) {
  if (v.kind() != SqlValue::Kind::Text) return mismatch(v, column, "TEXT");
  auto parsed = DateTime::parse_rfc3339(v.as_text());
  // Text that does not parse becomes a decode error carrying the parser's own message, so a bad
  // date is never read as none.
  if (!parsed) return decode_error(column, parsed.error());
  return *parsed;
}

}  // namespace detail
}  // namespace quorin::db
