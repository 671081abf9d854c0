#pragma once
// Serving the embedded page from memory: which table entry a request path names, its
// decompressed bytes and its MIME type. Nothing here depends on the window toolkit.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"
#include "main/app/app_context.hpp"

namespace quorin::shell {

// Exact-key lookup over the asset table, built once when the window starts.
class AssetIndex {
 public:
  explicit AssetIndex(std::span<const EmbeddedAsset> assets);

  // The entry stored under this exact key ("/index.html"), or nullptr.
  [[nodiscard]] const EmbeddedAsset* find(std::string_view key) const;

  // The entry that serves a request path, as the page's origin answers it: without one trailing
  // "/", percent-decoded, then the path itself, the path with ".html", the path with
  // "/index.html", and finally "/index.html". nullptr only when the table has no start page.
  [[nodiscard]] const EmbeddedAsset* resolve(std::string_view request_path) const;

 private:
  std::unordered_map<std::string_view, const EmbeddedAsset*> by_key_;
};

// Percent-decodes a URL path; byte sequences that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string percent_decode_path(std::string_view path);

// The table key for a path: "/" before its components, "/" and "\" both separating them.
[[nodiscard]] std::string asset_key(std::string_view path);

// The uncompressed bytes of an entry; decompressed anew for every request.
[[nodiscard]] Expected<std::string> decompress(const EmbeddedAsset& asset);

// The MIME type for an entry, from its key's extension, else from the first bytes of content.
[[nodiscard]] std::string_view mime_type(std::string_view key, std::string_view content);

}  // namespace quorin::shell
