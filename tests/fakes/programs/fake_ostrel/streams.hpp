// Streamed-output actions of the fake runtime, run after "stderr_lines":
//   "grandchild_holding_output_pid_file": PATH   fork a child that keeps our stdout and stderr open
//                                               and sleeps 60 s (same process group); write its pid
//   "stdout_file": PATH                         the file's bytes on stdout
//   "stderr_chunks": [TEXT...]                  each written as is (no line end added), with
//                                               "chunk_delay_ms" (default 0) after each
#pragma once

#include "support/json_value.hpp"

namespace fake_ostrel {

void stream_actions(node_lib::json::Value rule);

}  // namespace fake_ostrel
