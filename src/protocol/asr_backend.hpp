// The transcription backends a request or a live session can ask for; the runtime receives the same word.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/json_read.hpp"

namespace node_lib::protocol {

enum class AsrBackend : std::uint8_t { Auto, Parakeet, Qwen };

// Reader and writer of the fixed strings (json_read.hpp / json_write.hpp).
inline constexpr json::Enumeration<AsrBackend, 3> asr_backends{
    json::expect::variant_identifier,
    {{{"auto", AsrBackend::Auto}, {"parakeet", AsrBackend::Parakeet}, {"qwen", AsrBackend::Qwen}}}};

constexpr std::string_view to_string(AsrBackend b) { return asr_backends.name(b); }

// The backend a word names, exactly and case-sensitively; nothing for any other word.
constexpr std::optional<AsrBackend> asr_backend_from_string(std::string_view s) { return asr_backends.find(s); }

}  // namespace node_lib::protocol
