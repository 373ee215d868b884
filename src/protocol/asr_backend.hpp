// The transcription backends a request or a live session can ask for; the runtime receives the same word.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/json_read.hpp"

namespace node_lib::protocol {

// "auto" is a keyword: its enumerator carries a trailing underscore.
enum class AsrBackend : std::uint8_t { auto_, parakeet, qwen };

// Reader and writer of the fixed strings (json_read.hpp / json_write.hpp).
inline constexpr json::Enumeration<AsrBackend, 3> kAsrBackends{
    json::expect::kVariantIdentifier,
    {{{"auto", AsrBackend::auto_}, {"parakeet", AsrBackend::parakeet}, {"qwen", AsrBackend::qwen}}}};

constexpr std::string_view to_string(AsrBackend b) { return kAsrBackends.name(b); }

// The backend a word names, exactly and case-sensitively; nothing for any other word.
constexpr std::optional<AsrBackend> asr_backend_from_string(std::string_view s) { return kAsrBackends.find(s); }

}  // namespace node_lib::protocol
