/*
 * Checks how a request path from the page becomes an embedded file: percent decoding, the search
 * for the entry, brotli decompression and the choice of MIME type. A small table of compressed
 * assets, shaped like a static web export, stands behind the lookup tests. The other tests call
 * one step each with inputs of their own, including broken escapes and broken compressed data.
 */
#include "main/shell/asset_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorin::shell {
namespace {

// The variable size goes in as the room available and comes back as the number of bytes written,
// so the buffer is first made large enough for the worst case and then cut to the real length.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// A page tree shaped like the web UI's static export: route folders with their index pages and
// a 404 page both as a file and as a folder.
class AssetIndexTest : public ::testing::Test {
 protected:
  // Fills the table in a second loop, once paths and blobs have stopped growing; a row that merely
  // refers to their elements would be left dangling if the vectors moved them. "/index.html" has
  // to stay first, because a test below drops the start page by skipping the first row.
  AssetIndexTest() {
    for (const char* path : {"/index.html", "/404.html", "/404/index.html", "/desktop/robot/index.html",
                             "/desktop/robot.txt", "/_next/static/app.css", "/a b/index.html"}) {
      blobs.push_back(compress(std::string("content of ") + path));
      paths.emplace_back(path);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) table.push_back({paths[i], blobs[i]});
  }
  // Paths and blobs hold the data that the rows of the table are built from, so they live as long
  // as the table.
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<EmbeddedAsset> table;
};

TEST_F(AssetIndexTest, RequestPathsServeTheirEntry) {
  const AssetIndex index(table);
  // Separators may come as backslashes, doubled or percent-encoded, and a route finds its index
  // page with or without a final slash. "/404" shows the order of the search: "/404.html" is
  // preferred to "/404/index.html". A path that fits nothing, such as "/desktop/robots", gets the
  // start page, so the page's own router can deal with it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/desktop/robot", "/desktop/robot/index.html"},
      {"/desktop/robot/", "/desktop/robot/index.html"},
      {"/desktop%2Frobot/", "/desktop/robot/index.html"},
      {"/desktop%2frobot", "/desktop/robot/index.html"},
      {"\\desktop\\robot", "/desktop/robot/index.html"},
      {"//desktop//robot", "/desktop/robot/index.html"},
      {"/desktop/robot.txt", "/desktop/robot.txt"},
      {"/404", "/404.html"},
      {"/404/", "/404.html"},
      {"/a%20b", "/a b/index.html"},
      {"/_next/static/app.css", "/_next/static/app.css"},
      {"/desktop/robots", "/index.html"},
      {"/desktop/../index.html", "/index.html"},
      {"/%ZZ", "/index.html"},
  };
  for (const auto& [request, served] : cases) {
    const EmbeddedAsset* asset = index.resolve(request);
    ASSERT_NE(asset, nullptr) << request;
    EXPECT_EQ(asset->path, served) << request;
  }
}

TEST_F(AssetIndexTest, WithoutAStartPageAnUnknownPathFindsNothing) {
  // Leaves out the first row, the start page, and with it the fallback for unknown paths.
  const std::vector<EmbeddedAsset> no_start(table.begin() + 1, table.end());
  const AssetIndex index(no_start);
  EXPECT_EQ(index.resolve("/nowhere"), nullptr);
  // Known paths are still found, so the null pointer above comes from the missing start page and
  // not from an unusable index.
  ASSERT_NE(index.resolve("/404"), nullptr);
}

TEST(PercentDecodePath, InvalidUtf8BecomesReplacementCharacters) {
  // Each byte of the encoded surrogate gets its own replacement character, three in all, while a
  // lone lead byte such as %C3 gives one. An escape without two digits, as in "/100%" or "/%4",
  // stays as it was written.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/%FF", "/\xEF\xBF\xBD"},
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a UTF-16 surrogate
      {"/100%", "/100%"},
      {"/%4", "/%4"},
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(percent_decode_path(raw), decoded) << raw;
}

TEST(Decompress, GivesTheBytesBackAndRefusesBrokenContent) {
  std::string large;
  // Makes 77,800 bytes of varied but repeatable text: the numbers run 0, 919, 838 and so on, and
  // repeat after 1000 steps. The largest product is about 158 million and fits an int.
  for (int i = 0; i < 20000; ++i) large += std::to_string(i * 7919 % 1000) + ",";
  const auto packed = compress(large);
  auto bytes = decompress(EmbeddedAsset{"/large.txt", packed});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, large);

  // Half of a valid stream decodes without complaint up to its end, so this checks that stopping
  // early is reported and not passed off as a shorter file.
  const std::vector<std::uint8_t> truncated(packed.begin(),
                                            packed.begin() + static_cast<long>(packed.size() / 2));
  EXPECT_FALSE(decompress(EmbeddedAsset{"/large.txt", truncated}));
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decompress(EmbeddedAsset{"/garbage", garbage}));
}

TEST(MimeType, ByExtensionThenByContent) {
  // The rows with empty content show that the extension alone is enough. The last three have no
  // extension, so the content decides: a PNG signature, a doctype, and two bytes that fit nothing
  // and get the general binary type.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"/index.html", "", "text/html"},
      {"/_next/static/chunks/0123456789abcdef.js", "", "text/javascript"},
      {"/_next/static/css/app.css", "", "text/css"},
      {"/latest.json", "", "application/json"},
      {"/desktop/index.txt", "", "text/plain"},
      {"/favicon.ico", "", "image/x-icon"},
      {"/assets/logo/KestrovaLogo.png", "", "image/png"},
      {"/assets/file.svg", "", "image/svg+xml"},
      {"/picture", "\x89PNG\r\n", "image/png"},
      {"/page", "<!DOCTYPE html>", "text/html"},
      {"/blob", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& [key, content, type] : cases) EXPECT_EQ(mime_type(key, content), type) << key;
}

}  // namespace
}  // namespace quorin::shell
