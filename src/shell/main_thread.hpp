// Work for the node process's main thread, the one that owns GLib's default main context: the
// window link (the page's events and replies going to the window process), the last events kept for
// the page and the application are touched there only, whichever thread asks.
#pragma once

#include <glib.h>

namespace node_lib::shell {

// Runs `fn(data)` at once when this thread owns the default main context, else from an idle source
// attached to it (on the main thread, at its next iteration). Unlike g_main_context_invoke, never on
// the calling thread when the main thread merely happens not to hold the context (between two
// iterations, or once its loop has ended). Any thread.
inline void invoke_on_main(gpointer data, GSourceFunc fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn(data);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, fn, data, nullptr);
  g_source_attach(source, main);
  g_source_unref(source);
}

}  // namespace node_lib::shell
