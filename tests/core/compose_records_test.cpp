// Reading the render requests: defaults, null handling, integers, the array form, unknown keys,
// and the messages the page sees through the dispatcher.
#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"
#include "video_compose/records.h"

using namespace quorix;
using namespace quorix::video_compose;

namespace {

// Holds the four required request keys and one shot with only its two required keys, so every
// optional field is absent. Each call parses a fresh object, so a test can overwrite keys without
// affecting another case.
Json base_request() {
  return Json::parse(R"({"workTitle":"t","episodeNo":3,"outDir":"/tmp/x",
    "shots":[{"index":1,"duration":2}]})");
}

// The reader's message for a request; "" when it is accepted.
template <class Record>
std::string read_error(Record (*read)(const Json&), const Json& req) {
  // Only RecordError becomes text. Any other exception type escapes to the test framework and
  // fails the test, so it can't pass for an accepted request.
  try {
    read(req);
  } catch (const RecordError& e) {
    return e.what();
  }
  return "";
}

// Taking the reader as a function pointer lets the template deduce Record, so both request types
// share one try/catch and the tables compare plain strings.
std::string compose_error(const Json& req) { return read_error(read_compose_request, req); }
std::string edl_error(const Json& req) { return read_error(read_render_edl_request, req); }

}  // namespace

// The table pins exact wording as well as acceptance. Integers are judged by JSON type before
// range: 3.0 is refused as floating point although its value is whole, while 4294967295 is the
// last u32 accepted and 4294967296 is out of range. Null is accepted for bgm, bgmVolume and aiMark
// but refused for a shot's dialogue and keepNativeAudio. In the array form elements are checked in
// order, so [1,null,"no"] reports the bad boolean in third place, not its short length.
TEST(ComposeRecords, ComposeRequestMessages) {
  struct Case {
    const char* patch;  // merged into the base request
    const char* want;   // "" = accepted
  } cases[] = {
      {R"({"episodeNo":3})", ""},
      {R"({"episodeNo":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"episodeNo":3.5})", "invalid type: floating point `3.5`, expected u32"},
      {R"({"episodeNo":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"episodeNo":4294967295})", ""},
      {R"({"episodeNo":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"episodeNo":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"workTitle":null})", "invalid type: null, expected a string"},
      {R"({"workTitle":5})", "invalid type: integer `5`, expected a string"},
      {R"({"shots":{}})", "invalid type: map, expected a sequence"},
      {R"({"shots":[]})", ""},
      {R"({"bgm":null,"bgmVolume":null,"aiMark":null})", ""},
      {R"({"bgmVolume":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"aiMark":{}})", ""},
      {R"({"aiMark":{"mode":null,"text":null}})", ""},
      {R"({"aiMark":{"mode":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"aiMark":"off"})", "invalid type: string \"off\", expected struct MarkPrefIn"},
      {R"({"label":"ignored","extra":{"a":[1]}})", ""},
      {R"({"shots":[{"index":1,"duration":2,"dialogue":null}]})",
       "invalid type: null, expected a string"},
      {R"({"shots":[{"index":1,"duration":2,"keepNativeAudio":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"shots":[{"index":1,"duration":2,"keepNativeAudio":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"shots":[{"index":1,"duration":"2"}]})", "invalid type: string \"2\", expected f64"},
      {R"({"shots":[{"duration":2}]})", "missing field `index`"},
      {R"({"shots":[{}]})", "missing field `index`"},
      {R"({"shots":[{"index":1}]})", "missing field `duration`"},
      {R"({"shots":[{"index":1,"duration":2,"label":"x"}]})", ""},
      {R"({"shots":[[1,null,true,2,"a","b","c","d"]]})", ""},
      {R"({"shots":[[1,null]]})", "invalid length 2, expected struct ComposeShot with 8 elements"},
      {R"({"shots":[[1,null,true,2,"a","b","c","d",9]]})",
       "invalid length 9, expected fewer elements in array"},
      {R"({"shots":[[1,null,"no"]]})", "invalid type: string \"no\", expected a boolean"},
      {R"({"shots":["x"]})", "invalid type: string \"x\", expected struct ComposeShot"},
  };
  for (const auto& c : cases) {
    Json req = base_request();
    Json patch = Json::parse(c.patch);
    // Replacement is by whole top-level key, not a deep merge: a patch with "shots" drops the base
    // shot entirely, which is why the shot cases spell out index and duration again.
    for (auto& [k, v] : patch.items()) req[k] = v;
    EXPECT_EQ(compose_error(req), c.want) << c.patch;
  }
}

