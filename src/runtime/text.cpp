/*
 * Turns chat and embedding requests into argument lists for the runtime, runs it, and turns what
 * it prints into an answer or into checked vectors. The builders and the parser start no process,
 * and the two coroutines at the end chain them around a run. A chat builds its arguments on the
 * blocking pool, then resolves the executable, then runs under the cancel flag. An embedding
 * builds its arguments in place, refuses NUL bytes, runs, and hands the trimmed output to the
 * parser. Failures travel as Result values, and the first one ends the call.
 */
#include "runtime/text.hpp"

#include "platform/process/argument_text.hpp"
#include "runtime/invoke.hpp"
#include "runtime/text_adapters.hpp"
#include "support/json_value.hpp"
#include "support/race.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace node_lib::ostrel {

namespace {

constexpr std::string_view kTurnSeparator = "\n\n";
constexpr std::string_view kJsonInstruction = "Respond with valid JSON only.";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

// Standard output or error as the caller reads it: UTF-8 with replacement, trimmed.
std::string output_text(const std::string& bytes) { return trimmed(text::utf8_lossy(bytes)); }

// The message's line of the transcript (or system part): its trimmed content, with the trimmed
// image URL when there is one. Nothing for a message without content, image or not.
std::optional<std::string> message_text(const protocol::ChatMessage& message) {
  std::string text = trimmed(message.content);
  if (text.empty()) return std::nullopt;
  // Content " hi " with URL " u " gives "hi\nImage: u"; a blank URL adds nothing.
  if (message.image_url) {
    const std::string url = trimmed(*message.image_url);
    if (!url.empty()) text += "\nImage: " + url;
  }
  return text;
}

// Appends to `args` only after the scale, the root and the files have passed, so a failure leaves
// `args` as it was. The scale comes first because it costs nothing, while resolving the adapter
// hashes files.
Status push_adapter_args(const protocol::TextAdapterReference& adapter, const env::Env& env,
                         std::vector<std::string>& args) {
  // A missing scale counts as 1.0 and is still passed on, as "--lora-scale" "1".
  const float scale = adapter.scale.value_or(1.0F);
  // Written so that NaN fails too.
  if (!(scale > 0.0F && scale <= 4.0F)) {
    return Error("ADAPTER_SCALE_INVALID: adapter scale must be greater than zero and at most four");
  }
  auto root = adapter_root(env);
  if (!root) return Error("ADAPTER_ROOT_UNAVAILABLE: OSTREL_ADAPTER_ROOT is not configured");
  auto weights = resolve_text_adapter_from_root(*root, adapter);
  if (!weights) return std::move(weights).error();
  args.insert(args.end(), {"--lora", text::utf8_lossy(weights->string()), "--lora-scale", float_text(scale)});
  return {};
}

// The common shape of both ways of reading the output. An empty optional means the output did not
// say, and parse_embed_output fills it in.
struct EmbedRows {
  std::vector<protocol::EmbedDataRow> rows;
  std::optional<std::uint64_t> dimensions;  // what the output declares
  std::optional<std::string> model;
};

// Any JSON: a "data" member (or the value itself) holding vectors, or rows with "index" and
// "embedding". Members are looked up last-wins, as an untyped value holds them.
Result<EmbedRows> read_loose_embed_output(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return Error("could not parse embed JSON output: " + document.error().message());
  const json::Value root = document->root();
  // An object without "data" stays in `rows` as an object and is refused by the array check below.
  json::Value rows = root;
  if (root.is_object()) {
    if (auto data = root.find_last("data")) rows = *data;
  }
  if (!rows.is_array()) return Error("embed output must be an array or object with data[]");

  EmbedRows out;
  std::uint64_t position = 0;
  for (const json::Value element : rows.elements()) {
    protocol::EmbedDataRow row;
    // The position is the default index, and only an unsigned integer "index" replaces it; another
    // kind is ignored, not refused. Two rows of which only the first has "index": 5 come out as 5
    // and 1.
    row.index = position;
    std::optional<json::Value> vector;
    if (element.is_array()) {
      vector = element;
    } else {
      if (auto index = element.find_last("index"); index && index->kind() == json::Kind::unsigned_integer) {
        row.index = index->as_unsigned();
      }
      vector = element.find_last("embedding");
      if (!vector || !vector->is_array()) {
        return Error("embed row " + std::to_string(position) + " has no embedding[]");
      }
    }
    row.embedding.reserve(vector->size());
    for (const json::Value number : vector->elements()) {
      if (!number.is_number()) return Error("embedding contains a non-number value");
      row.embedding.push_back(number.as_double());
    }
    out.rows.push_back(std::move(row));
    ++position;
  }
  // A bare array has nowhere to declare these. A "model" or "dimensions" of the wrong kind is
  // treated as absent.
  if (root.is_object()) {
    if (auto model = root.find_last("model"); model && model->is_string()) out.model = std::string(model->as_string());
    if (auto dims = root.find_last("dimensions"); dims && dims->kind() == json::Kind::unsigned_integer) {
      out.dimensions = dims->as_unsigned();
    }
  }
  return out;
}

}  // namespace

