/*
 * Checks, decodes, encodes, repairs and trims UTF-8. Every reader of raw bytes relies on
 * sequence_at, which reports how many bytes to step over and whether they are well-formed; decode
 * does no checking and must be given a sequence already found valid. Since a reported length is at
 * least 1, the loops that advance by it always end.
 */
#include "core/types/utf8.hpp"

#include <utility>

namespace quorin::utf8 {

Sequence sequence_at(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(bytes[i]);
  std::size_t need = 0;
  // The second byte's range narrows for the leads whose full range would allow overlong forms,
  // surrogates or code points above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 < 0x80) return {1, true};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    // Bytes 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5
    // to FF would exceed U+10FFFF.
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // k counts the bytes accepted so far, lead included, and the failing byte is left to start the
    // next sequence. E2 82 41 gives length 2, and 41 is then read as "A".
    if (i + k >= bytes.size()) return {k, false};
    const auto b = static_cast<std::uint8_t>(bytes[i + k]);
    if (b < lo || b > hi) return {k, false};
    // The narrowed range applies to the second byte alone; later ones may be anything from 80 to
    // BF.
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, true};
}

std::size_t valid_length(std::string_view bytes, std::size_t i) {
  const Sequence s = sequence_at(bytes, i);
  return s.valid ? s.length : 0;
}

std::uint32_t decode(std::string_view sequence) {
  const auto lead = static_cast<std::uint8_t>(sequence.front());
  if (sequence.size() == 1) return lead;
  // The lead keeps 7 - length payload bits: 5, 4 or 3.
  std::uint32_t cp = lead & (0x7Fu >> sequence.size());
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    cp = (cp << 6) | (static_cast<std::uint8_t>(sequence[k]) & 0x3Fu);
  }
  return cp;
}

void append(std::string& out, std::uint32_t cp) {
  // The limits are what 7, 11 and 16 payload bits can hold, so the shortest form is chosen: U+00E9
  // becomes C3 A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence s = sequence_at(bytes, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of the replacement.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence s = sequence_at(bytes, i);
    if (s.valid) {
      out.append(bytes.substr(i, s.length));
    } else {
      out.append(kReplacement);
    }
    i += s.length;
  }
  return out;
}

namespace {

[[nodiscard]] bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at text[i] and its length in bytes; an invalid sequence reads as one
// byte that is no white space, so it is never trimmed.
[[nodiscard]] std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const std::size_t length = valid_length(text, i);
  // 0xFFFFFFFF lies above every code point, so no white space test can match it.
  if (length == 0) return {0xFFFFFFFF, 1};
  return {decode(text.substr(i, length)), length};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, length] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point (at most three continuation bytes).
    std::size_t start = end - 1;
    // Stops at begin, so the backward pass never re-enters what the forward pass has trimmed.
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    auto [c, length] = decode_at(text, start);
    // The code point must end exactly at end. For a space followed by a stray 80, the step back
    // lands on the space, whose length 1 falls short of end, so nothing is trimmed.
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorin::utf8
