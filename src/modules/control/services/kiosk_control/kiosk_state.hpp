#pragma once
// Shared state of the kiosk: its robot-host children and its pairing state.

#include <mutex>

#include "services/process/child_table.hpp"

namespace quorin {

// Robot nickname to the kiosk's local robot-host child.
struct KioskHostProcess : process::ChildTable {};

// The kiosk's pairing code, identity, tokens, downloads and service port, behind one lock.
// Registered in both modes; it starts empty until the persisted tokens are loaded into it.
struct KioskPairingState {
  std::mutex mutex;
};

}  // namespace quorin
