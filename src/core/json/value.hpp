#pragma once
// JSON values: the tree a text is read into or a reply is built as, its reader and writers.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace quorin::json {

class Value;
using Array = std::vector<Value>;
// Objects hold one value per key, ordered by key bytes; generic objects are written sorted.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  // Int holds negative integers, UInt non-negative ones; Float every other number.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"  // g++ 12 takes scoped enumerators for shadowing names
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
#pragma GCC diagnostic pop

  Value() noexcept;
  Value(std::nullptr_t) noexcept;        // NOLINT(google-explicit-constructor)
  Value(bool b) noexcept;                // NOLINT
  Value(int i) noexcept;                 // NOLINT
  Value(long i) noexcept;                // NOLINT
  Value(long long i) noexcept;           // NOLINT
  Value(unsigned u) noexcept;            // NOLINT
  Value(unsigned long u) noexcept;       // NOLINT
  Value(unsigned long long u) noexcept;  // NOLINT
  Value(double d) noexcept;              // NOLINT
  Value(std::string s);                  // NOLINT
  Value(std::string_view s);             // NOLINT
  Value(const char* s);                  // NOLINT
  Value(Array a);                        // NOLINT
  Value(Object o);                       // NOLINT

  [[nodiscard]] Kind kind() const noexcept;
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const noexcept { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_integer() const noexcept { return kind() == Kind::Int || kind() == Kind::UInt; }
  [[nodiscard]] bool is_float() const noexcept { return kind() == Kind::Float; }
  [[nodiscard]] bool is_number() const noexcept { return is_integer() || is_float(); }
  [[nodiscard]] bool is_string() const noexcept { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const noexcept { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors; calling one of the wrong kind is a programming error.
  [[nodiscard]] bool as_bool() const;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const;   // an integer within i64
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const;  // a non-negative integer
  [[nodiscard]] double as_double() const;                     // any number
  [[nodiscard]] const std::string& as_string() const;
  [[nodiscard]] const Array& as_array() const;
  [[nodiscard]] Array& as_array();
  [[nodiscard]] const Object& as_object() const;
  [[nodiscard]] Object& as_object();

  // The member under key of an object, or nullptr (also when this is not an object).
  [[nodiscard]] const Value* find(std::string_view key) const;

  // For an object: the keys written first, in this order (a record's field order); any other
  // key follows in sorted order. Objects without one are written sorted. Equality ignores it.
  void set_key_order(std::vector<std::string> keys);
  [[nodiscard]] const std::vector<std::string>* key_order() const noexcept { return order_.get(); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
  std::shared_ptr<const std::vector<std::string>> order_;
};

// Reads one JSON value; errors carry " at line L column C".
[[nodiscard]] Expected<Value> parse(std::string_view text);
// Compact form: no white space.
[[nodiscard]] std::string to_string(const Value& value);
// Two spaces per level, ": " after keys, no line break at the end.
[[nodiscard]] std::string to_string_pretty(const Value& value);

// The "size" kind ("usize" in messages); on this platform size_t and uint64_t are one type.
struct Usize {
  std::uint64_t value = 0;
  friend bool operator==(Usize, Usize) = default;
};

// What a record is used for (its `operations` mask); each source and sink names the one it serves.
enum Operations : unsigned {
  kDecodeValue = 1u,
  kDecodeText = 2u,
  kEncode = 4u,
  kEncodePretty = 8u,
  kAllOperations = 15u,
};

}  // namespace quorin::json
