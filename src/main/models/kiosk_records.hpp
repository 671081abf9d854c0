/*
 * Value types for messages, files and command results, each with a json::Record below that fixes
 * its key names and declares in operations which conversions it supports. Protocol lines and
 * discovery replies go both ways, the two files kept locally are read and written pretty, the
 * manifest is only read, and command results and progress payloads are only encoded. Status
 * records hold derived flags next to the data they come from, which is why they have static
 * factories. A default-built status describes the quiet case, with nothing to update or install.
 */
#pragma once
// Kiosk protocol lines and discovery replies, the persisted pairing tokens, the published
// update manifest, the runtime commit marker, and the replies and progress payloads of the
// pairing, update-check and runtime-setup commands.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "main/json/json.hpp"

namespace quorin {

// One request line from a desktop to a kiosk.
struct KioskServiceRequest {
  // The one member that is not optional. The others can be absent, which is a different state from
  // holding an empty string.
  std::string action;
  std::optional<std::string> code;
  std::optional<std::string> token;
  std::optional<std::string> client_name;
  std::optional<std::string> repo_id;
  std::optional<std::string> model_name;
  friend bool operator==(const KioskServiceRequest&, const KioskServiceRequest&) = default;
};

// One reply line from a kiosk back to a desktop.
struct KioskServiceResponse {
  // Starts as false, so a reply that nobody has filled in reads as a failure and not as a success.
  bool ok = false;
  std::string message;
  std::optional<std::string> token;
  std::optional<std::string> robot_name;
  std::optional<std::string> nickname;
  std::optional<std::string> robot_type;
  // Optional, so a reply without a port differs from one that gives port 0; the robot records
  // below use a plain number that starts at 0.
  std::optional<std::uint16_t> service_port;
  friend bool operator==(const KioskServiceResponse&, const KioskServiceResponse&) = default;
};

// A kiosk's discovery reply; the kiosk sends `host` empty and the receiving desktop fills in
// the sender's address.
struct DiscoveredKioskRobot {
  std::string host;
  std::string robot_name;
  std::string nickname;
  std::string robot_type;
  // Sixteen bits cover the whole port range up to 65535; 0 stands here until a port has been set.
  std::uint16_t service_port = 0;
  friend bool operator==(const DiscoveredKioskRobot&, const DiscoveredKioskRobot&) = default;
};

// `pairing_state.json`. The entries are one-way digests of the issued tokens, in no
// particular order; the kiosk's pairing state decides how a digest is made and recognised.
struct PersistedPairingState {
  // Equality compares the vector position by position, so two states with the same digests in a
  // different order are unequal although the order carries no meaning.
  std::vector<std::string> valid_tokens;
  friend bool operator==(const PersistedPairingState&, const PersistedPairingState&) = default;
};

struct LerobotModuleManifest {
  // Stays empty when the module entry is there but names no commit, one of the cases in which no
  // published commit is known.
  std::optional<std::string> commit;
  friend bool operator==(const LerobotModuleManifest&, const LerobotModuleManifest&) = default;
};

struct ModulesManifest {
  std::optional<LerobotModuleManifest> lerobot_quorin;  // key "lerobot-quorin"
  friend bool operator==(const ModulesManifest&, const ModulesManifest&) = default;
};

// The published `latest.json`; further keys of the manifest are passed over.
struct UpdaterManifest {
  // Each level is optional in its own right: modules, then lerobot-quorin inside it, then commit
  // inside that. A text of {"modules":{}} leaves modules set but lerobot_quorin empty, so code
  // that walks down must test every step before it dereferences.
  std::optional<ModulesManifest> modules;

  // The published runtime commit, when every level down to it is present.
  [[nodiscard]] std::optional<std::string> lerobot_commit() const;
  friend bool operator==(const UpdaterManifest&, const UpdaterManifest&) = default;
};

// `lerobot_quorin_commit.json`, written after an install or a repair.
struct LerobotCommitMarker {
  // A plain string, unlike the manifest's optional commit: a marker exists to record one commit,
  // so there is no state for a marker without it.
  std::string commit;
  friend bool operator==(const LerobotCommitMarker&, const LerobotCommitMarker&) = default;
};

// Carries the pairing code with its expiry, next to the data that identifies the robot. It is only
// encoded, so no code here turns a text back into it.
struct KioskPairingInfo {
  std::string code;
  // Sixty-four bits are needed for milliseconds, since a 32-bit count would run out after about
  // 49.7 days.
  std::uint64_t expires_at_ms = 0;
  std::uint16_t service_port = 0;
  std::string robot_name;
  std::string nickname;
  std::string robot_type;
  friend bool operator==(const KioskPairingInfo&, const KioskPairingInfo&) = default;
};

// Holds a token but no host, unlike DiscoveredKioskRobot, so the address has to be kept elsewhere
// by whoever needs both.
struct PairedKioskRobot {
  std::string token;
  std::string robot_name;
  std::string nickname;
  std::string robot_type;
  std::uint16_t service_port = 0;
  friend bool operator==(const PairedKioskRobot&, const PairedKioskRobot&) = default;
};

// The flags of the status records follow from their commits; build them with the factories so
// that a flag never contradicts the commits written beside it.
struct LerobotUpdateStatus {
  // A default-built status claims to be up to date while both commits are empty, so the flag alone
  // does not show that the commits are known.
  bool up_to_date = true;
  std::optional<std::string> current_commit;
  std::optional<std::string> latest_commit;

