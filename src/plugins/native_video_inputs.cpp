/*
 * Reads the untyped JSON inputs of the subject-video tools into typed records and turns those
 * records into argument lists for the runtime. Each record has a constexpr table of fields, and
 * one generic reader walks that table for both the object form and the array form. Inputs that
 * arrive as an nlohmann value are written out as compact JSON and decoded again, so they pass
 * through the same strict reader. The count of references and the two fixed policies are not
 * checked while reading; generate_args refuses them when it builds the command.
 */
#include "plugins/native_video_inputs.hpp"

#include "support/json_write.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <array>
#include <charconv>
#include <span>
#include <utility>

namespace node_lib::native_video {

namespace {

using json::Fault;
using json::Outcome;
using json::Value;

// One member of a strict record: its name, whether it must be given, how a present value is read,
// and, for one that may be left out, what it takes then.
template <class R>
struct Field {
  // Compared exactly with the object's key. In the array form the name plays no part and the
  // field's place in the table decides.
  std::string_view name;
  bool required;
  // Gives the fault, or nullopt on success. A plain function pointer is enough for the captureless
  // lambdas and lets the tables be constexpr.
  Outcome (*read)(Value, R&);
  // Called when the member is left out. With null the record keeps what it already holds, so a
  // record with optional fields must be reset before it is read.
  void (*absent)(R&) = nullptr;
};

// Builds the list in table order for the unknown-field message: the reference table gives
// "`image`, `mask`".
template <class R>
std::string expected_names(std::span<const Field<R>> fields) {
  std::string out;
  for (const Field<R>& f : fields) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(f.name) + "`";
  }
  return out;
}

// Stops at the first fault, and `out` may then be partly filled, so callers must not use it after
// a fault. `what` is the wording for the expected type in messages.
template <class R>
Outcome read_record(Value v, R& out, std::span<const Field<R>> fields, std::string_view what) {
  if (v.is_object()) {
    std::vector<std::string_view> seen;
    // Keys are checked in a pass of their own before a value is read, so an unknown or repeated
    // key is reported ahead of a bad value or a missing field.
    for (const json::Member& m : v.members()) {
      bool known = false;
      for (const Field<R>& f : fields) known = known || f.name == m.key;
      if (!known) {
        return Fault{"unknown field `" + std::string(m.key) + "`, expected one of " + expected_names(fields), m.key_end};
      }
      // A linear search is cheap here: unknown and repeated keys return at once, so `seen` never
      // grows past the number of fields.
      for (std::string_view s : seen)
        if (s == m.key) return json::duplicate_field(m.key, m.key_end);
      seen.push_back(m.key);
    }
    for (const Field<R>& f : fields) {
      // Values are read in table order, not in the order they were written. A member given as null
      // is still present and goes to its reader; only a member left out reaches the branches
      // below.
      if (std::optional<Value> member = v.find(f.name)) {
        if (Outcome fault = f.read(*member, out)) return fault;
      } else if (f.required) {
        return json::missing_field(f.name, v.end());
      } else if (f.absent) {
        f.absent(out);
      }
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    std::vector<Value> elements;
    for (Value e : v.elements()) elements.push_back(e);
    // Tested before a value is read, so a list that is too long leaves `out` untouched. Three
    // elements for a subject reference, which has two fields, fail here.
    if (elements.size() > fields.size()) {
      return Fault{"invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array", v.end()};
    }
    // Elements are matched by position and only trailing ones can be left out. For mask inputs,
    // [plan] means no preview frame and [plan, 12] means frame 12, while [] fails because the plan
    // is required.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field<R>& f = fields[i];
      if (i < elements.size()) {
        if (Outcome fault = f.read(elements[i], out)) return fault;
      } else if (f.required) {
        return Fault{"invalid length " + std::to_string(elements.size()) + ", expected " + std::string(what) +
                         " with " + std::to_string(fields.size()) + " elements",
                     v.end()};
      } else if (f.absent) {
        f.absent(out);
      }
    }
    return std::nullopt;
  }
  return json::invalid_type(v, what);
}

// A string of the table, or an object whose one member is named after one and holds null.
template <class E, std::size_t N>
Outcome read_enum(Value v, E& out, const json::Enumeration<E, N>& table) {
  // The object form {"fast": null} reads the same as the string "fast".
  if (v.is_object()) {
    auto members = v.members();
    auto it = members.begin();
    if (v.size() == 1 && it != members.end()) {
      const json::Member m = *it;
      // A known name that holds something other than null ends in the same fault as an unknown
      // name.
      if (std::optional<E> found = table.find(m.key); found && m.value.is_null()) {
        out = *found;
        return std::nullopt;
      }
      return Fault{"unknown variant `" + std::string(m.key) + "`", m.key_end};
    }
    // Reached by an empty object and by one with two or more members, since neither names a single
    // choice.
    return json::invalid_type(v, "enum");
  }
  return table(v, out);
}

// These names work in both directions: they are accepted in the inputs and, for mode, profile and
// sampler, printed again as option values. Renaming one changes the command line too.
constexpr json::Enumeration<SubjectVideoMode, 2> kModes{
    json::expect::kVariantIdentifier,
    {{{"animation", SubjectVideoMode::animation}, {"replacement", SubjectVideoMode::replacement}}}};
constexpr json::Enumeration<RenderProfile, 2> kProfiles{
    json::expect::kVariantIdentifier, {{{"fast", RenderProfile::fast}, {"quality", RenderProfile::quality}}}};
constexpr json::Enumeration<Sampler, 2> kSamplers{json::expect::kVariantIdentifier,
                                                  {{{"euler", Sampler::euler}, {"unipc", Sampler::unipc}}}};
// Both names can be read, but generate_args accepts only pad-trim. An input of "drop" therefore
// passes the reader and is refused later with that function's own message.
constexpr json::Enumeration<TailPolicy, 2> kTailPolicies{
    json::expect::kVariantIdentifier, {{{"drop", TailPolicy::drop}, {"pad-trim", TailPolicy::pad_trim}}}};
constexpr json::Enumeration<AudioSource, 2> kAudioSources{
    json::expect::kVariantIdentifier, {{{"none", AudioSource::none}, {"driving", AudioSource::driving}}}};

using M = MaskInputs;
// The order of a field table is the order of the array form, so moving an entry changes the
// meaning of array inputs.
constexpr Field<M> kMaskFields[] = {
    {"plan", true, [](Value v, M& o) { return json::read_value(v, o.plan); }},
    {"preview_frame", false,
     [](Value v, M& o) -> Outcome {
       // Null is the same as leaving the member out: the optional stays empty because
       // read_mask_inputs has just reset the record.
       if (v.is_null()) return std::nullopt;
       std::uint64_t frame = 0;
       if (Outcome f = json::read_value(v, frame)) return f;
       o.preview_frame = frame;
       return std::nullopt;
     }},
};

using S = SubjectReference;
constexpr Field<S> kReferenceFields[] = {
    {"image", true, [](Value v, S& o) { return json::read_value(v, o.image); }},
    {"mask", true, [](Value v, S& o) { return json::read_value(v, o.mask); }},
};

using G = GenerateInputs;
// The array form needs at least 17 of the 19 elements, because segment_overlap, the last required
// field, is the seventeenth. Model, profile and sampler stand before it and so cannot be skipped
// there.
constexpr Field<G> kGenerateFields[] = {
    {"prompt", true, [](Value v, G& o) { return json::read_value(v, o.prompt); }},
    {"mode", true, [](Value v, G& o) { return read_enum(v, o.mode, kModes); }},
    {"references", true, [](Value v, G& o) { return json::read_list(v, o.references, read_subject_reference); }},
    {"driving_video", true, [](Value v, G& o) { return json::read_value(v, o.driving_video); }},
    {"driving_mask", true, [](Value v, G& o) { return json::read_value(v, o.driving_mask); }},
    {"model", false,
     [](Value v, G& o) -> Outcome {
       // Null leaves the model unset. A blank string is kept at this point and only dropped when
       // generate_args builds the command.
       if (v.is_null()) return std::nullopt;
       std::string model;
       if (Outcome f = json::read_value(v, model)) return f;
       o.model = std::move(model);
       return std::nullopt;
     }},
    {"profile", false, [](Value v, G& o) { return read_enum(v, o.profile, kProfiles); }},
    {"sampler", false, [](Value v, G& o) { return read_enum(v, o.sampler, kSamplers); }},
    {"width", true, [](Value v, G& o) { return json::read_value(v, o.width); }},
    {"height", true, [](Value v, G& o) { return json::read_value(v, o.height); }},
    {"fps", true, [](Value v, G& o) { return json::read_value(v, o.fps); }},
    {"steps", true, [](Value v, G& o) { return json::read_value(v, o.steps); }},
    {"guidance_scale", true, [](Value v, G& o) { return json::read_value(v, o.guidance_scale); }},
    {"shift", true, [](Value v, G& o) { return json::read_value(v, o.shift); }},
    {"seed", true, [](Value v, G& o) { return json::read_value(v, o.seed); }},
    {"segment_length", true, [](Value v, G& o) { return json::read_value(v, o.segment_length); }},
    {"segment_overlap", true, [](Value v, G& o) { return json::read_value(v, o.segment_overlap); }},
    {"tail_policy", false, [](Value v, G& o) { return read_enum(v, o.tail_policy, kTailPolicies); }},
    {"audio_source", false, [](Value v, G& o) { return read_enum(v, o.audio_source, kAudioSources); }},
};

template <class T, class F>
Result<T> read_untyped(const nlohmann::json& inputs, F&& read) {
  return json::decode<T>(json::to_compact(inputs), std::forward<F>(read), json::Positions::append);
}

std::string path_text(const std::filesystem::path& p) { return text::utf8_lossy(p.native()); }

}  // namespace

