/*
 * Checks the values that build_app_context fills in, then the parsing and ordering of semantic
 * versions. The context test compares against literals, so a deliberate change to the program's
 * name, version, window or updater settings has to be repeated here. The version tests pass text
 * through parse_semantic_version and use what it returns, text() for the round trip and compare()
 * for the order. The tests share no state.
 */
#include "main/app/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorin {
namespace {

TEST(ContextTest, HoldsTheIdentityWindowAndSettingsOfTheProgram) {
  const AppContext context = build_app_context(embedded_assets());
  EXPECT_EQ(context.product_name, "QuorinStudio");
  EXPECT_EQ(context.identifier, "QuorinStudio");
  EXPECT_EQ(context.package.name, "QuorinStudio");
  EXPECT_EQ(context.package.version.text(), "0.0.6");
  EXPECT_EQ(context.package.authors, "you");
  EXPECT_EQ(context.package.description, "Quorin Studio Desktop Application");

  // Fatal on a mismatch, because front() on an empty vector is undefined.
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig& main = context.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quorin Studio");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(main.min_width, main.min_height), std::make_pair(800, 600));
  EXPECT_TRUE(main.visible && main.focus && main.resizable && main.maximizable && main.minimizable &&
              main.closable && main.decorations && main.drag_drop && main.javascript);
  EXPECT_FALSE(main.fullscreen || main.maximized || main.always_on_top || main.skip_taskbar ||
               main.zoom_hotkeys);

  EXPECT_TRUE(context.security.content_security_policy.empty());
  EXPECT_FALSE(context.security.freeze_prototype || context.security.asset_protocol ||
               context.security.isolation);
  EXPECT_FALSE(context.fs.require_literal_leading_dot);
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.updater.endpoints.front().starts_with("https://"));
  EXPECT_TRUE(context.updater.endpoints.front().ends_with("/updater/latest.json"));
  EXPECT_EQ(context.updater.pubkey.size(), 152u);

  EXPECT_EQ(context.icon_width, 16);
  EXPECT_EQ(context.icon_height, 16);
  // Four bytes for each pixel: 16 * 16 * 4 = 1024.
  EXPECT_EQ(context.icon_rgba.size(), 1024u);
  EXPECT_EQ(context.global_scripts,
            (std::vector<std::string>{"core", "dialog", "fs", "opener", "process", "shell", "updater"}));
  // Addresses are compared, not contents: the context has to refer to the embedded assets
  // themselves, and a copy of them would fail here.
  EXPECT_EQ(context.assets.data(), embedded_assets().data());
  EXPECT_FALSE(context.development_build);
  EXPECT_FALSE(context.access.has_app_acl);
}

TEST(SemanticVersion, ParsesOnlyWellFormedVersions) {
  const std::vector<std::pair<std::string, std::string>> good{
      {"0.0.6", "0.0.6"},
      {"1.2.3-alpha.1", "1.2.3-alpha.1"},
      {"1.2.3+build.5", "1.2.3+build.5"},
      {"10.20.30-rc.1+sha.abc", "10.20.30-rc.1+sha.abc"}};
  for (const auto& [text, shown] : good) {
    auto version = parse_semantic_version(text);
    ASSERT_TRUE(version) << text;
    EXPECT_EQ(version->text(), shown);
  }
  // Besides missing or extra parts, this covers leading zeros in the core ("01.2.3") and in a
  // numeric pre-release part ("1.2.3-01"), empty parts ("1.2.3-a..b"), and surrounding spaces,
  // which are refused and not trimmed.
  for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                               "1.2.x", " 1.2.3", "1.2.3 ", "1..3", "1.2.3-a..b"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each is below the next.
  const std::vector<std::string_view> ascending{
      "0.0.5",      "0.0.6-alpha",  "0.0.6-alpha.1", "0.0.6-alpha.beta",
      "0.0.6-beta", "0.0.6-beta.2", "0.0.6-beta.11", "0.0.6-rc.1",
      "0.0.6",      "0.0.7",        "0.1.0",         "0.10.0",
      "1.0.0"};
  // Only neighbours are compared, in both directions, so compare has to change sign when its
  // operands are swapped.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto low = parse_semantic_version(ascending[i]);
    auto high = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(low && high);
    EXPECT_LT(low->compare(*high), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(high->compare(*low), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(parse_semantic_version("0.0.6+a")->compare(*parse_semantic_version("0.0.6+b")), 0);
}

}  // namespace
}  // namespace quorin
