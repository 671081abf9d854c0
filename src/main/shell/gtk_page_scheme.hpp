#pragma once
// The program's own pages in the view: the page's scheme, secure and open to the page's fetches,
// each request answered from the embedded assets.

#include <webkit2/webkit2.h>

#include "main/shell/asset_server.hpp"

namespace quorin::shell {

// Serves the scheme in the context from `assets`, which outlive the context.
void serve_page_scheme(WebKitWebContext* context, const AssetIndex& assets);

}  // namespace quorin::shell