// The reset keeps a preview frame from an earlier use of `out` from surviving when the new input
// has none.
Outcome read_mask_inputs(Value v, MaskInputs& out) {
  out = MaskInputs{};
  return read_record<M>(v, out, kMaskFields, "struct MaskInputs");
}

// Needs no reset: both fields are required, so a successful read overwrites both.
Outcome read_subject_reference(Value v, SubjectReference& out) {
  return read_record<S>(v, out, kReferenceFields, "struct SubjectReference");
}

// The reset also supplies the defaults for members left out: fast, euler, pad_trim, driving and no
// model.
Outcome read_generate_inputs(Value v, GenerateInputs& out) {
  out = GenerateInputs{};
  return read_record<G>(v, out, kGenerateFields, "struct GenerateInputs");
}

Result<MaskInputs> mask_inputs_from(const nlohmann::json& inputs) {
  return read_untyped<MaskInputs>(inputs, read_mask_inputs);
}

Result<GenerateInputs> generate_inputs_from(const nlohmann::json& inputs) {
  return read_untyped<GenerateInputs>(inputs, read_generate_inputs);
}

// The buffer holds any finite float in fixed form: the largest has 39 digits and the tiniest need
// about 50 characters. That is why the error code of to_chars is not looked at.
std::string float_text(float value) {
  std::array<char, 64> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed).ptr;
  return std::string(buf.data(), end);
}