// Works on the digits as text, so no rounding happens after to_chars. For 0.75 the scientific form
// is "7.5e-01": the digits are "75", the exponent is -1, `point` is 0, and the result is "0.75".
std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, in scientific form ("7.5e-01"), then placed without an exponent.
  char buffer[64];
  // The error code needs no check: a float's shortest form has at most nine digits, so with sign,
  // point and exponent it stays far below 64 characters.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = sci.find('e');
  std::string sign;
  std::string digits;
  // Only the part before the 'e' is scanned, so the minus of a negative exponent is not taken for
  // the number's sign.
  for (char c : sci.substr(0, e)) {
    if (c == '-') sign = "-";
    if (c >= '0' && c <= '9') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  // The value is below one: 1e-07 has `point` -6, so six zeros go between "0." and the digit "1".
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  // No fraction is left: 1e+20 has one digit and `point` 21, so twenty zeros follow. Zero is
  // "0e+00" and comes out as "0".
  if (point >= count) return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
  // The point falls inside the digits: "1.25e+01" has digits "125" and `point` 2, giving "12.5".
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

Result<std::vector<std::string>> build_chat_args(const protocol::ChatRequest& request, const env::Env& env) {
  // The flag only demands an adapter. A given adapter is applied below whatever the flag says.
  if (request.use_lora.value_or(false) && !request.adapter) {
    return Error("ADAPTER_REFERENCE_REQUIRED: use_lora requires an exact adapter reference");
  }
  if (request.messages.empty()) return Error("chat request must include at least one message");

  std::vector<std::string> transcript;
  std::vector<std::string> system_parts;
  for (const protocol::ChatMessage& message : request.messages) {
    auto text = message_text(message);
    if (!text) continue;
    // Roles compare exactly: "User" is any other role and keeps its own spelling.
    if (message.role == "user") {
      transcript.push_back("User: " + *text);
    } else if (message.role == "assistant") {
      transcript.push_back("Assistant: " + *text);
    } else if (message.role == "system") {
      system_parts.push_back(std::move(*text));
    } else {
      transcript.push_back(message.role + ": " + *text);
    }
  }
  // The instruction comes after the request's own system text, and it yields a "--system" option
  // even when no system message was sent.
  if (request.requires_json.value_or(false)) system_parts.emplace_back(kJsonInstruction);
  std::string prompt = join(transcript, kTurnSeparator);
  // System parts do not count here, so a request with only system or blank messages is refused.
  if (text::trim_unicode(prompt).empty()) {
    return Error("chat request must include a non-empty user or assistant message");
  }

  std::vector<std::string> args{"text", "chat", "--prompt", std::move(prompt), "--quiet"};
  if (!system_parts.empty()) args.insert(args.end(), {"--system", join(system_parts, kTurnSeparator)});

  std::optional<std::string> requested_model;
  if (request.model) {
    // A blank model is the same as none: the adapter's base model is used, or no "--model" is
    // passed.
    if (std::string model = trimmed(*request.model); !model.empty()) requested_model = std::move(model);
  }
  if (request.adapter) {
    // The comparison is exact, and it comes before the adapter's files are hashed.
    if (requested_model && *requested_model != request.adapter->base_model_id) {
      return Error("ADAPTER_BASE_MODEL_MISMATCH: requested model does not match adapter base model");
    }
    args.insert(args.end(), {"--model", request.adapter->base_model_id});
    if (auto added = push_adapter_args(*request.adapter, env, args); !added) return std::move(added).error();
  } else if (requested_model) {
    args.insert(args.end(), {"--model", std::move(*requested_model)});
  }

  // Zero means no limit was asked for and adds no option. Temperature differs: 0 is a real setting
  // and is passed as "0".
  if (request.max_tokens && *request.max_tokens != 0) {
    args.insert(args.end(), {"--max-tokens", std::to_string(*request.max_tokens)});
  }
  if (request.temperature) args.insert(args.end(), {"--temperature", float_text(*request.temperature)});
  return args;
}

std::vector<std::string> build_embed_args(const protocol::EmbedRequest& request) {
  std::vector<std::string> args{"text", "embed", "--model", request.model};
  if (request.max_tokens != 0) args.insert(args.end(), {"--max-tokens", std::to_string(request.max_tokens)});
  // The texts come from the relay's users: after the end of options, none of them reads as one.
  args.emplace_back("--");
  args.insert(args.end(), request.texts.begin(), request.texts.end());
  return args;
}

Result<protocol::EmbedOutput> parse_embed_output(std::string_view text, std::string_view requested_model) {
  if (text.empty()) return Error("ostrel text embed returned no vectors");
  EmbedRows read;
  // The strict record is tried first and its error is dropped, so output that neither reader
  // accepts reports the loose reader's error.
  if (auto typed = protocol::decode_embed_output(text)) {
    read = EmbedRows{std::move(typed->data), typed->dimensions, std::move(typed->model)};
  } else {
    auto loose = read_loose_embed_output(text);
    if (!loose) return std::move(loose).error();
    read = std::move(*loose);
  }

  if (read.rows.empty()) return Error("embed output contained no data rows");
  // A declared size wins over the first row's length. With none declared, rows of 3, 3 and 2
  // numbers, indexed by position, fail with "embed row 2 has 2 dimensions, expected 3".
  const std::uint64_t dimensions = read.dimensions.value_or(read.rows.front().embedding.size());
  // Catches a declared zero as well as an empty first vector, which would otherwise let rows of no
  // numbers pass.
  if (dimensions == 0) return Error("embed output vectors are empty");
  for (const protocol::EmbedDataRow& row : read.rows) {
    if (row.embedding.size() != dimensions) {
      return Error("embed row " + std::to_string(row.index) + " has " + std::to_string(row.embedding.size()) +
                   " dimensions, expected " + std::to_string(dimensions));
    }
  }
  protocol::EmbedOutput out;
  out.model = read.model ? std::move(*read.model) : std::string(requested_model);
  out.dimensions = dimensions;
  out.data = std::move(read.rows);
  return out;
}

Awaitable<Result<std::string>> chat_text(runtime::Runtime runtime, protocol::ChatRequest request,
                                         async::CancelReceiver cancel) {
  // Verifying an adapter hashes whole files: off the node executor, and given up on a cancel.
  auto build = [request = std::move(request), env = runtime.discovery.env] { return build_chat_args(request, env); };
  auto building = async::run_blocking(std::move(build));
  // A copy of the receiver watches here, so the run below still sees every change it has not seen.
  auto stop = async::until_cancelled(cancel);
  auto built = co_await async::value_unless(std::move(building), std::move(stop));
  // An empty optional means the cancel came first; a failed build is a present value that holds an
  // error.
  if (!built) co_return Error(std::string(kChatCancelled));
  if (!built->ok()) co_return std::move(*built).error();
  std::vector<std::string> args = std::move(**built);

  auto executable = co_await resolve_ostrel_binary(std::move(runtime));
  std::string cancelled(kChatCancelled);
  auto ran = co_await cancellable_command_output(std::move(executable), std::move(args), std::move(cancel),
                                                 std::move(cancelled));
  if (!ran) co_return std::move(ran).error();
  // The exit status is checked before the output, so text printed by a failed run is not taken for
  // an answer.
  if (!ran->status.success()) co_return Error("ostrel text chat failed: " + output_text(ran->stderr_data));
  std::string answer = output_text(ran->stdout_data);
  if (answer.empty()) co_return Error("ostrel text chat returned an empty response");
  co_return answer;
}

Awaitable<Result<protocol::EmbedOutput>> embed_texts(runtime::Runtime runtime, protocol::EmbedRequest request) {
  std::vector<std::string> args = build_embed_args(request);
  // Process arguments end at a NUL, so a text holding one would otherwise be cut short without
  // notice.
  if (Status whole = platform::refuse_nul_arguments(args, "text"); !whole) co_return std::move(whole).error();
  auto ran = co_await ostrel_output(std::move(runtime), std::move(args));
  if (!ran) co_return std::move(ran).error();
  if (!ran->status.success()) co_return Error("ostrel text embed failed: " + output_text(ran->stderr_data));
  const std::string text = output_text(ran->stdout_data);
  // Output of nothing but white space arrives here empty and gives the "returned no vectors"
  // error. `request` was not moved from above, so its model can still serve as the fallback.
  co_return parse_embed_output(text, request.model);
}

}  // namespace node_lib::ostrel
