// Placeholder bodies; the conversion follows.
#include "support/json_untyped.hpp"

namespace node_lib::json {

nlohmann::json to_untyped(Value) { return nullptr; }
Result<nlohmann::json> parse_untyped(std::string_view) { return make_error("not implemented"); }

}  // namespace node_lib::json
