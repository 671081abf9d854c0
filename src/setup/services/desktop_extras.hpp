#pragma once
// The AI runtime extras: the runtime module's optional groups "kestrova-desktop" and "xvla",
// installed into its existing virtual environment and recorded by a marker.

#include "core/models/setup_records.hpp"
#include "core/result.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

// {installed, missing}: "modules/lerobot-quorin", "lerobot-quorin/.venv", "desktop extras
// marker", and "xvla bindings" when the interpreter is there but cannot import transformers.
[[nodiscard]] Expected<SetupStatus> check_desktop_extras();

// Installs the extras (every step on every run) and rewrites the marker; needs the base runtime.
[[nodiscard]] Status install_desktop_extras(const ProgressCallback& progress);

}  // namespace quorin::setup
