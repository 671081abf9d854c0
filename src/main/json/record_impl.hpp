#pragma once
// Codecs: how each C++ type is read from and written as JSON. Included by json.hpp.
//
// Every type that appears in a record (or is decoded/encoded on its own) has a json::Codec.
// Records (json::Record<T>) and the member kinds listed in json.hpp have one already. A type
// with a bespoke JSON form (an enum written as a string, an untagged union, a record with a
// rule of its own) gets one by specialising json::Codec in namespace quorin::json:
//
//   template <> struct json::Codec<RobotStatus> {
//     // One decoder serves both sources: json::ValueSource (a Value already read; command
//     // arguments) and json::TextSource (a streaming reader over a whole text; files, script
//     // output, kiosk messages). Fill `out` or return the decoding message.
//     template <class Source>
//     static Status decode(Source& in, RobotStatus& out) {
//       auto s = in.scalar("a string");        // null, boolean, number or string
//       if (!s) return std::move(s).take_error();  // (an array or object fails here as "sequence"/"map")
//       if (s->kind != Value::Kind::String) return in.invalid_type(*s, "a string");
//       if (s->text == "running") { out = RobotStatus::Running; return {}; }
//       return in.fail("unknown variant `" + std::string(s->text) + "`, expected `running`");
//     }
//     // One encoder serves every sink: compact text, pretty text and json::Value.
//     template <class Sink>
//     static void encode(Sink& out, const RobotStatus& v) {
//       out.string(v == RobotStatus::Running ? "running" : "stopped");
//     }
//     // Optional: a member of this type whose key is absent takes this value instead of
//     // "missing field" (std::optional and json::Value have it).
//     // static RobotStatus when_missing() { return RobotStatus::Stopped; }
//   };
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
//
// Sinks: json::TextWriter (compact), json::PrettyTextWriter, json::ValueWriter. Interface: out.null(),
// out.boolean(b), out.integer(i64), out.uinteger(u64), out.number(double), out.string(sv), out.begin_array(),
// out.end_array(), out.begin_object(), out.key(sv) (before each member's value), out.end_object(). Separators
// and indentation are the sink's business.
//
// json::decode(in, x) and json::encode(out, x) call the right Codec; json::RecordCodec<T> is the
// stock record codec, for a bespoke codec that wants to delegate to it. A record's `operations`
// mask is checked at compile time for every use, nested records included (decoding from a
// Value needs kDecodeValue, from text kDecodeText, to_string/to_value kEncode, pretty kEncodePretty).
// Generic objects (json::Value, std::map members) are written with their keys sorted; records in
// declaration order. A record turned into a json::Value (to_value) is an Object that remembers
// its field order (Value::key_order), so it is written in declaration order too.

#include <algorithm>
#include <array>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

#include "main/types/datetime.hpp"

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
// Shortest decimal that reads back as the same value ("30.0", "1e30", "1.5e-7"); finite only.
[[nodiscard]] std::string format_double(double d);

// ---------------------------------------------------------------------------------------------
// Sources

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

// ---------------------------------------------------------------------------------------------
// Sinks

// JSON text, compact or pretty (two spaces per level, ": " after keys, [] and {} when empty).
class TextWriterBase {
 public:
  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void uinteger(std::uint64_t u);
  void number(double d);  // not finite: null
  void string(std::string_view s);
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view k);
  void end_object();
  [[nodiscard]] std::string take() { return std::move(out_); }

 protected:
  explicit TextWriterBase(bool pretty) : pretty_(pretty) {}

 private:
  void before_item();
  void write_string(std::string_view s);
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  std::string out_;
  std::vector<bool> has_items_;  // one per open array or object
  bool pretty_;
  bool after_key_ = false;
};

class TextWriter : public TextWriterBase {
 public:
  static constexpr unsigned operation = kEncode;
  TextWriter() : TextWriterBase(false) {}
};

class PrettyTextWriter : public TextWriterBase {
 public:
  static constexpr unsigned operation = kEncodePretty;
  PrettyTextWriter() : TextWriterBase(true) {}
};

// Builds a Value (event payloads, replies assembled at run time).
class ValueWriter {
 public:
  static constexpr unsigned operation = kEncode;

