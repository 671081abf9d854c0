#pragma once
// The scripts that the window shell runs in every page before the page's own scripts.

#include <string_view>

namespace quorin::shell {

// The name under which the bridge posts the page's calls (window.webkit.messageHandlers.NAME).
// The handler lives in a script world of its own, kBridgeWorld, where only the bridge's own
// script runs, and only in the top frame: no script of a page or of a frame reaches it.
inline constexpr std::string_view kMessageHandler = "quorin";
inline constexpr std::string_view kBridgeWorld = "quorin-bridge";
// The custom scheme of the page's own origin, and the origin itself.
inline constexpr std::string_view kScheme = "quorin";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "quorin://localhost/";

// The core API, in the page's own world: defines window.__QUORIN__ with invoke(cmd, args) and
// listen(event, handler); the native side delivers events through
// window.__QUORIN__.__deliver([[name, payload], ...]). A call goes to the bridge world as a
// DOM event on the window, which only scripts of the same document can send.
[[nodiscard]] std::string_view bridge_script();

// The bridge world's script: takes the calls of bridge_script from the window's DOM events,
// posts them to the message handler and sends each answer back the same way.
[[nodiscard]] std::string_view bridge_world_script();

// The opener's rule for link clicks the page has not handled itself.
[[nodiscard]] std::string_view link_click_script();

}  // namespace quorin::shell
