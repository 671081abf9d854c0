#pragma once
// The sinks a codec encodes into.
//
// Sinks: json::TextWriter (compact), json::PrettyTextWriter, json::ValueWriter. Interface: out.null(),
// out.boolean(b), out.integer(i64), out.uinteger(u64), out.number(double), out.string(sv), out.begin_array(),
// out.end_array(), out.begin_object(), out.key(sv) (before each member's value), out.end_object(). Separators
// and indentation are the sink's business.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace quorin::json {

// Shortest decimal that reads back as the same value ("30.0", "1e30", "1.5e-7"); finite only.
[[nodiscard]] std::string format_double(double d);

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

}  // namespace quorin::json