  void null() { put(Value()); }
  void boolean(bool b) { put(Value(b)); }
  void integer(std::int64_t i) { put(Value(static_cast<long long>(i))); }
  void uinteger(std::uint64_t u) { put(Value(static_cast<unsigned long long>(u))); }
  void number(double d) { put(Value(d)); }
  void string(std::string_view s) { put(Value(s)); }
  void begin_array() { stack_.push_back(put(Value(Array{}))); }
  void end_array() { stack_.pop_back(); }
  void begin_object() {
    stack_.push_back(put(Value(Object{})));
    keys_.emplace_back();
  }
  void key(std::string_view k) {
    key_.assign(k);
    keys_.back().emplace_back(k);
  }
  // Keeps the order in which the members were written, so a record keeps its field order.
  void end_object() {
    stack_.back()->set_key_order(std::move(keys_.back()));
    keys_.pop_back();
    stack_.pop_back();
  }
  [[nodiscard]] Value take() { return std::move(root_); }

 private:
  Value* put(Value v);

  Value root_;
  std::vector<Value*> stack_;
  std::vector<std::vector<std::string>> keys_;
  std::string key_;
};

// ---------------------------------------------------------------------------------------------
// Codecs

// The primary template is the record codec; see RecordCodec below.
template <class T>
struct Codec;

template <class T, class Source>
[[nodiscard]] Status decode(Source& in, T& out) {
  return Codec<T>::decode(in, out);
}

template <class Sink, class T>
void encode(Sink& out, const T& value) {
  Codec<T>::encode(out, value);
}

template <>
struct Codec<std::string> {
  template <class Source>
  static Status decode(Source& in, std::string& out) {
    auto s = in.scalar("a string");
    if (!s) return std::move(s).take_error();
    if (s->kind != Value::Kind::String) return in.invalid_type(*s, "a string");
    out.assign(s->text);
    return {};
  }
  template <class Sink>
  static void encode(Sink& out, const std::string& v) {
    out.string(v);
  }
};

template <>
struct Codec<bool> {
  template <class Source>
  static Status decode(Source& in, bool& out) {
    auto s = in.scalar("a boolean");
    if (!s) return std::move(s).take_error();
    if (s->kind != Value::Kind::Bool) return in.invalid_type(*s, "a boolean");
    out = s->boolean;
    return {};
  }
  template <class Sink>
  static void encode(Sink& out, bool v) {
    out.boolean(v);
  }
};

namespace detail {

template <class T>
struct IntegerName;
template <>
struct IntegerName<std::int32_t> {
  static constexpr std::string_view value = "i32";
};
template <>
struct IntegerName<std::int64_t> {
  static constexpr std::string_view value = "i64";
};
template <>
struct IntegerName<std::uint16_t> {
  static constexpr std::string_view value = "u16";
};
template <>
struct IntegerName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};
template <>
struct IntegerName<std::uint64_t> {
  static constexpr std::string_view value = "u64";
};

// An integer kind: its range is checked against the integer read ("invalid value"); any other
// value is of the wrong type.
template <class I, class Source>
Status decode_integer(Source& in, I& out, std::string_view expected) {
  auto s = in.scalar(expected);
  if (!s) return std::move(s).take_error();
  if (s->kind == Value::Kind::UInt) {
    if (s->u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return in.invalid_value(*s, expected);
    out = static_cast<I>(s->u);
    return {};
  }
  if (s->kind == Value::Kind::Int) {
    if constexpr (std::is_signed_v<I>) {
      if (s->i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(s->i);
        return {};
      }
    }
    return in.invalid_value(*s, expected);
  }
  return in.invalid_type(*s, expected);
}

}  // namespace detail

template <class I>
requires(std::is_same_v<I, std::int32_t> || std::is_same_v<I, std::int64_t> ||
         std::is_same_v<I, std::uint16_t> || std::is_same_v<I, std::uint32_t> ||
         std::is_same_v<I, std::uint64_t>) struct Codec<I> {
  template <class Source>
  static Status decode(Source& in, I& out) {
    return detail::decode_integer(in, out, detail::IntegerName<I>::value);
  }
  template <class Sink>
  static void encode(Sink& out, I v) {
    if constexpr (std::is_signed_v<I>) {
      out.integer(v);
    } else {
      out.uinteger(v);
    }
  }
};

