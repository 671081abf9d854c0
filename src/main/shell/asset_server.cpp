/*
 * Turns a request path from the page into the bytes and type of an asset held in memory.
 * AssetIndex::resolve decodes the path, makes a table key from each candidate and looks it up in a
 * map; decompress then gives the bytes of the entry found, and mime_type its type. The index holds
 * views and pointers into the asset table, so the table must outlive it. The other functions keep
 * no state between calls.
 */
#include "main/shell/asset_server.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/types/utf8.hpp"

namespace quorin::shell {

namespace {

constexpr std::string_view kStartPage = "/index.html";

// An empty result marks a character that is not a hex digit, since 0 is a valid digit value.
std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

AssetIndex::AssetIndex(std::span<const EmbeddedAsset> assets) {
  by_key_.reserve(assets.size());
  // emplace keeps the first of two entries with the same path.
  for (const auto& asset : assets) by_key_.emplace(asset.path, &asset);
}

const EmbeddedAsset* AssetIndex::find(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

const EmbeddedAsset* AssetIndex::resolve(std::string_view request_path) const {
  // "/settings/" becomes "/settings" here, then the keys "/settings", "/settings.html" and
  // "/settings/index.html" are tried in that order. "/" becomes empty and names the start page.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode_path(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (const auto* asset = find(asset_key(candidate))) return asset;
  }
  return find(kStartPage);
}

std::string percent_decode_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the text: a "%" in the last two places, or one before a
    // non-digit, is copied as it stands. "%41" gives 4 * 16 + 1 = 65, "A".
    if (path[i] == '%' && i + 2 < path.size()) {
      auto high = hex_digit(path[i + 1]);
      auto low = hex_digit(path[i + 2]);
      if (high && low) {
        bytes += static_cast<char>(*high * 16 + *low);
        i += 2;
        continue;
      }
    }
    bytes += path[i];
  }
  // Checked after all bytes are joined, because one character may span several escapes, as in
  // "%C3%A9".
  return utf8::lossy(bytes);
}

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    // Empty components are dropped, so "//a\b/" gives "/a/b".
    if (end > start) {
      key += '/';
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

Expected<std::string> decompress(const EmbeddedAsset& asset) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return err("cannot create a brotli decoder");
  std::string out;
  std::array<std::uint8_t, 16384> chunk{};
  std::size_t available_in = asset.brotli.size();
  const std::uint8_t* next_in = asset.brotli.data();
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    // Only the filled part of the chunk is taken; what the decoder left of available_out is
    // subtracted.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole entry was offered on the first round, so a wish for more input means that the data
    // ends early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return err("asset " + std::string(asset.path) + " is truncated");
    }
    return err("asset " + std::string(asset.path) + " is not valid brotli data: " +
               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

std::string_view mime_type(std::string_view key, std::string_view content) {
  struct Row {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Row, 16> kByExtension{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".ico", "image/x-icon"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  }};
  // The comparison is case-sensitive: "/A.PNG" misses the table and is judged by its content.
  for (const auto& row : kByExtension) {
    if (ends_with(key, row.extension)) return row.type;
  }
  if (content.starts_with("\x89PNG")) return "image/png";
  if (content.starts_with("<!doctype") || content.starts_with("<!DOCTYPE") || content.starts_with("<html")) {
    return "text/html";
  }
  return "application/octet-stream";
}

}  // namespace quorin::shell
