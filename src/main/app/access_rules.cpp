/*
 * Expands a fixed table of facility commands into the access map, with one entry per command and
 * origin. The list of origins is settled first from the build kind, then each command gets an
 * entry for each of them, and last the scopes are filled in. An entry refers to its command scope
 * by number, so the number put on the open_path entries and the key used for the folder list must
 * stay the same. Commands absent from the table get no entry at all.
 */
#include "main/app/access_rules.hpp"

#include <array>
#include <string>

namespace quorin {

namespace {

// Holds views and an initializer list, which own nothing, so rows should be built from string
// literals in place, as in the table below.
struct FacilityCommands {
  std::string_view facility;
  std::initializer_list<std::string_view> commands;
};

// Every facility command the page may call. Of the window facility only the getters and the
// maximize toggle, of the webview facility only its getters and the developer-tools toggle; the
// shell facility only spawn and kill (its scope admits no program).
const std::array<FacilityCommands, 15> kAllowed{{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "shell_version"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs",
     {"copy_file", "create", "exists", "mkdir", "open", "read", "read_dir", "read_file", "read_text_file",
      "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "write", "write_file"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"shell", {"kill", "spawn"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"}},
}};

AccessOrigin remote(std::string_view host) {
  AccessOrigin origin;
  origin.local = false;
  origin.scheme = "http";
  origin.host = std::string(host);
  origin.port = 3000;
  origin.pattern = origin.scheme + "://" + origin.host + ":" + std::to_string(origin.port);
  return origin;
}

json::Value path_entry(std::string_view path) {
  return json::Value(json::Object{{"path", json::Value(path)}});
}
json::Value url_entry(std::string_view url) { return json::Value(json::Object{{"url", json::Value(url)}}); }

}  // namespace

ResolvedAccess resolved_access(bool development_build) {
  // A default AccessOrigin is the local one, so the program's own pages are admitted in both kinds
  // of build.
  std::vector<AccessOrigin> origins{AccessOrigin{}};
  if (development_build) {
    // The name and the address are separate origins, since a page's origin is taken from the host
    // as written in its URL; each needs its own entry.
    origins.push_back(remote("localhost"));
    origins.push_back(remote("127.0.0.1"));
  }
  ResolvedAccess access;
  for (const auto& row : kAllowed) {
    for (std::string_view command : row.commands) {
      // The facility and command are joined into the map's key: "fs" and "read" give
      // "plugin:fs|read". A spelling mistake in the table would therefore produce a key for
      // another name, not an error here.
      const std::string name = "plugin:" + std::string(row.facility) + "|" + std::string(command);
      const bool scoped = name == "plugin:opener|open_path";
      // Creates the empty list on first use. The reference stays good while the loop runs, as a
      // std::map does not move its elements. Each list ends with one entry, or three in a
      // development build.
      auto& entries = access.allowed[name];
      for (const auto& origin : origins) {
        AccessEntry entry;
        entry.origin = origin;
        entry.windows = {"main"};
        // Only open_path carries a scope number; for the other commands the field stays empty.
        if (scoped) entry.scope = kOpenPathScope;
        entries.push_back(std::move(entry));
      }
    }
  }
  // The folders the pages open in the file manager: the model cache's models, the installed
  // runtime's module folder (the AI runtime card) and its modules folder, the logs and the data
  // folders. Each admits the folder itself, nothing inside it.
  access.command_scopes[kOpenPathScope].allow = {
      path_entry("$HOME/.cache/huggingface/lerobot/ai_models"),
      path_entry("$APPDATA/modules/lerobot-quorin"),
      path_entry("$APPDATA/modules"),
      path_entry("$APPDATA/logs"),
      path_entry("$APPLOCALDATA/logs"),
      path_entry("$APPDATA"),
      path_entry("$APPLOCALDATA"),
  };
  // Stores an entry for the file-system facility with empty allow and deny lists, so a lookup
  // finds a scope that names no path.
  access.global_scopes["fs"] = Scope{};
  // These URL patterns belong to the opener facility as a whole, unlike the folder list above,
  // which is tied to one command through its number. The denied list and has_app_acl keep their
  // defaults.
  access.global_scopes["opener"].allow = {url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"),
                                          url_entry("https://*")};
  return access;
}

}  // namespace quorin
