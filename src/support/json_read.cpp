// Placeholder bodies; the readers follow.
#include "support/json_read.hpp"

#include <nlohmann/json.hpp>

namespace node_lib::json {

Fault invalid_type(Value, std::string_view) { return {}; }
Fault invalid_value(Value, std::string_view) { return {}; }
Fault missing_field(std::string_view, Position) { return {}; }
Fault duplicate_field(std::string_view, Position) { return {}; }
Fault unknown_variant(Value, std::initializer_list<std::string_view>) { return {}; }
Fault unknown_variant(Value, const std::string_view*, std::size_t) { return {}; }
Outcome read_value(Value, std::string&) { return std::nullopt; }
Outcome read_value(Value, bool&) { return std::nullopt; }
Outcome read_value(Value, std::uint8_t&) { return std::nullopt; }
Outcome read_value(Value, std::uint16_t&) { return std::nullopt; }
Outcome read_value(Value, std::uint32_t&) { return std::nullopt; }
Outcome read_value(Value, std::uint64_t&) { return std::nullopt; }
Outcome read_value(Value, std::int8_t&) { return std::nullopt; }
Outcome read_value(Value, std::int16_t&) { return std::nullopt; }
Outcome read_value(Value, std::int32_t&) { return std::nullopt; }
Outcome read_value(Value, std::int64_t&) { return std::nullopt; }
Outcome read_value(Value, float&) { return std::nullopt; }
Outcome read_value(Value, double&) { return std::nullopt; }
Outcome read_value(Value, nlohmann::json&) { return std::nullopt; }

ObjectReader::ObjectReader(Value value, std::string_view expectation)
    : value_(value), expectation_(expectation), is_object_(false) {}
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> ObjectReader::lookup(
    std::string_view) const {
  return {};
}
void ObjectReader::fault_at(std::uint32_t, Fault) {}
void ObjectReader::missing(std::string_view) {}
ObjectReader::Taken ObjectReader::take(std::string_view) { return {}; }
bool ObjectReader::has(std::string_view) const { return false; }
Outcome ObjectReader::finish() const { return std::nullopt; }
Status ObjectReader::finish(Positions) const { return {}; }

}  // namespace node_lib::json
