/*
 * Fills the application context from constants, build macros and the caller's asset table, and
 * implements the semantic versions it carries. The parser cuts off build metadata, then the
 * pre-release, and reads what remains as three numbers; text() joins the same pieces again.
 * package_version() runs the built-in version string through that parser, so a malformed constant
 * surfaces when the context is built. The development flag feeds both the context and its access
 * rules.
 */
#include "main/app/context.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "core/platform/platform.hpp"
#include "core/types/decimal.hpp"
#include "main/app/access_rules.hpp"

#ifndef QUORIN_UPDATER_ENDPOINT
#error "QUORIN_UPDATER_ENDPOINT must be set by the build"
#endif
#ifndef QUORIN_UPDATER_PUBKEY
#error "QUORIN_UPDATER_PUBKEY must be set by the build"
#endif
#ifndef QUORIN_DEVELOPMENT_BUILD
// A build that does not set the flag gets the access rules of a non-development build.
#define QUORIN_DEVELOPMENT_BUILD 0
#endif

namespace quorin {

namespace {

constexpr std::string_view kVersion = "0.0.6";
constexpr std::string_view kDevUrl = "http://localhost:3000";
constexpr int kIconSize = 16;

// The default window icon: a filled disc in the product's blue on a transparent ground.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> pixels{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Coordinates are doubled because the centre of an even-sized icon lies between pixels: x
      // runs 0 to 15 and dx runs -15 to 15 in steps of 2.
      const int dx = 2 * x + 1 - kIconSize;
      const int dy = 2 * y + 1 - kIconSize;
      // The radius is 15 in doubled units. Pixel (0, 7) gives 225 + 1 > 225 and stays outside, so
      // the outermost rows and columns are transparent.
      const bool inside = dx * dx + dy * dy <= (kIconSize - 1) * (kIconSize - 1);
      auto* pixel = &pixels[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      pixel[0] = 0x1f;
      pixel[1] = 0x6f;
      pixel[2] = 0xeb;
      pixel[3] = inside ? 0xff : 0x00;
    }
  }
  return pixels;
}
constexpr auto kIcon = make_icon();

bool numeric_identifier(std::string_view part) {
  return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
}

// Checks a dot-separated list in which no part may be empty, so "a..b" and "a." both fail.
bool valid_identifiers(std::string_view text, bool no_leading_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() ||
        part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
            std::string_view::npos) {
      return false;
    }
    // Only all-digit parts are held to this: "0" and "01a" pass, "01" does not.
    if (no_leading_zero && numeric_identifier(part) && part.size() > 1 && part[0] == '0') return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

std::optional<std::uint64_t> number(std::string_view part) {
  if (!numeric_identifier(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  return parse_decimal<std::uint64_t>(part);
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part goes first because it may contain hyphens: in "1.0.0+a-b" the dash must not
  // start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts{&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = i + 1 < parts.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto value = number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    text = dot < text.size() ? text.substr(dot + 1) : std::string_view();
  }
  return version;
}

// Returns -1, 0 or 1. Build metadata takes no part, so 1.0.0+a and 1.0.0+b compare equal.
int SemanticVersion::compare(const SemanticVersion& other) const {
  for (auto [a, b] :
       {std::pair{major, other.major}, std::pair{minor, other.minor}, std::pair{patch, other.patch}}) {
    if (a != b) return a < b ? -1 : 1;
  }
  // With equal numbers, a version without a pre-release ranks higher: 1.0.0-rc is below 1.0.0.
  if (pre_release.empty() || other.pre_release.empty()) {
    if (pre_release.empty() == other.pre_release.empty()) return 0;
    return pre_release.empty() ? 1 : -1;
  }
  std::string_view left = pre_release;
  std::string_view right = other.pre_release;
  for (;;) {
    const std::size_t left_end = std::min(left.find('.'), left.size());
    const std::size_t right_end = std::min(right.find('.'), right.size());
    const std::string_view a = left.substr(0, left_end);
    const std::string_view b = right.substr(0, right_end);
    const bool a_number = numeric_identifier(a);
    const bool b_number = numeric_identifier(b);
    if (a_number && b_number) {
      // Comparing lengths first puts "9" below "10" without converting, so numbers too long for an
      // integer still order. It relies on the parser having refused leading zeros.
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      if (a != b) return a < b ? -1 : 1;
    } else if (a_number != b_number) {
      // A numeric identifier ranks below one with letters or hyphens: "1" is below "alpha".
      return a_number ? -1 : 1;
    } else if (a != b) {
      return a < b ? -1 : 1;
    }
    const bool left_done = left_end == left.size();
    const bool right_done = right_end == right.size();
    if (left_done || right_done) {
      // All shared identifiers were equal, so the shorter list ranks lower: "alpha" is below
      // "alpha.1".
      if (left_done == right_done) return 0;
      return left_done ? -1 : 1;
    }
    left = left.substr(left_end + 1);
    right = right.substr(right_end + 1);
  }
}

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

UpdaterSettings build_updater_settings() {
  UpdaterSettings settings;
  settings.endpoints = {QUORIN_UPDATER_ENDPOINT};
  settings.pubkey = QUORIN_UPDATER_PUBKEY;
  return settings;
}

SemanticVersion package_version() {
  auto version = parse_semantic_version(kVersion);
  if (!version) throw std::runtime_error("the package version does not parse");
  return *version;
}

AppContext build_app_context(std::span<const EmbeddedAsset> assets) {
  AppContext context;
  context.product_name = "QuorinStudio";
  context.identifier = std::string(platform::kAppIdentifier);
  context.package = PackageInfo{"QuorinStudio", package_version(), "you", "Quorin Studio Desktop Application",
                                "QuorinStudio"};

  WindowConfig main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Quorin Studio";
  main_window.width = 1280;
  main_window.height = 800;
  main_window.min_width = 800;
  main_window.min_height = 600;
  context.windows.push_back(std::move(main_window));

  context.development_build = QUORIN_DEVELOPMENT_BUILD != 0;
  context.dev_url = std::string(kDevUrl);
  context.updater = build_updater_settings();
  context.icon_width = kIconSize;
  context.icon_height = kIconSize;
  context.icon_rgba = kIcon;
  context.global_scripts = {"core", "dialog", "fs", "opener", "process", "shell", "updater"};
  context.access = resolved_access(context.development_build);
  context.assets = assets;
  return context;
}

}  // namespace quorin
