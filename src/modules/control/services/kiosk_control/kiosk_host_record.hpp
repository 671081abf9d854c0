#pragma once
// The record of the robot hosts this kiosk runs, in a file of its own (hosts.json in the
// kiosk_host folder of the lerobot cache): per nickname the host's identity and session and
// the identity of the kiosk that started it. A nickname is noted in its bare form
// (bare_nickname), as the host table keys it. A host ends with its kiosk; what may outlive a
// kiosk that was killed (a process the host forked and left behind) is found there by a later
// kiosk, and ended before that kiosk starts a host of its own.
//
// The callers serialise the calls within a program (the host table's lock); each change holds the
// record file's lock, for the other kiosks on the same folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "services/process/process_identity.hpp"

namespace quorin::kiosk {

// The record file.
[[nodiscard]] Expected<std::filesystem::path> kiosk_host_record_path();

// Notes that this program has started the host `pid` for the nickname.
[[nodiscard]] Status record_kiosk_host(std::string_view nickname, std::uint32_t pid);

// Drops the nickname's note, when it is the one of host `pid`.
void forget_kiosk_host(std::string_view nickname, std::uint32_t pid);

// A host noted by a kiosk that has gone (or by this program): what to end of it.
struct LeftOverHost {
  process::ProcessIdentity host;
  std::uint32_t session = 0;
};

// Takes the nickname's note out, unless the kiosk that made it still runs (and is not this
// program); the host it names, for process::end_left_over_group.
[[nodiscard]] std::optional<LeftOverHost> take_left_over_kiosk_host(std::string_view nickname);

}  // namespace quorin::kiosk
