// Stored works through the real dispatcher: ids, the stored layout, summaries, the listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/works.h"
#include "lib/workspace_files.h"
#include "test_support.h"
#include "workspace_fake_platform.h"

using namespace quorix;
namespace fs = std::filesystem;

namespace {

fs::path workspace_of(const test::WorkspaceFixture& f) { return f.ctx.dirs.app_data / "workspace"; }

// Arrays nested `depth` deep around `leaf` (built by moves: no copy recurses).
Json nested(size_t depth, Json leaf) {
  for (size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(leaf));
    leaf = std::move(outer);
  }
  return leaf;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(WorkspaceWorks, IdsAreLettersDigitsUnderscoresAndHyphens) {
  test::WorkspaceFixture f;
  struct Case {
    Json id;
    std::string error;  // "" when stored
  } cases[] = {
      {"Ab_9-z", ""},
      {"w", ""},
      {"", "非法的作品 ID"},
      {"a.b", "非法的作品 ID"},
      {"a b", "非法的作品 ID"},
      {"作品", "非法的作品 ID"},
      {"../x", "非法的作品 ID"},
      {"a/b", "非法的作品 ID"},
      {std::string(kMaxWorkIdLength, 'a'), ""},
      {std::string(kMaxWorkIdLength + 1, 'a'), "非法的作品 ID"},
      // Longer than a file name may be: the id is refused, not the system's "File name too long".
      {std::string(300, 'a'), "非法的作品 ID"},
      {5, "作品缺少 id 字段"},
      {nullptr, "作品缺少 id 字段"},
  };
  for (const auto& c : cases) {
    auto r = f.call("save_work", {{"data", {{"id", c.id}, {"title", "t"}}}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << c.id << r.error;
      EXPECT_TRUE(fs::is_regular_file(workspace_of(f) / (c.id.get<std::string>() + ".json")));
    } else {
      EXPECT_FALSE(r.ok) << c.id;
      EXPECT_EQ(r.error, c.error) << c.id;
    }
  }
  EXPECT_EQ(f.call("save_work", {{"data", Json::array()}}).error, "作品缺少 id 字段");
  EXPECT_EQ(f.call("save_work", {{"data", {{"title", "x"}}}}).error, "作品缺少 id 字段");
  // Nothing but the two good works was written.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(workspace_of(f)))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Ab_9-z.json", std::string(kMaxWorkIdLength, 'a') + ".json", "w.json"}));
  // The same rule for loading and deleting, before the folder is touched.
  for (const std::string& id : {std::string("a.b"), std::string(), std::string(300, 'a')}) {
    EXPECT_EQ(f.call("load_work", {{"id", id}}).error, "非法的作品 ID") << id;
    EXPECT_EQ(f.call("delete_work", {{"id", id}}).error, "非法的作品 ID") << id;
  }
}

TEST(WorkspaceWorks, StoredTextHasSortedKeysTwoSpacesAndNoFinalNewline) {
  test::WorkspaceFixture f;
  // The page's order is kept in the text of the call; the stored file sorts every level.
  Json data =
      Json::parse(R"({"title":"标题\"\n","id":"w1","episodes":[{"z":1,"a":[],"m":{}}],)"
                  R"("n":{"b":0.1,"a":-0.0,"B":1e300,"c":12345678901234567890,"d":-7,"e":2.0}})");
  auto r = f.call("save_work", {{"data", data}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string expected =
      "{\n"
      "  \"episodes\": [\n"
      "    {\n"
      "      \"a\": [],\n"
      "      \"m\": {},\n"
      "      \"z\": 1\n"
      "    }\n"
      "  ],\n"
      "  \"id\": \"w1\",\n"
      "  \"n\": {\n"
      "    \"B\": 1e+300,\n"
      "    \"a\": -0.0,\n"
      "    \"b\": 0.1,\n"
      "    \"c\": 12345678901234567890,\n"
      "    \"d\": -7,\n"
      "    \"e\": 2.0\n"
      "  },\n"
      "  \"title\": \"标题\\\"\\n\"\n"
      "}";
  EXPECT_EQ(test::read_file(workspace_of(f) / "w1.json"), expected);
  // The size known before the text is built is the text's size.
  for (const Json& doc : {data, Json::object(), nested(5, Json::object({{"k\"", "\u0001"}}))})
    EXPECT_EQ(work_text_size(doc, SIZE_MAX), write_work_text(doc).size()) << doc.dump();
  auto loaded = f.call("load_work", {{"id", "w1"}});
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(
      dump_compact(loaded.value),
      R"({"episodes":[{"a":[],"m":{},"z":1}],"id":"w1","n":{"B":1e+300,"a":-0.0,"b":0.1,"c":12345678901234567890,"d":-7,"e":2.0},"title":"标题\"\n"})");
}

TEST(WorkspaceWorks, SummaryCountsAndDefaults) {
  test::WorkspaceFixture f;
  struct Case {
    const char* doc;
    const char* summary;
  } cases[] = {
      {R"({"id":"a","title":"T","category":"C","stage":"s","mode":"m","createdAt":"c","updatedAt":"u",
          "episodes":[{"shots":[{"status":"done"},{"status":"Done"},{}]},{"shots":[{"status":"x"},{"status":"done "}]}]})",
       R"({"id":"a","title":"T","category":"C","stage":"s","mode":"m","episodeCount":2,"shotCount":5,"doneShotCount":1,"createdAt":"c","updatedAt":"u"})"},
      {R"({"id":"b","title":5,"stage":{},"mode":null,"episodes":{"shots":[1]}})",
       R"({"id":"b","title":"未命名作品","category":"未分类","stage":"scripting","mode":"drama","episodeCount":0,"shotCount":0,"doneShotCount":0,"createdAt":"","updatedAt":""})"},
      {R"({"id":"c","title":"","episodes":[{},{"shots":"x"},7,{"shots":[{"status":"done"}]}]})",
       R"({"id":"c","title":"","category":"未分类","stage":"scripting","mode":"drama","episodeCount":4,"shotCount":1,"doneShotCount":1,"createdAt":"","updatedAt":""})"},
  };
  for (const auto& c : cases) {
    auto r = f.call("save_work", {{"data", Json::parse(c.doc)}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(dump_compact(r.value), c.summary);
  }
}

TEST(WorkspaceWorks, ListingSkipsNamesAndCorruptFilesAndSortsByUpdatedAt) {
  test::WorkspaceFixture f;
  const fs::path ws = workspace_of(f);
  auto save = [&](const char* id, const char* updated) {
    Json d = {{"id", id}};
    if (updated) d["updatedAt"] = updated;
    ASSERT_TRUE(f.call("save_work", {{"data", d}}).ok);
  };
  save("early", "2024-05-01T08:00:00.000Z");
  save("none", nullptr);
  save("late", "2024-05-01T17:30:00.000Z");
  save("tie1", "2024-04-01");
  save("tie2", "2024-04-01");
  save("longer", "2024-05-01T17:30:00.000Z1");
  test::write_file(ws / "_hidden.json", R"({"updatedAt":"9999"})");
  test::write_file(ws / "notes.txt", R"({"updatedAt":"9999"})");
  test::write_file(ws / "caps.JSON", R"({"updatedAt":"9999"})");
  test::write_file(ws / "left.json.tmp", R"({"updatedAt":"9999"})");
  test::write_file(ws / "broken.json", "{not json");
  test::write_file(ws / "arr.json", "[1,2]");
  test::write_file(ws / "latin1.json", std::string("{\"title\":\"\xe9\"}"));
  fs::create_directories(ws / "folder.json");
  // The file's stem is the id, whatever the document says.
  test::write_file(ws / "other.json", R"({"id":"zzz","updatedAt":"2024-04-01"})");

  auto r = f.call("list_works", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> ids;
  for (const auto& s : r.value) ids.push_back(s["id"]);
  // Equal updatedAt keep their listing order, which is the folder's: compare as a set for those.
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{"longer", "late", "early"}));
  std::vector<std::string> ties(ids.begin() + 3, ids.begin() + 6);
  std::sort(ties.begin(), ties.end());
  EXPECT_EQ(ties, (std::vector<std::string>{"other", "tie1", "tie2"}));
  std::vector<std::string> last(ids.begin() + 6, ids.end());
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{"arr", "none"}));
  for (const auto& s : r.value) {
    if (s["id"] == "arr") {
      EXPECT_EQ(
          dump_compact(s),
          R"({"id":"arr","title":"未命名作品","category":"未分类","stage":"scripting","mode":"drama","episodeCount":0,"shotCount":0,"doneShotCount":0,"createdAt":"","updatedAt":""})");
    }
  }
}

