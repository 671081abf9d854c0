#pragma once
// Shared tables of the children that drive a robot over the network, keyed by robot nickname.

#include "services/process/child_table.hpp"

namespace quorin {

struct RemoteTeleopProcess : process::ChildTable {};
struct RemoteInferenceProcess : process::ChildTable {};

}  // namespace quorin
