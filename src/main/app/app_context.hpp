#pragma once
// The application context built once at start and handed to the window shell: identity and
// package, the window "main", the pages' security settings, the facilities' settings, the
// default icon, the global API scripts, the access rules with their scopes and the embedded
// page. Constants only; it never changes while the program runs.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "main/app/embedded_asset.hpp"

namespace quorin {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when there is none
  std::string build;        // build metadata, never part of the order

  // Semantic-version precedence: numbers, then a release above its pre-releases, then the
  // pre-release identifiers one by one.
  [[nodiscard]] int compare(const SemanticVersion& other) const;
  [[nodiscard]] std::string text() const;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", without a leading "v"; nullopt for anything else.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool javascript = true;
};

struct SecuritySettings {
  // Empty: no page response carries a Content-Security-Policy and nothing is inserted.
  std::string content_security_policy;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  bool isolation = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

struct FsSettings {
  bool require_literal_leading_dot = false;
};

// {allow, deny}: JSON entries {"path": ...} or {"url": ...}.
struct Scope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

// Where a page came from: the program's own pages, or a remote origin given by its pattern.
struct AccessOrigin {
  bool local = true;
  std::string pattern;  // the source text of a remote pattern ("http://localhost:3000")
  // Parsed form of a remote pattern: scheme, host and port; they always parse.
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

struct AccessEntry {
  AccessOrigin origin;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  std::optional<std::uint64_t> scope;
};

using AccessList = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

// The access rules as the shell consults them: resolved when the program is built.
struct ResolvedAccess {
  AccessList allowed;
  AccessList denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
  bool has_app_acl = false;
};

struct AppContext {
  std::string product_name;
  std::string identifier;  // names the per-user application data folder
  PackageInfo package;
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  // Only a development build loads its pages from the development server, and only there do
  // the access rules admit its origins.
  bool development_build = false;
  std::string dev_url;
  UpdaterSettings updater;
  FsSettings fs;
  // The default window icon: width × height RGBA pixels.
  int icon_width = 0;
  int icon_height = 0;
  std::span<const std::uint8_t> icon_rgba;
  // The global API scripts in injection order: the core API, then one per facility.
  std::vector<std::string> global_scripts;
  ResolvedAccess access;
  std::span<const EmbeddedAsset> assets;
};

}  // namespace quorin
