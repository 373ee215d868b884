// Placeholder bodies; the reader follows.
#include "support/json_value.hpp"

#include <vector>

namespace node_lib::json {

namespace detail {
struct Node {};
struct Storage {
  std::vector<Node> nodes;
  std::string strings;
};
}  // namespace detail

std::string position_suffix(Position at) {
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::string Fault::text(Positions policy) const {
  return policy == Positions::append ? message + position_suffix(position) : message;
}

Kind Value::kind() const { return Kind::null; }
bool Value::is_number() const { return false; }
bool Value::is_integer() const { return false; }
bool Value::as_bool() const { return false; }
std::uint64_t Value::as_unsigned() const { return 0; }
std::int64_t Value::as_signed() const { return 0; }
double Value::as_double() const { return 0; }
std::string_view Value::as_string() const { return {}; }
std::size_t Value::size() const { return 0; }
Value::Elements Value::elements() const { return Elements(Elements::iterator()); }
Value::Members Value::members() const { return Members(Members::iterator()); }
std::optional<Value> Value::find(std::string_view) const { return std::nullopt; }
std::optional<Value> Value::find_last(std::string_view) const { return std::nullopt; }
Position Value::begin() const { return {}; }
Position Value::end() const { return {}; }
Position Value::before() const { return {}; }
std::string Value::describe() const { return {}; }
Value::Elements::iterator& Value::Elements::iterator::operator++() { return *this; }
Member Value::Members::iterator::operator*() const { return Member{{}, {}, Value(storage_, index_)}; }
Value::Members::iterator& Value::Members::iterator::operator++() { return *this; }

Document::Document(std::unique_ptr<detail::Storage> storage) : storage_(std::move(storage)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;
Value Document::root() const { return Value(storage_.get(), 0); }

Result<Document> parse(std::string_view) { return make_error("not implemented"); }

}  // namespace node_lib::json
