/*
 * Reads JSON text in one forward pass and hands out its values on demand. The cursor pos_ moves
 * over text_, while pending_ marks an array element or object entry that next_element or next_key
 * has announced and nobody has read yet, so the next step can skip it. The usual order is to
 * announce an entry, then peek at it, read it, open it or skip it; enter_value starts these calls
 * and takes the colon after a key. Errors turn the cursor into a line and column, and placed_
 * tells place that a position is already there. After the outermost value, end rejects leftover
 * text.
 */
#include <charconv>

#include "core/json/json.hpp"
#include "core/types/utf8.hpp"

namespace quorin::json {

namespace {

// Takes an int so that the -1 of peek_char can be passed. It matches neither this test nor
// is_digit, which is what stops the digit loops of read_number at the end of the text.
bool is_white(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a decimal number whose parse ran out of range is too large (rather than too small).
bool overflows(std::string_view number) {
  // Adds the place of the first significant digit to the written exponent. For "-0.001e400" that
  // digit stands at 10^-3, so the sum is 397 and the answer true; for "1e-400" the sum is -400 and
  // the answer false. The text must already have passed the syntax checks of read_number, since
  // the exponent loop takes its characters for digits.
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t e_at = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e_at);
  long long magnitude = 0;  // decimal exponent of the leading significant digit
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::size_t lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) {
    // "1200" has four digits from its first nonzero one on, so that digit stands for 10^3.
    magnitude = static_cast<long long>(whole.size() - lead) - 1;
  } else if (dot != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(dot + 1);
    const std::size_t first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos) return false;
    // In 0.001 the first nonzero digit has index 2 in the fraction, which gives -3.
    magnitude = -static_cast<long long>(first) - 1;
  }
  if (e_at != std::string_view::npos) {
    std::string_view e = number.substr(e_at + 1);
    bool negative = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      negative = e.front() == '-';
      e.remove_prefix(1);
    }
    long long exponent = 0;
    for (char c : e) {
      // The cap keeps a very long exponent from overflowing the integer.
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    magnitude += negative ? -exponent : exponent;
  }
  // A number outside the range of a double is far from 1 in size, so the sign of the sum is enough
  // to tell which end it left.
  return magnitude > 0;
}

}  // namespace

Expected<Value> parse(std::string_view text) { return from_str<Value>(text); }

// ---------------------------------------------------------------------------------------------
// Positions

