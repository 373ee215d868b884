/*
 * Decodes the frames of two small message families, talk and OCR, each with its own tag table and
 * field switch. Both run through the shared `decode_frame`, which finds the tag's index and then
 * calls the family's switch, where one case reads the full request, one the cancel's id, and the
 * rest becomes `Other`. Since each family searches only its own table, an otherwise well-formed
 * "ocr_request" given to the talk decoder comes out as `TalkServerMessage::Other`, not as a fault.
 */
#include "protocol/talk_ocr_message.hpp"

#include <array>

#include "protocol/server_message_envelope.hpp"

namespace node_lib::protocol {

namespace {

using TSM = TalkServerMessage;
using OSM = OcrServerMessage;

// The positions are the case numbers in `read_talk_fields`: "talk_request" 0, "talk_cancel" 1.
constexpr std::array<std::string_view, 2> kTalkTags = {"talk_request", "talk_cancel"};
constexpr std::array<std::string_view, 2> kOcrTags = {"ocr_request", "ocr_cancel"};

json::Outcome read_talk(json::Value v, TSM::TalkRequest& out) {
  json::ObjectReader r(v, "struct variant TalkServerMessage::TalkRequest");
  r.required("talk_id", out.talk_id);
  r.defaulted("client_id", out.client_id, "");
  r.required("owner_user_id", out.owner_user_id);
  r.required("upload_url", out.upload_url);
  r.defaulted("direct_audio", out.direct_audio, false);
  r.required("request", out.request, read_talk_request);
  return r.finish();
}

json::Outcome read_ocr(json::Value v, OSM::OcrRequest& out) {
  json::ObjectReader r(v, "struct variant OcrServerMessage::OcrRequest");
  r.required("ocr_id", out.ocr_id);
  r.defaulted("client_id", out.client_id, "");
  r.required("owner_user_id", out.owner_user_id);
  r.required("request", out.request, read_ocr_request);
  return r.finish();
}

json::Outcome read_talk_fields(json::Value v, std::size_t tag, TSM::Variant& out) {
  switch (tag) {
    case 0: return detail::read_variant<TSM::TalkRequest>(v, out, read_talk);
    case 1:
      return detail::read_id_variant(v, out, "struct variant TalkServerMessage::TalkCancel", "talk_id",
                                     &TSM::TalkCancel::talk_id);
    // Index 2, the size of `kTalkTags`, lands here.
    default: out.emplace<TSM::Other>(); return std::nullopt;
  }
}

json::Outcome read_ocr_fields(json::Value v, std::size_t tag, OSM::Variant& out) {
  switch (tag) {
    case 0: return detail::read_variant<OSM::OcrRequest>(v, out, read_ocr);
    case 1:
      return detail::read_id_variant(v, out, "struct variant OcrServerMessage::OcrCancel", "ocr_id",
                                     &OSM::OcrCancel::ocr_id);
    default: out.emplace<OSM::Other>(); return std::nullopt;
  }
}

}  // namespace

Result<TalkServerMessage> decode_talk_server_message(std::string_view text) {
  return detail::decode_frame<TalkServerMessage>(text, "TalkServerMessage", kTalkTags, read_talk_fields);
}

Result<OcrServerMessage> decode_ocr_server_message(std::string_view text) {
  // Table and field reader must be of the same family, since the index found in one selects the
  // case in the other.
  return detail::decode_frame<OcrServerMessage>(text, "OcrServerMessage", kOcrTags, read_ocr_fields);
}

}  // namespace node_lib::protocol
