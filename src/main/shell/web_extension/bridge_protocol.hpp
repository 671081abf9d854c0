#pragma once
// What the window and its web process's end of the bridge agree on.

#include <glib.h>

#include <string_view>

namespace quorin::shell {

// The name of the user message that carries a call from the page (a string: the call's JSON)
// and of its reply (a string: the answer's JSON envelope).
inline constexpr std::string_view kBridgeMessage = "quorin";
// The page global through which the bridge script finds the native post function, once (a
// macro as well, for the script's text).
#define QUORIN_BRIDGE_POST_NAME "__QUORIN_POST__"
inline constexpr std::string_view kBridgePostName = QUORIN_BRIDGE_POST_NAME;

// A call's or an answer's text as a message's parameters. A message's text is UTF-8; bytes that
// are not (a name read from disk) become U+FFFD, as a script string would have them.
inline GVariant* bridge_text(std::string_view text) {
  const auto length = static_cast<gssize>(text.size());
  if (g_utf8_validate(text.data(), length, nullptr)) return g_variant_new_string(text.data());
  return g_variant_new_take_string(g_utf8_make_valid(text.data(), length));
}

}  // namespace quorin::shell