// The listing reads a work's fields in one pass over its text without building the document; it
// answers what the summary of the document a load builds answers, also where a key is repeated
// (the last one counts, as in that document) or a field sits where the summary does not look.
TEST(WorkspaceWorks, TheListingAnswersTheSummaryOfTheLoadedDocument) {
  test::WorkspaceFixture f;
  const fs::path ws = workspace_of(f);
  fs::create_directories(ws);
  // Five levels down to a shot and 507 more: the deepest a load reads.
  const auto deep = [](size_t levels) {
    return R"({"episodes":[{"shots":[{"status":"done","x":)" + std::string(levels, '[') +
           std::string(levels, ']') + R"(}]}],"title":"deep"})";
  };
  const std::vector<std::string> texts = {
      R"({"title":"a","title":"b","category":5,"category":"类","stage":"s","stage":[],)"
      R"("mode":{},"mode":"m","createdAt":"c","createdAt":null,"updatedAt":"u1","updatedAt":"u2"})",
      R"({"title":"a","title":{"title":"inner"}})",
      R"({"episodes":[{"shots":[{"status":"done"}]}],"episodes":[{},{}]})",
      R"({"episodes":[{"shots":[{"status":"done"}]}],"episodes":7})",
      R"({"episodes":5,"episodes":[{"shots":[{"status":"done"},{"status":"done"}]}]})",
      R"({"episodes":[{"shots":[{"status":"done"}],"shots":[1,2]},{"shots":[],"shots":[{"status":"done"}]}]})",
      R"({"episodes":[{"shots":[{"status":"done","status":"x"},{"status":"x","status":"done"},)"
      R"({"status":"done","status":{"status":"done"}},{"status":"done","status":["done"]}]}]})",
      // Fields below the places the summary reads are not its fields.
      R"({"meta":{"title":"no","episodes":[{"shots":[1]}]},"list":[{"title":"no"}],"title":"yes"})",
      R"([{"title":"no","episodes":[{"shots":[{"status":"done"}]}]}])",
      R"({"episodes":[[{"shots":[1]}],{"x":{"shots":[1]}},{"shots":[[{"status":"done"}],)"
      R"({"status":"done"},"done",{"x":{"status":"done"}},{"status":["done"]},{"status":"Done"}]}]})",
      R"({"episodes":{"shots":[{"status":"done"}]},"shots":[{"status":"done"}],"status":"done"})",
      R"({"titles":"x","Title":"y","title ":"z","t\u0069tle":"escaped key"})",
      R"({"title":"\u9999\ud83d\ude00\"\\\n","stage":"","mode":"\u0000"})",
      "\xEF\xBB\xBF{\"title\":\"after a byte-order mark\"}",
      " \r\n\t{ \"title\" : \"spaced\" , \"episodes\" : [ { \"shots\" : [ { \"status\" : \"done\" "
      "} ] } ] } \n",
      deep(507),
      R"({"id":"dup","id":"good","title":12.5,"stage":true,"mode":-3,"episodes":null})",
      "{}",
      "[]",
      "\"text\"",
      "42",
      "null",
      "true",
      test::read_file(fs::path(QUORIX_SOURCE_DIR) /
                      "tests/fixtures/home-476b73d/home/.local/share/"
                      "com.lanchuanfang.quorix/workspace/work_candle.json"),
      test::read_file(fs::path(QUORIX_SOURCE_DIR) /
                      "tests/fixtures/home-476b73d/home/.local/share/com.lanchuanfang.quorix/"
                      "workspace/work_rain-lane.json"),
  };
  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string id = fmt::format("c{}", i);
    test::write_file(ws / (id + ".json"), texts[i]);
    auto doc = parse_work_text(texts[i]);
    ASSERT_TRUE(doc) << texts[i] << ": " << doc.error;
    expected[id] = dump_compact(build_work_summary(id, *doc));
  }
  auto listed = f.call("list_works", Json::object());
  ASSERT_TRUE(listed.ok) << listed.error;
  std::map<std::string, std::string> got;
  for (const auto& s : listed.value) got[s["id"]] = dump_compact(s);
  for (const auto& [id, summary] : expected) EXPECT_EQ(got[id], summary) << id;
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_NE(got["c11"].find(R"("title":"escaped key")"), std::string::npos) << got["c11"];
  EXPECT_NE(got["c6"].find(R"("shotCount":4,"doneShotCount":1)"), std::string::npos) << got["c6"];

  // What a load refuses is not listed: trailing text, a second document, a half one, a text
  // that is not UTF-8 in a string or outside one, a level too deep.
  for (const std::string& bad :
       {std::string(R"({"title":"a"} x)"), std::string(R"({"a":1}{"b":2})"),
        std::string(R"({"title":"a")"), std::string("{\"title\":\"\xe9\"}"),
        std::string("{\"t\":1}\xff"), std::string(R"({"t":1,})"), deep(508)}) {
    test::write_file(ws / "bad.json", bad);
    EXPECT_FALSE(f.call("load_work", {{"id", "bad"}}).ok) << bad;
    auto again = f.call("list_works", Json::object());
    ASSERT_TRUE(again.ok) << again.error;
    for (const auto& s : again.value) EXPECT_NE(s["id"], "bad") << bad;
  }
}