// When several fields are missing, only the first in record order is named, whatever the order of
// keys in the JSON.
TEST(ComposeRecords, MissingFieldsInTableOrderAndOtherShapes) {
  EXPECT_EQ(compose_error(Json::object()), "missing field `workTitle`");
  // Both episodeNo and shots are missing here; episodeNo comes first and is the one reported.
  EXPECT_EQ(compose_error(Json::parse(R"({"workTitle":"t","outDir":"x"})")),
            "missing field `episodeNo`");
  EXPECT_EQ(compose_error(Json::parse(R"({"workTitle":"t","episodeNo":1,"shots":[]})")),
            "missing field `outDir`");
  EXPECT_EQ(compose_error(Json::parse(R"({"workTitle":"t","episodeNo":1,"outDir":"x"})")),
            "missing field `shots`");
  // The literal converts to a JSON string value and is not parsed as JSON text, so this tests a
  // request that is a bare string.
  EXPECT_EQ(compose_error("text"), "invalid type: string \"text\", expected struct ComposeRequest");
  // Optional fields can't be left off the end of the array form. Four elements cover every
  // required field yet are refused; the same four followed by three nulls are accepted below.
  EXPECT_EQ(compose_error(Json::parse(R"(["t",1,"x",[]])")),
            "invalid length 4, expected struct ComposeRequest with 7 elements");
  EXPECT_EQ(compose_error(Json::parse(R"(["t",1,"x",[],null,null,null])")), "");
}

TEST(ComposeRecords, DefaultsAndValues) {
  Json req = Json::parse(R"({"workTitle":"剧","episodeNo":7,"outDir":"/o","bgmVolume":0.5,
    "shots":[{"index":0,"duration":3.5,"video":"/v.mp4"},{"index":2,"duration":1,"video":null,
      "keepNativeAudio":true,"cardTitle":"T","cardSub":"S","cardDesc":"D","dialogue":"L"}],
    "aiMark":{"mode":"custom","text":"m"}})");
  ComposeRequest r = read_compose_request(req);
  EXPECT_EQ(r.work_title, "剧");
  EXPECT_EQ(r.episode_no, 7u);
  ASSERT_EQ(r.shots.size(), 2u);
  EXPECT_EQ(r.shots[0].video, "/v.mp4");
  // The first shot omits keepNativeAudio and dialogue, which then read as false and an empty
  // string. Leaving a key out is therefore allowed where an explicit null is not.
  EXPECT_FALSE(r.shots[0].keep_native_audio);
  EXPECT_EQ(r.shots[0].dialogue, "");
  // An explicit null video gives an empty optional, not an error.
  EXPECT_FALSE(r.shots[1].video);
  EXPECT_TRUE(r.shots[1].keep_native_audio);
  EXPECT_EQ(r.shots[1].card_desc, "D");
  EXPECT_FALSE(r.bgm);
  EXPECT_EQ(r.bgm_volume, 0.5);
  // Must be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(r.ai_mark);
  EXPECT_EQ(r.ai_mark->mode, "custom");
  EXPECT_FALSE(read_compose_request(base_request()).ai_mark);
}