template <>
struct Codec<Usize> {
  template <class Source>
  static Status decode(Source& in, Usize& out) {
    return detail::decode_integer(in, out.value, "usize");
  }
  template <class Sink>
  static void encode(Sink& out, Usize v) {
    out.uinteger(v.value);
  }
};

template <>
struct Codec<double> {
  template <class Source>
  static Status decode(Source& in, double& out) {
    auto s = in.scalar("f64");
    if (!s) return std::move(s).take_error();
    switch (s->kind) {
      case Value::Kind::Float:
        out = s->f;
        return {};
      case Value::Kind::UInt:
        out = static_cast<double>(s->u);
        return {};
      case Value::Kind::Int:
        out = static_cast<double>(s->i);
        return {};
      default:
        return in.invalid_type(*s, "f64");
    }
  }
  template <class Sink>
  static void encode(Sink& out, double v) {
    out.number(v);
  }
};

template <>
struct Codec<DateTime> {
  static constexpr std::string_view expected = "a formatted date and time string or a unix timestamp";
  template <class Source>
  static Status decode(Source& in, DateTime& out) {
    auto s = in.scalar(expected);
    if (!s) return std::move(s).take_error();
    if (s->kind != Value::Kind::String) return in.invalid_type(*s, expected);
    auto parsed = DateTime::parse_rfc3339(s->text);
    if (!parsed) return in.fail(parsed.error());
    out = *parsed;
    return {};
  }
  template <class Sink>
  static void encode(Sink& out, const DateTime& v) {
    out.string(v.to_json_text());
  }
};

template <>
struct Codec<Value> {
  static Value when_missing() { return Value(); }

  template <class Source>
  static Status decode(Source& in, Value& out) {
    auto peeked = in.peek();
    if (!peeked) return std::move(peeked).take_error();
    if (*peeked == Peek::Array) {
      Array items;
      Status st = in.array("any valid JSON value", [&]() -> Status {
        while (true) {
          auto more = in.next_element();
          if (!more) return std::move(more).take_error();
          if (!*more) return {};
          Value item;
          if (Status s = decode(in, item); !s) return s;
          items.push_back(std::move(item));
        }
      });
      if (!st) return st;
      out = Value(std::move(items));
      return {};
    }
    if (*peeked == Peek::Object) {
      Object members;
      Status st = in.object("any valid JSON value", [&]() -> Status {
        while (true) {
          auto key = in.next_key();
          if (!key) return std::move(key).take_error();
          if (!*key) return {};
          std::string name(**key);
          Value member;
          if (Status s = decode(in, member); !s) return s;
          members.insert_or_assign(std::move(name), std::move(member));  // the last duplicate wins
        }
      });
      if (!st) return st;
      out = Value(std::move(members));
      return {};
    }
    auto s = in.scalar("any valid JSON value");
    if (!s) return std::move(s).take_error();
    switch (s->kind) {
      case Value::Kind::Null:
        out = Value();
        break;
      case Value::Kind::Bool:
        out = Value(s->boolean);
        break;
      case Value::Kind::Int:
        out = Value(static_cast<long long>(s->i));
        break;
      case Value::Kind::UInt:
        out = Value(static_cast<unsigned long long>(s->u));
        break;
      case Value::Kind::Float:
        out = Value(s->f);
        break;
      default:
        out = Value(s->text);
        break;
    }
    return {};
  }

  template <class Sink>
  static void encode(Sink& out, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
        out.null();
        return;
      case Value::Kind::Bool:
        out.boolean(v.as_bool());
        return;
      case Value::Kind::Int:
        out.integer(*v.as_i64());
        return;
      case Value::Kind::UInt:
        out.uinteger(*v.as_u64());
        return;
      case Value::Kind::Float:
        out.number(v.as_double());
        return;
      case Value::Kind::String:
        out.string(v.as_string());
        return;
      case Value::Kind::Array:
        out.begin_array();
        for (const Value& item : v.as_array()) encode(out, item);
        out.end_array();
        return;
      case Value::Kind::Object: {
        const Object& members = v.as_object();
        const std::vector<std::string>* order = v.key_order();
        auto ordered = [order](std::string_view k) {
          return order != nullptr && std::find(order->begin(), order->end(), k) != order->end();
        };
        out.begin_object();
        if (order != nullptr) {
          for (const std::string& k : *order) {
            auto it = members.find(k);
            if (it == members.end()) continue;
            out.key(k);
            encode(out, it->second);
          }
        }
        for (const auto& [k, item] : members) {
          if (ordered(k)) continue;
          out.key(k);
          encode(out, item);
        }
        out.end_object();
        return;
      }
    }
  }
};

