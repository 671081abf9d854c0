#pragma once
// What the two forms of the Wi-Fi service (nmcli_wifi, netsh_wifi) share: running their tool
// with the error texts of the commands, the pass-phrase file, reading a signal value.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "modules/settings/models/wifi_network.hpp"
#include "services/process/run_tool.hpp"

namespace quorin::settings::wifi_tool {

inline constexpr std::string_view kScanStartFailed = "Failed to scan WiFi: ";
inline constexpr std::string_view kScanFailed = "WiFi scan failed: ";
inline constexpr std::string_view kCurrentStartFailed = "Failed to get current WiFi: ";
inline constexpr std::string_view kProfileFileFailed = "Failed to create WiFi profile: ";
inline constexpr std::string_view kAddStartFailed = "Failed to add WiFi profile: ";
inline constexpr std::string_view kAddFailed = "Failed to add profile: ";
inline constexpr std::string_view kConnectStartFailed = "Failed to connect to WiFi: ";
inline constexpr std::string_view kConnectFailed = "Connection failed: ";
inline constexpr std::string_view kDisconnectStartFailed = "Failed to disconnect from WiFi: ";
inline constexpr std::string_view kDisconnectFailed = "Disconnect failed: ";
inline constexpr std::string_view kDisconnected = "Successfully disconnected from WiFi";

// "Successfully connected to " and the SSID.
[[nodiscard]] std::string connected_text(std::string_view ssid);

// Runs the tool with empty input and waits for it without a time limit; fails with
// start_failed and the system's error text when it cannot be started. The tool gets the
// descriptors `inherited` under their numbers (a MemorySecretFile's).
[[nodiscard]] Expected<process::ToolOutput> run(std::string_view program, std::span<const std::string> args,
                                                std::string_view start_failed,
                                                std::span<const int> inherited = {});
// The same, and when the tool ends with another code than 0, fails with failed and the tool's
// complete standard error. Answers its standard output.
[[nodiscard]] Expected<std::string> run_checked(std::string_view program, std::span<const std::string> args,
                                                std::string_view start_failed, std::string_view failed,
                                                std::span<const int> inherited = {});
// The tool's complete standard error, decoded with invalid UTF-8 replaced.
[[nodiscard]] std::string error_text(const process::ToolOutput& output);
// The same for standard output.
[[nodiscard]] std::string output_text(const process::ToolOutput& output);

// The scan and the current-connection query of either form: the tool's output read by its
// reader, the scan sorted strongest first; a query that ends with another code than 0 answers
// none.
[[nodiscard]] Expected<std::vector<WifiNetwork>> scan(std::string_view program,
                                                      std::span<const std::string> args,
                                                      std::vector<WifiNetwork> (*read)(std::string_view));
[[nodiscard]] Expected<std::optional<WifiNetwork>> current(
    std::string_view program, std::span<const std::string> args,
    std::optional<WifiNetwork> (*read)(std::string_view));

// A signed 32-bit decimal (one optional sign, then digits only); 0 for anything else.
[[nodiscard]] std::int32_t read_signal_number(std::string_view text);

// A file that holds a pass phrase: created exclusively under a unique name in the user's
// temporary folder, readable by the user only, removed when this object ends. The Windows form's
// (netsh reads its profile document by a path of the file system); a kill before the removal
// leaves it there, which MemorySecretFile rules out where the system has memory files.
class SecretFile {
 public:
  // Fails with kProfileFileFailed and the system's error text.
  [[nodiscard]] static Expected<SecretFile> create(std::string_view stem, std::string_view suffix,
                                                   std::string_view content);
  SecretFile(SecretFile&& other) noexcept;
  SecretFile& operator=(SecretFile&&) = delete;
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;
  ~SecretFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Removes the file now; a failure is ignored.
  void remove();

 private:
  explicit SecretFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A file that holds a pass phrase for the tool: a memory file of this process that no folder
// names (platform::write_memory_file), so that nothing of it is left on a disk after a kill of
// the program or the tool. The tool opens it by path(), its "/proc/self/fd/N" name, which names
// the same file in the tool as long as the tool gets fd() under the same number (run's
// `inherited`). The file ends with this object and the tool.
class MemorySecretFile {
 public:
  // The name shows in the process's descriptor list. Fails with kProfileFileFailed and the
  // system's error text.
  [[nodiscard]] static Expected<MemorySecretFile> create(std::string_view name, std::string_view content);
  MemorySecretFile(MemorySecretFile&& other) noexcept;
  MemorySecretFile& operator=(MemorySecretFile&&) = delete;
  MemorySecretFile(const MemorySecretFile&) = delete;
  MemorySecretFile& operator=(const MemorySecretFile&) = delete;
  ~MemorySecretFile();

  [[nodiscard]] std::filesystem::path path() const;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit MemorySecretFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quorin::settings::wifi_tool
