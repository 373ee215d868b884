#include "plugins/native_video.hpp"

#include <string>

namespace node_lib::native_video {

protocol::PluginCapability capability() {
  protocol::PluginCapability c;
  c.name = std::string(kPluginName);
  c.version = NODE_VERSION;
  c.description = "Native ostrel subject masking and motion transfer";
  c.commands = {"preview_subject_masks", "prepare_subject_masks", "generate_subject_video"};
  c.capabilities = c.commands;
  c.capabilities.push_back("vision-segment-sam31");
  c.capabilities.push_back("video-scail2-14b-mlx");
  return c;
}

}  // namespace node_lib::native_video

namespace node_lib::native_video {

async::Awaitable<Result<nlohmann::json>> run(runtime::Runtime runtime, protocol::ToolRequest request,
                                             std::filesystem::path workspace) {
  (void)runtime;
  (void)workspace;
  co_return make_error("unsupported native subject-video command: " + request.command);
}

}  // namespace node_lib::native_video
