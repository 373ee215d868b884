/*
 * Turns the end state of a coroutine run into a test result: a missed deadline is reported first,
 * and a stored exception is rethrown to get at its text.
 */
#include "testing/async_test.hpp"

namespace node_test {

bool check_finished(bool done, const std::exception_ptr& error, std::chrono::milliseconds deadline) {
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish within " << deadline.count() << " ms";
    return false;
  }
  if (!error) return true;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& ex) {
    ADD_FAILURE() << "coroutine threw: " << ex.what();
  } catch (...) {
    ADD_FAILURE() << "coroutine threw a non-standard exception";
  }
  return false;
}

}  // namespace node_test
