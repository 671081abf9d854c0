#pragma once
// Kiosk protocol lines and discovery replies, the persisted pairing tokens, and the replies of
// the pairing commands.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/json.hpp"

namespace quorin {

// One request line from a desktop to a kiosk.
struct KioskServiceRequest {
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
  bool ok = false;
  std::string message;
  std::optional<std::string> token;
  std::optional<std::string> robot_name;
  std::optional<std::string> nickname;
  std::optional<std::string> robot_type;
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
  std::uint16_t service_port = 0;
  friend bool operator==(const DiscoveredKioskRobot&, const DiscoveredKioskRobot&) = default;
};

// `pairing_state.json`. The entries are one-way digests of the issued tokens, in no
// particular order; the kiosk's pairing state decides how a digest is made and recognised.
struct PersistedPairingState {
  std::vector<std::string> valid_tokens;
  friend bool operator==(const PersistedPairingState&, const PersistedPairingState&) = default;
};

// One peer address's latest failed pairing attempts in `guess_limits.json`, newest first.
struct PersistedPeerFailures {
  std::string address;
  std::vector<std::uint64_t> failures_ms;
  friend bool operator==(const PersistedPeerFailures&, const PersistedPeerFailures&) = default;
};

// `guess_limits.json`, beside `pairing_state.json`: what bounds the guessing of codes, so that a
// restart of the kiosk gives guessers no fresh budget. Moments in milliseconds since the epoch.
struct PersistedGuessLimits {
  bool paused = false;
  std::optional<std::string> picked_address;
  std::uint64_t picked_tries_left = 0;
  std::uint64_t resumed_at_ms = 0;
  std::vector<std::uint64_t> wrong_codes_ms;
  std::vector<PersistedPeerFailures> peers;  // the most recent failure first
  friend bool operator==(const PersistedGuessLimits&, const PersistedGuessLimits&) = default;
};

// What the kiosk's screen shows while pairing is paused: the desktop picked there, whose codes
// alone are compared, and the addresses that asked to pair lately, the most recent first.
struct KioskPairingPause {
  bool paused = false;
  std::optional<std::string> desktop;
  std::vector<std::string> asking;
  // Why pairing stays paused beyond the guessers: the kiosk cannot keep its limits on guessing.
  std::optional<std::string> reason;
  friend bool operator==(const KioskPairingPause&, const KioskPairingPause&) = default;
};

struct KioskPairingInfo {
  std::string code;
  std::uint64_t expires_at_ms = 0;
  std::uint16_t service_port = 0;
  std::string robot_name;
  std::string nickname;
  std::string robot_type;
  friend bool operator==(const KioskPairingInfo&, const KioskPairingInfo&) = default;
};

struct PairedKioskRobot {
  std::string token;
  std::string robot_name;
  std::string nickname;
  std::string robot_type;
  std::uint16_t service_port = 0;
  friend bool operator==(const PairedKioskRobot&, const PairedKioskRobot&) = default;
};

template <>
struct json::Record<KioskServiceRequest> {
  static constexpr std::string_view name = "KioskServiceRequest";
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
  static constexpr unsigned operations = json::kDecodeText | json::kEncodePretty;
  static constexpr auto fields =
      std::make_tuple(json::field("valid_tokens", &PersistedPairingState::valid_tokens));
};

template <>
struct json::Record<PersistedPeerFailures> {
  static constexpr std::string_view name = "PersistedPeerFailures";
  static constexpr unsigned operations = json::kDecodeText | json::kEncodePretty;
  static constexpr auto fields =
      std::make_tuple(json::field("address", &PersistedPeerFailures::address),
                      json::field("failures_ms", &PersistedPeerFailures::failures_ms));
};

template <>
struct json::Record<PersistedGuessLimits> {
  static constexpr std::string_view name = "PersistedGuessLimits";
  static constexpr unsigned operations = json::kDecodeText | json::kEncodePretty;
  static constexpr auto fields =
      std::make_tuple(json::field("paused", &PersistedGuessLimits::paused),
                      json::field("picked_address", &PersistedGuessLimits::picked_address),
                      json::field("picked_tries_left", &PersistedGuessLimits::picked_tries_left),
                      json::field("resumed_at_ms", &PersistedGuessLimits::resumed_at_ms),
                      json::field("wrong_codes_ms", &PersistedGuessLimits::wrong_codes_ms),
                      json::field("peers", &PersistedGuessLimits::peers));
};

template <>
struct json::Record<KioskPairingPause> {
  static constexpr std::string_view name = "KioskPairingPause";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = std::make_tuple(
      json::field("paused", &KioskPairingPause::paused), json::field("desktop", &KioskPairingPause::desktop),
      json::field("asking", &KioskPairingPause::asking), json::field("reason", &KioskPairingPause::reason));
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

}  // namespace quorin
