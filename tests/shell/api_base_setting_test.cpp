// The saved API base: which base is in force, what the user said of a saved one, a base the
// page stored itself, and when the shell's trust question may go up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/workspace_files.h"
#include "shell/settings/api_base_setting.h"
#include "shell/settings/run_base.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

using test::TempDir;

// The base in force at start and after a save: the run's base wins for its run until one is
// saved, a saved base comes next, the built-in one last; a file or a text the rule refuses counts
// as nothing saved.
TEST(ApiBaseSetting, TheRunsBaseThenTheSavedOneThenTheBuiltInOne) {
  const std::string builtin = "https://api.example.com";
  struct Case {
    const char* name;
    const char* run;          // QUORIX_API_BASE, or null
    const char* file;         // the saved file's text, or null for none
    std::string in_force;     // at start
    std::string_view source;  // what the page is handed as its source
    bool takes_page_stored;   // whether a base the page stored itself would be taken
    std::string saved;
  } cases[] = {
      {"nothing", nullptr, nullptr, builtin, "builtin", true, ""},
      {"a saved base", nullptr, R"({"base": "http://127.0.0.1:4100"})", "http://127.0.0.1:4100",
       "saved", false, "http://127.0.0.1:4100"},
      {"a saved base and the run's", "https://run.example.com",
       R"({"base": "https://s.example.com"})", "https://run.example.com", "run", false,
       "https://s.example.com"},
      {"a refused run base", "http://example.org", R"({"base": "https://s.example.com"})", builtin,
       "builtin", false, "https://s.example.com"},
      {"a refused run base and nothing saved", "http://example.org", nullptr, builtin, "builtin",
       false, ""},
      {"a saved base the rule refuses", nullptr, R"({"base": "http://10.0.0.1:80"})", builtin,
       "builtin", true, ""},
      {"a saved base with a path", nullptr, R"({"base": "https://s.example.com/x"})", builtin,
       "builtin", true, ""},
      {"a file that is no record", nullptr, "[1, 2", builtin, "builtin", true, ""},
  };
  const auto handed = [](const ApiBaseSetting& setting) {
    const PageApiBase b = setting.for_page();
    EXPECT_EQ(b.run_refused, b.source == "builtin" && !b.takes_page_stored);
    return std::tuple(b.base, std::string(b.source), b.takes_page_stored);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    if (c.file) test::write_file(state.path() / kSavedApiBaseFile, c.file);
    ApiBaseSetting setting(state.path(), run_api_base_from(c.run), builtin);
    EXPECT_EQ(setting.in_force(), c.in_force);
    EXPECT_EQ(handed(setting), std::tuple(c.in_force, std::string(c.source), c.takes_page_stored));
    EXPECT_EQ(setting.saved(), c.saved);

    // A refused text changes nothing.
    auto refused = setting.save("https://a.example:0");
    EXPECT_EQ(refused.error, kRefusedApiBaseText);
    refused = setting.save("http://192.168.1.2:8080");
    EXPECT_EQ(refused.error, kRefusedApiBaseText);
    EXPECT_EQ(setting.in_force(), c.in_force);
    EXPECT_EQ(setting.saved(), c.saved);

    // A saved base is in force at once, in place of the run's, and at the next start.
    auto saved = setting.save("  HTTP://127.0.0.1:4200/ ");
    ASSERT_TRUE(saved) << saved.error;
    EXPECT_EQ(saved->base, "http://127.0.0.1:4200");
    EXPECT_TRUE(saved->changed);
    EXPECT_EQ(setting.in_force(), "http://127.0.0.1:4200");
    EXPECT_EQ(handed(setting), std::tuple(std::string("http://127.0.0.1:4200"), "saved", false));
    EXPECT_EQ(saved->in_force.base, "http://127.0.0.1:4200");
    EXPECT_EQ(saved->in_force.source, "saved");
    EXPECT_EQ(ApiBaseSetting(state.path(), run_api_base_from(nullptr), builtin).in_force(),
              "http://127.0.0.1:4200");
    EXPECT_FALSE(setting.save("http://127.0.0.1:4200")->changed);

    // The empty text clears it.
    auto cleared = setting.save(" ");
    ASSERT_TRUE(cleared) << cleared.error;
    EXPECT_EQ(cleared->base, "");
    EXPECT_TRUE(cleared->changed);
    EXPECT_EQ(setting.in_force(), builtin);
    EXPECT_EQ(handed(setting), std::tuple(builtin, "builtin", true));
    EXPECT_EQ(cleared->in_force.source, "builtin");
    EXPECT_FALSE(std::filesystem::exists(state.path() / kSavedApiBaseFile));
  }
}

