#include "main/shell/gtk_web_view.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "main/shell/access_control.hpp"
#include "main/shell/gtk_navigation.hpp"
#include "main/shell/gtk_page_scheme.hpp"
#include "main/shell/page_scripts.hpp"

namespace quorin::shell {

namespace {

// The folder of the bridge's module: in the installed tree beside the program's bin/; for a
// program or test run from the build tree, where the build made it when the tree has none. A
// program anywhere else never loads a module from the build's folder: it may be long gone, or
// another's to fill.
std::filesystem::path bridge_module_folder() {
  std::filesystem::path build = QUORIN_WEB_EXTENSION_BUILD_DIR;
  const auto program = platform::current_executable();
  if (!program) return build;
  std::filesystem::path installed = program->parent_path().parent_path() / QUORIN_WEB_EXTENSION_INSTALL_DIR;
  std::error_code error;
  if (std::filesystem::is_regular_file(installed / QUORIN_WEB_EXTENSION_FILE, error)) return installed;
  // The module's build folder lies at the top of the build tree.
  const std::filesystem::path tree = build.parent_path();
  const bool in_tree =
      std::mismatch(tree.begin(), tree.end(), program->begin(), program->end()).first == tree.end();
  return in_tree ? build : installed;
}

// Points the web process at the bridge's module, with the pages that get it.
void start_bridge_module(WebKitWebContext* web_context, const std::vector<std::string>& prefixes) {
  const std::filesystem::path folder = bridge_module_folder();
  std::error_code error;
  if (!std::filesystem::is_regular_file(folder / QUORIN_WEB_EXTENSION_FILE, error)) {
    platform::err_line("The window's bridge module is missing (" +
                       (folder / QUORIN_WEB_EXTENSION_FILE).string() +
                       "): the page's calls to the core will fail");
  }
  webkit_web_context_set_web_extensions_directory(web_context, folder.c_str());
  std::vector<const char*> texts;
  for (const auto& prefix : prefixes) texts.push_back(prefix.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      web_context, g_variant_new_strv(texts.data(), static_cast<gssize>(texts.size())));
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<const WindowWidgets*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", callback(&on_automation_view), data);
}

}  // namespace

void make_web_view(WindowWidgets& widgets, GObjectPtr<WebKitWebContext>& web_context,
                   const AppContext& context, const AssetIndex& assets, const std::string& page_scripts,
                   bool automation) {
  // The interface's script is small and waits on events; the JavaScript JIT would cost its web
  // process about ten MiB for speed it does not need. A value already set is left as it is.
  g_setenv("JSC_useJIT", "false", FALSE);
  web_context.reset(webkit_web_context_new());
  serve_page_scheme(web_context.get(), assets);
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    g_signal_connect(web_context.get(), "automation-started", callback(&on_automation_started), &widgets);
  }

  widgets.content = webkit_user_content_manager_new();
  // The global API scripts reach only the top frame of our own pages, and so does the native
  // end of the bridge that they call: the module gives its function only to the top frame of
  // a page under one of these addresses, so that a frame of any origin (a sandboxed one among
  // them) cannot post to the window, and the access rules, which go by the top page's
  // address, only ever see the top page's calls.
  std::vector<std::string> patterns{std::string(kOrigin) + "*"};
  if (context.development_build) {
    for (const auto& origin : remote_origins(context.access)) patterns.push_back(origin.pattern + "/*");
  }
  std::vector<const char*> allow;
  std::vector<std::string> prefixes;
  for (const auto& pattern : patterns) {
    allow.push_back(pattern.c_str());
    prefixes.push_back(pattern.substr(0, pattern.size() - 1));
  }
  allow.push_back(nullptr);
  start_bridge_module(web_context.get(), prefixes);
  WebKitUserScript* script =
      webkit_user_script_new(page_scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(widgets.content, script);
  webkit_user_script_unref(script);

  // The view takes its own reference to the content manager; ours goes with it below.
  GtkWidget* widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                   widgets.content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(widgets.content);
  widgets.view = WEBKIT_WEB_VIEW(widget);
  WebKitSettings* settings = webkit_web_view_get_settings(widgets.view);
  webkit_settings_set_enable_javascript(settings, widgets.config.javascript ? TRUE : FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  keep_to_own_pages(widgets.view, context);
}

}  // namespace quorin::shell
