// Releasing objects of libraries that may be released on the main thread only (the web engine's),
// whichever thread drops the last reference: the main thread is the one that owns GLib's default
// main context.
#pragma once

#include <glib.h>

namespace node_lib::shell {

// Runs `release(object)` at once when this thread owns the default main context, else from an idle
// source attached to it (so on the main thread, at its next iteration). Any thread.
inline void release_on_main(gpointer object, GSourceFunc release) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    release(object);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, release, object, nullptr);
  g_source_attach(source, main);
  g_source_unref(source);
}

}  // namespace node_lib::shell
