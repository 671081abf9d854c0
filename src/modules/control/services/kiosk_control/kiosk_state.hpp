#pragma once
// Shared state of the kiosk: its robot-host children and its pairing state.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "database/entities/robot.hpp"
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
  std::string robot_type{robot::kKestrovaRobotType};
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

  // Called with the lock held after every change of the code (expiry, pairing, a resume); the
  // pairing network sets it so that the kiosk's screen shows the new code at once.
  std::function<void()> code_changed;
  // Called with the lock held when pairing pauses after too many wrong codes, and when a desktop
  // picked on the screen used up its tries; the pairing network sets it so that the screen says so.
  std::function<void()> pairing_paused_changed;

  // Code guessing. Per peer address, the moments of its latest wrong codes, newest first, with
  // the peers in the order they last failed (most recent first) so that the longest quiet is
  // forgotten first. Kept in guess_limits.json with the rest of what bounds guessing.
  struct PeerFailures {
    std::deque<std::uint64_t> moments;
    std::list<std::string>::iterator order;
  };
  std::map<std::string, PeerFailures, std::less<>> failures_by_peer;
  std::list<std::string> peers_by_last_failure;
  // The wrong codes from all peers together since pairing last opened again (or started), oldest
  // first; once there are too many, pairing pauses until the kiosk's user picks a desktop.
  std::deque<std::uint64_t> recent_wrong_codes;
  bool pairing_paused = false;
  std::uint64_t resumed_at_ms = 0;
  // While paused: the address the user picked on the screen, the only one whose codes are
  // compared, and the wrong codes it may still send before the pick ends.
  std::optional<std::string> picked_peer;
  std::size_t picked_tries_left = 0;
  // The addresses that asked to pair lately, the most recent first, for the screen's list.
  std::deque<std::string> asking_peers;
  // Why the limits on guessing cannot be kept in their file (the pairing folder read-only or
  // full), empty while they are kept: a restart would give guessers a fresh budget, so pairing
  // stays paused meanwhile, and the screen says why.
  std::string limits_unkept;
  // Attempts refused without a comparison since the last line of the pairing log told them.
  std::uint64_t refused_attempts = 0;

  // The pairing dialog: whether a desktop's request showed it since it was last closed, and the
  // moment until which, after the kiosk's user closed it, no desktop's request shows it again.
  bool pairing_dialog_asked = false;
  std::uint64_t pairing_dialog_quiet_until = 0;
};

}  // namespace quorin
