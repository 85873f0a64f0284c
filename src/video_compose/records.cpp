// Reading the render requests the way the page's JSON is read everywhere in the program:
// the reader's own messages, required and defaulted fields, the array form, unknown keys skipped.
#include "video_compose/records.h"

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

namespace quorix::video_compose {

namespace {

// Never returns, which lets a reader end in this call without a value to give back.
[[noreturn]] void fail(const std::string& text) { throw RecordError(text); }

// The unsigned form is tested first because is_number_integer() is true for it as well, and a
// value above the signed 64-bit range would be misread there. 4294967295 is accepted, 4294967296
// and -1 are invalid values, and 3.0 is an invalid type because it is stored as a float.
std::uint32_t read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
      fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  fail(invalid_type_text(v, "u32"));
}

// Whole numbers are accepted too, so 5 reads as 5.0; a number written inside a string is not.
double read_f64(const Json& v) {
  if (!v.is_number()) fail(invalid_type_text(v, "f64"));
  return v.get<double>();
}

// Null is refused here. A field read directly by this function may be left out if it is not
// required, but it may not be given as null.
std::string read_string(const Json& v) {
  if (!v.is_string()) fail(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

// Only true and false pass; 0, 1 and "true" are type errors.
bool read_bool(const Json& v) {
  if (!v.is_boolean()) fail(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

// Null gives an empty value. Anything else goes to `f`, so a wrong type is still an error and is
// not quietly dropped.
template <class T, class F>
std::optional<T> read_optional(const Json& v, F&& f) {
  if (v.is_null()) return std::nullopt;
  return f(v);
}

// The first item that fails throws out of the loop, so a list is read whole or not at all. An
// empty array gives an empty list.
template <class T, class F>
std::vector<T> read_list(const Json& v, F&& f) {
  if (!v.is_array()) fail(invalid_type_text(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(f(item));
  return out;
}

// `read` stores into the record being built through a captured reference, so a table of fields
// must not outlive that record. `required` matters only for the object form.
struct Field {
  const char* name;
  bool required;
  std::function<void(const Json&)> read;
};

// One record: by key from an object, by position from an array. Required fields that were not
// given are reported after every given field has been read, in the order of `fields`.
void read_record(const Json& v, const char* record, const std::vector<Field>& fields) {
  // Marks fields by their position in `fields`, so the check after the loop can tell a field that
  // was left out from one given with its default value.
  std::vector<bool> seen(fields.size(), false);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < fields.size(); ++i) {
        // A key that matches no field runs through the inner loop without effect, which is how
        // unknown keys are skipped.
        if (it.key() != fields[i].name) continue;
        if (seen[i]) fail(fmt::format("duplicate field `{}`", fields[i].name));
        seen[i] = true;
        fields[i].read(it.value());
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) fail(fmt::format("missing field `{}`", fields[i].name));
    return;
  }
  if (v.is_array()) {
    // The array form has no names, so the order of each table below is part of the format: moving
    // an entry changes what existing arrays mean. Fields that are not required must be present as
    // well; ["a"] read as a MarkPrefIn fails with length 1 where 2 elements are expected.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size())
        fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, record,
                         fields.size()));
      fields[i].read(v[i]);
    }
    // Checked after the elements are read, so a wrong type in one of them is reported before the
    // surplus length.
    if (v.size() > fields.size())
      fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return;
  }
  // Null, strings, numbers and booleans end here, since a record is either an object or an array.
  fail(invalid_type_text(v, fmt::format("struct {}", record)));
}

// Both fields may be absent or null, so {} is a valid preference with nothing set. That differs
// from a null "aiMark", for which this reader is not called at all.
MarkPrefIn read_mark_pref(const Json& v) {
  MarkPrefIn m;
  read_record(
      v, "MarkPrefIn",
      {{"mode", false, [&](const Json& x) { m.mode = read_optional<std::string>(x, read_string); }},
       {"text", false,
        [&](const Json& x) { m.text = read_optional<std::string>(x, read_string); }}});
  return m;
}

// Only "index" and "duration" must be given. "video" may also be null, while the card texts,
// "dialogue" and "keepNativeAudio" may be left out but not null.
ComposeShot read_compose_shot(const Json& v) {
  ComposeShot s;
  read_record(
      v, "ComposeShot",
      {{"index", true, [&](const Json& x) { s.index = read_u32(x); }},
       {"video", false,
        [&](const Json& x) { s.video = read_optional<std::string>(x, read_string); }},
       {"keepNativeAudio", false, [&](const Json& x) { s.keep_native_audio = read_bool(x); }},
       {"duration", true, [&](const Json& x) { s.duration = read_f64(x); }},
       {"cardTitle", false, [&](const Json& x) { s.card_title = read_string(x); }},
       {"cardSub", false, [&](const Json& x) { s.card_sub = read_string(x); }},
       {"cardDesc", false, [&](const Json& x) { s.card_desc = read_string(x); }},
       {"dialogue", false, [&](const Json& x) { s.dialogue = read_string(x); }}});
  return s;
}

// Speed, volume, transition length and filter accept null as not given; "text" and "transitionIn"
// do not. Only types are checked: the order of "srcIn" and "srcOut" and the sign of the times are
// passed on as they came.
EdlSegmentIn read_segment(const Json& v) {
  EdlSegmentIn s;
  read_record(
      v, "EdlSegmentIn",
      {{"index", true, [&](const Json& x) { s.index = read_u32(x); }},
       {"assetPath", true, [&](const Json& x) { s.asset_path = read_string(x); }},
       {"srcIn", true, [&](const Json& x) { s.src_in = read_f64(x); }},
       {"srcOut", true, [&](const Json& x) { s.src_out = read_f64(x); }},
       {"at", true, [&](const Json& x) { s.at = read_f64(x); }},
       {"dur", true, [&](const Json& x) { s.dur = read_f64(x); }},
       {"speed", false, [&](const Json& x) { s.speed = read_optional<double>(x, read_f64); }},
       {"volume", false, [&](const Json& x) { s.volume = read_optional<double>(x, read_f64); }},
       {"text", false, [&](const Json& x) { s.text = read_string(x); }},
       {"transitionIn", false, [&](const Json& x) { s.transition_in = read_string(x); }},
       {"transDur", false,
        [&](const Json& x) { s.trans_dur = read_optional<double>(x, read_f64); }},
       {"filter", false,
        [&](const Json& x) { s.filter = read_optional<std::string>(x, read_string); }}});
  return s;
}

// Both times are required, so a filler without a start or a length refuses the whole request.
EdlFillerIn read_filler(const Json& v) {
  EdlFillerIn f;
  read_record(v, "EdlFillerIn",
              {{"at", true, [&](const Json& x) { f.at = read_f64(x); }},
               {"dur", true, [&](const Json& x) { f.dur = read_f64(x); }}});
  return f;
}

// JSON has no NaN or infinity, so such a value becomes null. Zero and negative numbers are finite
// and are kept.
OJson number_or_null(double d) { return std::isfinite(d) ? OJson(d) : OJson(nullptr); }

}  // namespace

// An error inside a single shot or the mark preference passes straight through as RecordError, so
// the caller gets a complete request or none.
ComposeRequest read_compose_request(const Json& v) {
  ComposeRequest r;
  read_record(
      v, "ComposeRequest",
      {{"workTitle", true, [&](const Json& x) { r.work_title = read_string(x); }},
       {"episodeNo", true, [&](const Json& x) { r.episode_no = read_u32(x); }},
       {"outDir", true, [&](const Json& x) { r.out_dir = read_string(x); }},
       {"shots", true,
        [&](const Json& x) { r.shots = read_list<ComposeShot>(x, read_compose_shot); }},
       {"bgm", false, [&](const Json& x) { r.bgm = read_optional<std::string>(x, read_string); }},
       {"bgmVolume", false,
        [&](const Json& x) { r.bgm_volume = read_optional<double>(x, read_f64); }},
       {"aiMark", false,
        [&](const Json& x) { r.ai_mark = read_optional<MarkPrefIn>(x, read_mark_pref); }}});
  return r;
}

// "width", "height", "fps" and "totalDur" keep the initial values of the struct when left out, but
// null for them is a type error. "fillers" may be left out too, whereas "segments" must be there,
// even if only as an empty array.
RenderEdlRequest read_render_edl_request(const Json& v) {
  RenderEdlRequest r;
  read_record(
      v, "RenderEdlRequest",
      {{"title", true, [&](const Json& x) { r.title = read_string(x); }},
       {"outDir", true, [&](const Json& x) { r.out_dir = read_string(x); }},
       {"width", false, [&](const Json& x) { r.width = read_u32(x); }},
       {"height", false, [&](const Json& x) { r.height = read_u32(x); }},
       {"fps", false, [&](const Json& x) { r.fps = read_u32(x); }},
       {"totalDur", false, [&](const Json& x) { r.total_dur = read_f64(x); }},
       {"segments", true,
        [&](const Json& x) { r.segments = read_list<EdlSegmentIn>(x, read_segment); }},
       {"fillers", false,
        [&](const Json& x) { r.fillers = read_list<EdlFillerIn>(x, read_filler); }},
       {"bgm", false, [&](const Json& x) { r.bgm = read_optional<std::string>(x, read_string); }},
       {"bgmVolume", false,
        [&](const Json& x) { r.bgm_volume = read_optional<double>(x, read_f64); }},
       {"aiMark", false,
        [&](const Json& x) { r.ai_mark = read_optional<MarkPrefIn>(x, read_mark_pref); }}});
  return r;
}

// These keys are what the page reads, so renaming a C++ member must leave them alone. A duration
// that is not finite reaches the page as null.
OJson to_json(const ComposeResult& r) {
  OJson o = OJson::object();
  o["output"] = r.output;
  o["durationSec"] = number_or_null(r.duration_sec);
  o["segments"] = r.segments;
  o["withVoice"] = r.with_voice;
  o["placeholder"] = r.placeholder;
  o["note"] = r.note;
  return o;
}

// The duration can be null here as well, so a reader of this answer has to allow for it.
OJson to_json(const RenderEdlResult& r) {
  OJson o = OJson::object();
  o["output"] = r.output;
  o["durationSec"] = number_or_null(r.duration_sec);
  o["segments"] = r.segments;
  o["fillers"] = r.fillers;
  o["note"] = r.note;
  return o;
}

// The percentage is null when it is not a finite number, as a division by a zero total could make
// it.
OJson to_json(const ComposeProgress& p) {
  OJson o = OJson::object();
  o["phase"] = p.phase;
  o["done"] = p.done;
  o["total"] = p.total;
  o["percent"] = number_or_null(p.percent);
  o["message"] = p.message;
  return o;
}

// Progress is only informative, so no exception leaves this function and a failed event cannot end
// the render. False means there was no event sink or that building or sending the event threw;
// true means only that emit() returned.
bool emit_compose_progress(const CommandContext& ctx, const ComposeProgress& p) {
  if (!ctx.events) return false;
  try {
    ctx.emit(kProgressEvent, to_json(p));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quorix::video_compose
