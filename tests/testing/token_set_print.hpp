// Readable test failure output for sign-in records.
#pragma once

#include <ostream>

#include "core/deviceauth/deviceauth.hpp"

namespace node_lib::deviceauth {

inline void PrintTo(const TokenSet& set, std::ostream* os) { *os << write_token_set(set); }

}  // namespace node_lib::deviceauth
