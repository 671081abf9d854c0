#pragma once
// The two sources a codec decodes from: json::ValueSource over a Value already read (command
// arguments) and json::TextSource, a streaming reader over one whole text (files, script output,
// kiosk messages).
//
// Source interface (both sources; every call returns Status or Expected):
//   in.peek()                      -> Expected<Peek>  what the next value is, nothing consumed
//   in.scalar(expected)            -> Expected<Scalar> reads null/bool/number/string; an array
//                                     or object gives "invalid type: sequence|map, expected …"
//   in.array(expected, visit)      -> Status  visit() is Status(); inside it call
//                                     in.next_element() -> Expected<bool>, then decode one element
//                                     from `in` (json::decode(in, x)) for every true
//   in.object(expected, visit)     -> Status  visit() is Status(); inside it call
//                                     in.next_key() -> Expected<std::optional<std::string_view>>
//                                     and then decode the entry's value from `in`, or leave it
//                                     (it is passed over). The key view lives until the next call.
//   in.skip()                      -> Status  passes over one value
//   in.fail(message)               -> Error   a message positioned where the reader stands
//   in.invalid_type(scalar, exp), in.invalid_value(scalar, exp) -> Error (positioned likewise)
// A message returned as a plain quorin::err(...) from inside an array/object visitor is
// positioned after the closing bracket, as "missing field" and "invalid length" are.
// In text, arrays and objects nest at most 127 deep ("recursion limit exceeded").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace quorin::json {

// What the next value of a source is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Peek { Null, Bool, Number, String, Array, Object };
#pragma GCC diagnostic pop

// One scalar value as read; `text` stays valid until the next call on the source.
struct Scalar {
  Value::Kind kind = Value::Kind::Null;  // Null, Bool, Int, UInt, Float or String
  bool boolean = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;
  std::string_view text;
};

// The {found} part of "invalid type: {found}, expected …".
[[nodiscard]] std::string describe(const Scalar& s);

// Decodes from a Value already read. Objects are visited in ascending key order.
class ValueSource {
 public:
  static constexpr unsigned operation = kDecodeValue;

  explicit ValueSource(const Value& value) noexcept : current_(&value) {}

  [[nodiscard]] Expected<Peek> peek() const;
  [[nodiscard]] Expected<Scalar> scalar(std::string_view expected) const;
  [[nodiscard]] Status skip() const { return {}; }
  [[nodiscard]] Error fail(std::string message) const { return Error{std::move(message)}; }
  [[nodiscard]] Error invalid_type(const Scalar& found, std::string_view expected) const;
  [[nodiscard]] Error invalid_value(const Scalar& found, std::string_view expected) const;
  // Positions belong to text; a value has none.
  [[nodiscard]] Error place(Error e) const { return e; }

  template <class F>
  [[nodiscard]] Status array(std::string_view expected, F&& visit) {
    if (!current_->is_array()) return mismatch(expected);
    const Value* self = current_;
    const Array* saved_array = array_;
    const std::size_t saved_index = index_;
    array_ = &self->as_array();
    index_ = 0;
    Status visited = visit();
    const bool left_over = index_ < array_->size();
    array_ = saved_array;
    index_ = saved_index;
    current_ = self;
    if (!visited) return visited;
    if (left_over) return too_many(self->as_array().size());
    return {};
  }
  [[nodiscard]] Expected<bool> next_element();

  template <class F>
  [[nodiscard]] Status object(std::string_view expected, F&& visit) {
    if (!current_->is_object()) return mismatch(expected);
    const Value* self = current_;
    const Object* saved_object = object_;
    const Object::const_iterator saved_at = at_;
    object_ = &self->as_object();
    at_ = object_->begin();
    Status visited = visit();
    object_ = saved_object;
    at_ = saved_at;
    current_ = self;
    return visited;
  }
  [[nodiscard]] Expected<std::optional<std::string_view>> next_key();

 private:
  [[nodiscard]] Error mismatch(std::string_view expected) const;
  [[nodiscard]] static Error too_many(std::size_t length);

  const Value* current_;
  const Array* array_ = nullptr;
  std::size_t index_ = 0;
  const Object* object_ = nullptr;
  Object::const_iterator at_{};
};

// A streaming reader over one whole text. The first fault in reading order is the one
// reported, with " at line L column C" where the reader stopped.
class TextSource {
 public:
  static constexpr unsigned operation = kDecodeText;
  static constexpr int kMaxDepth = 127;

  explicit TextSource(std::string_view text) noexcept : text_(text) {}

  [[nodiscard]] Expected<Peek> peek();
  [[nodiscard]] Expected<Scalar> scalar(std::string_view expected);
  [[nodiscard]] Status skip();
  [[nodiscard]] Error fail(std::string message);
  [[nodiscard]] Error invalid_type(const Scalar& found, std::string_view expected);
  [[nodiscard]] Error invalid_value(const Scalar& found, std::string_view expected);
  // Adds the reader's position unless the message carries one already.
  [[nodiscard]] Error place(Error e);

  template <class F>
  [[nodiscard]] Status array(std::string_view expected, F&& visit) {
    if (Status opened = open('[', expected); !opened) return opened;
    const bool saved_first = first_;
    first_ = true;
    Status visited = visit();
    first_ = saved_first;
    const bool visit_placed = placed_;
    Status closed = close_array(visited.ok());
    --depth_;
    return finish(std::move(visited), std::move(closed), visit_placed);
  }
  [[nodiscard]] Expected<bool> next_element();

  template <class F>
  [[nodiscard]] Status object(std::string_view expected, F&& visit) {
    if (Status opened = open('{', expected); !opened) return opened;
    const bool saved_first = first_;
    first_ = true;
    Status visited = visit();
    first_ = saved_first;
    const bool visit_placed = placed_;
    Status closed = close_object(visited.ok());
    --depth_;
    return finish(std::move(visited), std::move(closed), visit_placed);
  }
  [[nodiscard]] Expected<std::optional<std::string_view>> next_key();

  // Only white space may follow the value: else "trailing characters".
  [[nodiscard]] Status end();

 private:
  enum class Pending { None, EntryValue, Element };

  [[nodiscard]] Status enter_value();
  [[nodiscard]] Status open(char bracket, std::string_view expected);
  // After a failed visit the closer is looked for where the reader stands, without reading
  // the value of an entry or element that was left unread.
  [[nodiscard]] Status close_array(bool read_pending);
  [[nodiscard]] Status close_object(bool read_pending);
  [[nodiscard]] Status finish(Status visited, Status closed, bool visit_placed);
  [[nodiscard]] Error mismatch(std::string_view expected);
  [[nodiscard]] Expected<Scalar> read_scalar();
  [[nodiscard]] Status read_ident(std::string_view rest);
  [[nodiscard]] Expected<Scalar> read_number();
  [[nodiscard]] Expected<std::string_view> read_string();
  [[nodiscard]] Status read_escape();
  [[nodiscard]] Expected<std::uint16_t> read_hex4();
  [[nodiscard]] Status skip_value();

  [[nodiscard]] int peek_char() const;  // -1 at the end
  void skip_white();
  // A reader fault at the current position (after what was consumed) or at the next byte.
  [[nodiscard]] Error error_here(std::string_view message);
  [[nodiscard]] Error error_at_next(std::string_view message);
  [[nodiscard]] Error error_at(std::size_t index, std::string_view message);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = true;
  bool placed_ = false;
  Pending pending_ = Pending::None;
  std::string scratch_;
};

}  // namespace quorin::json