int TextSource::peek_char() const {
  // Without the cast a byte such as 0xFF could become -1 where char is signed and pass for the end
  // of the text.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

void TextSource::skip_white() {
  while (pos_ < text_.size() && is_white(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Counts line breaks from the start of the text, so the cost falls on failing input alone. Index
// is the number of bytes consumed and must not exceed the text size. The column counts bytes, not
// characters, and is 0 directly after a line break.
Error TextSource::error_at(std::size_t index, std::string_view message) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  placed_ = true;
  return Error{std::string(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(index - line_start)};
}

Error TextSource::error_here(std::string_view message) { return error_at(pos_, message); }

Error TextSource::error_at_next(std::string_view message) {
  return error_at(std::min(pos_ + 1, text_.size()), message);
}

// Gives a message its position unless error_at has already built one, which would otherwise show
// up twice in the text.
Error TextSource::place(Error e) {
  if (placed_) return e;
  return error_here(e.message);
}

Error TextSource::fail(std::string message) { return error_here(message); }

Error TextSource::invalid_type(const Scalar& found, std::string_view expected) {
  return error_here("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

Error TextSource::invalid_value(const Scalar& found, std::string_view expected) {
  return error_here("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------------------------
// Values

Status TextSource::enter_value() {
  // Marks the announced value as being read. Just after a key the colon is still unread, because
  // next_key stops behind the key string; it is taken here once, and a second call finds pending_
  // cleared and does nothing.
  if (pending_ != Pending::EntryValue) {
    pending_ = Pending::None;
    return {};
  }
  pending_ = Pending::None;
  skip_white();
  const int c = peek_char();
  if (c == ':') {
    ++pos_;
    return {};
  }
  return error_at_next(c == -1 ? "EOF while parsing an object" : "expected `:`");
}

// Decides by the first character and leaves the value itself unread, so "nope" still counts as
// Null here and fails later in read_ident. Since pending_ is cleared, the caller must read or skip
// the value afterwards; next_element and next_key no longer do it.
Expected<Peek> TextSource::peek() {
  if (Status st = enter_value(); !st) return std::move(st).take_error();
  skip_white();
  switch (peek_char()) {
    case -1:
      return error_at_next("EOF while parsing a value");
    case 'n':
      return Peek::Null;
    case 't':
    case 'f':
      return Peek::Bool;
    case '"':
      return Peek::String;
    case '[':
      return Peek::Array;
    case '{':
      return Peek::Object;
    default:
      if (peek_char() == '-' || is_digit(peek_char())) return Peek::Number;
      return error_at_next("expected value");
  }
}

Expected<Scalar> TextSource::scalar(std::string_view expected) {
  if (Status st = enter_value(); !st) return std::move(st).take_error();
  skip_white();
  const int c = peek_char();
  if (c == '[' || c == '{') return mismatch(expected);
  return read_scalar();
}

// Reads a scalar in full before complaining, so the message can show what was found and its
// position lies behind it. A malformed scalar is reported as a syntax error instead. Arrays and
// objects are left unopened, with the position at their bracket.
Error TextSource::mismatch(std::string_view expected) {
  skip_white();
  const int c = peek_char();
  if (c == '[') return error_here("invalid type: sequence, expected " + std::string(expected));
  if (c == '{') return error_here("invalid type: map, expected " + std::string(expected));
  auto s = read_scalar();
  if (!s) return std::move(s).take_error();
  return invalid_type(*s, expected);
}

// Expects the cursor on the first character of the value, with the white space and any colon
// already taken by the caller.
Expected<Scalar> TextSource::read_scalar() {
  Scalar s;
  const int c = peek_char();
  switch (c) {
    case -1:
      return error_at_next("EOF while parsing a value");
    case 'n':
      ++pos_;
      if (Status st = read_ident("ull"); !st) return std::move(st).take_error();
      // A Scalar left at its defaults stands for null.
      return s;
    case 't':
    case 'f':
      ++pos_;
      if (Status st = read_ident(c == 't' ? "rue" : "alse"); !st) return std::move(st).take_error();
      s.kind = Value::Kind::Bool;
      s.boolean = c == 't';
      return s;
    case '"': {
      ++pos_;
      auto text = read_string();
      if (!text) return std::move(text).take_error();
      s.kind = Value::Kind::String;
      s.text = *text;
      return s;
    }
    default:
      if (c == '-' || is_digit(c)) return read_number();
      return error_at_next("expected value");
  }
}

// The caller has consumed the first letter. A wrong character is consumed before it is reported,
// so the column points at it: "nul!" fails at column 4.
Status TextSource::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return error_here("expected ident");
  }
  return {};
}

// Checks the grammar by hand first and converts afterwards, because from_chars alone would accept
// forms JSON forbids, such as "01" or "1.".
Expected<Scalar> TextSource::read_number() {
  const std::size_t start = pos_;
  const bool negative = peek_char() == '-';
  if (negative) ++pos_;
  const int first = peek_char();
  if (first == -1) return error_here("EOF while parsing a value");
  ++pos_;
  if (first == '0') {
    if (is_digit(peek_char())) return error_at_next("invalid number");
  } else if (is_digit(first)) {
    while (is_digit(peek_char())) ++pos_;
  } else {
    return error_here("invalid number");
  }
  const std::size_t whole_end = pos_;
  bool is_float = false;
  if (peek_char() == '.') {
    ++pos_;
    is_float = true;
    if (!is_digit(peek_char())) {
      return error_at_next(peek_char() == -1 ? "EOF while parsing a value" : "invalid number");
    }
    while (is_digit(peek_char())) ++pos_;
  }
  if (peek_char() == 'e' || peek_char() == 'E') {
    ++pos_;
    is_float = true;
    if (peek_char() == '+' || peek_char() == '-') ++pos_;
    const int d = peek_char();
    if (d == -1) return error_here("EOF while parsing a value");
    ++pos_;
    if (!is_digit(d)) return error_here("invalid number");
    while (is_digit(peek_char())) ++pos_;
  }

  Scalar s;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  if (!is_float) {
    const char* digits = begin + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits, text_.data() + whole_end, magnitude);
    if (r.ec == std::errc{}) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // A plain "-0" becomes the unsigned 0, in keeping with the rule that Int holds negative
      // numbers.
      if (!negative || magnitude == 0) {
        s.kind = Value::Kind::UInt;
        s.u = magnitude;
        return s;
      }
      // The magnitude 2^63 fits no signed 64-bit integer, so it cannot be negated after a cast and
      // gets its own case. One more, -9223372036854775809, falls through to the float conversion.
      if (magnitude <= kMinMagnitude) {
        s.kind = Value::Kind::Int;
        s.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
        return s;
      }
    }
    // Beyond 64 bits an integer is read as a float.
  }
  s.kind = Value::Kind::Float;
  auto r = std::from_chars(begin, end, s.f);
  // On this error from_chars leaves s.f unset, so both outcomes need handling here: "1e400" is
  // refused, while "-1e-400" is too small and becomes -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(text_.substr(start, pos_ - start))) return error_here("number out of range");
    s.f = negative ? -0.0 : 0.0;
  }
  return s;
}

// Starts behind the opening quote and ends behind the closing one. Without escapes the result is a
// view into the text itself; with them it is a view of scratch_, which the next call clears, so a
// caller that needs the string longer must copy it.
Expected<std::string_view> TextSource::read_string() {
  scratch_.clear();
  bool copied = false;
  bool bad_utf8 = false;
  std::size_t run = pos_;
  while (true) {
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t len = utf8::valid_length(text_, pos_);
      if (len == 0) {
        // Bad bytes are noted and stepped over, so an unterminated string, a bad escape or a
        // control character later in the same string is reported first.
        bad_utf8 = true;
        ++pos_;
      } else {
        pos_ += len;
      }
    }
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      std::string_view out;
      if (copied) {
        scratch_.append(text_.substr(run, pos_ - run));
        out = scratch_;
      } else {
        out = text_.substr(run, pos_ - run);
      }
      ++pos_;
      if (bad_utf8) return error_here("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      // Moves the stretch before the backslash into scratch_; read_escape then appends the decoded
      // character and run restarts behind the escape. For a\nb the buffer gets "a", then the line
      // break, and "b" at the closing quote.
      scratch_.append(text_.substr(run, pos_ - run));
      copied = true;
      ++pos_;
      if (Status st = read_escape(); !st) return std::move(st).take_error();
      run = pos_;
      continue;
    }
    ++pos_;
    return error_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Consumes four characters even if one is no hex digit, so the error lies behind the whole group.
// "00e9" gives 0xE9. With fewer than four left, the cursor goes to the end of the text.
Expected<std::uint16_t> TextSource::read_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error_here("EOF while parsing a string");
  }
  unsigned value = 0;
  bool valid = true;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(text_[pos_ + k]);
    valid = valid && d >= 0;
    value = (value << 4) | static_cast<unsigned>(d < 0 ? 0 : d);
  }
  pos_ += 4;
  if (!valid) return error_here("invalid escape");
  return static_cast<std::uint16_t>(value);
}

// Called with the cursor behind the backslash; appends exactly one character to scratch_ on
// success.
Status TextSource::read_escape() {
  if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      scratch_.push_back('"');
      return {};
    case '\\':
      scratch_.push_back('\\');
      return {};
    case '/':
      scratch_.push_back('/');
      return {};
    case 'b':
      scratch_.push_back('\b');
      return {};
    case 'f':
      scratch_.push_back('\f');
      return {};
    case 'n':
      scratch_.push_back('\n');
      return {};
    case 'r':
      scratch_.push_back('\r');
      return {};
    case 't':
      scratch_.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return error_here("invalid escape");
  }
  auto lead = read_hex4();
  if (!lead) return std::move(lead).take_error();
  const std::uint32_t n1 = *lead;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
  // Outside the surrogate range the four digits are the code point itself.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    utf8::append(scratch_, n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    if (text_[pos_++] != expected) return error_here("unexpected end of hex escape");
  }
  auto trail = read_hex4();
  if (!trail) return std::move(trail).take_error();
  const std::uint32_t n2 = *trail;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here("lone leading surrogate in hex escape");
  // Each half carries ten bits. For D83D and DE00 these are 0x3D and 0x200, which join to 0xF600,
  // and adding 0x10000 gives U+1F600.
  utf8::append(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Arrays and objects

Status TextSource::open(char bracket, std::string_view expected) {
  if (Status st = enter_value(); !st) return st;
  skip_white();
  if (peek_char() != bracket) return mismatch(expected);
  // The limit bounds nesting, and with it the recursion of readers such as skip_value. It is
  // tested before the bracket is consumed, so the error points at that bracket.
  if (depth_ >= kMaxDepth) return error_at_next("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return {};
}

// An error of the visitor wins over one found while closing. Closing may have set placed_ for its
// own error, hence the flag is put back to what it was after the visit before place looks at it.
Status TextSource::finish(Status visited, Status closed, bool visit_placed) {
  if (!visited) {
    // A message of the visitor itself is positioned after the closing bracket.
    placed_ = visit_placed;
    return place(std::move(visited).take_error());
  }
  return closed;
}

// Skips the previous element if the caller left it unread, then moves up to the next one. At the
// closing bracket it returns false and leaves the bracket for close_array. It does not check that
// a value follows an opening bracket: for "[,1]" it returns true and reading the element fails.
Expected<bool> TextSource::next_element() {
  if (pending_ == Pending::Element) {
    if (Status st = skip(); !st) return std::move(st).take_error();
  }
  skip_white();
  int c = peek_char();
  if (c == -1) return error_at_next("EOF while parsing a list");
  if (c == ']') return false;
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++pos_;
    skip_white();
    c = peek_char();
    if (c == ']') return error_at_next("trailing comma");
    if (c == -1) return error_at_next("EOF while parsing a value");
  } else {
    return error_at_next("expected `,` or `]`");
  }
  pending_ = Pending::Element;
  return true;
}

// With read_pending an announced but unread element is skipped first. Elements beyond that one are
// not skipped: a visitor that stops after the first of "[1,2]" gets "trailing characters".
Status TextSource::close_array(bool read_pending) {
  if (read_pending && pending_ == Pending::Element) {
    if (Status st = skip(); !st) return st;
  }
  skip_white();
  const int c = peek_char();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_white();
    return error_at_next(peek_char() == ']' ? "trailing comma" : "trailing characters");
  }
  return error_at_next(c == -1 ? "EOF while parsing a list" : "trailing characters");
}

