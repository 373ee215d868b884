// The generated body the loopback servers send and check, for large streamed bodies both ways.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace node_test {

// The generated body byte at an offset.
char pattern_byte(std::uint64_t offset);
void fill_pattern(std::uint64_t offset, std::span<char> out);
bool matches_pattern(std::uint64_t offset, std::string_view data);

}  // namespace node_test
