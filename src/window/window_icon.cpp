#include <gtk/gtk.h>

#include "shell/window_icon.hpp"
#include "window/window_icon.hpp"

namespace node_lib::window {

void set_default_window_icon() {
  using shell::kWindowIconRgba;
  using shell::kWindowIconSide;
  // The pixels are the program's own constant: the image borrows them.
  GBytes* bytes = g_bytes_new_static(kWindowIconRgba.data(), kWindowIconRgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide, kWindowIconSide,
                                              kWindowIconSide * 4);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

}  // namespace node_lib::window
