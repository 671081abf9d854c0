#pragma once
// The window's web context and view: the page's scheme, the bridge's module, the page's global
// scripts (top frame of the program's own pages only), and WebDriver when automation is allowed.

#include <string>

#include "main/app/app_context.hpp"
#include "main/shell/asset_server.hpp"
#include "main/shell/gtk_window_parts.hpp"

namespace quorin::shell {

// Makes the context (into `web_context`) and the view (into widgets.view and widgets.content),
// whose documents are kept to the program's own pages. `context` and `assets` outlive the view.
void make_web_view(WindowWidgets& widgets, GObjectPtr<WebKitWebContext>& web_context,
                   const AppContext& context, const AssetIndex& assets, const std::string& page_scripts,
                   bool automation);

}  // namespace quorin::shell
