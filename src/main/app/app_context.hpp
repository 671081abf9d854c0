#pragma once
// The application context built once at start: package, window settings, identifier and the
// embedded page.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// One file of the page: URL path ("/index.html") and its brotli-compressed content.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// The generated table of the page's files (built from the UI's build output).
[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();

struct AssetSet {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<base64>'" of every uncompressed script (path ending in ".js").
  std::vector<std::string> script_hashes;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1280;
  int height = 800;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool fullscreen = false;
  bool decorations = true;
  std::string url = "index.html";
};

struct AppContext {
  std::string package_name;
  std::string version;
  std::string identifier;  // the folder name inside the per-user data folder
  std::vector<WindowConfig> windows;
  AssetSet assets;
};

}  // namespace quorin
