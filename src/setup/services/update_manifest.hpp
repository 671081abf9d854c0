#pragma once
// The update manifest `latest.json` on the update storage, the runtime commit it pins, the
// commit marker written after an installation, and the comparison of the two.

#include <filesystem>
#include <optional>
#include <string>

#include "core/models/setup_records.hpp"
#include "core/result.hpp"
#include "setup/services/http_download.hpp"

namespace quorin::setup {

// KESTROVA_UPDATER_URL when it is set and valid UTF-8 (taken verbatim), else the build's update
// storage joined with "/updater/latest.json".
[[nodiscard]] std::string updater_manifest_url();
// KESTROVA_LEROBOT_ZIP_URL likewise, else the storage joined with "/updater/lerobot-quorin.zip".
[[nodiscard]] std::string lerobot_zip_url();

// The commit that the manifest pins for the runtime module, none when it pins none. The whole
// fetch takes at most the options' total time, 30 s when they set none; a body over 8 MiB fails.
[[nodiscard]] Expected<std::optional<std::string>> fetch_updater_manifest(const HttpOptions& options = {});

// Writes the marker (pretty JSON, no final newline) into the setup folder below the data folder
// `app_data`, replacing it whole, by the guard of setup_layout.hpp: a link, a FIFO or a mount
// point in the setup folder's or the marker's place is refused. A missing setup folder is an error.
[[nodiscard]] Status write_commit_marker(const std::filesystem::path& app_data, const std::string& commit);

// The manifest's commit beside the marker's. Fails only when the manifest cannot be had; a
// missing or unreadable marker is a current commit of none.
[[nodiscard]] Expected<LerobotUpdateStatus> check_lerobot_commit(const HttpOptions& options = {});

}  // namespace quorin::setup
