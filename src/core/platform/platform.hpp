#pragma once
// The facilities whose Linux and Windows forms differ (folders, accounts, processes, tool names,
// releases): one function per difference. The layers that wrap a POSIX facility of their own
// (child processes, sockets, whole-file writes, the log's file locks, the zip and release
// folders, the window) call it themselves; only Linux builds them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorin::platform {

// The application's folder name inside the per-user data folder.
inline constexpr std::string_view kAppIdentifier = "QuorinStudio";

// The application id of the window program on the desktop: its name on the session bus, of its
// desktop entry ("ID.desktop") and of its icon.
inline constexpr std::string_view kApplicationId = "com.quorin.QuorinStudio";
// The kiosk's own name on the session bus: a kiosk start is never handed over to a desktop
// window, nor a desktop start to a kiosk.
inline constexpr std::string_view kKioskApplicationId = "com.quorin.QuorinStudio.Kiosk";

// The user's profile folder ($HOME), if it can be determined.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();
// The per-user roaming application data folder ($XDG_DATA_HOME, else $HOME/.local/share).
[[nodiscard]] std::optional<std::filesystem::path> roaming_data_dir();
// The application data folder: roaming_data_dir() / kAppIdentifier.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();

// A signal's name as the system gives it ("SIGKILL" for 9), none for a number it does not name.
[[nodiscard]] std::optional<std::string> signal_name(int signal_number);

// The login name of the account the program runs as (the kiosk's own account on the device),
// or nothing when the system does not know it.
[[nodiscard]] std::optional<std::string> current_user_name();

// The running program's own process id.
[[nodiscard]] std::uint32_t current_process_id();

// The start time of the process `pid`, as a text that tells it apart from any later process
// given the same id (the boot's id and the start in clock ticks since that boot; the creation
// time on Windows). None when the system knows no process of that id; an ended child not yet
// reaped still has one.
[[nodiscard]] std::optional<std::string> process_start_time(std::uint32_t pid);
// Whether the process `pid` runs (it has not ended) and is the one that started at `started`
// (a text from process_start_time).
[[nodiscard]] bool process_runs_since(std::uint32_t pid, std::string_view started);
// The process group of the process `pid` while it runs; none once it has ended.
[[nodiscard]] std::optional<std::int64_t> running_process_group(std::uint32_t pid);

// The user id of the local account `name`, if there is one.
[[nodiscard]] std::optional<std::uint32_t> local_account_uid(std::string_view name);

// The full path of the running executable, if the system tells it.
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

// The folder of a virtual environment that holds its interpreter and scripts ("bin"; "Scripts"
// on Windows).
[[nodiscard]] std::string_view venv_scripts_dir_name();
// The interpreter's file name in that folder ("python"; "python.exe" on Windows).
[[nodiscard]] std::string_view venv_python_name();
// The separator between the folders of PATH (':'; ';' on Windows).
[[nodiscard]] char path_list_separator();
// The file name of the runtime's package tool ("uv"; "uv.exe" on Windows).
[[nodiscard]] std::string_view package_tool_name();
// The serial ports of a robot's left and right leader arms before the user sets them
// ("/dev/ttyACM0" and "/dev/ttyACM1"; "COM3" and "COM8" on Windows).
[[nodiscard]] std::string_view default_left_arm_port();
[[nodiscard]] std::string_view default_right_arm_port();
// The tool that manages this computer's wireless connection (NetworkManager's nmcli; netsh on
// Windows).
enum class WifiTool { Nmcli, Netsh };
[[nodiscard]] WifiTool desktop_wifi_tool();
// Where the system information's network address comes from: the interface list
// (interface_ipv4_addresses); the output of ipconfig on Windows.
enum class AddressSource { InterfaceList, Ipconfig };
[[nodiscard]] AddressSource system_address_source();
// The IPv4 addresses of this computer's interfaces in the system's order, loopback left out, as
// dotted quads.
[[nodiscard]] std::vector<std::string> interface_ipv4_addresses();

// The self-updater's entry in a release manifest's "platforms": the system and the processor
// joined with "-" ("linux-x86_64"; "windows-x86_64" on Windows).
[[nodiscard]] std::string release_target();
// How a downloaded release is installed: its archive unpacked as the program's installed tree
// (Linux), or its installer started and handed over to (Windows).
enum class ReleaseInstall { UnpackTree, RunInstaller };
[[nodiscard]] ReleaseInstall release_install();
// The downloaded release's file name ("release.tar.gz"; "QuorinStudioInstaller.exe").
[[nodiscard]] std::string_view release_file_name();
// Starts the downloaded installer and leaves it running; only where releases come as installers.
[[nodiscard]] Status hand_over_to_installer(const std::filesystem::path& installer);

}  // namespace quorin::platform
