#pragma once
// The access rules of the page's facility commands, resolved into one table when the program
// is built: which "plugin:FACILITY|operation" the window "main" may call from which origin, and
// the path and URL scopes of the opener and the file-system facility.

#include <string_view>

#include "main/app/app_context.hpp"

namespace quorin {

// The local pages, and in a development build also the development server under the local
// host's name and under the IPv4 loopback address.
[[nodiscard]] ResolvedAccess resolved_access(bool development_build);

// The scope number of every entry of "plugin:opener|open_path".
inline constexpr std::uint64_t kOpenPathScope = 1;

}  // namespace quorin
