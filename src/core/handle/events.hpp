#pragma once
// Every event the core sends the page, with the keys of its payload: the one place each name is
// spelled. Emitters take the name from here, the build prints the table (ui/tools/event_names.cpp)
// and the page's listeners are checked against that list, so a renamed event or payload key
// fails the page's tests instead of going unheard.

#include <array>
#include <string_view>

namespace quorin::events {

struct Event {
  std::string_view name;
  // The keys of the payload object, each after a blank ("nickname message"); a payload that is
  // one text (a line of output) has none and is_text set.
  std::string_view keys;
  bool is_text = false;
};

// The robot link (ssh_service): each payload names the robot.
inline constexpr Event kSshConnectionSuccess{"ssh-connection-success", "nickname message"};
inline constexpr Event kSshConnectionError{"ssh-connection-error", "nickname error"};
inline constexpr Event kSshIsConnected{"ssh-is-connected", "nickname message output"};
inline constexpr Event kSshIsConnectedError{"ssh-is-connected-error", "nickname error"};
inline constexpr Event kRobotStartSuccess{"robot-start-success", "nickname message pid"};
inline constexpr Event kRobotStartError{"robot-start-error", "nickname error"};
inline constexpr Event kRobotStopSuccess{"robot-stop-success", "nickname message"};
inline constexpr Event kRobotStopError{"robot-stop-error", "nickname error"};
inline constexpr Event kRobotIsStartedSuccess{"robot-is-started-success", "nickname message output"};
inline constexpr Event kRobotIsStartedError{"robot-is-started-error", "nickname error output"};

// Supervised runs: their output lines, and the end of a run that ended by itself.
inline constexpr Event kTeleopLog{"teleop-log", "", true};
inline constexpr Event kInferenceLog{"inference-log", "", true};
inline constexpr Event kTeleopProcessShutdown{"teleop-process-shutdown", "exit_code message nickname"};
inline constexpr Event kInferenceProcessShutdown{"inference-process-shutdown", "exit_code message nickname"};

// The kiosk's robot host and pairing.
inline constexpr Event kKioskHostLog{"kiosk-host-log", "", true};
inline constexpr Event kKioskHostStartSuccess{"kiosk-host-start-success", "message nickname pid"};
inline constexpr Event kKioskHostStopSuccess{"kiosk-host-stop-success", "exit_code message nickname pid"};
inline constexpr Event kKioskHostStopError{"kiosk-host-stop-error", "error nickname"};
inline constexpr Event kKioskPairingOpen{"kiosk-pairing-open", "source"};
inline constexpr Event kKioskPairingClose{"kiosk-pairing-close", "source"};
inline constexpr Event kKioskPairingCodeChanged{"kiosk-pairing-code-changed", ""};
inline constexpr Event kKioskPairingPaused{"kiosk-pairing-paused", ""};

// AI model downloads: every report names the model and its status; the others come with some.
inline constexpr Event kAiModelDownloadProgress{
    "ai-model-download-progress",
    "repoId status progress message downloadedBytes totalBytes speedBps stallSeconds currentFile "
    "currentFileBytes currentFileTotalBytes updatedAtEpochMs"};

// Installation steps (SetupProgress).
inline constexpr Event kSetupProgress{"setup:progress", "step status message"};
inline constexpr Event kSetupDesktopExtrasProgress{"setup:desktop-extras-progress", "step status message"};
inline constexpr Event kKioskSetupProgress{"kiosk:setup-progress", "step status message"};

inline constexpr std::array kEvents{
    kSshConnectionSuccess,
    kSshConnectionError,
    kSshIsConnected,
    kSshIsConnectedError,
    kRobotStartSuccess,
    kRobotStartError,
    kRobotStopSuccess,
    kRobotStopError,
    kRobotIsStartedSuccess,
    kRobotIsStartedError,
    kTeleopLog,
    kInferenceLog,
    kTeleopProcessShutdown,
    kInferenceProcessShutdown,
    kKioskHostLog,
    kKioskHostStartSuccess,
    kKioskHostStopSuccess,
    kKioskHostStopError,
    kKioskPairingOpen,
    kKioskPairingClose,
    kKioskPairingCodeChanged,
    kKioskPairingPaused,
    kAiModelDownloadProgress,
    kSetupProgress,
    kSetupDesktopExtrasProgress,
    kKioskSetupProgress,
};

}  // namespace quorin::events
