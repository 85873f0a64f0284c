// The page bridge without the web view: the messages it reads and refuses, the caller check,
// the pieces written, the worker's order and the bridge script the page is handed.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/bridge/bridge.h"

namespace quorix::shell {
namespace {

TEST(Bridge, MessagesNestedTooDeeplyAreNotRead) {
  auto nest = [](std::size_t levels) {
    return "{\"args\":{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  // The message and its args are two levels; the arrays make up the rest.
  auto kept = parse_bridge_text(nest(kMaxBridgeDepth - 2));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->is_object());
  EXPECT_EQ(parse_bridge_text(nest(kMaxBridgeDepth - 1)).error, kTooDeepText);
  EXPECT_EQ(parse_bridge_text(nest(1'000'000)).error, kTooDeepText);
}

TEST(Bridge, AMessageThatIsNotJsonIsAnsweredSo) {
  // What the bridge script sends in place of half an emoji, and a whole one as an escaped pair.
  auto replaced = parse_bridge_text(R"({"text":"\u6807\u9898\ufffd"})");
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["text"], "标题\xEF\xBF\xBD");
  auto pair = parse_bridge_text(R"({"text":"\ud83d\ude00"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)["text"], "\xF0\x9F\x98\x80");
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON at all", "not json"},
      {"a lone high half in an escape", R"({"text":"\u6807\u9898\ud83d"})"},
      {"a lone low half in an escape", R"({"text":"\ude00"})"},
      {"bytes that are not UTF-8", "{\"text\":\"\xff\"}"},
      {"cut off", R"({"text":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_bridge_text(c.text);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error.starts_with(std::string(kNotJsonText) + " (")) << r.error;
    EXPECT_EQ(r.error.find("json.exception"), std::string::npos) << r.error;
  }
}

// A message is read as the web view hands it over: its length first (a text past the bound is
// answered before its UTF-8 is made), then its JSON, its token and page, and for a plug-in call the
// grant of the main window's permission set. Each refusal is the answer the page gets at once.
TEST(Bridge, AMessageIsReadOnItsLengthJsonTokenAndGrant) {
  const PermissionSet permissions = parse_permission_set(builtin_permissions_json());
  const std::string token = make_launch_token();
  const std::string uri = "quorix://app/index.html#/works";
  auto plugin_call = [&](const char* plugin, const char* command) {
    return Json{{"token", token}, {"kind", "plugin"},       {"plugin", plugin},
                {"cmd", command}, {"args", Json::object()}, {"page", "0123456789abcdef"},
                {"id", 3}}
        .dump();
  };
  struct Case {
    const char* what;
    bool is_text;
    std::uint64_t units;  // 0: the text's own length
    std::string text;
    std::string refusal;  // empty: the call is started
  } cases[] = {
      {"a granted plug-in command", true, 0, plugin_call("fs", "read_text_file"), ""},
      {"a plug-in command the main window is not granted", true, 0, plugin_call("fs", "copy_file"),
       "fs.copy_file not allowed on window main"},
      {"a window command not granted", true, 0, plugin_call("window", "set_size"),
       "window.set_size not allowed on window main"},
      {"a command of the dispatcher", true, 0,
       Json{{"token", token},
            {"kind", "invoke"},
            {"cmd", "get_app_info"},
            {"page", "0123456789abcdef"},
            {"id", 4}}
           .dump(),
       ""},
      {"a value that is no text", false, 0, "", std::string(kNotJsonText) + " (not a text)"},
      {"a text that is no JSON", true, 0, "not json",
       std::string(kNotJsonText) + " (parse error at line 1, column 2: syntax error while parsing "
                                   "value - invalid literal; last read: 'no')"},
      {"a message without the token", true, 0,
       Json{{"kind", "invoke"}, {"cmd", "get_app_info"}, {"page", "0123456789abcdef"}, {"id", 5}}
           .dump(),
       std::string(kRefusedText)},
      {"a text at the bound", true, kMaxBridgeMessageUnits, plugin_call("fs", "read_text_file"),
       ""},
      {"a text past the bound", true, kMaxBridgeMessageUnits + 1,
       plugin_call("fs", "read_text_file"), bridge_message_too_long_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int copies = 0;
    PageMessage m;
    m.is_text = c.is_text;
    m.units = c.units ? c.units : c.text.size();
    m.text = [&] {
      ++copies;
      return c.text;
    };
    auto call = read_page_message(m, token, uri, permissions);
    if (c.refusal.empty()) {
      EXPECT_TRUE(call) << call.error;
    } else {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error, c.refusal);
    }
    // A text is copied once, and one past the bound (or no text) never.
    EXPECT_EQ(copies, c.is_text && c.units <= kMaxBridgeMessageUnits ? 1 : 0);
  }
  EXPECT_EQ(bridge_message_too_long_text(), "bridge message longer than 75497472 characters");
}

TEST(Bridge, AcceptsOnlyTheTokenOnTheApplicationOrigin) {
  const std::string token = make_launch_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, make_launch_token());
  const std::string page = "0123456789abcdef0123456789abcdef";
  Json msg = {{"token", token},         {"kind", "invoke"}, {"cmd", "get_app_info"},
              {"args", Json::object()}, {"page", page},     {"id", 7}};
  auto call = accept_bridge_message(msg, token, "quorix://app/index.html#/home");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "get_app_info");
  EXPECT_EQ(call->page, page);
  EXPECT_EQ(call->id, 7u);

