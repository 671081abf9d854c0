/*
 * Decides which documents the view may load. WebKit asks on_decide_policy before it navigates, and
 * that handler passes the address to may_show and cancels the load when the answer is no. The
 * context is handed to the signal as a bare pointer and read at each decision.
 */
#include "main/shell/gtk_navigation.hpp"

#include <string>

#include "core/platform/console.hpp"
#include "main/shell/access_control.hpp"
#include "main/shell/gtk_window_parts.hpp"

namespace quorin::shell {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& context = *static_cast<const AppContext*>(data);
  // A response decision is not a navigation decision, so the cast below would not fit it. FALSE
  // leaves the decision to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  // No second window: the opener takes the page's external links.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !may_show(context, uri)) {
    platform::err_line(std::string("navigation refused: ") + (uri != nullptr ? uri : "(no address)"));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

bool may_show(const AppContext& context, std::string_view uri) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  if (is_local_page(uri)) return true;
  // Outside a development build the remote origins are never consulted.
  if (!context.development_build) return false;
  for (const auto& origin : remote_origins(context.access)) {
    if (origin_matches(origin, uri)) return true;
  }
  return false;
}

void keep_to_own_pages(WebKitWebView* view, const AppContext& context) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the callback only reads the context
  g_signal_connect(view, "decide-policy", callback(&on_decide_policy), const_cast<AppContext*>(&context));
}

}  // namespace quorin::shell
