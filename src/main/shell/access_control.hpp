#pragma once
// Admission of the page's facility commands by the resolved access rules, and the path and URL
// scopes that limit what an admitted command may touch. Nothing here depends on the toolkit.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "main/app/app_context.hpp"

namespace quorin::shell {

// What an admitted command may use: the command scopes of its matching entries and the global
// scope of its facility.
struct Admission {
  std::vector<const Scope*> command_scopes;
  const Scope* global_scope = nullptr;
};

// scheme, host and port of a URL; the port is the scheme's default when none is written.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};
[[nodiscard]] std::optional<UrlOrigin> parse_origin(std::string_view url);

// True for a URL of the program's own pages.
[[nodiscard]] bool is_local_page(std::string_view url);

// True when the entry's origin is the page's: a local entry for the program's own pages, a
// remote one for every path, query and fragment of its scheme, host and port.
[[nodiscard]] bool origin_matches(const AccessOrigin& origin, std::string_view page_url);

// Every remote origin that some entry of the allowed table names, once each.
[[nodiscard]] std::vector<AccessOrigin> remote_origins(const ResolvedAccess& access);

// A glob over a whole text: "*" any run of characters, "?" one character.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// Admits "plugin:FACILITY|operation" from the window with this label showing this page, or
// refuses it with "Command NAME not allowed by ACL".
[[nodiscard]] Expected<Admission> admit(const ResolvedAccess& access, std::string_view command,
                                        std::string_view window, std::string_view page_url);

// The folders that the scope variables stand for.
struct ScopeFolders {
  std::filesystem::path home;            // $HOME
  std::filesystem::path app_data;        // $APPDATA
  std::filesystem::path app_local_data;  // $APPLOCALDATA
};
// This user's folders; an empty path where one cannot be determined (it then matches nothing).
[[nodiscard]] ScopeFolders current_scope_folders();

// Lexically normalised absolute form without a trailing separator; nullopt for a relative path.
[[nodiscard]] std::optional<std::filesystem::path> normalised_absolute(std::string_view path);

// A path is admitted when some allow entry of the scopes matches it and no deny entry does. An
// entry without wildcards names exactly one path; "*" stands for one name, "**" for any depth.
[[nodiscard]] bool path_admitted(const std::vector<const Scope*>& scopes, std::string_view path,
                                 const ScopeFolders& folders, bool require_literal_leading_dot);

// A URL is admitted when some URL allow entry's glob matches it whole and no deny entry does.
[[nodiscard]] bool url_admitted(const std::vector<const Scope*>& scopes, std::string_view url);

}  // namespace quorin::shell
