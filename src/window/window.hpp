// The window process (ostrel-node-window): started by the node process with its end of the window
// link as descriptor window_messages::kLinkFd, it opens the display, makes the main window with its
// menus and, once the window is first shown, the page. It shows, focuses and hides the window as the
// node says, forwards the page's calls and the menu's requests to the node, and hands the node's
// answers and events to the page. A close request goes to the node, which decides. It ends when the
// node says so, when the link ends, and (asked of the system) when the node process dies.
//
// Test hooks, read at start: OSTREL_NODE_TEST_SCRIPT_DIR (scripts run in the page, test_scripts.hpp)
// and OSTREL_NODE_TEST_PAGE_URL (another page loaded instead of the node's own).
#pragma once

namespace node_lib::window {

// Runs the window process; its exit status: 0 at an ordinary end, window_messages::kNoDisplayExit
// without a display, 2 when started without its link.
int run(int argc, char** argv);

}  // namespace node_lib::window
