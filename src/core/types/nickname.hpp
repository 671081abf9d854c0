#pragma once
// The name under which a robot's runs are kept.

#include <string_view>

namespace quorin {

// The nickname with one leading "@" removed: "@arm" and "arm" name one run, so that a stop sent
// under either form reaches the run started under the other, and two robots whose bare nicknames
// are one are refused when the second is added.
[[nodiscard]] constexpr std::string_view bare_nickname(std::string_view nickname) noexcept {
  return nickname.starts_with('@') ? nickname.substr(1) : nickname;
}

}  // namespace quorin
