// Reading one string member of a JSON text's root object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace node_lib::json {

// The string value of the last member named `key` (compared unescaped) when `text` is one JSON
// object that `parse` accepts and that member is a string; nothing otherwise.
std::optional<std::string> root_string_member(std::string_view text, std::string_view key);

// The same answer as `root_string_member` for every text that `parse` accepts, found by looking only
// at the text's structure, without a tree: the insides of strings are passed over by their quotes,
// unchecked, so a long string costs a memchr. For a text that is not JSON the answer means nothing
// (any value or none). Never fails or reads outside the text.
std::optional<std::string> peek_root_string_member(std::string_view text, std::string_view key);

}  // namespace node_lib::json
