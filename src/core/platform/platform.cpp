/*
 * Answers questions about the host from the environment, the account database, the interface list
 * and /proc, and gives fixed values for tool names, ports and the release form. The folder
 * functions build on each other: app_data_dir extends roaming_data_dir, which falls back on
 * home_dir. The process queries by id share process_state, which reads /proc anew on each call, so
 * two calls may see different states. A fact that cannot be found comes back as an empty optional
 * or list.
 */
#include "core/platform/platform.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

namespace quorin::platform {

namespace {
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // A relative value counts as unset, because its meaning would change with the working directory;
  // a relative XDG_DATA_HOME therefore falls through to HOME.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}
}  // namespace

std::optional<std::filesystem::path> home_dir() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> roaming_data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  auto base = roaming_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::string_view venv_scripts_dir_name() { return "bin"; }
std::string_view venv_python_name() { return "python"; }
char path_list_separator() { return ':'; }
std::string_view package_tool_name() { return "uv"; }
std::string_view default_left_arm_port() { return "/dev/ttyACM0"; }
std::string_view default_right_arm_port() { return "/dev/ttyACM1"; }
WifiTool desktop_wifi_tool() { return WifiTool::Nmcli; }
AddressSource system_address_source() { return AddressSource::InterfaceList; }

std::vector<std::string> interface_ipv4_addresses() {
  std::vector<std::string> found;
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return found;
  // Owns the list from here, so it is freed on every way out, an exception from the vector
  // included.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    in_addr address{};
    std::memcpy(&address, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, sizeof address);
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    std::array<char, INET_ADDRSTRLEN> text_form{};
    if (::inet_ntop(AF_INET, &address, text_form.data(), text_form.size()) != nullptr) {
      found.emplace_back(text_form.data());
    }
  }
  return found;
}

std::optional<std::uint32_t> local_account_uid(std::string_view name) {
  // The lookup needs a terminated string, which a string_view does not promise.
  const std::string account(name);
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both are
  // tested.
  if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(found->pw_uid);
}

std::string release_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}
ReleaseInstall release_install() { return ReleaseInstall::UnpackTree; }
std::string_view release_file_name() { return "release.tar.gz"; }
// Starts nothing and always fails here, in step with release_install, which answers UnpackTree.
Status hand_over_to_installer(const std::filesystem::path&) {
  return err("releases are installed by unpacking their archive on this platform");
}

std::optional<std::string> current_user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest; 16384 bytes are used then.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || *found->pw_name == '\0') {
    return std::nullopt;
  }
  // pw_name points into the local buffer, so the name is copied out before the buffer goes.
  return std::string(found->pw_name);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> signal_name(int signal_number) {
  const char* name = ::sigabbrev_np(signal_number);
  if (name == nullptr) return std::nullopt;
  // The system's abbreviation comes without its prefix: 9 gives "KILL", which becomes "SIGKILL".
  return "SIG" + std::string(name);
}

namespace {

// What one read of a process's stat line yields: the state letter, the start text that tells
// processes of one id apart, and the process group.
struct ProcessState {
  char state = '?';
  std::string started;
  std::int64_t group = 0;
};

std::optional<ProcessState> process_state(std::uint32_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!stat_file || !std::getline(stat_file, stat)) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses itself: the fields that
  // follow start after the last ')'. The state is field 3, the group field 5, the start time
  // field 22.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  std::string field;
  std::int64_t group = 0;
  if (!(fields >> state) || state.empty()) return std::nullopt;
  // The state was field 3, so turn i reads field i + 3: turn 2 holds the group (field 5), and the
  // last turn, 19, leaves the start time (field 22) in field for use after the loop.
  for (int i = 1; i < 20; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 2) group = std::strtoll(field.c_str(), nullptr, 10);
  }
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  if (!boot_file || !std::getline(boot_file, boot_id) || boot_id.empty()) return std::nullopt;
  // Start ticks count from boot and may repeat after a restart, so the boot id goes in front;
  // without a boot id there is no answer at all, rather than an ambiguous one.
  return ProcessState{state.front(), boot_id + "/" + field, group};
}

}  // namespace

std::optional<std::string> process_start_time(std::uint32_t pid) {
  auto found = process_state(pid);
  if (!found) return std::nullopt;
  return std::move(found->started);
}

// Comparing the start text keeps a later process that was given the same id from passing for the
// earlier one. A process whose state cannot be read counts as not running.
bool process_runs_since(std::uint32_t pid, std::string_view started) {
  auto found = process_state(pid);
  // A zombie (Z) or a dying process (X) has ended already.
  return found && found->state != 'Z' && found->state != 'X' && found->started == started;
}

// State and group come from the same stat line, so the group belongs to the process that was found
// running.
std::optional<std::int64_t> running_process_group(std::uint32_t pid) {
  auto found = process_state(pid);
  if (!found || found->state == 'Z' || found->state == 'X') return std::nullopt;
  return found->group;
}

}  // namespace quorin::platform
