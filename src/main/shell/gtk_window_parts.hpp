#pragma once
// What the parts of the window shell share: the one window's toolkit objects, GObject
// references that end with their holder, and signal callbacks. For the shell's own files only;
// the rest of the program sees the shell through gtk_shell.hpp.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "main/app/app_context.hpp"

namespace quorin::shell {

// The label of the one window the shell makes.
inline constexpr std::string_view kMainWindow = "main";

struct GObjectDeleter {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

template <class F>
GCallback callback(F function) {
  return reinterpret_cast<GCallback>(function);
}

// The one window's toolkit objects, owned by the shell: each is null before the window is made
// and once it is gone. Touched on the main thread only.
struct WindowWidgets {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The window's declared settings: its size, what it may do.
  WindowConfig config;

  [[nodiscard]] GtkWindow* gtk_window() const { return GTK_WINDOW(window); }
  // The title the window shows; empty without a window.
  [[nodiscard]] std::string title() const {
    const char* text = window != nullptr ? gtk_window_get_title(gtk_window()) : nullptr;
    return text != nullptr ? text : "";
  }
};

}  // namespace quorin::shell