template <class X>
struct Codec<std::vector<X>> {
  template <class Source>
  static Status decode(Source& in, std::vector<X>& out) {
    std::vector<X> items;
    Status st = in.array("a sequence", [&]() -> Status {
      while (true) {
        auto more = in.next_element();
        if (!more) return std::move(more).take_error();
        if (!*more) return {};
        X item{};
        if (Status s = json::decode(in, item); !s) return s;
        items.push_back(std::move(item));
      }
    });
    if (!st) return st;
    out = std::move(items);
    return {};
  }
  template <class Sink>
  static void encode(Sink& out, const std::vector<X>& v) {
    out.begin_array();
    for (const X& item : v) json::encode(out, item);
    out.end_array();
  }
};

template <class X, class Compare, class Alloc>
struct Codec<std::map<std::string, X, Compare, Alloc>> {
  using Map = std::map<std::string, X, Compare, Alloc>;
  template <class Source>
  static Status decode(Source& in, Map& out) {
    Map members;
    Status st = in.object("a map", [&]() -> Status {
      while (true) {
        auto key = in.next_key();
        if (!key) return std::move(key).take_error();
        if (!*key) return {};
        std::string name(**key);  // the key view does not outlive the next read
        X member{};
        if (Status s = json::decode(in, member); !s) return s;
        members.insert_or_assign(std::move(name), std::move(member));
      }
    });
    if (!st) return st;
    out = std::move(members);
    return {};
  }
  template <class Sink>
  static void encode(Sink& out, const Map& v) {
    out.begin_object();
    for (const auto& [k, item] : v) {
      out.key(k);
      json::encode(out, item);
    }
    out.end_object();
  }
};

template <class X>
struct Codec<std::optional<X>> {
  static std::optional<X> when_missing() { return std::nullopt; }

  template <class Source>
  static Status decode(Source& in, std::optional<X>& out) {
    auto peeked = in.peek();
    if (!peeked) return std::move(peeked).take_error();
    if (*peeked == Peek::Null) {
      auto s = in.scalar("null");
      if (!s) return std::move(s).take_error();
      out.reset();
      return {};
    }
    X item{};
    if (Status s = json::decode(in, item); !s) return s;
    out = std::move(item);
    return {};
  }
  template <class Sink>
  static void encode(Sink& out, const std::optional<X>& v) {
    if (v) {
      json::encode(out, *v);
    } else {
      out.null();
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Records

template <class T>
concept IsRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::operations;
  Record<T>::fields;
};

namespace detail {

template <std::size_t N>
struct FixedText {
  std::array<char, N> chars{};
  [[nodiscard]] constexpr std::string_view view() const { return {chars.data(), N}; }
};

template <std::size_t N>
constexpr FixedText<N> join_text(std::string_view a, std::string_view b) {
  FixedText<N> out;
  std::size_t at = 0;
  for (char c : a) out.chars[at++] = c;
  for (char c : b) out.chars[at++] = c;
  return out;
}

template <class M>
concept HasWhenMissing = requires {
  { Codec<M>::when_missing() } -> std::convertible_to<M>;
};

std::string array_form_name(std::string_view expected, std::size_t fields);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t count, std::string_view expected);

}  // namespace detail

template <IsRecord T>
struct RecordCodec {
  static constexpr std::string_view name = Record<T>::name;
  static constexpr auto expected_storage = detail::join_text<7 + name.size()>("struct ", name);
  // "struct Name", the record's text in messages.
  static constexpr std::string_view expected = expected_storage.view();
  static constexpr std::size_t field_count =
      std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

