#pragma once
// One file of the embedded page, as the build-time table holds it. Kept apart from the rest of
// the application context so that the generated table needs nothing else.

#include <cstdint>
#include <span>
#include <string_view>

namespace quorin {

// One file of the page: URL path ("/index.html") and its brotli-compressed content.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// The generated table of the page's files (built from the UI's build output).
[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();

}  // namespace quorin
