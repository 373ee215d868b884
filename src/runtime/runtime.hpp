// The runtime every runtime call runs: where its executable comes from (a pin, else discovery with
// its cache), the probe limits, and the private work root request files go under. Passed by value
// to every call that starts the runtime; the program uses `standard()`, tests pin a fake.
#pragma once

#include "runtime/runtime_binary.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

namespace node_lib::runtime {

struct Runtime {
  // The pin ("OSTREL_BIN" read from its environment), install locations and probe time limits.
  runtime_binary::Discovery discovery;
  // Shared by copies: one discovery serves every call until refreshed.
  runtime_binary::ResolutionCache cache;
  // "$TMPDIR" (else "/tmp") joined with "ostrel-node-<uid>"; only named here, made and checked by
  // work_dir::prepare wherever files go under it.
  std::filesystem::path work_root;
  // When set, every collected-output run of this value (`ostrel_output`, `command_supports`) ends by
  // then: one still running is killed, as is one whose caller stops waiting. None: unbounded, and an
  // abandoned run goes on to its own end. Bounded probes set it on their copy.
  std::optional<std::chrono::steady_clock::time_point> run_deadline;

  // The real machine: the process environment and the process-wide resolution cache.
  static Runtime standard();
  // Always `executable`, as a pin: no discovery probe runs. A cache of its own.
  static Runtime pinned(std::filesystem::path executable);
};

// The work root for an environment: "$TMPDIR" (else "/tmp") joined with "ostrel-node-<uid>".
std::filesystem::path work_root_in(const env::Env& env);

}  // namespace node_lib::runtime
