// A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the program
// (a file's send, which cannot say MSG_NOSIGNAL, would raise SIGPIPE).
#pragma once

namespace node_lib::platform {

// SIGPIPE ignored in this process from now on; the children it starts get the default back (spawn()
// and the linked child's start see to that). Called first thing by the node's programs.
void ignore_broken_pipes();

}  // namespace node_lib::platform
