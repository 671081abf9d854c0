#pragma once
// Shared state of the kiosk: its robot-host children and its pairing state.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "services/process/child_table.hpp"

namespace quorin {

// Robot nickname to the kiosk's local robot-host child.
struct KioskHostProcess : process::ChildTable {
  // Starts and stops take turns: two overlapping starts for one nickname never both start a
  // host (the later one finds the first in the table), and a stop never takes a host that a
  // start has just made for one started outside the program.
  std::mutex turn_mutex;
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
  // "repo_id/model_name" of each model download running on the kiosk, with the model folder it
  // downloads into (resolved, so that two names for one folder are one folder).
  std::map<std::string, std::string, std::less<>> active_downloads;
  // A download whose child shows no progress (output or stored bytes) for this long is ended
  // as failed, freeing its place; shortened only by tests.
  std::chrono::milliseconds download_stall_limit{std::chrono::minutes(2)};
  std::uint64_t expires_at_ms = 0;
  std::uint16_t service_port = 42112;
  bool network_started = false;

  // Called with the lock held after every change of the code (expiry, pairing, too many wrong
  // codes); the pairing network sets it so that the kiosk's screen shows the new code at once.
  std::function<void()> code_changed;

  // Code guessing: every wrong code of the last window with the peer address it came from,
  // oldest first; per peer the moments of its own; and the wrong codes against the current
  // code from all peers together.
  std::deque<std::pair<std::uint64_t, std::string>> recent_wrong_codes;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> wrong_codes_by_peer;
  unsigned wrong_codes_for_code = 0;

  // The pairing dialog: the peers whose requests showed it since it was last closed, and the
  // peers whose requests are ignored until the moment given, since the user closed it on them.
  std::set<std::string, std::less<>> pairing_dialog_askers;
  std::map<std::string, std::uint64_t, std::less<>> pairing_dialog_quiet_until;
};

}  // namespace quorin
