#pragma once
// Shared state of the kiosk: its robot-host children and its pairing state.

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "services/process/child_table.hpp"
#include "services/process/exit_monitor.hpp"

namespace quorin {

// Robot nickname to the kiosk's local robot-host child.
struct KioskHostProcess : process::ChildTable {
  // Starts run one at a time, so two overlapping starts for one nickname never both start a
  // host: the later one finds the first in the table.
  std::mutex start_mutex;
  // When the exit monitors of the hosts look; shortened only by tests.
  process::MonitorTiming monitor_timing;
};

// The kiosk's pairing code, identity, tokens, downloads and service port, behind one lock.
// Registered in both modes, made by load_kiosk_pairing_state (pairing_state.hpp).
struct KioskPairingState {
  std::mutex mutex;

  std::string code;  // six ASCII digits
  std::string robot_name = "Kestrova";
  std::string nickname = "kestrova";
  std::string robot_type = "kestrova";
  // One entry per issued token: its digest (pairing_state.hpp), never the token itself.
  std::set<std::string, std::less<>> valid_tokens;
  // "repo_id/model_name" of each model download running on the kiosk.
  std::set<std::string, std::less<>> active_downloads;
  std::uint64_t expires_at_ms = 0;
  std::uint16_t service_port = 42112;
  bool network_started = false;

  // Code guessing: wrong codes since the last right one or code change, and the moments (in
  // milliseconds since the epoch) of the recent wrong codes of all peers together.
  unsigned wrong_codes_in_a_row = 0;
  std::deque<std::uint64_t> recent_wrong_codes;
};

}  // namespace quorin
