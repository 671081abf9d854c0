#pragma once
// The application context handed to the window shell: identity, the window `main` and the
// embedded page with the hashes of its scripts.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/app/app_context.hpp"
#include "main/result.hpp"

namespace quorin {

// The uncompressed bytes of one brotli stream; an error for a damaged one.
[[nodiscard]] Expected<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> compressed);

// "'sha256-<standard base64 of the SHA-256 digest>'": a script's content-security-policy source.
[[nodiscard]] std::string script_hash(std::span<const std::uint8_t> script);

// The table and one hash per script (path ending in ".js"), in table order.
[[nodiscard]] Expected<AssetSet> assemble_asset_set(std::span<const EmbeddedAsset> assets);

// Constants only, besides the asset set it keeps.
[[nodiscard]] AppContext build_app_context(AssetSet assets);

}  // namespace quorin
