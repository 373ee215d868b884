// Untyped JSON values (manifests, events, tool inputs, catalogs) as nlohmann::json, built from our own
// tree: object keys sorted byte-wise, the last of repeated keys wins, number kinds kept (unsigned,
// signed, floating). Building, writing (json_write.hpp) and destroying never recurse, so the deepest
// value the reader admits is safe.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json_value.hpp"
#include "support/result.hpp"

namespace node_lib::json {

// The untyped copy of `v`.
nlohmann::json to_untyped(Value v);

// Parses `text` (errors as json::parse, with the position suffix) into an untyped value.
Result<nlohmann::json> parse_untyped(std::string_view text);

}  // namespace node_lib::json
