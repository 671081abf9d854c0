#include "main/shell/gtk_reply_slot.hpp"

#include <memory>

#include "main/shell/gtk_window_parts.hpp"

namespace quorin::shell {

namespace {

void release(WebKitScriptMessageReply* reply, JSCContext* js) {
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

}  // namespace

ReplySlot::ReplySlot(std::thread::id main_thread, WebKitScriptMessageReply* reply, JSCContext* context)
    : main_thread_(main_thread),
      reply_(webkit_script_message_reply_ref(reply)),
      js_(static_cast<JSCContext*>(g_object_ref(context))) {}

ReplySlot::~ReplySlot() {
  if (std::this_thread::get_id() == main_thread_) {
    release(reply_, js_);
    return;
  }
  struct Handles {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };
  auto handles = std::make_unique<Handles>(Handles{reply_, js_});
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* h = static_cast<Handles*>(data);
        release(h->reply, h->js);
        return G_SOURCE_REMOVE;
      },
      handles.release(), [](gpointer data) { std::unique_ptr<Handles>(static_cast<Handles*>(data)); });
}

void ReplySlot::send(const std::string& text) const {
  GObjectPtr<JSCValue> value(jsc_value_new_string(js_, text.c_str()));
  webkit_script_message_reply_return_value(reply_, value.get());
}

}  // namespace quorin::shell
