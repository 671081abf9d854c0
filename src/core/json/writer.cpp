/*
 * Turns values into JSON text, into the wording of error messages, and back into a tree.
 * TextWriterBase receives a stream of events and appends to out_; before_item decides on commas
 * and line breaks, using one has_items_ entry per open bracket and the after_key_ flag. Calls must
 * therefore nest properly, with one value after each key. ValueWriter::put stores values in a tree
 * instead, and format_double supplies the digits for both the JSON output and the messages.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json/json.hpp"
#include "core/types/utf8.hpp"

namespace quorin::json {

namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid byte gives U+FFFD and advances by one.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  // Needs i below the size of s. Stepping over one byte on invalid input guarantees progress for
  // the loop in quote_for_message.
  const std::size_t len = utf8::valid_length(s, i);
  if (len == 0) {
    ++i;
    return utf8::kReplacementCodePoint;
  }
  const std::uint32_t cp = utf8::decode(s.substr(i, len));
  i += len;
  return cp;
}

// Characters that messages show as \u{…}: controls, invisible format characters, combining
// marks (they would attach to the quote), private use and non-characters.
bool printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD) return false;
  if (cp >= 0x300 && cp <= 0x36F) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
    return false;
  // The mask test matches the last two code points of a plane, such as U+FFFE or U+1FFFF. U+FFFD
  // lies just outside these ranges, so the mark for an invalid byte is shown as it is.
  if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 || (cp >= 0xE0000 && cp <= 0xE0FFF)) return false;
  return true;
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (printable(cp)) {
      utf8::append(out, cp);
    } else {
      char hex[8];
      auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
      out += "\\u{";
      out.append(hex, r.ptr);
      out += "}";
    }
  }
  out += "\"";
  return out;
}

}  // namespace

// The number must be finite, as the code relies on an exponent being present; describe and number
// test this beforehand. Zero is handled apart to keep its sign visible.
std::string format_double(double d) {
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
  // Scientific form gives the shortest round-trip digits and the decimal exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  // Whole numbers below 10^16: 100 has digits "1" and kk 3, so two zeros are added and the result
  // is "100.0". The ".0" keeps it recognizable as a float when it is read again.
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Very large or small numbers keep an exponent, without plus sign or padding: 1e16 has kk 17
    // and gives "1e16", and 0.0000015 gives "1.5e-6".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Scalar& s) {
  switch (s.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return s.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int:
      return "integer `" + std::to_string(s.i) + "`";
    case Value::Kind::UInt:
      return "integer `" + std::to_string(s.u) + "`";
    case Value::Kind::Float: {
      // These cases must come before format_double, which cannot handle them.
      if (std::isnan(s.f)) return "floating point `NaN`";
      if (std::isinf(s.f)) return s.f < 0 ? "floating point `-inf`" : "floating point `inf`";
      return "floating point `" + format_double(s.f) + "`";
    }
    case Value::Kind::String:
      return "string " + quote_for_message(s.text);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "null";
}

namespace detail {

std::string array_form_name(std::string_view expected, std::size_t fields) {
  return std::string(expected) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

void TextWriterBase::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

// Runs before a key or value is written. In [1,2] the first item finds false, writes no comma and
// sets the entry to true; the second then writes one. A value behind a key belongs to the same
// item, so it just clears the flag. The outermost value has no surrounding bracket and needs no
// separator.
void TextWriterBase::before_item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

void TextWriterBase::open(char bracket) {
  // Must come before the push: the new container is an item of its parent, so the comma depends on
  // the parent's entry.
  before_item();
  out_.push_back(bracket);
  has_items_.push_back(false);
}

void TextWriterBase::close(char bracket) {
  const bool had_items = has_items_.back();
  // Popping before the indent puts the closing bracket on the level of its parent. An empty
  // container gets no line break and stays "[]" even in pretty form.
  has_items_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_.push_back(bracket);
}

void TextWriterBase::null() {
  before_item();
  out_ += "null";
}

void TextWriterBase::boolean(bool b) {
  before_item();
  out_ += b ? "true" : "false";
}

void TextWriterBase::integer(std::int64_t i) {
  before_item();
  // Enough room for the longest 64-bit number, which takes 20 characters with its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void TextWriterBase::uinteger(std::uint64_t u) {
  before_item();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void TextWriterBase::number(double d) {
  before_item();
  // JSON has no notation for infinity or NaN, so they are written as null.
  out_ += std::isfinite(d) ? format_double(d) : "null";
}

void TextWriterBase::string(std::string_view s) {
  before_item();
  write_string(s);
}

// Copies unescaped stretches in one piece and interrupts them for quotes, backslashes and control
// characters. Bytes from 0x80 up pass through unchanged, so UTF-8 text is neither escaped nor
// checked.
void TextWriterBase::write_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;  // start of the stretch copied unchanged
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.append(s.substr(run));
  out_.push_back('"');
}

void TextWriterBase::begin_array() { open('['); }
void TextWriterBase::end_array() { close(']'); }
void TextWriterBase::begin_object() { open('{'); }
void TextWriterBase::end_object() { close('}'); }

void TextWriterBase::key(std::string_view k) {
  before_item();
  write_string(k);
  out_ += pretty_ ? ": " : ":";
  // Tells before_item that the next value continues this entry, which keeps a comma or line break
  // from landing between key and value.
  after_key_ = true;
}

// Stores v in the innermost open container, or as the root if none is open, and returns its
// address there. An address inside an array holds until the next element is added to that array,
// since growing may move the elements.
Value* ValueWriter::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value& top = *stack_.back();
  if (top.is_array()) {
    top.as_array().push_back(std::move(v));
    return &top.as_array().back();
  }
  // A key that occurs twice keeps its last value. The top of the stack must be an array or an
  // object; as_object throws for other kinds.
  auto [it, inserted] = top.as_object().insert_or_assign(key_, std::move(v));
  return &it->second;
}

std::string to_string(const Value& value) {
  TextWriter out;
  encode(out, value);
  return out.take();
}

std::string to_string_pretty(const Value& value) {
  // The same encode call drives both forms; the writer type alone selects the layout.
  PrettyTextWriter out;
  encode(out, value);
  return out.take();
}

}  // namespace quorin::json