// A work is the file it is stored in: a file whose document names another id (copied by hand,
// or written with a repeated key) is listed, loaded and saved again under its own name, and the
// work the inner id names is never touched.
TEST(WorkspaceWorks, AWorkIsListedLoadedAndSavedUnderItsFilesId) {
  struct Case {
    const char* text;   // of w2.json
    const char* other;  // a work of its own beside it, "" for none
  } cases[] = {
      {R"({"id":"other","title":"二","episodes":[{"shots":[{"status":"done"}]}]})", "other"},
      {R"({"id":"dup","id":"good","title":"二"})", "good"},
      {R"({"id":"good","id":"dup","title":"二"})", "good"},
      {R"({"title":"二"})", ""},
      {R"({"id":7,"title":"二"})", ""},
      {R"({"id":"w2","title":"二"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::WorkspaceFixture f;
    const fs::path ws = workspace_of(f);
    std::string other_text;
    if (*c.other) {
      ASSERT_TRUE(f.call("save_work", {{"data", {{"id", c.other}, {"title", "别的作品"}}}}).ok);
      other_text = test::read_file(ws / (std::string(c.other) + ".json"));
    }
    test::write_file(ws / "w2.json", c.text);

    auto listed = f.call("list_works", Json::object());
    ASSERT_TRUE(listed.ok) << listed.error;
    std::map<std::string, std::string> titles;
    for (const auto& s : listed.value) titles[s["id"]] = s["title"];
    std::map<std::string, std::string> want = {{"w2", "二"}};
    if (*c.other) want[c.other] = "别的作品";
    EXPECT_EQ(titles, want);

    auto loaded = f.call("load_work", {{"id", "w2"}});
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(loaded.value["id"], "w2");
    // Nothing else of the document changes.
    Json stored = Json::parse(c.text);
    stored["id"] = "w2";
    EXPECT_EQ(dump_compact(loaded.value), dump_compact(to_result_json(stored)));

    // The page saves what it loaded: the file it came from, and no other.
    auto saved = f.call("save_work", {{"data", Json::parse(loaded.value.dump())}});
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value["id"], "w2");
    EXPECT_EQ(test::read_file(ws / "w2.json"), write_work_text(stored));
    std::vector<std::string> names = {"w2.json"};
    if (*c.other) {
      names.push_back(std::string(c.other) + ".json");
      EXPECT_EQ(test::read_file(ws / names.back()), other_text);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(ws), names);
  }
}

