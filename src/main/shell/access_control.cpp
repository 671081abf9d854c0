/*
 * Decides whether a page may run a command, and whether a path or URL lies within given scopes.
 * admit compares the window and the page's origin with the command's denied entries, then with its
 * allowed ones, and returns pointers to the scopes that apply. path_admitted and url_admitted test
 * one target against a list of scopes. In all three a matching deny outweighs every allow, and no
 * match means refusal. Paths are normalised and compared by component, URLs as whole strings, both
 * with glob_match.
 */
#include "main/shell/access_control.hpp"

#include <algorithm>
#include <cctype>

#include "core/platform/platform.hpp"
#include "core/types/decimal.hpp"
#include "main/shell/page_scripts.hpp"

namespace quorin::shell {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Glob over one path component, "*" and "?" never crossing a "/".
bool component_match(std::string_view pattern, std::string_view name, bool literal_leading_dot) {
  // With the flag set, "*" does not match ".config" but ".*" does: the dot has to be written out.
  if (literal_leading_dot && name.starts_with('.') && !pattern.starts_with('.')) return false;
  return glob_match(pattern, name);
}

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    // Dropping the root leaves only names: "/a/b" gives a and b, and "/" gives an empty list.
    if (part == "/") continue;
    parts.push_back(part.string());
  }
  return parts;
}

// Matches pattern from p against path from i. "**" stands for zero or more whole components, so
// {a, **} matches {a} as well as {a, b, c}; other parts take exactly one component.
bool components_match(const std::vector<std::string>& pattern, std::size_t p,
                      const std::vector<std::string>& path, std::size_t i, bool literal_leading_dot) {
  if (p == pattern.size()) return i == path.size();
  if (pattern[p] == "**") {
    for (std::size_t skip = i; skip <= path.size(); ++skip) {
      // path[skip - 1] is the component "**" has just swallowed. A hidden one ends the search,
      // because every larger skip would swallow it too.
      if (skip > i && literal_leading_dot && path[skip - 1].starts_with('.')) return false;
      if (components_match(pattern, p + 1, path, skip, literal_leading_dot)) return true;
    }
    return false;
  }
  if (i == path.size()) return false;
  return component_match(pattern[p], path[i], literal_leading_dot) &&
         components_match(pattern, p + 1, path, i + 1, literal_leading_dot);
}

// The entry's pattern with its variable replaced; nullopt when the variable's folder is unknown
// or the entry is not a path entry.
std::optional<fs::path> path_pattern(const json::Value& entry, const ScopeFolders& folders) {
  const json::Value* path = entry.is_object() ? entry.find("path") : nullptr;
  if (path == nullptr || !path->is_string()) return std::nullopt;
  std::string_view text = path->as_string();
  struct Variable {
    std::string_view name;
    const fs::path* folder;
  };
  // Longest first, so that $APPLOCALDATA is not read as $APPDATA... or $APP.
  for (const Variable& variable :
       {Variable{"$APPLOCALDATA", &folders.app_local_data}, Variable{"$APPDATA", &folders.app_data},
        Variable{"$HOME", &folders.home}}) {
    if (!text.starts_with(variable.name)) continue;
    const std::string_view rest = text.substr(variable.name.size());
    // The name must end at a slash or at the end of the text. "$HOMEX/a" is therefore not read as
    // $HOME, and normalised_absolute later turns it down for lacking a leading slash.
    if (!rest.empty() && rest.front() != '/') continue;
    // Without this, an empty folder would turn "$HOME/a" into "/a", a pattern that starts at the
    // root.
    if (variable.folder->empty()) return std::nullopt;
    return normalised_absolute(variable.folder->string() + std::string(rest));
  }
  return normalised_absolute(text);
}

bool any_path_entry(const std::vector<json::Value>& entries, const std::vector<std::string>& path,
                    const ScopeFolders& folders, bool literal_leading_dot) {
  return std::any_of(entries.begin(), entries.end(), [&](const json::Value& entry) {
    auto pattern = path_pattern(entry, folders);
    return pattern && components_match(components(*pattern), 0, path, 0, literal_leading_dot);
  });
}

// The URL is matched as one string, so here "*" also spans slashes: "a*c" matches "a/b/c".
bool any_url_entry(const std::vector<json::Value>& entries, std::string_view url) {
  return std::any_of(entries.begin(), entries.end(), [&](const json::Value& entry) {
    const json::Value* pattern = entry.is_object() ? entry.find("url") : nullptr;
    return pattern != nullptr && pattern->is_string() && glob_match(pattern->as_string(), url);
  });
}

}  // namespace

std::optional<UrlOrigin> parse_origin(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlOrigin origin;
  origin.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Everything up to the last "@" is user information, so the host is what follows it: "u@Host:81"
  // leaves "Host:81".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  // Bracketed hosts come first because they contain colons themselves, which the search below
  // would take for the port separator. The brackets stay part of the host.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else if (const auto sep = rest.find(':'); sep != std::string_view::npos) {
    host = rest.substr(0, sep);
    port = rest.substr(sep + 1);
  }
  origin.host = lower(host);
  // An empty port, as in "host:", counts as none. The default is then filled in by scheme, so an
  // https page with and without 443 written out gives the same origin. Other schemes keep the port
  // UrlOrigin starts with.
  if (!port.empty()) {
    const auto number = parse_decimal<std::uint16_t>(port);
    if (!number) return std::nullopt;
    origin.port = *number;
  } else if (origin.scheme == "http" || origin.scheme == "ws") {
    origin.port = 80;
  } else if (origin.scheme == "https" || origin.scheme == "wss") {
    origin.port = 443;
  }
  return origin;
}

