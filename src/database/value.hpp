#pragma once
// Values bound to statements and read from result rows, and the reads of typed fields by
// column name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/types/datetime.hpp"

namespace quorin::db {

// One SQLite value. Date-times travel as their stored text (DateTime::to_db_text).
class SqlValue {
 public:
  enum class Kind { Null, Integer, Real, Text };

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}                           // NOLINT(google-explicit-constructor)
  SqlValue(std::int64_t i) : v_(i) {}                   // NOLINT
  SqlValue(std::int32_t i) : v_(std::int64_t{i}) {}     // NOLINT
  SqlValue(double d) : v_(d) {}                         // NOLINT
  SqlValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  SqlValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  SqlValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  SqlValue(const DateTime& t) : v_(t.to_db_text()) {}   // NOLINT
  template <class T>
  SqlValue(const std::optional<T>& o) {  // NOLINT
    if (o) *this = SqlValue(*o);
  }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  // Accessors of the matching kind only.
  [[nodiscard]] std::int64_t as_integer() const { return std::get<1>(v_); }
  [[nodiscard]] double as_real() const { return std::get<2>(v_); }
  [[nodiscard]] const std::string& as_text() const { return std::get<3>(v_); }

  friend bool operator==(const SqlValue&, const SqlValue&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string> v_;
};

using Params = std::vector<SqlValue>;

// One result row: its values under the column names the statement gave them.
class Row {
 public:
  Row() = default;
  Row(std::vector<std::string> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  // The value under a column name, or nullptr when the row has no such column.
  [[nodiscard]] const SqlValue* find(std::string_view column) const;
  [[nodiscard]] const std::vector<SqlValue>& values() const { return values_; }

  // Reads one field by column name. T is std::string, std::int32_t, std::int64_t, double,
  // bool, DateTime, or std::optional of one of them. A required field fails on NULL
  // ("Type Error: A null value was encountered while decoding \"col\"") and on a missing
  // column; an optional one reads NULL and a missing column as none.
  template <class T>
  [[nodiscard]] Expected<T> get(std::string_view column) const;

 private:
  std::vector<std::string> names_;
  std::vector<SqlValue> values_;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

[[nodiscard]] Expected<std::string> read_text(const SqlValue& v, std::string_view column);
[[nodiscard]] Expected<std::int64_t> read_i64(const SqlValue& v, std::string_view column);
[[nodiscard]] Expected<std::int32_t> read_i32(const SqlValue& v, std::string_view column);
[[nodiscard]] Expected<double> read_f64(const SqlValue& v, std::string_view column);
[[nodiscard]] Expected<bool> read_bool(const SqlValue& v, std::string_view column);
[[nodiscard]] Expected<DateTime> read_datetime(const SqlValue& v, std::string_view column);
[[nodiscard]] Error null_value_error(std::string_view column);
[[nodiscard]] Error column_not_found_error(std::string_view column);

template <class T>
Expected<T> read_value(const SqlValue& v, std::string_view column) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_text(v, column);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(v, column);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return read_i32(v, column);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v, column);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v, column);
  } else {
    static_assert(std::is_same_v<T, DateTime>, "unsupported column type");
    return read_datetime(v, column);
  }
}
}  // namespace detail

template <class T>
Expected<T> Row::get(std::string_view column) const {
  const SqlValue* v = find(column);
  if constexpr (detail::IsOptional<T>::value) {
    using Inner = typename detail::IsOptional<T>::inner;
    if (v == nullptr || v->is_null()) return T{};
    auto inner = detail::read_value<Inner>(*v, column);
    if (!inner) return std::move(inner).take_error();
    return T{std::move(*inner)};
  } else {
    if (v == nullptr) return detail::column_not_found_error(column);
    if (v->is_null()) return detail::null_value_error(column);
    return detail::read_value<T>(*v, column);
  }
}

}  // namespace quorin::db