// Works like next_element, with an empty optional for the closing brace. The returned key may lie
// in scratch_, so it must be used or copied before another string is read, including one in the
// entry's value.
Expected<std::optional<std::string_view>> TextSource::next_key() {
  if (pending_ == Pending::EntryValue) {
    if (Status st = skip(); !st) return std::move(st).take_error();
  }
  skip_white();
  int c = peek_char();
  if (c == -1) return error_at_next("EOF while parsing an object");
  if (c == '}') return std::optional<std::string_view>();
  if (!first_) {
    if (c != ',') return error_at_next("expected `,` or `}`");
    ++pos_;
    skip_white();
    c = peek_char();
  }
  first_ = false;
  if (c == '"') {
    ++pos_;
    auto key = read_string();
    if (!key) return std::move(key).take_error();
    pending_ = Pending::EntryValue;
    return std::optional<std::string_view>(*key);
  }
  if (c == '}') return error_at_next("trailing comma");
  if (c == -1) return error_at_next("EOF while parsing a value");
  return error_at_next("key must be a string");
}

// Skips the value of the last key if it was not read and read_pending allows it. As a comma is an
// error here, the visitor must have gone through all entries.
Status TextSource::close_object(bool read_pending) {
  if (read_pending && pending_ == Pending::EntryValue) {
    if (Status st = skip(); !st) return st;
  }
  skip_white();
  const int c = peek_char();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') return error_at_next("trailing comma");
  return error_at_next(c == -1 ? "EOF while parsing an object" : "trailing characters");
}

Status TextSource::skip() {
  if (Status st = enter_value(); !st) return st;
  return skip_value();
}

Status TextSource::skip_value() {
  auto peeked = peek();
  if (!peeked) return std::move(peeked).take_error();
  if (*peeked == Peek::Array) {
    // The expected text is empty because peek has already seen the bracket, so open cannot fail
    // with a mismatch. Going through array and object keeps the depth limit in force for skipped
    // values too.
    return array("", [&]() -> Status {
      while (true) {
        auto more = next_element();
        if (!more) return std::move(more).take_error();
        if (!*more) return {};
        if (Status st = skip(); !st) return st;
      }
    });
  }
  if (*peeked == Peek::Object) {
    return object("", [&]() -> Status {
      while (true) {
        auto key = next_key();
        if (!key) return std::move(key).take_error();
        if (!*key) return {};
        if (Status st = skip(); !st) return st;
      }
    });
  }
  auto s = read_scalar();
  if (!s) return std::move(s).take_error();
  return {};
}

Status TextSource::end() {
  skip_white();
  if (pos_ < text_.size()) return error_at_next("trailing characters");
  return {};
}

}  // namespace quorin::json
