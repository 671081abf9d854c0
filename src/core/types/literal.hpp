#pragma once
// A text given as a template argument: a command's argument key (Required<std::string,
// "nickname">), an event's payload key (events::Keys<"nickname", "error">).

#include <cstddef>
#include <string_view>

namespace quorin {

template <std::size_t N>
struct Literal {
  char text[N]{};
  constexpr Literal(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

}  // namespace quorin
