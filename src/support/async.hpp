// The async toolkit in one include: executor and blocking pool, queues, watched values, cancel
// flags, async mutex and semaphore, tasks and task groups, timers and time-outs. Prefer the single
// headers in files that need only one of them.
#pragma once

#include "support/async_mutex.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/queue.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "support/watch.hpp"
