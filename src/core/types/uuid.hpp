#pragma once
// Time-ordered record identifiers.

#include <string>

namespace quorin {

// A version 7 UUID, lower-case hyphenated (36 characters). Ids made by one process are
// strictly increasing, also within one millisecond.
[[nodiscard]] std::string new_uuid_v7();

}  // namespace quorin
