// The web process's end of the page's bridge to the core, loaded by WebKit into the window's web
// process. In the top frame of the program's own pages, and there only, it gives the page's
// script world one function, window.__QUORIN_POST__(text), which sends the text to the window
// as a user message and returns a promise of the answer's text. The bridge script takes the
// function and removes the name before any script of the page runs; frames never get it.
//
// A call from script to native code and a message between the processes are all a call costs:
// there is no script world between the page and the window, and no numbering of calls (each
// answer settles the promise of its own call, in the document that made it, while the frame
// still shows that document).

#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/shell/web_extension/bridge_protocol.hpp"

namespace {

using quorin::shell::bridge_text;
using quorin::shell::kBridgeMessage;
using quorin::shell::kBridgePostName;

// The address prefixes of the pages that get the function, as the window gave them.
std::vector<std::string>& page_prefixes() {
  static std::vector<std::string> prefixes;
  return prefixes;
}

bool is_bridge_page(std::string_view uri) {
  for (const std::string& prefix : page_prefixes()) {
    if (uri.starts_with(prefix)) return true;
  }
  return false;
}

// The top frame whose document a post function was made for. The frame outlives its documents:
// through it a call finds whether its document is still the one shown.
struct TopFrame {
  WebKitWebPage* page;
  WebKitFrame* frame;
  ~TopFrame() { g_object_unref(frame); }
};

// Whether the script context `context` (that of a document of the top frame `frame`) is the one
// of the document the frame shows now. A document that has been replaced (a reload, a
// navigation) may still run code, when a call's answer would settle its promise: it must
// neither hear its answer nor post another call.
bool is_shown(WebKitFrame* frame, JSCContext* context) {
  JSCContext* shown = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  const bool same = shown == context;
  if (shown != nullptr) g_object_unref(shown);
  return same;
}

// The settling functions of one call's promise, until its answer arrives.
struct PendingCall {
  JSCValue* resolve;
  JSCValue* reject;
  WebKitFrame* frame;
  ~PendingCall() {
    g_object_unref(resolve);
    g_object_unref(reject);
    g_object_unref(frame);
  }
};

void settle(JSCValue* function, const char* text) {
  JSCValue* result = jsc_value_function_call(function, G_TYPE_STRING, text, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
}

void on_answer(GObject* page, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  GVariant* answer = reply != nullptr ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!is_shown(call->frame, jsc_value_get_context(call->resolve))) {
    // Dropped with the document it was meant for.
  } else if (answer != nullptr && g_variant_is_of_type(answer, G_VARIANT_TYPE_STRING)) {
    settle(call->resolve, g_variant_get_string(answer, nullptr));
  } else {
    settle(call->reject, error != nullptr ? error->message : "The window sent no answer");
  }
  if (reply != nullptr) g_object_unref(reply);
  if (error != nullptr) g_error_free(error);
}

void post(const char* text, JSCValue* resolve, JSCValue* reject, gpointer data) {
  const auto* top = static_cast<const TopFrame*>(data);
  if (!is_shown(top->frame, jsc_value_get_context(resolve))) return;
  auto* call = new PendingCall{static_cast<JSCValue*>(g_object_ref(resolve)),
                               static_cast<JSCValue*>(g_object_ref(reject)),
                               static_cast<WebKitFrame*>(g_object_ref(top->frame))};
  webkit_web_page_send_message_to_view(
      top->page,
      webkit_user_message_new(std::string(kBridgeMessage).c_str(), bridge_text(text != nullptr ? text : "")),
      nullptr, &on_answer, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (uri == nullptr || !is_bridge_page(uri)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* top = new TopFrame{page, static_cast<WebKitFrame*>(g_object_ref(frame))};
  JSCValue* native = jsc_value_new_function(
      context, "post", G_CALLBACK(&post), top, [](gpointer data) { delete static_cast<TopFrame*>(data); },
      G_TYPE_NONE, 3, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  // The promise is made in the page's world, so that it is one of the page's own, by the
  // world's Promise as it is now, before any script of the page has run: a Promise that a script
  // puts in its place later never gets the function that posts (it could post the call again).
  JSCValue* wrap = jsc_context_evaluate(
      context,
      "(post, Made = Promise) => (text) => new Made((resolve, reject) => post(text, resolve, reject))", -1);
  JSCValue* function = jsc_value_function_call(wrap, JSC_TYPE_VALUE, native, G_TYPE_NONE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, std::string(kBridgePostName).c_str(),
                                        JSC_VALUE_PROPERTY_CONFIGURABLE, function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(wrap);
  g_object_unref(native);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               const GVariant* data) {
  // The window gives the pages' address prefixes as an array of strings.
  auto* prefixes = const_cast<GVariant*>(data);
  if (prefixes != nullptr && g_variant_is_of_type(prefixes, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    const gchar** texts = g_variant_get_strv(prefixes, &count);
    for (gsize i = 0; i < count; ++i) {
      if (texts[i][0] != '\0') page_prefixes().emplace_back(texts[i]);
    }
    g_free(static_cast<gpointer>(texts));
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(&on_window_object_cleared), nullptr);
}