TEST(WorkspaceWorks, LoadDeleteAndUnreadableFiles) {
  test::WorkspaceFixture f;
  EXPECT_EQ(f.call("load_work", {{"id", "never"}}).error, "作品不存在: never");
  auto del = f.call("delete_work", {{"id", "never"}, {"flag", true}});
  EXPECT_TRUE(del.ok);
  EXPECT_TRUE(del.value.is_null());

  const fs::path ws = workspace_of(f);
  test::write_file(ws / "bad.json", "{\"a\":");
  auto bad = f.call("load_work", {{"id", "bad"}});
  EXPECT_EQ(bad.error.rfind("作品文件解析失败: ", 0), 0u) << bad.error;

  // A file that is there but cannot be read is not reported as missing.
  fs::create_directories(ws / "dir.json");
  auto dir = f.call("load_work", {{"id", "dir"}});
  EXPECT_EQ(dir.error, "读取作品文件失败: Is a directory");
  test::write_file(ws / "latin.json", std::string("\"\xe9\""));
  EXPECT_EQ(f.call("load_work", {{"id", "latin"}}).error,
            "读取作品文件失败: 文件不是有效的 UTF-8 文本");

  ASSERT_TRUE(f.call("save_work", {{"data", {{"id", "gone"}}}}).ok);
  EXPECT_TRUE(f.call("delete_work", {{"id", "gone"}}).ok);
  EXPECT_FALSE(fs::exists(ws / "gone.json"));
  EXPECT_EQ(f.call("delete_work", {{"id", "dir"}}).error.rfind("删除失败: ", 0), 0u);
}

