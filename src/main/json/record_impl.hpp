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
//       if (!s) return s.take_error();         // (an array or object fails here as "sequence"/"map")
//       if (s->kind != Value::Kind::String) return in.invalid_type(*s, "a string");
//       if (s->text == "running") { out = RobotStatus::Running; return {}; }
//       return in.fail("unknown variant `" + std::string(s->text) + "`, expected `running`");
//     }
//     // One encoder serves every sink: compact text, pretty text and json::Value.
//     template <class Sink>
//     static void encode(Sink& out, const RobotStatus& v) { out.string(v == RobotStatus::Running ? "running" : "stopped"); }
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
// Sink interface: out.null(), out.boolean(b), out.integer(i64), out.uinteger(u64),
// out.number(double), out.string(sv), out.begin_array(), out.end_array(), out.begin_object(),
// out.key(sv) (before each member's value), out.end_object(). Separators and indentation are
// the sink's business.
//
// json::decode(in, x) and json::encode(out, x) call the right Codec; json::RecordCodec<T> is the
// stock record codec, for a bespoke codec that wants to delegate to it.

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
// Shortest decimal that reads back as the same value ("30.0", "1e30", "1.5e-7").
[[nodiscard]] std::string format_double(double d);

// The primary template is the record codec; see RecordCodec below.
template <class T>
struct Codec;

class ValueSource;
class TextSource;

}  // namespace quorin::json
