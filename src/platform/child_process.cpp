/*
 * Answers the child-process interface without starting a process or touching a descriptor: the
 * awaitable operations, the signalling calls and spawn() give an Error, and the plain queries give
 * an empty, zero or closed value. No call changes any state, so their order doesn't matter.
 */
#include "platform/child_process.hpp"

namespace node_lib::child_process {

std::string ExitStatus::to_string() const { return {}; }
std::string os_error_text(int) { return {}; }

struct PipeReader::Impl {};
PipeReader::PipeReader() = default;
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;
// co_return makes this a coroutine, so the Error arrives when the caller awaits the result, not at
// the call itself.
Awaitable<Result<std::size_t>> PipeReader::read_some(std::span<char>) { co_return Error("todo"); }
Awaitable<Result<std::string>> PipeReader::read_chunk(std::size_t) { co_return Error("todo"); }
Awaitable<Result<std::optional<std::string>>> PipeReader::read_line(std::size_t) {
  co_return Error("todo");
}
Awaitable<Result<std::string>> PipeReader::read_to_end(std::size_t) { co_return Error("todo"); }
void PipeReader::close() {}
bool PipeReader::is_open() const { return false; }

struct PipeWriter::Impl {};
PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;
Awaitable<Status> PipeWriter::write_all(std::string_view) { co_return Error("todo"); }
void PipeWriter::close() {}
bool PipeWriter::is_open() const { return false; }

struct Child::Impl {};
Child::Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;
int Child::id() const { return 0; }
// The three take functions return nullopt, so a caller has to test the optional before using a
// pipe end.
std::optional<PipeWriter> Child::take_stdin() { return std::nullopt; }
std::optional<PipeReader> Child::take_stdout() { return std::nullopt; }
std::optional<PipeReader> Child::take_stderr() { return std::nullopt; }
Awaitable<Result<ExitStatus>> Child::wait() { co_return Error("todo"); }
std::optional<ExitStatus> Child::try_wait() { return std::nullopt; }
Awaitable<Result<Output>> Child::wait_with_output() { co_return Error("todo"); }
Status Child::kill() { return Error("todo"); }
Status Child::signal(int) { return Error("todo"); }
Status Child::kill_group() { return Error("todo"); }
Status Child::signal_group(int) { return Error("todo"); }
void Child::set_kill_on_drop(KillOnDrop) {}

// Nothing is read from the command or executor, and the int is left unwritten, so its value after
// the Error is whatever the caller put there.
Result<Child> spawn(const Command&, const Executor&, int*) { return Error("todo"); }

}  // namespace node_lib::child_process
