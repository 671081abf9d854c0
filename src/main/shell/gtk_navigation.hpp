#pragma once
// The documents the view may show, so that only the program's own pages reach the bridge, and
// the one window: no page opens another.

#include <webkit2/webkit2.h>

#include <string_view>

#include "main/app/app_context.hpp"

namespace quorin::shell {

// Our own pages, documents that take their origin from the page (about:blank, about:srcdoc, our
// blob: URLs) and, in a development build only, the development server.
[[nodiscard]] bool may_show(const AppContext& context, std::string_view uri);

// Refuses in the view every navigation to a document may_show refuses, and every new window;
// `context` outlives the view.
void keep_to_own_pages(WebKitWebView* view, const AppContext& context);

}  // namespace quorin::shell
