/*
 * Checks which page calls the access rules admit, and the matching of globs, paths, URLs and page
 * origins that the rules rest on. The resolved table is built once for a normal and once for a
 * development build, then asked about calls from various windows and pages. An admitted call
 * yields pointers to scopes inside that table, so the table has to outlive the answer. The later
 * tests feed the matchers hand-made scopes and tables of inputs, each with its expected verdict.
 */
#include "main/shell/access_control.hpp"

#include <gtest/gtest.h>

#include <set>

#include "main/app/access_rules.hpp"

namespace quorin::shell {
namespace {

// Every facility command the page may call, as the program is built.
const std::set<std::string> kAdmitted{
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|version",
    "plugin:app|shell_version",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:fs|copy_file",
    "plugin:fs|create",
    "plugin:fs|exists",
    "plugin:fs|mkdir",
    "plugin:fs|open",
    "plugin:fs|read",
    "plugin:fs|read_dir",
    "plugin:fs|read_file",
    "plugin:fs|read_text_file",
    "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next",
    "plugin:fs|remove",
    "plugin:fs|rename",
    "plugin:fs|write",
    "plugin:fs|write_file",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_path",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:shell|kill",
    "plugin:shell|spawn",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|title",
};

// Commands of the same facilities that the rules leave out.
const std::vector<std::string> kUnlisted{"plugin:shell|open",
                                         "plugin:shell|execute",
                                         "plugin:shell|stdin_write",
                                         "plugin:window|set_title",
                                         "plugin:window|set_fullscreen",
                                         "plugin:window|close",
                                         "plugin:window|set_size",
                                         "plugin:window|set_position",
                                         "plugin:window|destroy",
                                         "plugin:webview|set_webview_size",
                                         "plugin:webview|create_webview",
                                         "plugin:app|set_app_theme",
                                         "plugin:updater|anything",
                                         "plugin:nothing|here",
                                         "plugin:window",
                                         ""};

// Who makes a call: the label of the window and the address of the page shown in it.
struct Caller {
  std::string window;
  std::string page;
};

// Asks for each command of the table in turn whether this caller may use it, and gives the
// admitted names in the table's own order. The test compares that list with a sorted one, so the
// table has to iterate by name.
std::vector<std::string> answers(const ResolvedAccess& access, const Caller& caller) {
  std::vector<std::string> admitted;
  for (const auto& [name, entries] : access.allowed) {
    if (admit(access, name, caller.window, caller.page)) admitted.push_back(name);
  }
  return admitted;
}

// Checks the table from both sides: first its contents, then the verdicts admit draws from it for
// allowed and refused callers.
TEST(AccessRules, TheResolvedTableAdmitsExactlyTheListedCommandsForTheMainWindowAndItsOrigins) {
  for (const bool development : {false, true}) {
    const ResolvedAccess access = resolved_access(development);
    std::set<std::string> names;
    for (const auto& [name, entries] : access.allowed) {
      names.insert(name);
      ASSERT_EQ(entries.size(), development ? 3u : 1u) << name;
      for (const auto& entry : entries) {
        EXPECT_EQ(entry.windows, std::vector<std::string>{"main"}) << name;
        EXPECT_TRUE(entry.webviews.empty()) << name;
        // Opening a path is the one command with a scope of its own; the others carry no scope
        // number in their entries.
        EXPECT_EQ(entry.scope.has_value(), name == "plugin:opener|open_path") << name;
      }
    }
    // Comparing whole sets catches a command that was added as well as one that went missing, so a
    // change to the rules needs the same change in the list above.
    EXPECT_EQ(names, kAdmitted);
    EXPECT_TRUE(access.denied.empty());
    EXPECT_FALSE(access.has_app_acl);

    // The list comes from a set and is therefore sorted, which the order-sensitive comparison with
    // the answers depends on.
    const std::vector<std::string> everything(kAdmitted.begin(), kAdmitted.end());
    // Each row pairs a caller with whether it is admitted. Scheme, host and port must all fit:
    // port 3001, https on port 3000 and localhost without a port are refused even in a development
    // build, while a missing final slash does no harm. Window labels must match whole, so "main2"
    // and the empty label are refused.
    const std::vector<std::pair<Caller, bool>> callers{
        {{"main", "quorin://localhost/"}, true},
        {{"main", "quorin://localhost/desktop/robot/?tab=2#x"}, true},
        {{"main", "http://127.0.0.1:3000/kiosk/settings/"}, development},
        {{"main", "http://localhost:3000/"}, development},
        {{"main", "http://localhost:3000"}, development},
        {{"main", "http://127.0.0.1:3001/"}, false},
        {{"main", "https://127.0.0.1:3000/"}, false},
        {{"main", "http://localhost/"}, false},
        {{"main", "https://example.invalid/"}, false},
        {{"main", "quorin://elsewhere/"}, false},
        {{"main", "file:///index.html"}, false},
        {{"main", "about:blank"}, false},
        {{"main", ""}, false},
        {{"other", "quorin://localhost/"}, false},
        {{"main2", "quorin://localhost/"}, false},
        {{"", "quorin://localhost/"}, false},
    };
    for (const auto& [caller, admitted] : callers) {
      // The outcome is all or nothing: a caller gets the complete list or an empty one, with no
      // command treated differently from the rest.
      EXPECT_EQ(answers(access, caller), admitted ? everything : std::vector<std::string>{})
          << caller.window << " at " << caller.page << (development ? " (development build)" : "");
    }
    // The caller here is a fully admitted one, so the refusal can only come from the command name.
    // The name goes into the message unchanged; for the empty name this leaves two spaces in a row
    // after "Command".
    for (const auto& name : kUnlisted) {
      auto refused = admit(access, name, "main", "quorin://localhost/");
      ASSERT_FALSE(refused) << name;
      EXPECT_EQ(refused.error(), "Command " + name + " not allowed by ACL");
    }
  }
}

TEST(AccessRules, AnAdmittedCallCarriesItsCommandScopesAndItsFacilitysGlobalScope) {
  // The development table is used so that the first call can come from a development origin and
  // still be admitted.
  const ResolvedAccess access = resolved_access(true);
  auto open_path = admit(access, "plugin:opener|open_path", "main", "http://localhost:3000/x");
  ASSERT_TRUE(open_path);
  ASSERT_EQ(open_path->command_scopes.size(), 1u);
  // Compares addresses, not contents: the answer refers to the scope stored in the table and does
  // not hold a copy.
  EXPECT_EQ(open_path->command_scopes.front(), &access.command_scopes.at(kOpenPathScope));
  EXPECT_EQ(open_path->command_scopes.front()->allow.size(), 7u);
  EXPECT_EQ(open_path->global_scope, &access.global_scopes.at("opener"));
  auto read = admit(access, "plugin:fs|read_text_file", "main", "quorin://localhost/");
  ASSERT_TRUE(read);
  // With no command scope of its own, a file command is governed by its facility's global scope
  // alone.
  EXPECT_TRUE(read->command_scopes.empty());
  EXPECT_EQ(read->global_scope, &access.global_scopes.at("fs"));
  auto title = admit(access, "plugin:window|title", "main", "quorin://localhost/");
  ASSERT_TRUE(title);
  // A facility without a global scope gives a null pointer, so users of the answer have to check
  // it before looking inside.
  EXPECT_EQ(title->global_scope, nullptr);
}

// The same entry is placed on both sides, so window and page fit the allowed and the denied one
// equally and only the precedence decides.
TEST(AccessRules, ADeniedEntryWinsOverAnAllowedOne) {
  ResolvedAccess access = resolved_access(false);
  access.denied["plugin:window|title"] = access.allowed["plugin:window|title"];
  EXPECT_FALSE(admit(access, "plugin:window|title", "main", "quorin://localhost/"));
  // The window "other" fits neither entry. Only the end of the message is compared, so the wording
  // before it is left open here.
  EXPECT_TRUE(
      admit(access, "plugin:window|title", "other", "quorin://localhost/").error().ends_with("by ACL"));
}

// A pattern has to cover the text from its first to its last character; a match of just a part
// does not count.
TEST(Glob, MatchesWholeTexts) {
  // A star may stand for nothing, as "*" against the empty text shows, while a question mark needs
  // exactly one character, so "ma?n" refuses "man". For "*a*b*c", the text "xxaxxbxxc" has a, b
  // and c in order and ends in c; "xxaxxcxxb" ends in b and fails.
  const std::vector<std::tuple<std::string, std::string, bool>> cases{
      {"main", "main", true},
      {"main", "main2", false},
      {"m*", "main", true},
      {"*", "", true},
      {"ma?n", "main", true},
      {"ma?n", "man", false},
      {"https://*", "https://x/y?z", true},
      {"https://*", "http://x", false},
      {"*a*b*c", "xxaxxbxxc", true},
      {"*a*b*c", "xxaxxcxxb", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(glob_match(pattern, text), expected) << pattern << " ~ " << text;
  }
}

// Follows one scope through variables, wildcards, denied entries and the option that a wildcard
// must not match a leading dot.
TEST(PathScope, MatchesNormalisedAbsolutePathsAgainstEntriesWithVariablesAndWildcards) {
  // The home folder comes first, then two data folders, which are the same here. $HOME and
  // $APPDATA in the entries below are filled in from these.
  const ScopeFolders folders{"/home/u", "/home/u/.local/share/QuorinStudio",
                             "/home/u/.local/share/QuorinStudio"};
  // The four entries cover an exact folder, one level below a folder, a whole tree, and an entry
  // with a "url" key, which must not count for paths; that is why /etc/passwd is refused although
  // its pattern would fit.
  Scope scope;
  scope.allow = {json::Value(json::Object{{"path", json::Value("$APPDATA/logs")}}),
                 json::Value(json::Object{{"path", json::Value("$HOME/models/*")}}),
                 json::Value(json::Object{{"path", json::Value("$HOME/deep/**")}}),
                 json::Value(json::Object{{"url", json::Value("/etc/**")}})};
  // Lies inside the admitted $HOME/deep tree, so a path below it matches both lists and the denial
  // has to win.
  scope.deny = {json::Value(json::Object{{"path", json::Value("$HOME/deep/secret/**")}})};
  // The null pointer stands for a facility without a scope and has to be skipped over.
  const std::vector<const Scope*> scopes{&scope, nullptr};
  const std::vector<std::tuple<std::string, bool, bool>> cases{
      // path, admitted, admitted when a leading dot must be literal
      {"/home/u/.local/share/QuorinStudio/logs", true, true},
      {"/home/u/.local/share/QuorinStudio/logs/", true, true},
      {"/home/u/.local/share/QuorinStudio//logs/.", true, true},
      {"/home/u/.local/share/QuorinStudio/logs/frontend.log", false, false},
      {"/home/u/.local/share/QuorinStudio/logs/../logs", true, true},
      {"/home/u/.local/share/QuorinStudio/logs/../../QuorinStudio/logs/..", false, false},
      {"relative/logs", false, false},
      {"", false, false},
      {"/home/u/models/a", true, true},
      {"/home/u/models/.hidden", true, false},
      {"/home/u/models/a/b", false, false},
      {"/home/u/models", false, false},
      {"/home/u/deep", true, true},
      {"/home/u/deep/a/b/c", true, true},
      {"/home/u/deep/.git/config", true, false},
      {"/home/u/deep/secret", false, false},
      {"/home/u/deep/secret/key", false, false},
      {"/etc/passwd", false, false},
      {std::string("/home/u/.local/share/QuorinStudio/logs\0x", 40), false, false},
  };
  for (const auto& [path, admitted, literal_dot_admitted] : cases) {
    EXPECT_EQ(path_admitted(scopes, path, folders, false), admitted) << path;
    // The dot in ".local" does no harm here, as it comes from the pattern's own text; only a dot
    // that a wildcard would have to match, as in ".hidden" or ".git", turns the verdict.
    EXPECT_EQ(path_admitted(scopes, path, folders, true), literal_dot_admitted) << path << " (literal dot)";
  }
  // A variable whose folder is unknown matches nothing.
  EXPECT_FALSE(path_admitted(scopes, "/logs", ScopeFolders{}, false));
}

TEST(UrlScope, AdmitsTheOpenersSchemesOnly) {
  const ResolvedAccess access = resolved_access(false);
  // Uses the opener's real global scope, so this test follows the program's rules and not a
  // made-up scope.
  const std::vector<const Scope*> scopes{&access.global_scopes.at("opener")};
  for (std::string_view url :
       {"https://example.invalid/a?b#c", "http://x", "mailto:a@b.invalid", "tel:+123"}) {
    EXPECT_TRUE(url_admitted(scopes, url)) << url;
  }
  for (std::string_view url : {"file:///etc/passwd", "ftp://x/", "javascript:alert(1)", "quorin://localhost/",
                               "https:", "", "xhttps://x"}) {
    EXPECT_FALSE(url_admitted(scopes, url)) << url;
  }
}

// Decides whether an address belongs to the application's own pages, with no table involved.
TEST(Origins, LocalPagesAreOurSchemeAndHostOnly) {
  // Scheme and host are compared without regard to case, and the path plays no part.
  for (std::string_view url :
       {"quorin://localhost/", "quorin://localhost/index.html", "QUORIN://LOCALHOST/x"}) {
    EXPECT_TRUE(is_local_page(url)) << url;
  }
  // A port, a user name before the host, a longer host that merely begins with localhost, or a
  // single slash after the scheme each make the page a foreign one.
  for (std::string_view url : {"quorin://localhost:1/", "quorin://evil@localhost/",
                               "quorin://localhost.evil/", "http://localhost/", "quorin:/localhost/", ""}) {
    EXPECT_FALSE(is_local_page(url)) << url;
  }
}

}  // namespace
}  // namespace quorin::shell
