/*
 * Defines plain value records and, for each, a json::Record specialisation that ties JSON keys to
 * members and states which directions the record supports. The manifest types are only decoded,
 * the commit marker is both decoded and encoded, and the status and progress types are only
 * encoded. Status records are meant to come from their static factories, which derive the flags
 * from the data stored beside them. The structs remain open aggregates, so code that changes a
 * member afterwards must keep the flags in step itself.
 */
#pragma once
// The runtime's installation and updates: the published update manifest, the runtime commit
// marker, and the replies and progress payloads of the update-check and runtime-setup commands.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/json.hpp"

namespace quorin {

// The commit is optional here, so a manifest entry without one can be represented; the marker
// below holds a plain string instead.
struct LerobotModuleManifest {
  std::optional<std::string> commit;
  friend bool operator==(const LerobotModuleManifest&, const LerobotModuleManifest&) = default;
};

struct ModulesManifest {
  std::optional<LerobotModuleManifest> lerobot_quorin;  // key "lerobot-quorin"
  friend bool operator==(const ModulesManifest&, const ModulesManifest&) = default;
};

// The published `latest.json`; further keys of the manifest are passed over.
struct UpdaterManifest {
  // Optional at this level and at each one below, so a manifest that lacks a part is still a
  // value; lerobot_commit() folds these cases into one nullopt.
  std::optional<ModulesManifest> modules;

  // The published runtime commit, when every level down to it is present.
  [[nodiscard]] std::optional<std::string> lerobot_commit() const;
  friend bool operator==(const UpdaterManifest&, const UpdaterManifest&) = default;
};

// `lerobot_quorin_commit.json`, written after an install or a repair.
struct LerobotCommitMarker {
  std::string commit;
  friend bool operator==(const LerobotCommitMarker&, const LerobotCommitMarker&) = default;
};

// The flags of the status records follow from their commits; build them with the factories so
// that a flag never contradicts the commits written beside it.
struct LerobotUpdateStatus {
  // True matches the two empty commits of a default-built record, as from_commits also answers
  // when nothing is published. The factory fills the members by position, so the two commits must
  // keep this order: they share a type, and a swap would still compile.
  bool up_to_date = true;
  std::optional<std::string> current_commit;
  std::optional<std::string> latest_commit;

  [[nodiscard]] static LerobotUpdateStatus from_commits(std::optional<std::string> current,
                                                        std::optional<std::string> latest);
  friend bool operator==(const LerobotUpdateStatus&, const LerobotUpdateStatus&) = default;
};

// Covers two independent comparisons, app and runtime, and update_available is true when either
// one finds a difference. With app "a1" against "a2" and the runtime at "c1" on both sides,
// app_update_available and update_available are true and lerobot_update_available is false.
struct KioskUpdateStatus {
  bool update_available = false;
  bool app_update_available = false;
  bool lerobot_update_available = false;
  std::optional<std::string> app_current;
  std::optional<std::string> app_remote;
  std::optional<std::string> lerobot_current;
  std::optional<std::string> lerobot_remote;
  // Carried along without touching the flags: they still follow from whichever commits are known,
  // so an error can stand beside an available update.
  std::optional<std::string> error;

  // The four commits share one type, so the compiler won't catch a wrong order. Swapping current
  // and remote even leaves the flags right, as the comparison is symmetric, but puts each commit
  // under the other's key.
  [[nodiscard]] static KioskUpdateStatus from_commits(std::optional<std::string> app_current,
                                                      std::optional<std::string> app_remote,
                                                      std::optional<std::string> lerobot_current,
                                                      std::optional<std::string> lerobot_remote,
                                                      std::optional<std::string> error = std::nullopt);
  friend bool operator==(const KioskUpdateStatus&, const KioskUpdateStatus&) = default;
};

struct SetupStatus {
  // True fits the empty list of a default-built record; from_missing({"x"}) gives false and keeps
  // "x" in the list.
  bool installed = true;
  std::vector<std::string> missing;

