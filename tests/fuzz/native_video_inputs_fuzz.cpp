// The strict readers of the subject-video tools' inputs: every text is read or refused, and an
// accepted request always becomes a command line whose prompt follows the "--" that ends the options.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/native_video_inputs.hpp"

namespace {

using namespace node_lib;

void check_generate(std::string_view text) {
  auto inputs = json::decode<native_video::GenerateInputs>(text, native_video::read_generate_inputs,
                                                           json::Positions::append);
  if (!inputs) return;
  auto args = native_video::generate_args(*inputs, "/w/subject-video.mp4");
  if (!args) return;
  if (args->size() < 42 || args->size() > 64 || (*args)[args->size() - 2] != "--" || args->back() != inputs->prompt) {
    __builtin_trap();
  }
}

void check_masks(std::string_view text) {
  (void)json::decode<native_video::MaskInputs>(text, native_video::read_mask_inputs, json::Positions::append);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_generate(text);
  check_masks(text);
  return 0;
}
