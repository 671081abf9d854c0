#pragma once
// The program's self-updater: asks the release endpoint for the release manifest, offers a
// release newer than the running one, and downloads, verifies (minisign) and installs it. The
// window shell's "plugin:updater|..." commands and the update diagnostics use it. Nothing here
// depends on the window toolkit.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "main/app/app_context.hpp"
#include "setup/services/http_download.hpp"
#include "setup/services/minisign.hpp"
#include "setup/services/staging_folder.hpp"

namespace quorin {

// A failure of the updater: its text, and a debugging form that also names its kind.
struct UpdaterError {
  std::string kind;  // "Network", "Http", "Manifest", "TargetNotFound", "Signature", "Install", ...
  std::string text;
  [[nodiscard]] std::string debug_form() const;
};

// A release that a check offered.
struct ReleaseUpdate {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // the manifest's "pub_date", when it has one
  std::string body;                 // the release notes
  json::Value raw_json;             // the manifest as received
  std::string target;               // the platform entry used
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file
};

// A downloaded release whose signature held. Its file lies in a folder that only this user can
// enter, so that the bytes installed are the bytes checked; the folder goes with the object, and
// the next download removes one that a killed program left.
class VerifiedRelease {
 public:
  VerifiedRelease(setup::StagingFolder folder, std::filesystem::path file)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  VerifiedRelease(const VerifiedRelease&) = delete;
  VerifiedRelease& operator=(const VerifiedRelease&) = delete;
  ~VerifiedRelease() = default;
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  setup::StagingFolder folder_;
  std::filesystem::path file_;
};

struct UpdaterConfig {
  std::string endpoint;
  setup::MinisignKey key;
  SemanticVersion current_version;
  std::string target;                    // the platform entry: "linux-x86_64"
  std::filesystem::path installed_tree;  // the folder `cmake --install` filled
  std::filesystem::path program;         // the program inside it: "bin/quorin-studio"
  setup::HttpOptions http;
};

class SelfUpdater {
 public:
  // From the application's updater settings and version: fails when no endpoint is set or the
  // key does not decode. The installed tree is the folder above the running program's "bin".
  [[nodiscard]] static std::variant<SelfUpdater, UpdaterError> for_app(const UpdaterSettings& settings,
                                                                       const SemanticVersion& version);
  explicit SelfUpdater(UpdaterConfig config) : config_(std::move(config)) {}

  // The offered release, none (204, or a version not above the running one), or the failure.
  // A manifest over 8 MiB, or an answer that takes over 30 s in all, fails the check.
  [[nodiscard]] std::variant<std::optional<ReleaseUpdate>, UpdaterError> check() const;

  // Downloads the release into a private folder and verifies it there.
  [[nodiscard]] std::variant<std::shared_ptr<VerifiedRelease>, UpdaterError> download(
      const ReleaseUpdate& update) const;
  // Installs a verified release: unpacked as the installed tree, or handed to its installer.
  [[nodiscard]] std::optional<UpdaterError> install(const VerifiedRelease& release) const;
  // Both; nothing is installed unless the signature holds.
  [[nodiscard]] std::optional<UpdaterError> download_and_install(const ReleaseUpdate& update) const;

  [[nodiscard]] const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
};

// Removes what a self-update of the running program's installed tree that was killed left
// beside it (setup::remove_killed_install_leftovers); nothing when the program does not run
// from an installed tree of its own. Called once at start.
void remove_killed_self_update_leftovers();

// The debug command: prints each stage to standard output and answers "Update found: V" or
// "No updates available", or fails with the updater's error text.
[[nodiscard]] Expected<std::string> debug_check_updates(
    const std::variant<SelfUpdater, UpdaterError>& updater);

}  // namespace quorin
