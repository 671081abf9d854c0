/*
 * Runs the Wi-Fi command-line tools and holds the secrets passed to them. Callers supply the
 * program, its arguments, the error prefixes and a reader function; the helpers start the process,
 * sort failures into not started and ended badly, and hand the output text to the reader. The two
 * secret classes each own one resource, a file on disk or an open descriptor, and release it in
 * their destructor, so they must outlive the tool run that reads them.
 */
#include "modules/settings/services/wifi_tool.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "core/platform/os_error.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/decimal.hpp"
#include "core/types/utf8.hpp"
#include "modules/settings/services/wifi_service.hpp"

namespace quorin::settings::wifi_tool {

std::string connected_text(std::string_view ssid) { return "Successfully connected to " + std::string(ssid); }

// Fails only when the tool could not be run. A non-zero exit comes back as a normal result, for
// callers that tolerate it; run_checked turns it into an error.
Expected<process::ToolOutput> run(std::string_view program, std::span<const std::string> args,
                                  std::string_view start_failed, std::span<const int> inherited) {
  process::ChildCommand command;
  command.program = std::string(program);
  command.args.assign(args.begin(), args.end());
  command.inherited_fds.assign(inherited.begin(), inherited.end());
  auto output = process::run_tool(std::move(command));
  if (!output) return err(std::string(start_failed) + output.error());
  return output;
}

Expected<std::string> run_checked(std::string_view program, std::span<const std::string> args,
                                  std::string_view start_failed, std::string_view failed,
                                  std::span<const int> inherited) {
  auto output = run(program, args, start_failed, inherited);
  if (!output) return std::move(output).take_error();
  if (!output->succeeded()) return err(std::string(failed) + error_text(*output));
  return output_text(*output);
}

Expected<std::vector<WifiNetwork>> scan(std::string_view program, std::span<const std::string> args,
                                        std::vector<WifiNetwork> (*read)(std::string_view)) {
  auto output = run_checked(program, args, kScanStartFailed, kScanFailed);
  if (!output) return std::move(output).take_error();
  std::vector<WifiNetwork> networks = read(*output);
  sort_networks_by_signal(networks);
  return networks;
}

Expected<std::optional<WifiNetwork>> current(std::string_view program, std::span<const std::string> args,
                                             std::optional<WifiNetwork> (*read)(std::string_view)) {
  auto output = run(program, args, kCurrentStartFailed);
  if (!output) return std::move(output).take_error();
  // A tool that ran but failed counts as not connected, so only a failure to start it reaches the
  // caller as an error.
  if (!output->succeeded()) return std::optional<WifiNetwork>();
  return read(output_text(*output));
}

std::string error_text(const process::ToolOutput& output) { return utf8::lossy(output.err); }
std::string output_text(const process::ToolOutput& output) { return utf8::lossy(output.out); }

// Text that does not parse counts as signal 0, so a bad number does not discard the network. One
// leading plus is accepted, but once it is removed a minus may not follow: "+70" gives 70 and
// "+-5" gives 0, not -5.
std::int32_t read_signal_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  return parse_decimal<std::int32_t>(text).value_or(0);
}

Expected<SecretFile> SecretFile::create(std::string_view stem, std::string_view suffix,
                                        std::string_view content) {
  std::filesystem::path created;
  if (const int error = platform::write_private_temp_file(stem, suffix, content, created); error != 0) {
    return err(std::string(kProfileFileFailed) + platform::os_error(error));
  }
  return SecretFile(std::move(created));
}

// A moved-from path has no guaranteed value, so it is explicitly exchanged for an empty one.
// Otherwise the source's destructor could delete the file the new owner still needs.
SecretFile::SecretFile(SecretFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

SecretFile::~SecretFile() { remove(); }

// Clearing the path makes a repeated call do nothing. Removal errors are dropped because the
// destructor calls this and has no way to report them.
void SecretFile::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

Expected<MemorySecretFile> MemorySecretFile::create(std::string_view name, std::string_view content) {
  int fd = -1;
  if (const int error = platform::write_memory_file(name, content, fd); error != 0) {
    return err(std::string(kProfileFileFailed) + platform::os_error(error));
  }
  return MemorySecretFile(fd);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once, by the
// last owner.
MemorySecretFile::MemorySecretFile(MemorySecretFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MemorySecretFile::~MemorySecretFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The path means this descriptor only in a process that holds it under the same number, and only
// while it is open. Another process needs to inherit it first.
std::filesystem::path MemorySecretFile::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace quorin::settings::wifi_tool