Result<std::vector<std::string>> generate_args(const GenerateInputs& in, const std::filesystem::path& output) {
  // Must come before the argument list, which reads references[0] without a further test.
  if (in.references.empty() || in.references.size() > 6) {
    return make_error("generate_subject_video requires one to six references");
  }
  if (in.tail_policy != TailPolicy::pad_trim || in.audio_source != AudioSource::driving) {
    return make_error("generate_subject_video requires tail_policy pad-trim and audio_source driving");
  }
  // Only the first reference uses --reference and --reference-mask. The literal pad-trim and
  // driving at the end hold because other values were refused above.
  std::vector<std::string> args{"video",
                                "animate",
                                "--reference",
                                in.references[0].image,
                                "--reference-mask",
                                in.references[0].mask,
                                "--driving-video",
                                in.driving_video,
                                "--driving-mask",
                                in.driving_mask,
                                "--output",
                                path_text(output),
                                "--mode",
                                std::string(kModes.name(in.mode)),
                                "--profile",
                                std::string(kProfiles.name(in.profile)),
                                "--width",
                                std::to_string(in.width),
                                "--height",
                                std::to_string(in.height),
                                "--fps",
                                std::to_string(in.fps),
                                "--steps",
                                std::to_string(in.steps),
                                "--guidance-scale",
                                float_text(in.guidance_scale),
                                "--shift",
                                float_text(in.shift),
                                "--sampler",
                                std::string(kSamplers.name(in.sampler)),
                                "--seed",
                                std::to_string(in.seed),
                                "--segment-length",
                                std::to_string(in.segment_length),
                                "--segment-overlap",
                                std::to_string(in.segment_overlap),
                                "--tail-policy",
                                "pad-trim",
                                "--audio-source",
                                "driving"};
  // Trimming only decides whether a model was given; the text itself is passed on untrimmed.
  if (in.model && !text::trim_unicode(*in.model).empty()) {
    args.push_back("--model");
    args.push_back(*in.model);
  }
  // Starts at the second reference and keeps each image next to its mask, so three references add
  // two such groups.
  for (std::size_t i = 1; i < in.references.size(); ++i) {
    args.push_back("--additional-reference");
    args.push_back(in.references[i].image);
    args.push_back("--additional-reference-mask");
    args.push_back(in.references[i].mask);
  }
  // These two must stay last, since with_option_flags looks for the "--" exactly one place before
  // the end.
  args.push_back("--");
  args.push_back(in.prompt);
  return args;
}

std::vector<std::string> with_option_flags(std::vector<std::string> args, const std::vector<std::string>& flags) {
  auto end = args.end();
  // Looking at this one place, not searching, keeps a prompt that is itself "--" from being taken
  // for the separator. With video, animate, --, text, the flags go in after animate.
  if (args.size() >= 2 && args[args.size() - 2] == "--") end = args.end() - 2;
  args.insert(end, flags.begin(), flags.end());
  return args;
}

// `plan` is a path here, while MaskInputs::plan is the JSON value itself, so the plan has to be in
// a file before the command runs.
std::vector<std::string> mask_args(const std::filesystem::path& plan, const std::filesystem::path& output_dir,
                                   std::optional<std::uint64_t> preview_frame) {
  std::vector<std::string> args{"video", "prepare-masks", "--plan", path_text(plan), "--output-dir",
                                path_text(output_dir)};
  // Tests presence, not value: frame 0 is passed on as "0".
  if (preview_frame) {
    args.push_back("--preview-frame");
    args.push_back(std::to_string(*preview_frame));
  }
  return args;
}

}  // namespace node_lib::native_video
