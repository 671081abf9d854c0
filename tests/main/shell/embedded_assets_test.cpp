// The asset table generated at build time from the web UI's build output holds every file of
// it, brotli-compressed under its URL path.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "main/app/app_context.hpp"
#include "main/shell/asset_server.hpp"

namespace quorin {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedAssets, HoldEveryFileOfTheBuildOutputUnderItsPath) {
  const fs::path root = QUORIN_UI_DIST_DIR;
  std::set<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) expected.insert("/" + fs::relative(entry.path(), root).generic_string());
  }

  std::set<std::string> found;
  for (const auto& asset : embedded_assets()) {
    found.insert(std::string(asset.path));
    auto bytes = shell::decompress(asset);
    ASSERT_TRUE(bytes) << asset.path << ": " << bytes.error();
    std::ifstream in(root / std::string(asset.path).substr(1), std::ios::binary);
    std::ostringstream file;
    file << in.rdbuf();
    EXPECT_EQ(*bytes, file.str()) << asset.path;
  }
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(found.count("/index.html"));
}

}  // namespace
}  // namespace quorin