  // Both parameters have the same type, so swapped arguments compile without a warning: the
  // current commit goes first, the latest second.
  [[nodiscard]] static LerobotUpdateStatus from_commits(std::optional<std::string> current,
                                                        std::optional<std::string> latest);
  friend bool operator==(const LerobotUpdateStatus&, const LerobotUpdateStatus&) = default;
};

struct KioskUpdateStatus {
  // The three flags are stored separately, so changing one by hand leaves the other two as they
  // were.
  bool update_available = false;
  bool app_update_available = false;
  bool lerobot_update_available = false;
  std::optional<std::string> app_current;
  std::optional<std::string> app_remote;
  std::optional<std::string> lerobot_current;
  std::optional<std::string> lerobot_remote;
  // Stands beside the commits and does not replace them, so a status can report an error and still
  // carry the commits that are known.
  std::optional<std::string> error;

  // Takes four arguments of one type in a row: current before remote, the app's pair before the
  // lerobot pair. The compiler cannot notice a swap. The error may be left out, which means none
  // occurred.
  [[nodiscard]] static KioskUpdateStatus from_commits(std::optional<std::string> app_current,
                                                      std::optional<std::string> app_remote,
                                                      std::optional<std::string> lerobot_current,
                                                      std::optional<std::string> lerobot_remote,
                                                      std::optional<std::string> error = std::nullopt);
  friend bool operator==(const KioskUpdateStatus&, const KioskUpdateStatus&) = default;
};

struct SetupStatus {
  // Agrees with the empty list below it by default. Adding to missing by hand does not clear this
  // flag, which is why from_missing should build the record.
  bool installed = true;
  std::vector<std::string> missing;

  [[nodiscard]] static SetupStatus from_missing(std::vector<std::string> missing);
  friend bool operator==(const SetupStatus&, const SetupStatus&) = default;
};

// Payload of `setup:progress`, `setup:desktop-extras-progress` and `kiosk:setup-progress`.
struct SetupProgress {
  std::string step;
  // Being a plain string, it gets no check from the compiler, so a misspelt value would go out
  // unnoticed.
  std::string status;  // "started", "success" or "error"
  std::optional<std::string> message;
  friend bool operator==(const SetupProgress&, const SetupProgress&) = default;
};

// The same Record serves the side that writes the line and the side that reads it. A key renamed
// here is no longer understood by a peer that still uses the old name.
template <>
struct json::Record<KioskServiceRequest> {
  static constexpr std::string_view name = "KioskServiceRequest";
  // Decoding and encoding are both needed, since the desktop writes the request and the kiosk
  // reads it.
  static constexpr unsigned operations = json::kDecodeText | json::kEncode;
  static constexpr auto fields = std::make_tuple(
      json::field("action", &KioskServiceRequest::action), json::field("code", &KioskServiceRequest::code),
      json::field("token", &KioskServiceRequest::token),
      json::field("client_name", &KioskServiceRequest::client_name),
      json::field("repo_id", &KioskServiceRequest::repo_id),
      json::field("model_name", &KioskServiceRequest::model_name));
};

template <>
struct json::Record<KioskServiceResponse> {
  static constexpr std::string_view name = "KioskServiceResponse";
  static constexpr unsigned operations = json::kDecodeText | json::kEncode;
  static constexpr auto fields = std::make_tuple(
      json::field("ok", &KioskServiceResponse::ok), json::field("message", &KioskServiceResponse::message),
      json::field("token", &KioskServiceResponse::token),
      json::field("robot_name", &KioskServiceResponse::robot_name),
      json::field("nickname", &KioskServiceResponse::nickname),
      json::field("robot_type", &KioskServiceResponse::robot_type),
      json::field("service_port", &KioskServiceResponse::service_port));
};

template <>
struct json::Record<DiscoveredKioskRobot> {
  static constexpr std::string_view name = "DiscoveredKioskRobot";
  // Both directions again: the kiosk encodes the reply and the desktop decodes it, then sets host
  // on the decoded object.
  static constexpr unsigned operations = json::kDecodeText | json::kEncode;
  static constexpr auto fields =
      std::make_tuple(json::field("host", &DiscoveredKioskRobot::host),
                      json::field("robot_name", &DiscoveredKioskRobot::robot_name),
                      json::field("nickname", &DiscoveredKioskRobot::nickname),
                      json::field("robot_type", &DiscoveredKioskRobot::robot_type),
                      json::field("service_port", &DiscoveredKioskRobot::service_port));
};

template <>
struct json::Record<PersistedPairingState> {
  static constexpr std::string_view name = "PersistedPairingState";
  // Read back from its file and written in the pretty form, unlike the protocol records, which are
  // one line each and so use the plain encoding.
  static constexpr unsigned operations = json::kDecodeText | json::kEncodePretty;
  static constexpr auto fields =
      std::make_tuple(json::field("valid_tokens", &PersistedPairingState::valid_tokens));
};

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
  // The key holds a hyphen, which a C++ identifier cannot, so key and member name differ here; the
  // key has to match the published text.
  static constexpr auto fields =
      std::make_tuple(json::field("lerobot-quorin", &ModulesManifest::lerobot_quorin));
};

