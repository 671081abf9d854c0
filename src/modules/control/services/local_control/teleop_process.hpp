#pragma once
// Shared table of local teleoperation children, keyed by robot nickname.

#include "services/process/child_table.hpp"

namespace quorin {

// A distinct type per table, so that each is registered and handed to commands on its own.
struct TeleopProcess : process::ChildTable {};

}  // namespace quorin
