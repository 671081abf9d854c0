#pragma once
// Building the application context handed to the window shell.

#include <span>

#include "main/app/app_context.hpp"

namespace quorin {

// Constants only, besides the asset table it keeps; called once per process.
[[nodiscard]] AppContext build_app_context(std::span<const EmbeddedAsset> assets);

// The parts of the context that the update diagnostics build an updater from.
[[nodiscard]] UpdaterSettings build_updater_settings();
[[nodiscard]] SemanticVersion package_version();

}  // namespace quorin
