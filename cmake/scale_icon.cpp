// Makes one PNG icon of the given size from a picture: scale_icon IN.png OUT.png SIZE. The icons
// of the desktop's launcher are made this way from the page's logo at build time.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: scale_icon IN.png OUT.png SIZE\n");
    return 2;
  }
  const int size = std::atoi(argv[3]);
  if (size <= 0) {
    std::fprintf(stderr, "scale_icon: the size must be a positive number\n");
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(argv[1], &error);
  if (picture == nullptr) {
    std::fprintf(stderr, "scale_icon: %s\n", error->message);
    return 1;
  }
  GdkPixbuf* icon = gdk_pixbuf_scale_simple(picture, size, size, GDK_INTERP_HYPER);
  g_object_unref(picture);
  if (icon == nullptr || gdk_pixbuf_save(icon, argv[2], "png", &error, nullptr) == FALSE) {
    std::fprintf(stderr, "scale_icon: %s\n", error != nullptr ? error->message : "cannot scale the picture");
    return 1;
  }
  g_object_unref(icon);
  return 0;
}
