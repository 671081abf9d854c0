/*
 * Keeps a page's call message referenced until its reply is sent, and releases that reference on
 * the main thread whichever thread drops the slot last.
 */
#include "main/shell/gtk_reply_slot.hpp"

#include "main/shell/web_extension/bridge_protocol.hpp"

namespace quorin::shell {

ReplySlot::ReplySlot(std::thread::id main_thread, WebKitUserMessage* call)
    : main_thread_(main_thread), call_(static_cast<WebKitUserMessage*>(g_object_ref(call))) {}

ReplySlot::~ReplySlot() {
  if (std::this_thread::get_id() == main_thread_) {
    g_object_unref(call_);
    return;
  }
  // The callback itself does nothing: the unref is its destroy notification, which the main loop
  // runs when the source is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, call_, &g_object_unref);
}

void ReplySlot::send(const std::string& text) const {
  webkit_user_message_send_reply(
      call_, webkit_user_message_new(std::string(kBridgeMessage).c_str(), bridge_text(text)));
}

}  // namespace quorin::shell
