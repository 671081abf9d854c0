#pragma once
// Every event the core sends the page, with the keys of its payload: the one place each name is
// spelled. An event is a value of this table, typed by the shape of its payload, and the
// application handle sends only those (AppHandle::emit): an event made anywhere else, or a
// payload key its event does not list, does not compile. The build prints the table
// (ui/tools/event_names.cpp) and the page's listeners are checked against that list, so a
// renamed event or payload key fails the page's tests instead of going unheard.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/handle/event_name.hpp"
#include "core/json/json.hpp"
#include "core/types/literal.hpp"

namespace quorin::events {

// The shape of a payload object: the keys it may carry (each one some payloads leave out).
template <Literal... Names>
struct Keys {
  static constexpr std::array<std::string_view, sizeof...(Names)> names{Names.view()...};
};
// The shape of a payload that is one text (a line of output).
struct Text {};

template <class Shape>
concept ObjectShape = !std::is_same_v<Shape, Text>;

// True when the shape lists the key.
template <ObjectShape Shape>
constexpr bool lists_key(std::string_view key) {
  for (std::string_view name : Shape::names) {
    if (name == key) return true;
  }
  return false;
}

// A key of the shape; only a key that the shape lists compiles.
template <ObjectShape Shape>
class Key {
 public:
  consteval Key(const char* key) : name_(key) {  // NOLINT(google-explicit-constructor)
    if (!lists_key<Shape>(name_)) throw "the event table lists no such key for this event";
  }
  [[nodiscard]] constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// A payload object of the shape: its keys are among the shape's.
template <ObjectShape Shape>
class Payload {
 public:
  struct Field {
    Key<Shape> key;
    json::Value value;
  };
  Payload() = default;
  Payload(std::initializer_list<Field> fields) {  // NOLINT(google-explicit-constructor)
    for (const auto& field : fields) members_.insert_or_assign(std::string(field.key.name()), field.value);
  }
  Payload& set(Key<Shape> key, json::Value value) {
    members_.insert_or_assign(std::string(key.name()), std::move(value));
    return *this;
  }
  [[nodiscard]] json::Value value() && { return json::Value(std::move(members_)); }

 private:
  json::Object members_;
};

// A record with a JSON form (json::Record): sent as a payload, it keeps its own field order.
template <class Rec>
concept JsonRecord = requires {
  json::Record<Rec>::fields;
};

// True when every field of the record is a key of the shape.
template <JsonRecord Rec, class Shape>
consteval bool fields_within() {
  if constexpr (std::is_same_v<Shape, Text>) {
    return false;
  } else {
    return std::apply([](const auto&... field) { return (lists_key<Shape>(field.key) && ...); },
                      json::Record<Rec>::fields);
  }
}

// True when every key of the narrow shape is one of the wide shape's.
template <class Narrow, class Wide>
consteval bool keys_within() {
  if constexpr (std::is_same_v<Narrow, Text> || std::is_same_v<Wide, Text>) {
    return false;
  } else {
    for (std::string_view key : Narrow::names) {
      bool found = false;
      for (std::string_view wide : Wide::names) found = found || wide == key;
      if (!found) return false;
    }
    return true;
  }
}

// What the printed table says of an event.
struct Entry {
  std::string_view name;
  std::span<const std::string_view> keys;
  bool is_text = false;
};

// An event of the table below. Its constructor refuses any other place (the file that makes the
// event is given by the compiler), and a name check_event_name would refuse.
template <class Shape>
class Event {
 public:
  using ShapeType = Shape;

  consteval explicit Event(std::string_view name, std::string_view file = __builtin_FILE()) : name_(name) {
    if (!file.ends_with("core/handle/events.hpp")) throw "an event is declared only in the event table";
    if (!valid_event_name(name)) throw "an event name is letters, digits, \"-\", \"/\", \":\" and \"_\"";
  }
  // The same event, for a sender that fills only some of its keys (the exit monitor's).
  template <class Wide>
  requires(keys_within<Shape, Wide>()) constexpr Event(const Event<Wide>& wide)
      : name_(wide.name()) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] constexpr std::string_view name() const { return name_; }
  [[nodiscard]] constexpr Entry entry() const {
    if constexpr (std::is_same_v<Shape, Text>) {
      return {name_, {}, true};
    } else {
      return {name_, Shape::names, false};
    }
  }

