/*
 * Finds out which runtime commit the update storage offers and which one is recorded as installed.
 * check_lerobot_commit() downloads and parses the manifest first, then reads the marker that
 * write_commit_marker() left below the data folder, and hands both commits to LerobotUpdateStatus.
 * Manifest failures travel up as errors, while marker failures just leave the current commit
 * empty.
 */
#include "setup/services/update_manifest.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/utf8.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

namespace {

// A manifest is a few KiB; anything near this is not one.
constexpr std::size_t kMaxManifestBytes = 8U << 20;
// The whole fetch, however the server trickles its answer.
constexpr std::chrono::seconds kManifestTotalTime{30};

// The variable replaces the whole URL, path included. Otherwise path is appended with nothing in
// between, so it has to bring its own leading slash.
std::string from_env_or(const char* name, std::string_view path) {
  if (const char* value = std::getenv(name); value != nullptr && utf8::is_valid(value)) return value;
  return std::string(QUORIN_UPDATE_STORAGE_URL) + std::string(path);
}

}  // namespace

std::string updater_manifest_url() { return from_env_or("KESTROVA_UPDATER_URL", "/updater/latest.json"); }
std::string lerobot_zip_url() {
  return from_env_or("KESTROVA_LEROBOT_ZIP_URL", "/updater/lerobot-quorin.zip");
}

Expected<std::optional<std::string>> fetch_updater_manifest(const HttpOptions& options) {
  const std::string url = updater_manifest_url();
  HttpOptions http = options;
  // A total set by the caller stands, even one longer than the default.
  if (!http.total_timeout) http.total_timeout = kManifestTotalTime;
  std::string body;
  const HttpGetResult got = http_get(url, http, is_success_status, [&](std::string_view chunk) -> Status {
    // Checked before appending, so body never passes the limit and the subtraction cannot wrap.
    // With 8,388,600 bytes held, 8 are left: a chunk of 8 is taken, one of 9 ends the fetch.
    if (chunk.size() > kMaxManifestBytes - body.size()) return err("the manifest is larger than 8 MiB");
    body.append(chunk);
    return {};
  });
  if (got.body_error) return err("Failed to download updater manifest: " + *got.body_error);
  if (got.request_error) return err("Failed to download updater manifest: " + *got.request_error);
  // Judged only once neither error is set, so a broken transfer is not reported as a bad status.
  if (!is_success_status(got.status)) {
    return err("Updater manifest download failed (" + status_text(got.status) + "): " + url);
  }
  auto manifest = json::from_str<UpdaterManifest>(body);
  if (!manifest) return err("Invalid updater manifest JSON: " + manifest.error());
  // A manifest without a commit is still a success, holding an empty optional.
  return manifest->lerobot_commit();
}

Status write_commit_marker(const std::filesystem::path& app_data, const std::string& commit) {
  const std::string text = json::to_string_pretty(LerobotCommitMarker{commit});
  // Into the setup folder that the installation made, never one made here.
  const std::filesystem::path setup = "setup";
  // Passing false keeps a missing folder missing, and checking it first means no marker is written
  // in that case.
  if (auto folder = open_setup_folder(app_data, setup, false); !folder) {
    return err("Failed to write commit marker: " + folder.error());
  }
  if (auto written = write_setup_file(app_data, setup / "lerobot_quorin_commit.json", text); !written) {
    return err("Failed to write commit marker: " + written.error());
  }
  return {};
}

Expected<LerobotUpdateStatus> check_lerobot_commit(const HttpOptions& options) {
  auto latest = fetch_updater_manifest(options);
  if (!latest) return std::move(latest).take_error();
  std::optional<std::string> current;
  if (auto app_data = setup_app_data_dir()) {
    // Below the data folder: a link, a FIFO or a mount point on the way is no marker, at once.
    const json::StoredFile marker_file("commit marker", *app_data,
                                       std::filesystem::path("setup") / "lerobot_quorin_commit.json");
    // Both the read and the optional inside it must hold before the text is parsed; if either is
    // empty, or the JSON does not parse, current stays empty.
    if (auto text = marker_file.read(); text && *text) {
      if (auto marker = json::from_str<LerobotCommitMarker>(**text)) current = std::move(marker->commit);
    }
  }
  return LerobotUpdateStatus::from_commits(std::move(current), std::move(*latest));
}

}  // namespace quorin::setup
