#include "support/json_untyped.hpp"

#include <map>
#include <utility>
#include <vector>

namespace node_lib::json {

namespace {

// The scalar copy of `v`, or an empty array / object to be filled later.
nlohmann::json shallow(Value v) {
  switch (v.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return v.as_bool();
    case Kind::unsigned_integer: return v.as_unsigned();
    case Kind::signed_integer: return v.as_signed();
    case Kind::floating: return v.as_double();
    case Kind::string: return std::string(v.as_string());
    case Kind::array: return nlohmann::json::array();
    case Kind::object: return nlohmann::json::object();
  }
  return nullptr;
}

bool is_container(Value v) { return v.is_array() || v.is_object(); }

}  // namespace

nlohmann::json to_untyped(Value root) {
  nlohmann::json out = shallow(root);
  // Containers still to fill, each with its source. Element addresses stay put: arrays are reserved
  // to their final size before any element goes in, and object members live in map nodes.
  std::vector<std::pair<nlohmann::json*, Value>> pending;
  if (is_container(root)) pending.emplace_back(&out, root);
  while (!pending.empty()) {
    auto [target, source] = pending.back();
    pending.pop_back();
    if (source.is_array()) {
      auto& array = target->get_ref<nlohmann::json::array_t&>();
      array.reserve(source.size());
      for (Value element : source.elements()) {
        array.push_back(shallow(element));
        if (is_container(element)) pending.emplace_back(&array.back(), element);
      }
    } else {
      // The last of repeated keys wins.
      std::map<std::string_view, Value> last;
      for (const Member& m : source.members()) last.insert_or_assign(m.key, m.value);
      auto& object = target->get_ref<nlohmann::json::object_t&>();
      for (const auto& [key, value] : last) {
        auto [it, inserted] = object.emplace(std::string(key), shallow(value));
        (void)inserted;
        if (is_container(value)) pending.emplace_back(&it->second, value);
      }
    }
  }
  return out;
}

Result<nlohmann::json> parse_untyped(std::string_view text) {
  Result<Document> document = parse(text);
  if (!document) return std::move(document).error();
  return to_untyped(document->root());
}

}  // namespace node_lib::json
