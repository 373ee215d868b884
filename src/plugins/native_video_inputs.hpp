// Inputs of the built-in subject-video tools and the runtime command lines they become. The readers
// are strict: an unknown or repeated member, a number of the wrong kind or a string outside an
// enumeration fails; a record may also be given as the array of its members' values.
#pragma once

#include "support/json_read.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::native_video {

enum class SubjectVideoMode { animation, replacement };
enum class RenderProfile { fast, quality };
enum class Sampler { euler, unipc };
enum class TailPolicy { drop, pad_trim };
enum class AudioSource { none, driving };

struct MaskInputs {
  nlohmann::json plan;                        // any value, required
  std::optional<std::uint64_t> preview_frame;  // null: none
};

struct SubjectReference {
  std::string image;
  std::string mask;
};

struct GenerateInputs {
  std::string prompt;
  SubjectVideoMode mode = SubjectVideoMode::animation;
  std::vector<SubjectReference> references;
  std::string driving_video;
  std::string driving_mask;
  std::optional<std::string> model;
  RenderProfile profile = RenderProfile::fast;
  Sampler sampler = Sampler::euler;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t steps = 0;
  float guidance_scale = 0;
  float shift = 0;
  std::int64_t seed = 0;
  std::uint32_t segment_length = 0;
  std::uint32_t segment_overlap = 0;
  TailPolicy tail_policy = TailPolicy::pad_trim;
  AudioSource audio_source = AudioSource::driving;
};

json::Outcome read_mask_inputs(json::Value v, MaskInputs& out);
json::Outcome read_subject_reference(json::Value v, SubjectReference& out);
json::Outcome read_generate_inputs(json::Value v, GenerateInputs& out);

// The request's untyped inputs read strictly (written out and read again through the JSON reader).
Result<MaskInputs> mask_inputs_from(const nlohmann::json& inputs);
Result<GenerateInputs> generate_inputs_from(const nlohmann::json& inputs);

// The shortest text that reads back to the same float, never in exponent form ("5", "0.1").
std::string float_text(float value);

// "video", "animate", the options (references, driving video and mask, output, mode, profile, size,
// timing, sampler, seed, segments, tail policy, audio source, then the model and the further
// references), then "--" and the prompt, so that a prompt starting with "-" is never an option.
// Errors: "generate_subject_video requires one to six references", then "generate_subject_video
// requires tail_policy pad-trim and audio_source driving".
Result<std::vector<std::string>> generate_args(const GenerateInputs& inputs, const std::filesystem::path& output);

// `args` with `flags` put before the "--" that ends the options (at the end when there is none).
std::vector<std::string> with_option_flags(std::vector<std::string> args, const std::vector<std::string>& flags);

// The mask command: "video", "prepare-masks", "--plan", plan, "--output-dir", dir, and
// "--preview-frame" N when a frame is given.
std::vector<std::string> mask_args(const std::filesystem::path& plan, const std::filesystem::path& output_dir,
                                   std::optional<std::uint64_t> preview_frame);

}  // namespace node_lib::native_video
