// Placeholder bodies; the writers follow.
#include "support/json_write.hpp"

#include <nlohmann/json.hpp>

namespace node_lib::json {

void append_string(std::string&, std::string_view) {}
void append_double(std::string&, double) {}
void append_float(std::string&, float) {}
Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}
void Writer::begin_object() {}
void Writer::end_object() {}
void Writer::begin_array() {}
void Writer::end_array() {}
void Writer::key(std::string_view) {}
void Writer::null() {}
void Writer::value(bool) {}
void Writer::value(std::string_view) {}
void Writer::value(float) {}
void Writer::value(double) {}
void Writer::untyped(const nlohmann::json&) {}
void Writer::signed_integer(std::int64_t) {}
void Writer::unsigned_integer(std::uint64_t) {}
ObjectWriter::ObjectWriter(Writer& writer) : writer_(writer) {}
ObjectWriter::~ObjectWriter() = default;
ObjectWriter& ObjectWriter::null(std::string_view) { return *this; }
void ObjectWriter::close() {}
std::string to_compact(const nlohmann::json&) { return {}; }
std::string to_pretty(const nlohmann::json&) { return {}; }

}  // namespace node_lib::json