  Json forged = msg;
  forged["token"] = std::string(64, '0');
  auto refused = accept_bridge_message(forged, token, "quorix://app/index.html");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, kRefusedText);
  Json missing = msg;
  missing.erase("token");
  EXPECT_FALSE(accept_bridge_message(missing, token, "quorix://app/index.html"));
  refused = accept_bridge_message(msg, token, "https://example.com/");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, kRefusedText);

  // Where the answer goes must be named exactly: the page load's tag and the call's number.
  struct Bad {
    const char* what;
    const char* key;
    Json value;  // null: the key is left out
  } bad[] = {
      {"no tag", "page", nullptr},
      {"a short tag", "page", "0123456789abcde"},
      {"a long tag", "page", std::string(65, 'a')},
      {"a tag of other letters", "page", "0123456789abcdeg"},
      {"a tag that is a number", "page", 1234567890123456},
      {"no number", "id", nullptr},
      {"number 0", "id", 0},
      {"a negative number", "id", -1},
      {"a fraction", "id", 1.5},
      {"a number as text", "id", "7"},
      {"a number past 2^53 - 1", "id", kMaxCallId + 1},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    Json m = msg;
    if (b.value.is_null())
      m.erase(b.key);
    else
      m[b.key] = b.value;
    auto r = accept_bridge_message(m, token, "quorix://app/index.html");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, "malformed bridge message");
  }
  Json longest = msg;
  longest["page"] = std::string(kMaxPageTag, 'f');
  longest["id"] = kMaxCallId;
  EXPECT_TRUE(accept_bridge_message(longest, token, "quorix://app/index.html"));

  for (auto [uri, ok] :
       std::vector<std::pair<const char*, bool>>{{"quorix://app/index.html", true},
                                                 {"quorix://app", true},
                                                 {"quorix://apple/index.html", false},
                                                 {"quorix://app.evil/", false},
                                                 {"https://app/index.html", false},
                                                 {"quorix-asset://localhost/x", false}}) {
    EXPECT_EQ(is_app_origin(uri), ok) << uri;
  }
}

