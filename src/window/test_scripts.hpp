// Test hook of the end-to-end tests (OSTREL_NODE_TEST_SCRIPT_DIR): scripts dropped into a directory
// run in the page, so a test drives the page as its user does and reads what it shows.
//
// Every 50 ms the main loop looks for "<name>.js" in the directory. Each runs once, as the body of an
// async function in the page's own script world (where window.ostrelBridge lives), in whatever view
// exists then; the file is removed when it starts, and left in place while there is no view. Its outcome is written to "<name>.json" (through a temporary sibling and a
// rename, so a reader never sees half of it): {"ok":true,"value":V} with the returned value as JSON
// (null for undefined), or {"ok":false,"error":TEXT} when it threw. GTK main thread only.
#pragma once

#include <filesystem>

#include <webkit2/webkit2.h>

namespace node_lib::window {

// Watches `dir` for the program's life, running scripts in the view `*view` holds at each look
// (none while it holds none); `view` must outlive it.
void watch_test_scripts(WebKitWebView* const* view, std::filesystem::path dir);

}  // namespace node_lib::window
