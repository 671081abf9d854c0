#include "main/app/context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(ContextTest, ScriptHashIsTheCspSourceOfTheSha256) {
  struct Case {
    std::string_view script;
    std::string_view hash;
  };
  for (const Case& c : {Case{"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
                        Case{"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"}}) {
    EXPECT_EQ(script_hash(bytes(c.script)), c.hash);
    EXPECT_EQ(c.hash.size(), 53u);
  }
}

TEST(ContextTest, HashesEveryUncompressedScriptInTableOrder) {
  const auto page = compress("<html></html>");
  const auto first = compress("console.log(1)");
  const auto map = compress("{}");
  // Larger than one decoder output chunk, so decompression has to go round more than once.
  const std::string big_text(200000, 'x');
  const auto second = compress(big_text);
  const std::vector<EmbeddedAsset> table = {
      {"/index.html", page}, {"/a.js", first}, {"/a.js.map", map}, {"/b.js", second}};

  auto set = assemble_asset_set(table);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->assets.size(), 4u);
  EXPECT_EQ(set->script_hashes,
            (std::vector<std::string>{script_hash(bytes("console.log(1)")), script_hash(bytes(big_text))}));
}

TEST(ContextTest, DamagedScriptFailsTheAssetSet) {
  const auto good = compress("let a = 1;");
  const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  const std::vector<std::uint8_t> junk = {0xff, 0xff, 0xff, 0xff, 0x00};
  for (const auto& damaged : {truncated, junk}) {
    const std::vector<EmbeddedAsset> table = {{"/ok.js", good}, {"/broken.js", damaged}};
    auto set = assemble_asset_set(table);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().rfind("asset /broken.js: brotli stream is", 0), 0u) << set.error();
  }
}

// The program's own page: every script of the table has its hash.
TEST(ContextTest, EmbeddedPageHasOneHashPerScript) {
  auto set = assemble_asset_set(embedded_assets());
  ASSERT_TRUE(set.ok()) << set.error();
  std::size_t scripts = 0;
  for (const auto& asset : embedded_assets()) scripts += asset.path.ends_with(".js") ? 1 : 0;
  EXPECT_EQ(set->script_hashes.size(), scripts);
  EXPECT_GT(scripts, 0u);
}

}  // namespace
}  // namespace quorin
