/*
 * Finds a newer release, downloads it, checks its signature and puts it in place of the running
 * program. for_app() builds the configuration the other steps read; check() turns the endpoint's
 * manifest into a ReleaseUpdate, download() turns that into a VerifiedRelease, and install()
 * applies it. install() does not check the signature again, so it depends on getting a release
 * that download() returned. Failures come back as an UpdaterError with a kind and a text, and an
 * empty optional from check() means that there is nothing to install.
 */
#include "main/app/self_updater.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/types/datetime.hpp"
#include "setup/services/release_tree.hpp"

namespace quorin {

namespace fs = std::filesystem;

namespace {

// A release manifest is a few KiB, a release a few hundred MiB.
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{8} << 20;
// The 64-bit type matters here: 2 << 30 is 2147483648, one more than a 32-bit int holds.
constexpr std::uint64_t kMaxReleaseBytes = std::uint64_t{2} << 30;
// Limits the manifest request only; a download gets no total time from this code, since its length
// depends on the release and the connection.
constexpr std::chrono::seconds kCheckTotalTime{30};
// Names new download folders and also finds old ones, so folders left under a former prefix would
// no longer be swept.
constexpr std::string_view kDownloadFolderPrefix = "quorin-update-";

UpdaterError failure(std::string kind, std::string text) {
  return UpdaterError{std::move(kind), std::move(text)};
}

// The client's own text for a transfer that failed, after prefix.
std::optional<UpdaterError> transfer_failure(const setup::HttpGetResult& got, std::string_view prefix) {
  // Covers only transfers that broke off. An answer with an error status yields nothing here, so
  // callers check the status themselves.
  if (got.body_error) return failure("Io", std::string(prefix) + *got.body_error);
  if (got.request_error) return failure("Network", std::string(prefix) + *got.request_error);
  return std::nullopt;
}

// The pointer leads into `object` and is valid only as long as that value lives. A missing member
// and one of another type both give nullptr.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// Has three outcomes: an update, an empty optional when the release is not newer, or an error. The
// general form of the manifest is checked before the versions are compared, so a malformed one is
// an error even when there is nothing to update.
std::variant<std::optional<ReleaseUpdate>, UpdaterError> read_manifest(const UpdaterConfig& config,
                                                                       std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return failure("Manifest", "the release manifest is not JSON: " + parsed.error());
  const json::Value& manifest = *parsed;
  if (!manifest.is_object()) return failure("Manifest", "the release manifest is not a JSON object");
  const std::string* version_text = text_member(manifest, "version");
  if (version_text == nullptr) return failure("Manifest", "the release manifest has no version");
  std::string_view plain = *version_text;
  // Drops a single "v", so "v1.2.3" and "1.2.3" are the same release; "vv1.2.3" fails to parse.
  if (!plain.empty() && plain.front() == 'v') plain.remove_prefix(1);
  auto version = parse_semantic_version(plain);
  if (!version)
    return failure("Manifest", "the release version " + *version_text + " is not a semantic version");

  ReleaseUpdate update;
  // A missing or null date is accepted, but any other value that is not a valid date rejects the
  // whole manifest.
  if (const json::Value* date = manifest.find("pub_date"); date != nullptr && !date->is_null()) {
    if (!date->is_string() || !DateTime::parse_rfc3339(date->as_string())) {
      return failure("Manifest", "the release's pub_date is not an RFC 3339 date and time");
    }
    update.date = date->as_string();
  }
  if (const std::string* notes = text_member(manifest, "notes")) update.body = *notes;
  const json::Value* platforms = manifest.find("platforms");
  if (platforms == nullptr || !platforms->is_object()) {
    return failure("Manifest", "the release manifest has no platforms object");
  }

  // An equal or older version ends here: for a running 0.0.6, both 0.0.6 and 0.0.6-rc.1 give no
  // update, while 0.0.7 goes on. Because this precedes the platform lookup, a manifest without
  // this platform is an error only when its release is newer.
  if (version->compare(config.current_version) <= 0) return std::optional<ReleaseUpdate>();

  const json::Value* entry = platforms->find(config.target);
  const std::string* url = entry != nullptr && entry->is_object() ? text_member(*entry, "url") : nullptr;
  const std::string* signature =
      entry != nullptr && entry->is_object() ? text_member(*entry, "signature") : nullptr;
  // The same error covers an absent platform, an entry that is not an object, and one lacking a
  // text url or signature.
  if (url == nullptr || signature == nullptr) {
    return failure("TargetNotFound",
                   "the platform `" + config.target + "` was not found on the response `platforms` object");
  }
  update.current_version = config.current_version.text();
  // The version is written back from its parsed form, without a leading "v"; raw_json keeps the
  // manifest as received.
  update.version = version->text();
  update.raw_json = manifest;
  update.target = config.target;
  update.download_url = *url;
  update.signature = *signature;
  return std::optional<ReleaseUpdate>(std::move(update));
}

std::optional<UpdaterError> download_to(const UpdaterConfig& config, const std::string& url,
                                        const fs::path& file) {
  setup::HttpOptions http = config.http;
  // A limit set in the configuration wins over the default.
  if (!http.max_body_bytes) http.max_body_bytes = kMaxReleaseBytes;
  const auto got = setup::download_to_file(url, http, file, setup::DownloadFile::New);
  if (got.create_error) return failure("Io", "cannot create the download file: " + *got.create_error);
  if (auto failed = transfer_failure(got.http, "Download failed: ")) return failed;
  if (!setup::is_success_status(got.http.status)) {
    return failure("Http", "Download request failed with status: " + setup::status_text(got.http.status));
  }
  if (got.close_error) return failure("Io", "cannot write the download file: " + *got.close_error);
  return std::nullopt;
}

}  // namespace

// The text is written as a JSON string, so a Network error with the text timeout prints as
// Network("timeout").
std::string UpdaterError::debug_form() const { return kind + "(" + json::to_string(json::Value(text)) + ")"; }

std::variant<SelfUpdater, UpdaterError> SelfUpdater::for_app(const UpdaterSettings& settings,
                                                             const SemanticVersion& version) {
  // Must come before front() below, which is undefined on an empty list. Further endpoints are not
  // used.
  if (settings.endpoints.empty()) return failure("EmptyEndpoints", "the updater has no release endpoint");
  auto key = setup::parse_minisign_public_key(settings.pubkey);
  if (!key) return failure("Signature", key.error());
  UpdaterConfig config;
  config.endpoint = settings.endpoints.front();
  config.key = *key;
  config.current_version = version;
  config.target = platform::release_target();
  // A program at /opt/app/bin/tool gives the tree /opt/app and the program bin/tool. Anywhere else
  // the tree stays empty; checking and downloading still work, and install() refuses unless the
  // platform uses an installer.
  if (auto executable = platform::current_executable();
      executable && executable->parent_path().filename() == "bin") {
    config.installed_tree = executable->parent_path().parent_path();
    config.program = fs::path("bin") / executable->filename();
  }
  return SelfUpdater(std::move(config));
}

std::variant<std::optional<ReleaseUpdate>, UpdaterError> SelfUpdater::check() const {
  // Each start checks: what a download killed midway left goes then, not only at the next download.
  std::error_code no_temp;
  // Without a temporary folder only the sweep is skipped, since the check itself needs no files.
  if (const fs::path temp = fs::temp_directory_path(no_temp); !no_temp) {
    setup::remove_leftover_folders(temp, kDownloadFolderPrefix);
  }
  std::string body;
  long status = 0;
  // Works on a copy, so the header and limits added here stay out of the shared configuration.
  setup::HttpOptions http = config_.http;
  http.headers.emplace_back("Accept: application/json");
  if (!http.total_timeout) http.total_timeout = kCheckTotalTime;
  if (!http.max_body_bytes) http.max_body_bytes = kMaxManifestBytes;
  const auto got = setup::http_get(
      config_.endpoint, http,
      [&status](long answered) {
        status = answered;
        return setup::is_success_status(answered);
      },
      [&body](std::string_view chunk) -> Status {
        body.append(chunk);
        return {};
      });
  if (got.body_error) return failure("Manifest", "the release manifest is larger than 8 MiB");
  // Comes before the status checks: a request that got no answer leaves the status at 0 and would
  // otherwise be reported as an HTTP error.
  if (auto failed = transfer_failure(got, "")) return *failed;
  // 204 means no content, so it counts as no update before the empty body can fail as JSON.
  if (status == 204) return std::optional<ReleaseUpdate>();
  if (!setup::is_success_status(status)) {
    return failure("Http", "the release endpoint answered " + setup::status_text(status));
  }
  return read_manifest(config_, body);
}

std::variant<std::shared_ptr<VerifiedRelease>, UpdaterError> SelfUpdater::download(
    const ReleaseUpdate& update) const {
  std::error_code no_temp;
  const fs::path temp = fs::temp_directory_path(no_temp);
  if (no_temp)
    return failure("Io", "cannot find the temporary folder: " + platform::os_error(no_temp.value()));
  // The sweep runs before the new folder is created, because that folder carries the same prefix.
  setup::remove_leftover_folders(temp, kDownloadFolderPrefix);
  // The folder is 0700: no other user can put a file in the place of the download.
  auto folder = setup::StagingFolder::create(temp, kDownloadFolderPrefix);
  if (!folder) return failure("Io", "cannot create the download folder: " + folder.error());
  // The path is taken now because the next statement moves the folder into the release.
  const fs::path file = folder->path() / platform::release_file_name();
  // The object exists before its file is verified, but a caller receives it only after the
  // signature check; each earlier return drops the sole reference.
  auto release = std::make_shared<VerifiedRelease>(std::move(folder).value(), file);
  if (auto failed = download_to(config_, update.download_url, release->file())) return *failed;
  // The signature comes from the manifest, but the key comes from the updater's settings, so a
  // manifest cannot bring its own key.
  if (auto verified = setup::verify_minisign_file(config_.key, update.signature, release->file());
      !verified) {
    return failure("Signature", verified.error());
  }
  return release;
}

std::optional<UpdaterError> SelfUpdater::install(const VerifiedRelease& release) const {
  // This route needs no installed tree, so it comes before the check for one. Success means that
  // the hand-over succeeded, not that the installer has finished.
  if (platform::release_install() == platform::ReleaseInstall::RunInstaller) {
    auto handed = platform::hand_over_to_installer(release.file());
    if (!handed) return failure("Install", handed.error());
    return std::nullopt;
  }
  if (config_.installed_tree.empty()) {
    return failure("Install", "the program does not run from an installed tree (a folder bin/ of its own)");
  }
  if (auto installed = setup::install_release_tree(release.file(), config_.installed_tree, config_.program);
      !installed) {
    return failure("Install", installed.error());
  }
  return std::nullopt;
}

std::optional<UpdaterError> SelfUpdater::download_and_install(const ReleaseUpdate& update) const {
  auto downloaded = download(update);
  if (auto* failed = std::get_if<UpdaterError>(&downloaded)) return *failed;
  // `downloaded` keeps the release alive until install() returns.
  return install(*std::get<std::shared_ptr<VerifiedRelease>>(downloaded));
}

// Recognises an installed tree by the same bin/ rule as for_app(), and does nothing where an
// installer does the work.
void remove_killed_self_update_leftovers() {
  if (platform::release_install() == platform::ReleaseInstall::RunInstaller) return;
  const auto executable = platform::current_executable();
  if (!executable || executable->parent_path().filename() != "bin") return;
  setup::remove_killed_install_leftovers(executable->parent_path().parent_path());
}

// Takes the result of for_app() whole, so a failed setup is reported like a failed check. Finding
// no update is a successful answer, not an error.
Expected<std::string> debug_check_updates(const std::variant<SelfUpdater, UpdaterError>& updater) {
  platform::out_line("🔍 Debug: Starting update check...");
  if (const auto* failed = std::get_if<UpdaterError>(&updater)) {
    platform::out_line("❌ Debug: Failed to get updater: " + failed->text);
    return err("Failed to get updater: " + failed->text);
  }
  platform::out_line("🔍 Debug: Updater obtained successfully, checking for updates...");
  const auto checked = std::get<SelfUpdater>(updater).check();
  if (const auto* failed = std::get_if<UpdaterError>(&checked)) {
    platform::out_line("❌ Debug: Update check failed: " + failed->text);
    platform::out_line("❌ Debug: Error details: " + failed->debug_form());
    return err(
        "Update check failed: " + failed->text +
        "\n\nPossible causes:\n- Network connectivity issues\n- GitHub API rate limiting\n- SSL certificate "
        "problems\n- Corporate firewall blocking requests\n- Missing User-Agent headers");
  }
  const auto& found = std::get<std::optional<ReleaseUpdate>>(checked);
  if (found) {
    platform::out_line("✅ Debug: Update found: " + found->version);
    return "Update found: " + found->version;
  }
  platform::out_line("ℹ️ Debug: No updates available");
  return std::string("No updates available");
}

}  // namespace quorin