  template <class Source>
  static Status decode(Source& in, T& out) {
    static_assert((Record<T>::operations & Source::operation) != 0,
                  "this record's json::Record operations do not include decoding from this source");
    auto peeked = in.peek();
    if (!peeked) return std::move(peeked).take_error();
    T result{};
    Status st;
    if (*peeked == Peek::Array) {
      st = in.array(expected, [&]() { return visit_array(in, result); });
    } else if (*peeked == Peek::Object) {
      st = in.object(expected, [&]() { return visit_object(in, result); });
    } else {
      auto s = in.scalar(expected);
      if (!s) return std::move(s).take_error();
      return in.invalid_type(*s, expected);
    }
    if (!st) return st;
    out = std::move(result);
    return {};
  }

  template <class Sink>
  static void encode(Sink& out, const T& record) {
    static_assert((Record<T>::operations & Sink::operation) != 0,
                  "this record's json::Record operations do not include this kind of encoding");
    out.begin_object();
    std::apply([&](const auto&... f) { ((out.key(f.key), json::encode(out, record.*(f.member))), ...); },
               Record<T>::fields);
    out.end_object();
  }

 private:
  template <class Source>
  static Status visit_array(Source& in, T& result) {
    std::size_t count = 0;
    Status st;
    auto one = [&](const auto& f) -> bool {
      auto more = in.next_element();
      if (!more) {
        st = std::move(more).take_error();
      } else if (!*more) {
        st = err(detail::invalid_length(count, detail::array_form_name(expected, field_count)));
      } else {
        st = json::decode(in, result.*(f.member));
        ++count;
      }
      return st.ok();
    };
    std::apply([&](const auto&... f) { static_cast<void>((one(f) && ...)); }, Record<T>::fields);
    return st;
  }

  template <class Source>
  static Status visit_object(Source& in, T& result) {
    std::array<bool, field_count> seen{};
    while (true) {
      auto key = in.next_key();
      if (!key) return std::move(key).take_error();
      if (!*key) break;
      const std::string_view k = **key;
      Status st;
      visit_fields([&](const auto& f, std::size_t i) -> bool {
        if (f.key != k) return false;
        if (seen[i]) {
          st = err(detail::duplicate_field(k));
        } else {
          seen[i] = true;
          st = json::decode(in, result.*(f.member));
        }
        return true;
      });
      if (!st) return st;
    }
    Status st;
    visit_fields([&](const auto& f, std::size_t i) -> bool {
      if (seen[i]) return false;
      using M = std::remove_cvref_t<decltype(result.*(f.member))>;
      if (f.default_value != nullptr) {
        result.*(f.member) = f.default_value();
      } else if constexpr (detail::HasWhenMissing<M>) {
        result.*(f.member) = Codec<M>::when_missing();
      } else {
        st = err(detail::missing_field(f.key));
        return true;
      }
      return false;
    });
    return st;
  }

  // Calls visit(field, index) in declaration order until it answers true.
  template <class F>
  static void visit_fields(F&& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_cast<void>((visit(std::get<I>(Record<T>::fields), I) || ...));
    }
    (std::make_index_sequence<field_count>{});
  }
};

template <class T>
struct Codec : RecordCodec<T> {};

// ---------------------------------------------------------------------------------------------
// Entry points

// g++ 12 at -O2 takes the move of a freshly built Value into Expected's variant for a read of
// uninitialised storage; the warning is spurious.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

template <class T>
Expected<T> from_value(const Value& value) {
  ValueSource in(value);
  T out{};
  if (Status st = decode(in, out); !st) return std::move(st).take_error();
  return out;
}

template <class T>
Expected<T> from_str(std::string_view text) {
  TextSource in(text);
  T out{};
  if (Status st = decode(in, out); !st) return in.place(std::move(st).take_error());
  if (Status st = in.end(); !st) return std::move(st).take_error();
  return out;
}

#pragma GCC diagnostic pop

template <class T>
Value to_value(const T& record) {
  ValueWriter out;
  encode(out, record);
  return out.take();
}

template <class T>
std::string to_string(const T& record) {
  TextWriter out;
  encode(out, record);
  return out.take();
}

template <class T>
std::string to_string_pretty(const T& record) {
  PrettyTextWriter out;
  encode(out, record);
  return out.take();
}

}  // namespace quorin::json
