// The relay's speech-synthesis and text-recognition message families; the relay session routes
// "talk_*" and "ocr_*" frames here instead of to the main family.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "protocol/message_family.hpp"
#include "protocol/requests.hpp"
#include "support/result.hpp"

namespace node_lib::protocol {

namespace talk_variants {

struct TalkRequest {
  std::string talk_id;
  std::string client_id;
  std::string owner_user_id;
  std::string upload_url;
  bool direct_audio = false;
  protocol::TalkRequest request;
};
struct TalkCancel {
  std::string talk_id;
};
struct Other {};

using Variant = std::variant<TalkRequest, TalkCancel, Other>;

}  // namespace talk_variants

struct TalkServerMessage : MessageFamily<talk_variants::Variant> {
  using TalkRequest = talk_variants::TalkRequest;
  using TalkCancel = talk_variants::TalkCancel;
  using Other = talk_variants::Other;
};

namespace ocr_variants {

struct OcrRequest {
  std::string ocr_id;
  std::string client_id;
  std::string owner_user_id;
  protocol::OcrRequest request;
};
struct OcrCancel {
  std::string ocr_id;
};
struct Other {};

using Variant = std::variant<OcrRequest, OcrCancel, Other>;

}  // namespace ocr_variants

struct OcrServerMessage : MessageFamily<ocr_variants::Variant> {
  using OcrRequest = ocr_variants::OcrRequest;
  using OcrCancel = ocr_variants::OcrCancel;
  using Other = ocr_variants::Other;
};

// Same rules as decode_server_message, for the two small families.
Result<TalkServerMessage> decode_talk_server_message(std::string_view text);
Result<OcrServerMessage> decode_ocr_server_message(std::string_view text);

}  // namespace node_lib::protocol
