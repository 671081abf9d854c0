#pragma once
// What the window and its web process's end of the bridge agree on.

#include <string_view>

namespace quorin::shell {

// The name of the user message that carries a call from the page (a string: the call's JSON)
// and of its reply (a string: the answer's JSON envelope).
inline constexpr std::string_view kBridgeMessage = "quorin";
// The page global through which the bridge script finds the native post function, once (a
// macro as well, for the script's text).
#define QUORIN_BRIDGE_POST_NAME "__QUORIN_POST__"
inline constexpr std::string_view kBridgePostName = QUORIN_BRIDGE_POST_NAME;

}  // namespace quorin::shell
