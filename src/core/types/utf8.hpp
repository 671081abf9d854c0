#pragma once
// UTF-8 as every layer reads and writes it: JSON text, paths, log lines, child output, URLs.
// Well-formed means the Unicode standard's table: no overlong forms, no surrogates, nothing
// above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorin::utf8 {

// U+FFFD as bytes, what an invalid sequence becomes.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
inline constexpr std::uint32_t kReplacementCodePoint = 0xFFFD;

// What starts at one byte: a well-formed sequence of `length` bytes, or an invalid one whose
// `length` is its maximal subpart (the bytes one U+FFFD stands for, as the standard recommends).
struct Sequence {
  std::size_t length = 0;
  bool valid = false;
};

// The sequence at bytes[i]; i must be inside bytes.
[[nodiscard]] Sequence sequence_at(std::string_view bytes, std::size_t i);
// Length of the well-formed sequence at bytes[i], or 0 when it is invalid.
[[nodiscard]] std::size_t valid_length(std::string_view bytes, std::size_t i);
// The code point of one well-formed sequence (as sequence_at found it).
[[nodiscard]] std::uint32_t decode(std::string_view sequence);
// Appends the code point's bytes; the caller passes a scalar value (no surrogate, <= U+10FFFF).
void append(std::string& out, std::uint32_t code_point);

// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD, one per maximal subpart.
[[nodiscard]] std::string lossy(std::string_view bytes);

// The text without leading and trailing characters of the Unicode White_Space property. An
// invalid sequence counts as no white space, so it is never trimmed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace quorin::utf8
