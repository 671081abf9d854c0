#pragma once
// Codecs: how each C++ type is read from and written as JSON, and the entry points that run
// them. Included by json.hpp.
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
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/sink.hpp"
#include "core/json/source.hpp"
#include "core/json/value.hpp"
#include "core/types/datetime.hpp"

namespace quorin::json {

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  M (*default_value)() = nullptr;  // set for a defaulted field
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member, nullptr};
}

template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member, M (*default_value)()) {
  return Field<T, M>{key, member, default_value};
}

// Specialised for every record; see the top of this file.
template <class T>
struct Record;

// Decode from a JSON value already read (command arguments).
template <class T>
[[nodiscard]] Expected<T> from_value(const Value& value);
// Decode from a whole text (files, script output, messages); messages carry the position.
template <class T>
[[nodiscard]] Expected<T> from_str(std::string_view text);
template <class T>
[[nodiscard]] Value to_value(const T& record);
template <class T>
[[nodiscard]] std::string to_string(const T& record);
template <class T>
[[nodiscard]] std::string to_string_pretty(const T& record);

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
