/*
 * Implements the in-memory JSON tree and a cursor that reads from it. A Value wraps a variant, and
 * kind translates the active alternative into the names used elsewhere. ValueSource walks such a
 * tree: next_element and next_key point current_ at a child, and peek, scalar and the error
 * functions then look at current_ without moving it. Its errors carry no line or column, as a tree
 * has no text positions.
 */
#include "core/json/json.hpp"

namespace quorin::json {

Value::Value() noexcept : v_(nullptr) {}
Value::Value(std::nullptr_t) noexcept : v_(nullptr) {}
Value::Value(bool b) noexcept : v_(b) {}
// Goes through the long long constructor so that the sign decides between Int and UInt: 5 is
// stored as UInt and -5 as Int.
Value::Value(int i) noexcept : Value(static_cast<long long>(i)) {}
Value::Value(long i) noexcept : Value(static_cast<long long>(i)) {}
// Non-negative integers are always held as UInt so that one number has one form.
Value::Value(long long i) noexcept {
  if (i < 0) {
    v_ = static_cast<std::int64_t>(i);
  } else {
    v_ = static_cast<std::uint64_t>(i);
  }
}
Value::Value(unsigned u) noexcept : v_(static_cast<std::uint64_t>(u)) {}
Value::Value(unsigned long u) noexcept : v_(static_cast<std::uint64_t>(u)) {}
Value::Value(unsigned long long u) noexcept : v_(static_cast<std::uint64_t>(u)) {}
Value::Value(double d) noexcept : v_(d) {}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::string_view s) : v_(std::string(s)) {}
// The pointer must not be null and must end in a zero byte, as std::string requires.
Value::Value(const char* s) : v_(std::string(s)) {}
Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(std::move(o)) {}

// The case numbers follow the order of the types in the declaration of v_; reordering that variant
// means changing them here as well.
Value::Kind Value::kind() const noexcept {
  switch (v_.index()) {
    case 0:
      return Kind::Null;
    case 1:
      return Kind::Bool;
    case 2:
      return Kind::Int;
    case 3:
      return Kind::UInt;
    case 4:
      return Kind::Float;
    case 5:
      return Kind::String;
    case 6:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

bool Value::as_bool() const { return std::get<bool>(v_); }

// A UInt counts if it fits: 9223372036854775807 is returned, one more gives nullopt.
std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

// An Int gives nullopt without a range check, because the constructors store negative numbers
// alone in that form.
std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded. On a value that is not a number, the last std::get throws.
double Value::as_double() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return static_cast<double>(std::get<std::uint64_t>(v_));
}

const std::string& Value::as_string() const { return std::get<std::string>(v_); }
const Array& Value::as_array() const { return std::get<Array>(v_); }
Array& Value::as_array() { return std::get<Array>(v_); }
const Object& Value::as_object() const { return std::get<Object>(v_); }
Object& Value::as_object() { return std::get<Object>(v_); }

const Value* Value::find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&v_);
  if (object == nullptr) return nullptr;
  // The transparent comparison of Object lets the map search with the view directly, without
  // building a string for the key.
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

// Compares the stored type first and then the content, so the integer 5 and the float 5.0 are
// different values.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

void Value::set_key_order(std::vector<std::string> keys) {
  // Copies of a Value share this list. It is const and replaced as a whole, so a new order on one
  // copy leaves the others as they were.
  order_ = std::make_shared<const std::vector<std::string>>(std::move(keys));
}

// ---------------------------------------------------------------------------------------------

namespace {

Scalar scalar_of(const Value& v) {
  Scalar s;
  s.kind = v.kind();
  switch (s.kind) {
    case Value::Kind::Bool:
      s.boolean = v.as_bool();
      break;
    case Value::Kind::Int:
      // Dereferencing without a check is sound here: the kind has just been established, and an
      // Int fits i64 by definition.
      s.i = *v.as_i64();
      break;
    case Value::Kind::UInt:
      s.u = *v.as_u64();
      break;
    case Value::Kind::Float:
      s.f = v.as_double();
      break;
    case Value::Kind::String:
      s.text = v.as_string();
      break;
    // Null, arrays and objects have no scalar content, so the kind is all that is set.
    default:
      break;
  }
  return s;
}

}  // namespace

Expected<Peek> ValueSource::peek() const {
  switch (current_->kind()) {
    case Value::Kind::Null:
      return Peek::Null;
    case Value::Kind::Bool:
      return Peek::Bool;
    case Value::Kind::String:
      return Peek::String;
    case Value::Kind::Array:
      return Peek::Array;
    case Value::Kind::Object:
      return Peek::Object;
    default:
      return Peek::Number;
  }
}

// Arrays and objects are refused here, since scalar_of would hand back just their kind.
Expected<Scalar> ValueSource::scalar(std::string_view expected) const {
  if (current_->is_array() || current_->is_object()) return mismatch(expected);
  return scalar_of(*current_);
}

Error ValueSource::invalid_type(const Scalar& found, std::string_view expected) const {
  return Error{"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

Error ValueSource::invalid_value(const Scalar& found, std::string_view expected) const {
  return Error{"invalid value: " + describe(found) + ", expected " + std::string(expected)};
}

Error ValueSource::mismatch(std::string_view expected) const {
  if (current_->is_array()) return Error{"invalid type: sequence, expected " + std::string(expected)};
  if (current_->is_object()) return Error{"invalid type: map, expected " + std::string(expected)};
  return invalid_type(scalar_of(*current_), expected);
}

Error ValueSource::too_many(std::size_t length) {
  return Error{"invalid length " + std::to_string(length) + ", expected fewer elements in array"};
}

// A missing array counts as empty. Moving on needs no skipping, because an element the caller
// ignored leaves nothing unread as it would in text. At the end current_ stays on the last
// element.
Expected<bool> ValueSource::next_element() {
  if (array_ == nullptr || index_ >= array_->size()) return false;
  current_ = &(*array_)[index_++];
  return true;
}

Expected<std::optional<std::string_view>> ValueSource::next_key() {
  if (object_ == nullptr || at_ == object_->end()) return std::optional<std::string_view>();
  current_ = &at_->second;
  // The view refers to the key inside the map node, so it stays valid after the iterator moves on.
  std::string_view key = at_->first;
  ++at_;
  return std::optional<std::string_view>(key);
}

}  // namespace quorin::json
