/*
 * Passes the command line to the window's `run`, whose result becomes the exit status.
 */
#include "window/window.hpp"

int main(int argc, char** argv) { return node_lib::window::run(argc, argv); }