template <>
struct json::Record<UpdaterManifest> {
  static constexpr std::string_view name = "UpdaterManifest";
  // Decode only, as for the two nested manifest types: the manifest is published elsewhere and
  // never written through these Records.
  static constexpr unsigned operations = json::kDecodeText;
  static constexpr auto fields = std::make_tuple(json::field("modules", &UpdaterManifest::modules));
};

template <>
struct json::Record<LerobotCommitMarker> {
  static constexpr std::string_view name = "LerobotCommitMarker";
  static constexpr unsigned operations = json::kDecodeText | json::kEncodePretty;
  static constexpr auto fields = std::make_tuple(json::field("commit", &LerobotCommitMarker::commit));
};

template <>
struct json::Record<KioskPairingInfo> {
  static constexpr std::string_view name = "KioskPairingInfo";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields =
      std::make_tuple(json::field("code", &KioskPairingInfo::code),
                      json::field("expires_at_ms", &KioskPairingInfo::expires_at_ms),
                      json::field("service_port", &KioskPairingInfo::service_port),
                      json::field("robot_name", &KioskPairingInfo::robot_name),
                      json::field("nickname", &KioskPairingInfo::nickname),
                      json::field("robot_type", &KioskPairingInfo::robot_type));
};

template <>
struct json::Record<PairedKioskRobot> {
  static constexpr std::string_view name = "PairedKioskRobot";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields =
      std::make_tuple(json::field("token", &PairedKioskRobot::token),
                      json::field("robot_name", &PairedKioskRobot::robot_name),
                      json::field("nickname", &PairedKioskRobot::nickname),
                      json::field("robot_type", &PairedKioskRobot::robot_type),
                      json::field("service_port", &PairedKioskRobot::service_port));
};

template <>
struct json::Record<LerobotUpdateStatus> {
  static constexpr std::string_view name = "LerobotUpdateStatus";
  static constexpr unsigned operations = json::kEncode;
  // Keys are in camelCase here while the members are in snake_case: up_to_date goes out as
  // "upToDate". The pairing records keep snake_case keys, so the style cannot be unified without
  // changing what the receivers read.
  static constexpr auto fields =
      std::make_tuple(json::field("upToDate", &LerobotUpdateStatus::up_to_date),
                      json::field("currentCommit", &LerobotUpdateStatus::current_commit),
                      json::field("latestCommit", &LerobotUpdateStatus::latest_commit));
};

template <>
struct json::Record<KioskUpdateStatus> {
  static constexpr std::string_view name = "KioskUpdateStatus";
  static constexpr unsigned operations = json::kEncode;
  // These keys are camelCase too, spelled out by hand for each member. A new member stays out of
  // the JSON until it gets its own entry in this tuple.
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
  // Flag and list are both sent, so a receiver can test installed without looking at missing.
  static constexpr auto fields = std::make_tuple(json::field("installed", &SetupStatus::installed),
                                                 json::field("missing", &SetupStatus::missing));
};

template <>
struct json::Record<SetupProgress> {
  static constexpr std::string_view name = "SetupProgress";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = std::make_tuple(json::field("step", &SetupProgress::step),
                                                 json::field("status", &SetupProgress::status),
                                                 json::field("message", &SetupProgress::message));
};

}  // namespace quorin