// Which base downloads and ffmpeg's inputs may reach on this computer or the local network: the
// run's base and the built-in one as they are, a saved local one only once the user confirmed it
// in the shell's dialog (a file of an earlier build holds none), a saved public one needs none.
TEST(ApiBaseSetting, ASavedLocalBaseIsExceptedOnlyOnceConfirmed) {
  const std::string builtin = "https://api.example.com";
  struct Case {
    const char* name;
    const char* run;
    const char* file;
    std::string in_force;
    std::string excepted;
  } cases[] = {
      {"nothing saved", nullptr, nullptr, builtin, builtin},
      {"the run's local base", "http://127.0.0.1:4100", nullptr, "http://127.0.0.1:4100",
       "http://127.0.0.1:4100"},
      {"the run's base over an unconfirmed saved one", "http://127.0.0.1:4100",
       R"({"base": "http://127.0.0.1:4200"})", "http://127.0.0.1:4100", "http://127.0.0.1:4100"},
      {"a local base an earlier build saved", nullptr, R"({"base": "http://127.0.0.1:4200"})",
       "http://127.0.0.1:4200", ""},
      {"a confirmed local base", nullptr, R"({"base": "https://192.168.1.1", "trusted": true})",
       "https://192.168.1.1", "https://192.168.1.1"},
      {"a confirmation that is no boolean", nullptr,
       R"({"base": "https://10.0.0.5:8443", "trusted": "yes"})", "https://10.0.0.5:8443", ""},
      {"a public base", nullptr, R"({"base": "https://gw.example.com"})", "https://gw.example.com",
       ""},
      {"a confirmed host name", nullptr, R"({"base": "https://gw.example.com", "trusted": true})",
       "https://gw.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    if (c.file) test::write_file(state.path() / kSavedApiBaseFile, c.file);
    ApiBaseSetting setting(state.path(), run_api_base_from(c.run), builtin);
    EXPECT_EQ(setting.in_force(), c.in_force);
    EXPECT_EQ(setting.excepted(), c.excepted);
  }

  TempDir state;
  const auto file = state.path() / kSavedApiBaseFile;
  ApiBaseSetting setting(state.path(), run_api_base_from("http://127.0.0.1:4100"), builtin);
  // The run's base saved as it is still reaches for this run; it is asked about for later runs.
  auto run_saved = setting.save("http://127.0.0.1:4100");
  EXPECT_TRUE(run_saved->unconfirmed_local);
  EXPECT_EQ(setting.excepted(), "http://127.0.0.1:4100");
  EXPECT_EQ(ApiBaseSetting(state.path(), run_api_base_from(nullptr), builtin).excepted(), "");
  for (const char* text :
       {"http://localhost:22", "https://169.254.169.254", "http://127.0.0.1:4200"}) {
    auto saved = setting.save(text);
    ASSERT_TRUE(saved) << text;
    EXPECT_TRUE(saved->unconfirmed_local) << text;
    EXPECT_EQ(setting.excepted(), "") << text;
  }
  EXPECT_FALSE(*setting.confirm("http://localhost:22"));
  EXPECT_EQ(setting.excepted(), "");
  EXPECT_TRUE(*setting.confirm("http://127.0.0.1:4200"));
  EXPECT_EQ(setting.excepted(), "http://127.0.0.1:4200");
  EXPECT_EQ(Json::parse(test::read_file(file)),
            Json({{"base", "http://127.0.0.1:4200"}, {"trusted", true}}));
  EXPECT_EQ(ApiBaseSetting(state.path(), run_api_base_from(nullptr), builtin).excepted(),
            "http://127.0.0.1:4200");
  // Saved again, it keeps the confirmation; another base has none, nor the first one back.
  EXPECT_FALSE(setting.save("http://127.0.0.1:4200/")->unconfirmed_local);
  EXPECT_EQ(setting.excepted(), "http://127.0.0.1:4200");
  auto public_base = setting.save("https://gw.example.com");
  EXPECT_FALSE(public_base->unconfirmed_local);
  EXPECT_FALSE(*setting.confirm("https://gw.example.com"));
  EXPECT_TRUE(setting.save("http://127.0.0.1:4200")->unconfirmed_local);
  EXPECT_EQ(setting.excepted(), "");
  EXPECT_EQ(Json::parse(test::read_file(file)), Json({{"base", "http://127.0.0.1:4200"}}));
}

// What the user said of a saved local base is kept with it: the page is told it, downloads and
// ffmpeg reach only a trusted one, a base never asked about is asked about at the start, and the
// addresses of a base not trusted are refused in words that say so.
TEST(ApiBaseSetting, WhatTheUserSaidOfTheSavedBaseIsKeptAndTold) {
  const std::string builtin = "https://api.example.com";
  const std::string local = "http://127.0.0.1:4200";
  const std::string clip = local + "/media/render/j/0.mp4";
  struct Case {
    const char* name;
    const char* run;
    const char* file;
    std::string_view trust;  // as the page is handed it
    std::string excepted;
    std::string start_question;
    bool clip_unconfirmed;  // its refusal names the base not trusted yet
  } cases[] = {
      {"an earlier build's file, without an answer", nullptr,
       R"({"base": "http://127.0.0.1:4200"})", "unconfirmed", "", local, true},
      {"answered no", nullptr, R"({"base": "http://127.0.0.1:4200", "trusted": false})", "declined",
       "", "", true},
      {"trusted", nullptr, R"({"base": "http://127.0.0.1:4200", "trusted": true})", "trusted",
       local, "", false},
      {"an answer that is no boolean", nullptr,
       R"({"base": "http://127.0.0.1:4200", "trusted": 0})", "unconfirmed", "", local, true},
      {"the run's base is this one", "http://127.0.0.1:4200",
       R"({"base": "http://127.0.0.1:4200"})", "none", local, "", false},
      {"the run's base is another one", "http://127.0.0.1:4100",
       R"({"base": "http://127.0.0.1:4200"})", "none", "http://127.0.0.1:4100", "", false},
      {"a public base", nullptr, R"({"base": "https://gw.example.com", "trusted": false})", "none",
       "", "", false},
      {"nothing saved", nullptr, nullptr, "none", builtin, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    if (c.file) test::write_file(state.path() / kSavedApiBaseFile, c.file);
    ApiBaseSetting setting(state.path(), run_api_base_from(c.run), builtin);
    EXPECT_EQ(setting.for_page().trust, c.trust);
    EXPECT_EQ(page_api_base_json(setting.for_page())["trust"], std::string(c.trust));
    EXPECT_EQ(setting.excepted(), c.excepted);
    EXPECT_EQ(setting.start_question(), c.start_question);
    EXPECT_EQ(setting.is_unconfirmed_base(clip), c.clip_unconfirmed);
    // Only that base's own origin: another port, another host, or no address at all is not it.
    EXPECT_EQ(setting.is_unconfirmed_base("HTTP://127.0.0.1:4200/x"), c.clip_unconfirmed);
    EXPECT_FALSE(setting.is_unconfirmed_base("http://127.0.0.1:4201/x"));
    EXPECT_FALSE(setting.is_unconfirmed_base("http://localhost:4200/x"));
    EXPECT_FALSE(setting.is_unconfirmed_base("not an address"));
  }

  TempDir state;
  const auto file = state.path() / kSavedApiBaseFile;
  const auto in_file = [&] { return Json::parse(test::read_file(file)); };
  ApiBaseSetting setting(state.path(), run_api_base_from(nullptr), builtin);
  EXPECT_EQ(setting.save(local)->trust, BaseTrust::unasked);
  // No: kept with the base, also when the same base is saved again, and at the next start.
  EXPECT_TRUE(*setting.decline(local));
  EXPECT_EQ(in_file(), Json({{"base", local}, {"trusted", false}}));
  auto again = setting.save(local + "/");
  EXPECT_TRUE(again->unconfirmed_local);
  EXPECT_EQ(again->trust, BaseTrust::declined);
  EXPECT_EQ(in_file(), Json({{"base", local}, {"trusted", false}}));
  EXPECT_EQ(ApiBaseSetting(state.path(), run_api_base_from(nullptr), builtin).for_page().trust,
            "declined");
  EXPECT_EQ(setting.excepted(), "");
  // Trusted after all (asked again by a click): kept; a late no of an older question is not.
  EXPECT_TRUE(*setting.confirm(local));
  EXPECT_FALSE(*setting.decline(local));
  EXPECT_EQ(in_file(), Json({{"base", local}, {"trusted", true}}));
  EXPECT_EQ(setting.for_page().trust, "trusted");
  // An answer for a base that is no longer the saved one keeps nothing.
  ASSERT_TRUE(setting.save("http://127.0.0.1:4300"));
  EXPECT_FALSE(*setting.decline(local));
  EXPECT_EQ(in_file(), Json({{"base", "http://127.0.0.1:4300"}}));
  EXPECT_FALSE(*setting.decline("https://gw.example.com"));
}

// Which trust questions go up: the shell's own when due, a page's save once in a page life and
// never after a no, a save with the user's click whatever was said before; one at a time.
TEST(TrustQuestions, APageCannotWearTheUserDown) {
  using B = BaseTrust;
  using A = TrustAsker;
  const std::string a = "http://127.0.0.1:4200", b = "http://127.0.0.2:4200";
  struct Step {
    const char* what;
    std::string origin;
    B trust;
    A by;
    std::uint64_t life;
    bool asks;
    std::optional<bool> answer;  // the answer then given to the open question
  } steps[] = {
      {"the start's question", a, B::unasked, A::shell, 1, true, std::nullopt},
      {"a page's save while it is open", b, B::unasked, A::page, 1, false, std::nullopt},
      // ... and then the start's question is answered no.
      {"a click's save while it is open", a, B::unasked, A::click, 1, false, false},
      {"the page saves the base answered no", a, B::declined, A::page, 1, false, std::nullopt},
      {"another base, first in this page life", b, B::unasked, A::page, 1, true, false},
      {"a third base in the same page life", "http://10.0.0.1", B::unasked, A::page, 1, false,
       std::nullopt},
      {"the next page life, a base said no to in this run", b, B::unasked, A::page, 2, false,
       std::nullopt},
      {"the next page life, a new base", "http://10.0.0.1", B::unasked, A::page, 2, true, false},
      {"the shell's question of a base answered no", a, B::declined, A::shell, 3, false,
       std::nullopt},
      {"a click's save of the base answered no", a, B::declined, A::click, 3, true, true},
      {"a trusted base", a, B::trusted, A::click, 3, false, std::nullopt},
      {"a page's save of a base said no to in this run, in a new page life", b, B::unasked, A::page,
       4, false, std::nullopt},
      {"a click's save of it", b, B::unasked, A::click, 4, true, true},
      {"a page's save of it once trusted here, saved anew", b, B::unasked, A::page, 5, true, false},
  };
  TrustQuestions q;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(q.may_ask(s.origin, s.trust, s.by, s.life), s.asks);
    if (s.asks) {
      EXPECT_TRUE(q.open());
    }
    if (s.answer) {
      q.answered(s.origin, *s.answer);
      EXPECT_FALSE(q.open());
    }
  }
  // A question that went with the program's window, unanswered, is no no.
  TrustQuestions closing;
  EXPECT_TRUE(closing.may_ask(a, B::unasked, A::page, 1));
  closing.answered(a, std::nullopt);
  EXPECT_FALSE(closing.open());
  EXPECT_TRUE(closing.may_ask(a, B::unasked, A::page, 2));
}

// A click counts once, and only just after it was made.
TEST(TrustQuestions, AClickCountsOnceAndOnlyJustAfter) {
  using C = UserClicks::Clock;
  const C::time_point t0{std::chrono::hours(1)};
  UserClicks clicks;
  EXPECT_FALSE(clicks.take(t0));
  clicks.clicked(t0);
  EXPECT_TRUE(clicks.take(t0 + std::chrono::milliseconds(300)));
  EXPECT_FALSE(clicks.take(t0 + std::chrono::milliseconds(400)));
  clicks.clicked(t0);
  EXPECT_TRUE(clicks.take(t0 + UserClicks::kFresh));
  clicks.clicked(t0);
  EXPECT_FALSE(clicks.take(t0 + UserClicks::kFresh + std::chrono::milliseconds(1)));
  EXPECT_FALSE(clicks.take(t0 + std::chrono::milliseconds(1)));
  // A click stamped after the question's time is no click before it.
  clicks.clicked(t0 + std::chrono::seconds(1));
  EXPECT_FALSE(clicks.take(t0));
}

// The question's buttons take input a second after it shows, and again a second after it comes
// back to the front.
TEST(TrustQuestions, TheButtonsWaitASecondAfterShowingAndAfterComingBack) {
  using C = AnswerGuard::Clock;
  using ms = std::chrono::milliseconds;
  const C::time_point t0{std::chrono::hours(1)};
  AnswerGuard guard;
  EXPECT_FALSE(guard.takes_input(t0));
  guard.hold(t0);
  EXPECT_FALSE(guard.takes_input(t0));
  EXPECT_FALSE(guard.takes_input(t0 + ms(999)));
  EXPECT_TRUE(guard.takes_input(t0 + ms(1000)));
  EXPECT_EQ(guard.opens_at(), t0 + AnswerGuard::kHold);
  guard.hold(t0 + ms(5000));
  EXPECT_FALSE(guard.takes_input(t0 + ms(5500)));
  EXPECT_TRUE(guard.takes_input(t0 + ms(6000)));
}

// A base the page stored itself is taken once: only while the shell has none saved and no run's
// base is in force.
TEST(ApiBaseSetting, ABaseThePageStoredIsTakenOnce) {
  const std::string builtin = "https://api.example.com";
  TempDir state;
  ApiBaseSetting setting(state.path(), run_api_base_from(nullptr), builtin);
  EXPECT_TRUE(setting.for_page().takes_page_stored);
  auto taken = setting.take_page_stored("http://127.0.0.1:4100");
  ASSERT_TRUE(taken) << taken.error;
  EXPECT_EQ(setting.in_force(), "http://127.0.0.1:4100");
  EXPECT_EQ(setting.excepted(), "");
  // Handed to the page as taken from it, for this run; as saved at the next start.
  EXPECT_EQ(taken->in_force.source, "pageStored");
  EXPECT_EQ(setting.for_page().source, "pageStored");
  EXPECT_FALSE(setting.for_page().takes_page_stored);
  EXPECT_EQ(ApiBaseSetting(state.path(), run_api_base_from(nullptr), builtin).for_page().source,
            "saved");
  auto again = setting.take_page_stored("https://other.example.com");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->base, "http://127.0.0.1:4100");
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->in_force.base, "http://127.0.0.1:4100");
  EXPECT_EQ(setting.in_force(), "http://127.0.0.1:4100");
  EXPECT_EQ(setting.take_page_stored("http://10.0.0.1").error, kRefusedApiBaseText);
  // Saved by the user, it is the saved base.
  EXPECT_EQ(setting.save("http://127.0.0.1:4100")->in_force.source, "saved");

  TempDir other;
  ApiBaseSetting with_run(other.path(), run_api_base_from("https://run.example.com"), builtin);
  auto kept = with_run.take_page_stored("http://127.0.0.1:4100");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->base, "");
  EXPECT_FALSE(kept->changed);
  EXPECT_EQ(kept->in_force.source, "run");
  EXPECT_FALSE(std::filesystem::exists(other.path() / kSavedApiBaseFile));
  // A run's base the rule refused takes none either, though the built-in base is in force.
  TempDir third;
  ApiBaseSetting refused_run(third.path(), run_api_base_from("http://example.org"), builtin);
  EXPECT_FALSE(refused_run.for_page().takes_page_stored);
  auto not_taken = refused_run.take_page_stored("http://127.0.0.1:4100");
  ASSERT_TRUE(not_taken);
  EXPECT_EQ(not_taken->in_force.base, builtin);
  EXPECT_FALSE(std::filesystem::exists(third.path() / kSavedApiBaseFile));
}

// A saved file past its limit is refused with the limit in the unit that holds it whole.
TEST(ApiBaseSetting, AFileTooLargeNamesItsLimit) {
  EXPECT_EQ(size_text(64u << 20), "64 MB");
  EXPECT_EQ(size_text(4096), "4 KB");
  EXPECT_EQ(size_text(1536u << 10), "1536 KB");
  EXPECT_EQ(size_text(100), "100 字节");
  TempDir state;
  test::write_file(state.path() / kSavedApiBaseFile, std::string(5u << 20, ' '));
  EXPECT_EQ(read_regular_file(state.path() / kSavedApiBaseFile, 4096).error, "文件超过 4 KB");
  EXPECT_EQ(
      ApiBaseSetting(state.path(), run_api_base_from(nullptr), "https://a.example").in_force(),
      "https://a.example");
}

}  // namespace
}  // namespace quorix::shell
