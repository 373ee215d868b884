// The `ostrel` runtime adapter: invocation, and the command line of each request kind.
#pragma once

#include "ostrel/invoke.hpp"