  [[nodiscard]] static SetupStatus from_missing(std::vector<std::string> missing);
  // Compares the list element by element, so the same missing names in another order make two
  // unequal records.
  friend bool operator==(const SetupStatus&, const SetupStatus&) = default;
};

// Payload of `setup:progress`, `setup:desktop-extras-progress` and `kiosk:setup-progress`.
struct SetupProgress {
  std::string step;
  // A plain string, so nothing in this type holds a sender to these three values.
  std::string status;  // "started", "success" or "error"
  std::optional<std::string> message;
  friend bool operator==(const SetupProgress&, const SetupProgress&) = default;
};

// An explicit specialisation has to be declared before anything would instantiate the template for
// that type, which is why these stand in the header beside the structs.
template <>
struct json::Record<LerobotModuleManifest> {
  static constexpr std::string_view name = "LerobotModuleManifest";
  static constexpr unsigned operations = json::kDecodeText;
  static constexpr auto fields = std::make_tuple(json::field("commit", &LerobotModuleManifest::commit));
};

template <>
struct json::Record<ModulesManifest> {
  static constexpr std::string_view name = "ModulesManifest";
  static constexpr unsigned operations = json::kDecodeText;
  // The key contains a hyphen, which no C++ member name can, so it is spelled out apart from
  // lerobot_quorin; renaming the member leaves the key as it is.
  static constexpr auto fields =
      std::make_tuple(json::field("lerobot-quorin", &ModulesManifest::lerobot_quorin));
};

template <>
struct json::Record<UpdaterManifest> {
  static constexpr std::string_view name = "UpdaterManifest";
  static constexpr unsigned operations = json::kDecodeText;
  static constexpr auto fields = std::make_tuple(json::field("modules", &UpdaterManifest::modules));
};

template <>
struct json::Record<LerobotCommitMarker> {
  static constexpr std::string_view name = "LerobotCommitMarker";
  // The only record here with both directions: what is written after an install can be read back
  // through the same field list, so a changed key no longer matches markers already on disk.
  static constexpr unsigned operations = json::kDecodeText | json::kEncodePretty;
  static constexpr auto fields = std::make_tuple(json::field("commit", &LerobotCommitMarker::commit));
};

template <>
struct json::Record<LerobotUpdateStatus> {
  static constexpr std::string_view name = "LerobotUpdateStatus";
  static constexpr unsigned operations = json::kEncode;
  // The keys are camelCase while the members are snake_case; the strings are what a reader of the
  // JSON sees, so changing one changes the reply's format.
  static constexpr auto fields =
      std::make_tuple(json::field("upToDate", &LerobotUpdateStatus::up_to_date),
                      json::field("currentCommit", &LerobotUpdateStatus::current_commit),
                      json::field("latestCommit", &LerobotUpdateStatus::latest_commit));
};

template <>
struct json::Record<KioskUpdateStatus> {
  static constexpr std::string_view name = "KioskUpdateStatus";
  static constexpr unsigned operations = json::kEncode;
  // A member added to the struct isn't part of this list until it gets its own entry here.
  static constexpr auto fields =
      std::make_tuple(json::field("updateAvailable", &KioskUpdateStatus::update_available),
                      json::field("appUpdateAvailable", &KioskUpdateStatus::app_update_available),
                      json::field("lerobotUpdateAvailable", &KioskUpdateStatus::lerobot_update_available),
                      json::field("appCurrent", &KioskUpdateStatus::app_current),
                      json::field("appRemote", &KioskUpdateStatus::app_remote),
                      json::field("lerobotCurrent", &KioskUpdateStatus::lerobot_current),
                      json::field("lerobotRemote", &KioskUpdateStatus::lerobot_remote),
                      json::field("error", &KioskUpdateStatus::error));
};

template <>
struct json::Record<SetupStatus> {
  static constexpr std::string_view name = "SetupStatus";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = std::make_tuple(json::field("installed", &SetupStatus::installed),
                                                 json::field("missing", &SetupStatus::missing));
};

template <>
struct json::Record<SetupProgress> {
  static constexpr std::string_view name = "SetupProgress";
  static constexpr unsigned operations = json::kEncode;
  // The same three keys serve each of the events named at the struct, so a change here reaches all
  // of their listeners.
  static constexpr auto fields = std::make_tuple(json::field("step", &SetupProgress::step),
                                                 json::field("status", &SetupProgress::status),
                                                 json::field("message", &SetupProgress::message));
};

}  // namespace quorin
