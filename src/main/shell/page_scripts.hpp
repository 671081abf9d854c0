#pragma once
// The scripts that the window shell runs in every page before the page's own scripts.

#include <string_view>

namespace quorin::shell {

// The custom scheme of the page's own origin, and the origin itself.
inline constexpr std::string_view kScheme = "quorin";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "quorin://localhost/";

// The core API, in the page's own world: defines window.__QUORIN__ with invoke(cmd, args) and
// listen(event, handler); the native side delivers events through
// window.__QUORIN__.__deliver([[name, payload], ...]). A call goes to the window through the
// native function that the bridge's module gives the top frame (web_extension/).
[[nodiscard]] std::string_view bridge_script();

// The opener's rule for link clicks the page has not handled itself.
[[nodiscard]] std::string_view link_click_script();

}  // namespace quorin::shell
