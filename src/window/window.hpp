// The window process (ostrel-node-window): started by the node process with its end of the window
// link as descriptor window_messages::kLinkFd, it opens the display, makes the main window with its
// menus and, once the window is first shown, the page. It shows, focuses and hides the window as the
// node says, forwards the page's calls and the menu's requests to the node, and hands the node's
// answers and events to the page. A close request goes to the node, which decides. It ends when the
// node says so, when the link ends, and (asked of the system) when the node process dies.
//
// A page that has not drawn from the node's answers (a window mapped at its first-draw limit, a page
// loaded again after its web process ended) is covered by a plain placeholder of this process until
// it has. A page whose web process ended three times within a minute is not loaded again: an error
// view of this process says so, one warning goes to the node for the page's log, and its Reload
// (the window action "reload-page") loads the page afresh.
//
// Test hooks, read at start: OSTREL_NODE_TEST_SCRIPT_DIR (scripts run in the page, test_scripts.hpp),
// OSTREL_NODE_TEST_PAGE_URL (another page loaded instead of the node's own),
// OSTREL_NODE_TEST_WINDOW_STOP=1 (the process stops itself before it opens the display) and
// OSTREL_NODE_TEST_ANSWER_DELAY_MS (every answer of the node reaches the page that much later).
#pragma once

namespace node_lib::window {

// Runs the window process (its command line: window_messages::kParentFlag and the node's id); its
// exit status: 0 at an ordinary end, window_messages::kNoDisplayExit without a display, 2 when
// started without its link or the node's id, 1 when that node had ended before it could tie itself
// to it.
int run(int argc, char** argv);

}  // namespace node_lib::window