TEST(ComposeRecords, RenderEdlRequestMessages) {
  // Carries only the required keys, so the checks below see the defaults. It is also the base that
  // the table patches.
  Json ok = Json::parse(R"({"title":"e","outDir":"/o","segments":[
    {"index":1,"assetPath":"/a.mp4","srcIn":0,"srcOut":2,"at":0,"dur":2}]})");
  RenderEdlRequest r = read_render_edl_request(ok);
  EXPECT_EQ(r.width, 0u);
  EXPECT_EQ(r.total_dur, 0);
  EXPECT_TRUE(r.fillers.empty());
  EXPECT_FALSE(r.segments[0].speed);
  EXPECT_EQ(r.segments[0].transition_in, "");

  // Here width and fillers have defaults when absent but refuse null. The case with both speed and
  // text null is refused for text, expecting a string, which shows that the null speed was
  // accepted.
  struct Case {
    const char* patch;
    const char* want;
  } cases[] = {
      {R"({"width":720,"height":1280,"fps":25,"totalDur":2})", ""},
      {R"({"width":null})", "invalid type: null, expected u32"},
      {R"({"fps":29.97})", "invalid type: floating point `29.97`, expected u32"},
      {R"({"fillers":null})", "invalid type: null, expected a sequence"},
      {R"({"fillers":[{"at":1}]})", "missing field `dur`"},
      {R"({"fillers":[[1]]})", "invalid length 1, expected struct EdlFillerIn with 2 elements"},
      {R"({"fillers":[[1,2]]})", ""},
      {R"({"segments":[{"index":1}]})", "missing field `assetPath`"},
      {R"({"segments":[{"index":1,"assetPath":"a","srcIn":0,"srcOut":1,"dur":1}]})",
       "missing field `at`"},
      {R"({"segments":[[1,"a",0,1,0,1]]})",
       "invalid length 6, expected struct EdlSegmentIn with 12 elements"},
      {R"({"segments":[[1,"a",0,1,0,1,null,null,"","fade",0.5,"warm"]]})", ""},
      {R"({"segments":[{"index":1,"assetPath":"a","srcIn":0,"srcOut":1,"at":0,"dur":1,"speed":null,"text":null}]})",
       "invalid type: null, expected a string"},
      {R"({"segments":[{"index":1,"assetPath":"a","srcIn":0,"srcOut":1,"at":0,"dur":1,"filter":7}]})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    // Patches a copy, so one case's keys don't carry over into the next.
    Json req = ok;
    Json patch = Json::parse(c.patch);
    for (auto& [k, v] : patch.items()) req[k] = v;
    EXPECT_EQ(edl_error(req), c.want) << c.patch;
  }
  EXPECT_EQ(edl_error(Json::parse(R"({"title":"e","segments":[]})")), "missing field `outDir`");
  // Title and segments are both missing; title is reported because it comes first in the record.
  EXPECT_EQ(edl_error(Json::parse(R"({"outDir":"o"})")), "missing field `title`");
  EXPECT_EQ(edl_error(Json::parse(R"({"title":"e","outDir":"o"})")), "missing field `segments`");
}

// Comparing the dumped text, not parsed JSON, makes key order and number format part of the check:
// 6.0 must keep its decimal point.
TEST(ComposeRecords, ResultsAndProgressAreWrittenInRecordOrder) {
  // JSON has no NaN or infinity, so a non-finite percent or duration is expected as null, with its
  // key still present.
  ComposeProgress p{"segment", 1, 3, std::nan(""), "m"};
  EXPECT_EQ(dump_compact(to_json(p)),
            R"({"phase":"segment","done":1,"total":3,"percent":null,"message":"m"})");
  ComposeResult c{"/o/x.mp4", 6.0, 3, 1, 1, "n"};
  EXPECT_EQ(
      dump_compact(to_json(c)),
      R"({"output":"/o/x.mp4","durationSec":6.0,"segments":3,"withVoice":1,"placeholder":1,"note":"n"})");
  RenderEdlResult e{"/o/y.mp4", INFINITY, 2, 1, ""};
  EXPECT_EQ(dump_compact(to_json(e)),
            R"({"output":"/o/y.mp4","durationSec":null,"segments":2,"fillers":1,"note":""})");
}

// The dispatcher puts the argument and command names in front of the reader's message, and uses
// the same prefix when the req key itself is absent.
TEST(ComposeRecords, DispatcherWrapsTheReadersMessage) {
  quorix::test::TempDir tmp;
  CommandContext ctx;
  ctx.caller_folders = {tmp.path()};
  auto r = quorix::test::dispatch_and_wait(
      "compose_episode", Json::parse(R"({"req":{"workTitle":"t","episodeNo":1.0}})"), ctx);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "invalid args `req` for command `compose_episode`: invalid type: floating point `1.0`, "
            "expected u32");
  r = quorix::test::dispatch_and_wait("compose_episode", Json::object(), ctx);
  EXPECT_EQ(r.error,
            "invalid args `req` for command `compose_episode`: command compose_episode missing "
            "required key req");
  // An empty shot list is read, then refused by the composition, before anything is created.
  Json req = base_request();
  req["shots"] = Json::array();
  // Points at a folder that doesn't exist yet inside the temporary one, so finding it afterwards
  // would mean the refused command had created it.
  req["outDir"] = (tmp / "out").string();
  r = quorix::test::dispatch_and_wait("compose_episode", Json{{"req", req}}, ctx);
  EXPECT_EQ(r.error, "这部作品还没有镜头，先把剧本拆成分镜再合成。");
  EXPECT_FALSE(std::filesystem::exists(tmp / "out"));
}
