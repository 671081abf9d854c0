#pragma once
// The one toplevel window around the view, as its declared settings (widgets.config) and the
// program's icon make it.

#include "main/app/app_context.hpp"
#include "main/shell/gtk_window_parts.hpp"

namespace quorin::shell {

// Makes widgets.window, holding widgets.view; `context` holds the icon.
void make_main_window(WindowWidgets& widgets, const AppContext& context);

}  // namespace quorin::shell