TEST(WorkspaceWorks, DeepOrHugeDocumentsAreRefusedBeforeAnythingIsWritten) {
  test::WorkspaceFixture f;
  const fs::path ws = workspace_of(f);
  // The document itself is the first level: "x" holding 511 arrays makes 512.
  struct Case {
    const char* id;
    Json x;
    std::string error;  // "" when stored
  } cases[] = {
      {"d512", nested(511, 1), ""},
      {"d513", nested(512, 1), "作品层级超过 512 层，无法保存"},
      // Far deeper requests never reach the command: the page bridge refuses to read them.
      {"d2000", nested(2000, 1), "作品层级超过 512 层，无法保存"},
      // 140 kB sent, but 70,000 numbers indented by 1,000 blanks each would take 70 MB.
      {"wide", nested(499, Json(std::vector<int>(70000, 0))), "作品超过 64 MB，无法保存"},
  };
  for (auto& c : cases) {
    auto r = f.call("save_work", {{"data", {{"id", c.id}, {"x", std::move(c.x)}}}});
    if (c.error.empty())
      EXPECT_TRUE(r.ok) << c.id << ": " << r.error;
    else
      EXPECT_EQ(r.error, c.error) << c.id;
  }
  EXPECT_EQ(names_in(ws), std::vector<std::string>{"d512.json"});
  auto kept = f.call("load_work", {{"id", "d512"}});
  ASSERT_TRUE(kept.ok) << kept.error;

  // Written by someone else: refused on load with a text, never followed down 50,000 levels.
  test::write_file(ws / "deep.json",
                   "{\"x\":" + std::string(50000, '[') + std::string(50000, ']') + "}");
  EXPECT_EQ(f.call("load_work", {{"id", "deep"}}).error, "作品文件过大，无法读取: 层级超过 512 层");
  // Brackets inside strings are not levels.
  test::write_file(ws / "brackets.json", "{\"t\":\"" + std::string(600, '[') + "\\\"\"}");
  EXPECT_TRUE(f.call("load_work", {{"id", "brackets"}}).ok);
}

