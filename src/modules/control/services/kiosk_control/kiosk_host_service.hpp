#pragma once
// Supervision of the kiosk's local robot host (the runtime's host module): start, stop and
// probe, for the kiosk page's commands and for the robot service's start, stop and status
// requests. Its own children live in KioskHostProcess and are ended by the handle it holds; a
// host that this program did not start is a process of this program's own user that runs the
// host module as an interpreter's argument (process::own_module_processes), and only such a
// process is ever signalled: never another user's, nor a pager, editor or script that names it.

#include <chrono>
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
// How long a host has to end after TERM before it is killed.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

// "Robot starting for nickname: " and the nickname, "Kiosk host process for nickname '…' is
// already running" (also a success), or the error text. Without a connection the host runs
// without a command-log row. A start that fails after its child started ends that child and
// closes its row.
[[nodiscard]] Expected<std::string> start_kiosk_host_process(
    AppHandle& app, const std::optional<db::SharedConnection>& connection,
    const std::shared_ptr<KioskHostProcess>& table, const std::string& nickname);

// Own child: asked to end (TERM to its process group), forced after kStopGrace; "Robot stopping
// for nickname: …". Otherwise hosts started outside the program are stopped ("Stopped external
// kestrova_host process(es) for nickname: …": TERM, up to kStopGrace for them to end, then KILL),
// or "No kiosk host process found for nickname: …".
[[nodiscard]] Expected<std::string> stop_kiosk_host_process(
    AppHandle& app, const std::optional<db::SharedConnection>& connection, KioskHostProcess& table,
    std::string_view nickname);

// True when the table holds the nickname, else when a host started outside the program runs.
[[nodiscard]] bool is_kiosk_host_active(KioskHostProcess& table, std::string_view nickname);

// Prints the message on standard output and emits it as the event "kiosk-host-log".
void emit_kiosk_host_log(AppHandle& app, std::string_view message);

}  // namespace quorin::kiosk