 private:
  std::string_view name_;
};

// The payload type of a table event: `PayloadOf<events::kRobotStopError>`.
template <const auto& Of>
using PayloadOf = Payload<typename std::remove_cvref_t<decltype(Of)>::ShapeType>;

// What the exit monitor adds to the event of a run that ended by itself.
using ExitKeys = Keys<"exit_code", "message", "nickname">;
using ProgressKeys = Keys<"step", "status", "message">;

// The robot link (ssh_service): each payload names the robot.
inline constexpr Event<Keys<"nickname", "message">> kSshConnectionSuccess{"ssh-connection-success"};
inline constexpr Event<Keys<"nickname", "error">> kSshConnectionError{"ssh-connection-error"};
inline constexpr Event<Keys<"nickname", "message", "output">> kSshIsConnected{"ssh-is-connected"};
inline constexpr Event<Keys<"nickname", "error">> kSshIsConnectedError{"ssh-is-connected-error"};
inline constexpr Event<Keys<"nickname", "message", "pid">> kRobotStartSuccess{"robot-start-success"};
inline constexpr Event<Keys<"nickname", "error">> kRobotStartError{"robot-start-error"};
inline constexpr Event<Keys<"nickname", "message">> kRobotStopSuccess{"robot-stop-success"};
inline constexpr Event<Keys<"nickname", "error">> kRobotStopError{"robot-stop-error"};
inline constexpr Event<Keys<"nickname", "message", "output">> kRobotIsStartedSuccess{
    "robot-is-started-success"};
inline constexpr Event<Keys<"nickname", "error", "output">> kRobotIsStartedError{"robot-is-started-error"};

// Supervised runs: their output lines, and the end of a run that ended by itself.
inline constexpr Event<Text> kTeleopLog{"teleop-log"};
inline constexpr Event<Text> kInferenceLog{"inference-log"};
inline constexpr Event<ExitKeys> kTeleopProcessShutdown{"teleop-process-shutdown"};
inline constexpr Event<ExitKeys> kInferenceProcessShutdown{"inference-process-shutdown"};

// The kiosk's robot host and pairing.
inline constexpr Event<Text> kKioskHostLog{"kiosk-host-log"};
inline constexpr Event<Keys<"message", "nickname", "pid">> kKioskHostStartSuccess{"kiosk-host-start-success"};
inline constexpr Event<Keys<"exit_code", "message", "nickname", "pid">> kKioskHostStopSuccess{
    "kiosk-host-stop-success"};
inline constexpr Event<Keys<"error", "nickname">> kKioskHostStopError{"kiosk-host-stop-error"};
inline constexpr Event<Keys<"source">> kKioskPairingOpen{"kiosk-pairing-open"};
inline constexpr Event<Keys<"source">> kKioskPairingClose{"kiosk-pairing-close"};
inline constexpr Event<Keys<>> kKioskPairingCodeChanged{"kiosk-pairing-code-changed"};
inline constexpr Event<Keys<>> kKioskPairingPaused{"kiosk-pairing-paused"};

// AI model downloads: every report names the model and its status; the others come with some.
inline constexpr Event<
    Keys<"repoId", "status", "progress", "message", "downloadedBytes", "totalBytes", "speedBps",
         "stallSeconds", "currentFile", "currentFileBytes", "currentFileTotalBytes", "updatedAtEpochMs">>
    kAiModelDownloadProgress{"ai-model-download-progress"};

// Installation steps (SetupProgress).
inline constexpr Event<ProgressKeys> kSetupProgress{"setup:progress"};
inline constexpr Event<ProgressKeys> kSetupDesktopExtrasProgress{"setup:desktop-extras-progress"};
inline constexpr Event<ProgressKeys> kKioskSetupProgress{"kiosk:setup-progress"};

inline constexpr std::array kEvents{
    kSshConnectionSuccess.entry(),
    kSshConnectionError.entry(),
    kSshIsConnected.entry(),
    kSshIsConnectedError.entry(),
    kRobotStartSuccess.entry(),
    kRobotStartError.entry(),
    kRobotStopSuccess.entry(),
    kRobotStopError.entry(),
    kRobotIsStartedSuccess.entry(),
    kRobotIsStartedError.entry(),
    kTeleopLog.entry(),
    kInferenceLog.entry(),
    kTeleopProcessShutdown.entry(),
    kInferenceProcessShutdown.entry(),
    kKioskHostLog.entry(),
    kKioskHostStartSuccess.entry(),
    kKioskHostStopSuccess.entry(),
    kKioskHostStopError.entry(),
    kKioskPairingOpen.entry(),
    kKioskPairingClose.entry(),
    kKioskPairingCodeChanged.entry(),
    kKioskPairingPaused.entry(),
    kAiModelDownloadProgress.entry(),
    kSetupProgress.entry(),
    kSetupDesktopExtrasProgress.entry(),
    kKioskSetupProgress.entry(),
};

}  // namespace quorin::events