TEST(Bridge, AWrittenPieceNeedsTheTokenTheApplicationOriginAndAResourceId) {
  const std::string token = make_launch_token();
  const std::string page = "quorix://app/index.html#/studio";
  const std::string to7 = app_url(kWritePath) + "?rid=7";
  auto w = accept_bridge_write("POST", to7, token.c_str(), token, page);
  ASSERT_TRUE(w) << w.error;
  EXPECT_EQ(w->rid, 7u);
  EXPECT_EQ(w->offset, std::nullopt);
  w = accept_bridge_write("POST",
                          app_url(kWritePath) + "?rid=4294967295&offset=9223372036854775807",
                          token.c_str(), token, page);
  ASSERT_TRUE(w) << w.error;
  EXPECT_EQ(w->rid, 4294967295u);
  EXPECT_EQ(w->offset, std::optional<std::uint64_t>(9223372036854775807u));

  struct Case {
    const char* why;
    std::string method, uri;
    const char* sent;
    std::string view;
    std::string_view error;
  };
  const std::string forged(64, '0');
  for (const Case& c : std::vector<Case>{
           {"no token", "POST", to7, nullptr, page, kRefusedText},
           {"another token", "POST", to7, forged.c_str(), page, kRefusedText},
           {"the view left the application", "POST", to7, token.c_str(), "https://example.com/",
            kRefusedText},
           {"not a post", "GET", to7, token.c_str(), page, "malformed bridge write"},
           {"no id", "POST", app_url(kWritePath), token.c_str(), page, "malformed bridge write"},
           {"an id that is no number", "POST", to7 + "&path=/etc/passwd", token.c_str(), page,
            "malformed bridge write"},
           {"an id too large", "POST", app_url(kWritePath) + "?rid=4294967296", token.c_str(), page,
            "malformed bridge write"},
           {"another address", "POST", app_url("/.bridge/writex?rid=7"), token.c_str(), page,
            "malformed bridge write"},
           {"an offset too large", "POST", to7 + "&offset=9223372036854775808", token.c_str(), page,
            "malformed bridge write"},
           {"an offset that is no number", "POST", to7 + "&offset=-1", token.c_str(), page,
            "malformed bridge write"},
           {"an empty offset", "POST", to7 + "&offset=", token.c_str(), page,
            "malformed bridge write"},
           {"something after the offset", "POST", to7 + "&offset=1&rid=8", token.c_str(), page,
            "malformed bridge write"},
       }) {
    auto refused = accept_bridge_write(c.method, c.uri, c.sent, token, c.view);
    EXPECT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error, c.error) << c.why;
  }
  // An empty token (none made yet) opens nothing.
  EXPECT_FALSE(accept_bridge_write("POST", to7, "", "", page));
}

TEST(Bridge, WorkerRunsJobsInOrderOffTheCallingThread) {
  SerialWorker worker;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 200; ++i)
    worker.post([&, i] {
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  worker.drain();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// The page is handed the base in force with its source on the bridge, read-only; the text is a
// JavaScript literal whatever it holds.
TEST(ApiBaseSetting, TheBridgeScriptHandsThePageTheBaseInForce) {
  const std::string s =
      bridge_user_script("ab", {"http://127.0.0.1:4100", "saved", false, false, "declined"});
  EXPECT_NE(s.find(R"(apiBase: Object.freeze({"base":"http://127.0.0.1:4100","source":"saved",)"
                   R"("takesPageStored":false,"runRefused":false,"trust":"declined"}),)"),
            std::string::npos);
  EXPECT_EQ(s.find("__QUORIX_SAVED_API_BASE__"), std::string::npos);
  EXPECT_NE(s.find("Object.freeze(bridge);"), std::string::npos);
  const std::string hostile =
      bridge_user_script("ab", {"x\"}); alert(1); ({\"\xff", "builtin", false, true});
  EXPECT_NE(hostile.find(R"({"base":"x\"}); alert(1); ({\")"
                         "\xEF\xBF\xBD"
                         R"(","source":"builtin","takesPageStored":false,"runRefused":true,)"
                         R"("trust":"none"})"),
            std::string::npos)
      << hostile.substr(0, 400);
  EXPECT_NE(hostile.find("var TOKEN = 'ab';"), std::string::npos);
}

}  // namespace
}  // namespace quorix::shell
