// Records that a scope has unwound: tests of aborts and time-outs check that destructors ran.
#pragma once

#include <memory>

namespace node_test {

struct SetOnDestroy {
  std::shared_ptr<bool> flag;
  ~SetOnDestroy() { *flag = true; }
};

}  // namespace node_test
