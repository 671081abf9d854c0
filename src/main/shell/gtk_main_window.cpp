/*
 * Builds the toplevel window from the settings in widgets.config, gives it the icon and puts the
 * view inside it. The view has to exist before make_main_window runs, because it is added as the
 * window's child at the end. The window is left unshown, so the caller can still connect its
 * signals before the first frame.
 */
#include "main/shell/gtk_main_window.hpp"

#include <cstddef>

namespace quorin::shell {

namespace {

void set_icon(const WindowWidgets& widgets, const AppContext& context) {
  // Four bytes for each pixel: a 32 by 32 icon must hold exactly 4096 bytes. The sides are widened
  // before they are multiplied, so the product is not computed in int. A negative side gives a
  // meaningless size here, which the sign tests in the next statement catch.
  const std::size_t expected =
      static_cast<std::size_t>(context.icon_width) * static_cast<std::size_t>(context.icon_height) * 4;
  if (context.icon_width <= 0 || context.icon_height <= 0 || context.icon_rgba.size() != expected) return;
  // The pixels are not copied: the context's icon buffer has to stay alive and unchanged as long
  // as the pixbuf uses it.
  GBytes* bytes = g_bytes_new_static(context.icon_rgba.data(), context.icon_rgba.size());
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context.icon_width,
                                                       context.icon_height, context.icon_width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(widgets.gtk_window(), icon.get());
}

}  // namespace

void make_main_window(WindowWidgets& widgets, const AppContext& context) {
  const WindowConfig& config = widgets.config;
  widgets.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = widgets.gtk_window();
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  // One positive minimum is enough to set the hints; the other goes along as it stands.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, config.closable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, config.focus ? TRUE : FALSE);
  gtk_window_set_keep_above(window, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar ? TRUE : FALSE);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  set_icon(widgets, context);
  gtk_container_add(GTK_CONTAINER(widgets.window), GTK_WIDGET(widgets.view));
}

}  // namespace quorin::shell