// parse_origin drops user information, so the origin cannot show that there was any; the "@" is
// looked for in the whole URL, and one in the path or query fails as well.
bool is_local_page(std::string_view url) {
  auto origin = parse_origin(url);
  return origin && origin->scheme == kScheme && origin->host == kHost && origin->port == 0 &&
         url.find('@') == std::string_view::npos;
}

bool origin_matches(const AccessOrigin& origin, std::string_view page_url) {
  if (origin.local) return is_local_page(page_url);
  auto page = parse_origin(page_url);
  // The page's scheme and host are in lower case by now, so those of the entry must be too.
  return page && page->scheme == origin.scheme && page->host == origin.host && page->port == origin.port;
}

// Lists each remote pattern once, in the order first met among the allowed entries; denied entries
// are not consulted.
std::vector<AccessOrigin> remote_origins(const ResolvedAccess& access) {
  std::vector<AccessOrigin> origins;
  for (const auto& [name, entries] : access.allowed) {
    for (const auto& entry : entries) {
      if (entry.origin.local) continue;
      const bool known = std::any_of(origins.begin(), origins.end(), [&](const AccessOrigin& o) {
        return o.pattern == entry.origin.pattern;
      });
      if (!known) origins.push_back(entry.origin);
    }
  }
  return origins;
}

// On a mismatch the latest "*" takes one more character and matching resumes behind it. With
// "a*bc" and "abbc", the star first takes nothing, "c" fails against the second "b", the star then
// takes the first "b", and "bc" fits.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative with one backtrack point: linear in practice, never exponential.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    // A "*" in the pattern is kept out of the literal comparison, or a "*" in the text would use
    // it up as an ordinary character.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only stars can match nothing at the end, so "a*" fits "a" while "a?" does not.
  return p == pattern.size();
}

Expected<Admission> admit(const ResolvedAccess& access, std::string_view command, std::string_view window,
                          std::string_view page_url) {
  auto matches = [&](const AccessEntry& entry) {
    return origin_matches(entry.origin, page_url) &&
           std::any_of(entry.windows.begin(), entry.windows.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, window); });
  };
  // Shared by all refusals, so the caller cannot tell a denied command from one that was never
  // allowed.
  const Error refused = err("Command " + std::string(command) + " not allowed by ACL");
  if (auto denied = access.denied.find(command); denied != access.denied.end()) {
    if (std::any_of(denied->second.begin(), denied->second.end(), matches)) return refused;
  }
  auto allowed = access.allowed.find(command);
  if (allowed == access.allowed.end()) return refused;
  Admission admission;
  bool found = false;
  for (const auto& entry : allowed->second) {
    if (!matches(entry)) continue;
    found = true;
    // An entry without a scope still admits the command; it just adds no scope.
    if (!entry.scope) continue;
    if (auto scope = access.command_scopes.find(*entry.scope); scope != access.command_scopes.end()) {
      // Several entries may name one scope; comparing addresses lists it once.
      if (std::find(admission.command_scopes.begin(), admission.command_scopes.end(), &scope->second) ==
          admission.command_scopes.end()) {
        // Points into access, which must outlive the Admission and keep its scopes in place.
        admission.command_scopes.push_back(&scope->second);
      }
    }
  }
  if (!found) return refused;
  std::string_view facility = command.substr(std::string_view("plugin:").size());
  // "plugin:fs|read" gives the facility "fs", the key for the global scope.
  facility = facility.substr(0, facility.find('|'));
  if (auto global = access.global_scopes.find(facility); global != access.global_scopes.end()) {
    admission.global_scope = &global->second;
  }
  return admission;
}

ScopeFolders current_scope_folders() {
  ScopeFolders folders;
  // An empty path stands for an unknown folder, which path_pattern checks before replacing a
  // variable.
  folders.home = platform::home_dir().value_or(fs::path());
  folders.app_data = platform::app_data_dir().value_or(fs::path());
  // Linux keeps roaming and local application data in one folder.
  folders.app_local_data = folders.app_data;
  return folders;
}

// Works on the text alone, without asking the file system: "/a/../b/" becomes "/b". Patterns and
// tested paths both pass through here, so their spellings agree.
std::optional<fs::path> normalised_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  fs::path normal = fs::path(path).lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

bool path_admitted(const std::vector<const Scope*>& scopes, std::string_view path,
                   const ScopeFolders& folders, bool require_literal_leading_dot) {
  // C file calls stop at a NUL, so the path checked could differ from the one opened.
  if (path.find('\0') != std::string_view::npos) return false;
  auto normal = normalised_absolute(path);
  if (!normal) return false;
  const auto parts = components(*normal);
  bool allowed = false;
  for (const Scope* scope : scopes) {
    if (scope == nullptr) continue;
    // Scopes after an allowing one are still searched, because a deny in any of them must win.
    if (any_path_entry(scope->deny, parts, folders, require_literal_leading_dot)) return false;
    allowed = allowed || any_path_entry(scope->allow, parts, folders, require_literal_leading_dot);
  }
  return allowed;
}

// Follows the rule of path_admitted: null scopes are skipped, any deny refuses, and an empty list
// admits nothing.
bool url_admitted(const std::vector<const Scope*>& scopes, std::string_view url) {
  bool allowed = false;
  for (const Scope* scope : scopes) {
    if (scope == nullptr) continue;
    if (any_url_entry(scope->deny, url)) return false;
    allowed = allowed || any_url_entry(scope->allow, url);
  }
  return allowed;
}

}  // namespace quorin::shell