TEST(WorkspaceWorks, OnlyRegularFilesOfBoundedSizeAreRead) {
  test::WorkspaceFixture f;
  const fs::path ws = workspace_of(f);
  ASSERT_TRUE(f.call("save_work", {{"data", {{"id", "good"}}}}).ok);
  ASSERT_EQ(::mkfifo((ws / "fifo.json").c_str(), 0600), 0);  // would block a reader forever
  fs::create_symlink("/dev/zero", ws / "zero.json");         // would never end
  { std::ofstream big(ws / "big.json"); }
  fs::resize_file(ws / "big.json", (std::uintmax_t{64} << 20) + 1);
  test::write_file(ws / "target.txt", R"({"title":"链接"})");
  fs::create_symlink(ws / "target.txt", ws / "linked.json");  // a link to a regular file reads
  // Small, but every listing would follow it down 50,000 levels.
  test::write_file(ws / "deep.json",
                   "{\"x\":" + std::string(50000, '[') + std::string(50000, ']') + "}");
  struct Case {
    const char* id;
    std::string error;
  } cases[] = {
      {"fifo", "读取作品文件失败: 不是普通文件"},
      {"zero", "读取作品文件失败: 不是普通文件"},
      {"big", "读取作品文件失败: 文件超过 64 MB"},
      {"deep", "作品文件过大，无法读取: 层级超过 512 层"},
      {"linked", ""},
  };
  for (const auto& c : cases) {
    auto r = f.call("load_work", {{"id", c.id}});
    EXPECT_EQ(r.error, c.error) << c.id;
  }
  auto listed = f.call("list_works", Json::object());
  ASSERT_TRUE(listed.ok) << listed.error;
  std::vector<std::string> ids;
  for (const auto& s : listed.value) ids.push_back(s["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "linked"}));
}

// A file of many empty objects is small for its count: the parse stops at the element limit (the
// test's limit stands for kMaxWorkElements) and the other works still list.
TEST(WorkspaceWorks, TheParseStopsAtTheElementLimit) {
  test::WorkspaceFixture f;
  const fs::path ws = workspace_of(f);
  ASSERT_TRUE(f.call("save_work", {{"data", {{"id", "good"}, {"title", "好"}}}}).ok);
  const WorkReadLimits limits{kMaxWorkDepth, 1000};
  auto empties = [](size_t n) {  // an array of n empty objects: n + 1 elements
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]";
  };
  test::write_file(ws / "at.json", empties(999));
  test::write_file(ws / "many.json", empties(1000));
  test::write_file(ws / "pairs.json", "{\"a\":" + empties(997) + ",\"b\":1}");  // 1000 with keys

  struct Case {
    std::string text;
    std::string error;  // "" when read
  } cases[] = {
      {empties(999), ""},
      {empties(1000), "元素超过 1000 个"},
      {"{\"a\":" + empties(997) + ",\"b\":1}", ""},
      {"{\"a\":" + empties(997) + ",\"b\":[1]}", "元素超过 1000 个"},
      {std::string(512, '[') + std::string(512, ']'), ""},
      {std::string(513, '[') + std::string(513, ']'), "层级超过 512 层"},
  };
  for (const auto& c : cases) {
    auto doc = parse_work_text(c.text, limits);
    EXPECT_EQ(doc.error, c.error) << c.text.substr(0, 40);
  }

  test::TempDir logs;
  log::Settings to_file;
  to_file.file = logs / "log.txt";
  to_file.console = log::ConsoleStream::None;
  log::init(to_file);
  auto listed = list_works(f.ctx, limits);
  auto loaded = load_work(f.ctx, "many", limits);
  const std::string log_text = test::read_file(logs / "log.txt");
  log::init({});
  ASSERT_TRUE(listed.ok) << listed.error;
  std::vector<std::string> ids;
  for (const auto& w : listed.value) ids.push_back(w["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"at", "good", "pairs"}));
  EXPECT_EQ(loaded.error, "作品文件过大，无法读取: 元素超过 1000 个");
  // Too large is not damaged.
  EXPECT_NE(
      log_text.find("跳过过大的作品文件: " + (ws / "many.json").string() + "（元素超过 1000 个）"),
      std::string::npos)
      << log_text;
  EXPECT_EQ(log_text.find("损坏"), std::string::npos) << log_text;

  // A work past the real limit is not saved either, so every saved work loads again.
  Json wide = Json::array();
  for (size_t i = 0; i < kMaxWorkElements; ++i) wide.push_back(0);
  EXPECT_EQ(f.call("save_work", {{"data", {{"id", "wide"}, {"x", std::move(wide)}}}}).error,
            "作品超过 10000000 个元素，无法保存");
  EXPECT_FALSE(fs::exists(ws / "wide.json"));
}

// A long series as an earlier version saved it: 300 episodes of 150 shots, over a million
// elements, under the byte limit. It is saved, listed and loaded, and not called damaged.
TEST(WorkspaceWorks, ALongSeriesSavesListsAndLoads) {
  test::WorkspaceFixture f;
  Json episodes = Json::array();
  for (int e = 0; e < 300; ++e) {
    Json shots = Json::array();
    for (int s = 0; s < 150; ++s)
      shots.push_back({{"id", fmt::format("e{}-s{}", e, s)},
                       {"index", s},
                       {"status", s % 3 ? "pending" : "done"},
                       {"prompt", std::string(40, 'p')},
                       {"duration", 5.5},
                       {"camera", {{"angle", "平视"}, {"move", "推"}, {"lens", 35}}},
                       {"characters", {"c1", "c2", "c3"}},
                       {"video", {{"url", "https://cdn.example/v.mp4"}, {"w", 1280}, {"h", 720}}},
                       {"tags", {"a", "b"}},
                       {"ratio", "16:9"},
                       {"seed", 7},
                       {"negative", ""}});
    episodes.push_back({{"id", fmt::format("e{}", e)}, {"title", "第一集"}, {"shots", shots}});
  }
  const Json work = {{"id", "series"}, {"title", "长剧"}, {"episodes", std::move(episodes)}};
  ASSERT_TRUE(json_more_elements_than(work, 1'081'000));
  auto saved = f.call("save_work", {{"data", work}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value["shotCount"], 45000);
  EXPECT_LT(fs::file_size(workspace_of(f) / "series.json"), kMaxWorkTextBytes);

  test::TempDir logs;
  log::Settings to_file;
  to_file.file = logs / "log.txt";
  to_file.console = log::ConsoleStream::None;
  log::init(to_file);
  auto listed = f.call("list_works", Json::object());
  auto loaded = f.call("load_work", {{"id", "series"}});
  const std::string log_text = test::read_file(logs / "log.txt");
  log::init({});
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u) << log_text;
  EXPECT_EQ(listed.value[0]["doneShotCount"], 15000);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.value["episodes"].size(), 300u);
  EXPECT_EQ(log_text.find("跳过"), std::string::npos) << log_text;
}

// The part files that saves of an ended run left are removed; those a running save (of this or
// another copy of the program) may still rename, and every other name, are kept.
TEST(WorkspaceWorks, StalePartFilesOfEndedSavesAreRemoved) {
  test::TempDir dir;
  // A writer that has ended: a child that exited and was reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool aged;  // last written an hour ago
    bool removed;
    const char* why;
  } cases[] = {
      {".w1.json." + dead + "-0-3fa9c1.part", true, true, "an ended save of a work"},
      {".ch-12.json." + dead + "-4-ab.part", true, true, "an ended save of a board"},
      {".w2.json." + dead + "-1-3fa9c1.part", false, false, "too recent: its writer may be slow"},
      {".w3.json." + alive + "-2-3fa9c1.part", true, false, "its writer still runs"},
      {"clip.mp4.part", true, false, "the page's own download part"},
      {".w4.json.part", true, false, "no writer in the name"},
      {".w5.json." + dead + "-x-3fa9c1.part", true, false, "not a count"},
      {".w6.json." + dead + "-1-XYZ.part", true, false, "not a hex tail"},
      {"." + dead + "-0-ab.part", true, false, "no target name"},
      {"w7.json", true, false, "a work"},
  };
  for (const auto& c : cases) {
    test::write_file(dir / c.name, "{}");
    if (c.aged) fs::last_write_time(dir / c.name, old);
  }
  // Not a regular file: a folder and a link of a stale name, and one a level down.
  fs::create_directories(dir / (".d.json." + dead + "-0-ab.part"));
  fs::create_symlink(dir / "w7.json", dir / (".l.json." + dead + "-0-ab.part"));
  fs::create_directories(dir / ".boards");
  const fs::path below = dir / ".boards" / (".b.json." + dead + "-0-ab.part");
  test::write_file(below, "{}");
  fs::last_write_time(below, old);

  EXPECT_EQ(remove_stale_part_files(dir.path()), 2u);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.why;
  EXPECT_TRUE(fs::is_directory(dir / (".d.json." + dead + "-0-ab.part")));
  EXPECT_TRUE(fs::is_symlink(dir / (".l.json." + dead + "-0-ab.part")));
  EXPECT_TRUE(fs::exists(below));
  EXPECT_EQ(remove_stale_part_files(dir.path(), 1), 1u);
  EXPECT_FALSE(fs::exists(below));

  // The names the replacing write gives its part files are the ones read back here.
  test::TempDir fresh;
  std::vector<std::string> seen;
  auto failed = replace_file_with(fresh / "w8.json", [&](int) {
    seen = names_in(fresh.path());
    return EIO;
  });
  ASSERT_FALSE(failed);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(part_file_writer(seen[0]), ::getpid()) << seen[0];
}

TEST(WorkspaceWorks, OverlappingSavesOfOneWorkLeaveOneWholeDocument) {
  test::WorkspaceFixture f;
  const fs::path file = workspace_of(f) / "same.json";
  // Two documents of clearly different sizes, so a mix or a truncation would show.
  Json a = {{"id", "same"}, {"title", "A"}, {"body", std::string(50000, 'a')}};
  Json b = {{"id", "same"},
            {"title", "B"},
            {"episodes", Json::array({{{"shots", Json::array({1, 2, 3})}}})}};
  const std::string text_a = write_work_text(a), text_b = write_work_text(b);
  std::atomic<bool> missing{false};
  for (int round = 0; round < 200; ++round) {
    std::thread t1([&] { EXPECT_TRUE(f.call("save_work", {{"data", a}}).ok); });
    std::thread t2([&] { EXPECT_TRUE(f.call("save_work", {{"data", b}}).ok); });
    // A reader in between never finds the work missing once it exists.
    if (round > 0 && !fs::exists(file)) missing = true;
    t1.join();
    t2.join();
    const std::string now = test::read_file(file);
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << " size " << now.size();
  }
  EXPECT_FALSE(missing.load());
  for (auto& e : fs::directory_iterator(workspace_of(f)))
    EXPECT_EQ(e.path().filename(), "same.json") << "left behind: " << e.path();
}

TEST(WorkspaceWorks, WorkspaceFolderFailures) {
  test::WorkspaceFixture f;
  // The application-data folder is a file: the workspace cannot be made.
  fs::create_directories(f.ctx.dirs.app_data.parent_path());
  test::write_file(f.ctx.dirs.app_data, "x");
  auto r = f.call("list_works", Json::object());
  EXPECT_EQ(r.error.rfind("创建工作区目录失败: ", 0), 0u) << r.error;
  f.ctx.dirs.app_data.clear();
  EXPECT_EQ(f.call("save_work", {{"data", {{"id", "x"}}}}).error.rfind("无法定位应用数据目录: ", 0),
            0u);
}
