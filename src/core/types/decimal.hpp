#pragma once
// Reading a decimal number that a setting, a tool's output or an address holds.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace quorin {

// The value of a text that is a decimal number of T and nothing else: ASCII digits, with one
// leading '-' only for a signed T. None for an empty text, any other character (a '+', a blank)
// or a value outside T's range. Callers that admit a sign or a blank take it off first.
template <std::integral T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace quorin
