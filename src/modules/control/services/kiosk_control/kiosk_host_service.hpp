#pragma once
// Supervision of the kiosk's local robot host (the runtime's host module): start, stop and
// probe, for the kiosk page's commands and for the robot service's start, stop and status
// requests. Its own children live in KioskHostProcess; a host that this program did not start
// is found with pgrep and stopped with kill.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace quorin::kiosk {

inline constexpr std::string_view kHostModule = "lerobot.robots.kestrova.kestrova.kestrova.kestrova_host";
// Matches the host's command line but not a command line that holds this pattern itself.
inline constexpr std::string_view kOutsideHostPattern = "[k]estrova_host";
inline constexpr std::chrono::milliseconds kStopGrace{2000};
inline constexpr std::chrono::milliseconds kOutsideHostPause{1000};

// "Robot starting for nickname: " and the nickname, "Kiosk host process for nickname '…' is
// already running" (also a success), or the error text. Without a connection the host runs
// without a command-log row. A start that fails after its child started ends that child and
// closes its row.
[[nodiscard]] Expected<std::string> start_kiosk_host_process(
    AppHandle& app, const std::optional<db::SharedConnection>& connection,
    const std::shared_ptr<KioskHostProcess>& table, const std::string& nickname);

// Own child: asked to end (TERM to its process group), forced after kStopGrace; "Robot stopping
// for nickname: …". Otherwise hosts started outside the program are stopped ("Stopped external
// kestrova_host process(es) for nickname: …"), or "No kiosk host process found for nickname: …".
[[nodiscard]] Expected<std::string> stop_kiosk_host_process(
    AppHandle& app, const std::optional<db::SharedConnection>& connection, KioskHostProcess& table,
    std::string_view nickname);

// True when the table holds the nickname, else when a host started outside the program runs.
[[nodiscard]] bool is_kiosk_host_active(KioskHostProcess& table, std::string_view nickname);

// The process ids in pgrep's output, in order: one unsigned 32-bit decimal a line (an optional
// leading "+", blanks around), other lines skipped; ids 0 and 1 and this program's own are
// left out, so that they are never signalled.
[[nodiscard]] std::vector<std::uint32_t> parse_pgrep_ids(std::string_view output, std::uint32_t own_id);

// Prints the message on standard output and emits it as the event "kiosk-host-log".
void emit_kiosk_host_log(AppHandle& app, std::string_view message);

}  // namespace quorin::kiosk
