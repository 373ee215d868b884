// A record of the children this process has running, one small file per child in a private directory,
// so that the next start of the program can end the ones that outlived it: a program killed by
// SIGKILL (or crashing) gets no chance to end them, and a child in a process group of its own is not
// reached by anything sent to the program's group. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace node_lib::platform::child_records {

// Where the records go, process-wide; set once at start-up, before the first child. Unset or empty:
// nothing is recorded.
void use_directory(std::filesystem::path dir);

// Blocking (a small file). A child just started, with its start mark (read here when none is given);
// `leads_group` when it leads a process group of its own.
void add(pid_t pid, bool leads_group, std::optional<std::string> mark = std::nullopt);
// A child of the run host's that no report has named yet (one it was about to report when it was
// given up): recorded as a process, unless it is recorded already.
void add_unrecorded(pid_t pid);
// A recorded leader has exited and is held unreaped: its record names its group's members now, with
// their start marks, while the group's id is surely its own.
void name_members(pid_t leader);
// The child has been collected. A group leader's record stays while its group has members, and
// names them with their start marks.
void remove(pid_t pid);

// Kills every recorded child that still runs as the same process (its start mark unchanged), with
// the whole group it leads and every process still running below it (stopped first, then killed), and
// the named members of a recorded group whose leader is gone that
// still run as the same processes, then clears the records. A recorded id that now belongs to
// another process, or to another process's group, is left alone. Used at start (a
// killed run's leftovers) and at the program's end. Call only while no other instance of the
// program runs (its children are recorded here too). Blocking. Returns how many it signalled.
std::size_t end_leftovers();

}  // namespace node_lib::platform::child_records
