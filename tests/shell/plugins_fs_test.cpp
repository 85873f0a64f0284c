// The file-system and path plug-ins: the scope and its roots, whole files and opened ones, the
// bounds of reads and writes, resource ids, Base64 and the base folders.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/bridge/bridge.h"
#include "shell/plugins/plugins.h"
#include "shell_fakes.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST_F(PluginsTest, FileSystemScope) {
  const fs::path cache = app.dirs.app_local_data / "media-cache";
  fs::create_directories(cache);
  fs::create_directories(app.dirs.document);
  fs::create_directories(app.dirs.webview_data);
  test::write_file(cache / "a.txt", "在缓存里");
  test::write_file(app.dirs.document / "b.txt", "secret");
  test::write_file(app.dirs.webview_data / "c.txt", "web view");

  auto r = plugins->call("fs", "read_text_file", {{"path", (cache / "a.txt").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "在缓存里");

  r = plugins->call("fs", "read_text_file", {{"path", (app.dirs.document / "b.txt").string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "forbidden path: " + (app.dirs.document / "b.txt").string());
  r = plugins->call("fs", "exists", {{"path", app.dirs.document.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, true);
  EXPECT_FALSE(
      plugins->call("fs", "read_text_file", {{"path", (app.dirs.webview_data / "c.txt").string()}})
          .ok);
  EXPECT_FALSE(plugins->call("fs", "read_text_file", {{"path", "relative.txt"}}).ok);
  // A refused write creates nothing.
  EXPECT_FALSE(plugins
                   ->call("fs", "write_text_file",
                          {{"path", (app.dirs.document / "new.txt").string()}, {"data", "x"}})
                   .ok);
  EXPECT_FALSE(fs::exists(app.dirs.document / "new.txt"));
  // A granted folder opens up.
  scope.allow_directory(app.dirs.document / "archive", true);
  r = plugins->call(
      "fs", "mkdir",
      {{"path", (app.dirs.document / "archive" / "x" / "y").string()}, {"recursive", true}});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(plugins->call("fs", "read_text_file", {}).error,
            "invalid args `path` for command `read_text_file`: command read_text_file missing "
            "required key path");
}

// A root folder of the scope (documents, desktop, videos, downloads, the web view's own folder,
// a granted archive folder) may be listed and written into, but the page can neither move it
// away and back nor delete it, nor a folder holding one, however the path is spelled.
TEST_F(PluginsTest, ScopeRootsStayWhereTheyAre) {
  const auto& d = app.dirs;
  for (const auto& dir :
       {d.document, d.desktop, d.video, d.download / "a" / "VELORA", d.download / "work",
        d.download / "empty", d.webview_data, d.app_local_data / "media-cache"})
    fs::create_directories(dir);
  test::write_file(d.document / "novel.txt", "mine");
  test::write_file(d.download / "work" / "clip.mp4", "x");
  fs::create_symlink(d.document, d.download / "docs-link");
  // The archive folders: one in the videos folder (a machine with no data disk), one picked
  // below the downloads folder.
  fs::create_directories(d.video / "VELORA");
  test::write_file(d.video / "VELORA" / "成片.mp4", "episode");
  scope.allow_directory(d.video / "VELORA", true);
  scope.allow_directory(d.download / "a" / "VELORA", true);

  struct Case {
    const char* why;
    const char* command;
    fs::path path;
    fs::path to;  // rename only
    bool done;
  } cases[] = {
      {"move the documents away (to read it below downloads)", "rename", d.document,
       d.download / "docs", false},
      {"delete the videos folder that holds the archive", "remove", d.video, {}, false},
      {"delete the archive folder itself", "remove", d.video / "VELORA", {}, false},
      {"delete the downloads folder", "remove", d.download, {}, false},
      {"delete the desktop", "remove", d.desktop, {}, false},
      {"delete the web view's own folder", "remove", d.webview_data, {}, false},
      {"delete the folder holding the web view's and the cache",
       "remove",
       d.app_local_data,
       {},
       false},
      {"delete the parent of a picked archive folder", "remove", d.download / "a", {}, false},
      {"rename the parent of a picked archive folder", "rename", d.download / "a", d.download / "b",
       false},
      {"a root spelled with ..",
       "remove",
       d.download / "work" / ".." / ".." / d.video.filename(),
       {},
       false},
      {"a root reached through a link", "remove", d.download / "docs-link", {}, false},
      {"a root renamed through a link", "rename", d.download / "docs-link", d.download / "docs2",
       false},
      {"an empty folder renamed onto the desktop (replacing it)", "rename", d.download / "empty",
       d.desktop, false},
      {"a folder renamed onto the downloads folder through ..", "rename", d.download / "empty",
       d.download / "work" / "..", false},
      {"a file below downloads may be renamed", "rename", d.download / "work" / "clip.mp4",
       d.download / "work" / "clip2.mp4", true},
      {"a folder below downloads may be removed", "remove", d.download / "work", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json args = c.to.empty() ? Json{{"path", c.path.string()}, {"recursive", true}}
                             : Json{{"oldPath", c.path.string()}, {"newPath", c.to.string()}};
    auto r = plugins->call("fs", c.command, args);
    EXPECT_EQ(r.ok, c.done) << r.error;
    if (!c.done) {
      EXPECT_NE(r.error.find("a root folder of the file access (or a folder holding one) stays "
                             "in place"),
                std::string::npos)
          << r.error;
    }
  }
  EXPECT_EQ(test::read_file(d.document / "novel.txt"), "mine");
  EXPECT_EQ(test::read_file(d.video / "VELORA" / "成片.mp4"), "episode");
  for (const auto& dir : {d.desktop, d.download / "a" / "VELORA", d.webview_data})
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_FALSE(fs::exists(d.download / "docs"));
  // Listing a root and writing into one still work.
  auto listed = plugins->call("fs", "read_dir", {{"path", d.document.string()}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value.size(), 1u);
  EXPECT_TRUE(plugins
                  ->call("fs", "write_text_file",
                         {{"path", (d.video / "VELORA" / "note.txt").string()}, {"data", "x"}})
                  .ok);
  EXPECT_TRUE(plugins
                  ->call("fs", "write_text_file",
                         {{"path", (d.download / "n.txt").string()}, {"data", "x"}})
                  .ok);
}

TEST_F(PluginsTest, FileWritesAndReads) {
  const fs::path dir = app.dirs.app_local_data / "media-cache";
  fs::create_directories(dir);
  const fs::path f = dir / "clip.bin";
  ASSERT_TRUE(
      plugins
          ->call("fs", "write_file", {{"path", f.string()}, {"data", Json::array({0, 1, 2, 255})}})
          .ok);
  auto r = plugins->call("fs", "read_file", {{"path", f.string()}});
  EXPECT_EQ(r.value, OJson::array({0, 1, 2, 255}));
  ASSERT_TRUE(
      plugins->call("fs", "write_file", {{"path", f.string()}, {"data", base64_encode("hello")}})
          .ok);
  EXPECT_EQ(test::read_file(f), "hello");
  ASSERT_TRUE(
      plugins
          ->call("fs", "write_text_file",
                 {{"path", f.string()}, {"data", " world"}, {"options", {{"append", true}}}})
          .ok);
  EXPECT_EQ(test::read_file(f), "hello world");
  EXPECT_FALSE(
      plugins->call("fs", "write_file", {{"path", f.string()}, {"data", Json::array({256})}}).ok);
  EXPECT_EQ(test::read_file(f), "hello world");
  // Only the target remains: no temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  test::write_file(dir / "lines.txt", "one\r\ntwo\n");
  auto rid = plugins->call("fs", "read_text_file_lines", {{"path", (dir / "lines.txt").string()}});
  ASSERT_TRUE(rid.ok) << rid.error;
  std::vector<OJson> lines;
  for (int i = 0; i < 3; ++i)
    lines.push_back(
        plugins->call("fs", "read_text_file_lines_next", {{"rid", rid.value}}).value["line"]);
  EXPECT_EQ(lines, (std::vector<OJson>{"one", "two", nullptr}));

  auto listing = plugins->call("fs", "read_dir", {{"path", dir.string()}});
  ASSERT_TRUE(listing.ok);
  EXPECT_EQ(listing.value.size(), 2u);
  auto st = plugins->call("fs", "stat", {{"path", f.string()}});
  EXPECT_EQ(st.value["size"], 11);
  EXPECT_EQ(st.value["isFile"], true);
}

// A folder lists the names the page can open again: one whose bytes are not UTF-8 (0xff 0xfe)
// is left out, where it came back with U+FFFD and named no file; the others list as they are.
TEST_F(PluginsTest, AListingNamesOnlyWhatOpensByThatName) {
  const fs::path dir = app.dirs.app_local_data / "media-cache" / "names";
  fs::create_directories(dir / "镜头");
  for (const char* name : {"ok.mp4", "第01集 成片.mp4", "\xff\xfe.mp4",
                           "a\xff"
                           "b"})
    test::write_file(dir / name, "x");
  auto listing = plugins->call("fs", "read_dir", {{"path", dir.string()}});
  ASSERT_TRUE(listing.ok) << listing.error;
  std::set<std::string> names;
  for (const auto& e : listing.value) {
    const std::string name = e["name"].get<std::string>();
    names.insert(name);
    // Each name opens by itself.
    auto st = plugins->call("fs", "stat", {{"path", (dir / name).string()}});
    EXPECT_TRUE(st.ok) << name << ": " << st.error;
  }
  EXPECT_EQ(names, (std::set<std::string>{"ok.mp4", "第01集 成片.mp4", "镜头"}));
}

// A piece of a media file arrives as Base64 text (fs.write) or as raw bytes (write_resource);
// both land byte for byte in the file opened inside the scope, and a file outside it is never
// opened, so never written.
TEST_F(PluginsTest, OpenedFilesTakeLargePiecesByteForByte) {
  const fs::path dir = app.dirs.app_local_data / "media-cache";
  fs::create_directories(dir);
  std::string piece(3 * 1024 * 1024 + 1, '\0');
  std::uint32_t seed = 7;
  for (char& c : piece) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  auto rid = plugins->call("fs", "open",
                           {{"path", (dir / "clip.mp4.part").string()},
                            {"options", {{"write", true}, {"create", true}, {"truncate", true}}}});
  ASSERT_TRUE(rid.ok) << rid.error;
  const auto id = rid.value.get<std::uint32_t>();
  auto r = plugins->call("fs", "write", {{"rid", id}, {"data", base64_encode(piece)}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, piece.size());
  r = plugins->write_resource(id, piece);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, piece.size());
  EXPECT_TRUE(plugins->write_resource(id, "").ok);
  // Pieces written at their offsets land there in whatever order they come.
  const std::string a = piece.substr(0, 1024 * 1024), b = piece.substr(1024 * 1024);
  r = plugins->write_resource(id, b, 2 * piece.size() + a.size());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, b.size());
  ASSERT_TRUE(plugins->write_resource(id, a, 2 * piece.size()).ok);
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", id}}).ok);
  EXPECT_EQ(test::read_file(dir / "clip.mp4.part"), piece + piece + piece);

  // A closed or never opened id writes nothing.
  EXPECT_EQ(plugins->write_resource(id, "x").error, fmt::format("resource id {} is invalid", id));
  EXPECT_EQ(plugins->write_resource(999, "x").error, "resource id 999 is invalid");
  EXPECT_EQ(test::read_file(dir / "clip.mp4.part"), piece + piece + piece);
  // A file opened for appending takes no offset.
  auto appending = plugins->call(
      "fs", "open",
      {{"path", (dir / "log.part").string()}, {"options", {{"append", true}, {"create", true}}}});
  ASSERT_TRUE(appending.ok) << appending.error;
  const auto app_id = appending.value.get<std::uint32_t>();
  EXPECT_TRUE(plugins->write_resource(app_id, "ab").ok);
  EXPECT_EQ(plugins->write_resource(app_id, "x", 0).error,
            fmt::format("resource id {} is not open for writing at an offset", app_id));
  EXPECT_EQ(test::read_file(dir / "log.part"), "ab");
  // A line reader is no file to write to.
  test::write_file(dir / "lines.txt", "one\n");
  auto reader =
      plugins->call("fs", "read_text_file_lines", {{"path", (dir / "lines.txt").string()}});
  ASSERT_TRUE(reader.ok) << reader.error;
  EXPECT_EQ(plugins->write_resource(reader.value.get<std::uint32_t>(), "x").error,
            fmt::format("resource id {} is not a file", reader.value.get<std::uint32_t>()));
  EXPECT_EQ(test::read_file(dir / "lines.txt"), "one\n");

  // Outside the scope nothing is opened.
  fs::create_directories(app.dirs.document);
  const fs::path outside = app.dirs.document / "clip.mp4.part";
  auto refused = plugins->call(
      "fs", "open", {{"path", outside.string()}, {"options", {{"write", true}, {"create", true}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "forbidden path: " + outside.string());
  EXPECT_FALSE(fs::exists(outside));
  // Writing is granted as fs.write: the same entry of the permission set decides both ways.
  EXPECT_TRUE(check_plugin_permission(app.permissions, "main", "fs", "write"));
}

// What the page cannot make the worker do: wait on a FIFO (every later call would wait with it),
// read a file of gigabytes into memory, write one piece of any size or at any offset, or keep any
// number of files open.
TEST_F(PluginsTest, ReadsWritesAndOpenFilesAreBounded) {
  const fs::path dir = app.dirs.app_local_data / "media-cache";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  { std::ofstream big(dir / "big.bin"); }
  fs::resize_file(dir / "big.bin", std::uintmax_t{3} << 29);  // 1.5 GiB, sparse
  fs::create_directories(dir / "folder");
  test::write_file(dir / "small.txt", "ok");
  struct Case {
    const char* command;
    const char* file;
    std::string error;  // "" when read
  } cases[] = {
      {"read_text_file", "fifo.txt", "not a regular file"},
      {"read_file", "fifo.txt", "not a regular file"},
      {"read_text_file_lines", "fifo.txt", "not a regular file"},
      {"read_text_file", "big.bin", "the file is larger than 64 MiB"},
      {"read_file", "big.bin", "the file is larger than 64 MiB"},
      {"read_text_file", "folder", "Is a directory"},
      {"read_text_file", "small.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.file));
    auto r = plugins->call("fs", c.command, {{"path", (dir / c.file).string()}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.error;
    } else {
      EXPECT_EQ(r.error,
                fmt::format("failed to open file {}: {}", (dir / c.file).string(), c.error));
    }
  }
  // Opening a FIFO to write to it does not wait either.
  auto fifo = plugins->call(
      "fs", "open", {{"path", (dir / "fifo.txt").string()}, {"options", {{"write", true}}}});
  EXPECT_FALSE(fifo.ok);

  auto rid = plugins->call(
      "fs", "open",
      {{"path", (dir / "clip.part").string()}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_TRUE(rid.ok) << rid.error;
  const auto id = rid.value.get<std::uint32_t>();
  EXPECT_EQ(plugins->write_resource(id, std::string(kMaxWritePieceBytes + 1, 'x')).error,
            "failed to write: one piece may hold at most 16 MiB");
  EXPECT_EQ(plugins->write_resource(id, "x", kMaxOffsetFileBytes).error,
            "failed to write: a file written at offsets may hold at most 1024 MiB");
  EXPECT_EQ(plugins->write_resource(id, "x", std::uint64_t{1} << 62).error,
            "failed to write: a file written at offsets may hold at most 1024 MiB");
  EXPECT_TRUE(plugins->write_resource(id, "x", kMaxOffsetFileBytes - 1).ok);
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", id}}).ok);

  std::vector<std::uint32_t> open;
  for (size_t i = 0; i < kMaxOpenResources; ++i) {
    auto r = plugins->call("fs", "open",
                           {{"path", (dir / "small.txt").string()}, {"options", {{"read", true}}}});
    ASSERT_TRUE(r.ok) << r.error;
    open.push_back(r.value.get<std::uint32_t>());
  }
  EXPECT_EQ(plugins
                ->call("fs", "open",
                       {{"path", (dir / "small.txt").string()}, {"options", {{"read", true}}}})
                .error,
            "too many open files: at most 64 at once");
  EXPECT_EQ(
      plugins->call("fs", "read_text_file_lines", {{"path", (dir / "small.txt").string()}}).error,
      "too many open files: at most 64 at once");
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", open.back()}}).ok);
  EXPECT_TRUE(plugins
                  ->call("fs", "open",
                         {{"path", (dir / "small.txt").string()}, {"options", {{"read", true}}}})
                  .ok);

  // A new page load ends the files of the page before it: the new page has the whole allowance
  // again, and the old ids write nothing.
  EXPECT_EQ(plugins->end_page(), kMaxOpenResources);
  EXPECT_EQ(plugins->write_resource(open.front(), "x").error,
            fmt::format("resource id {} is invalid", open.front()));
  for (size_t i = 0; i < kMaxOpenResources; ++i)
    ASSERT_TRUE(plugins
                    ->call("fs", "open",
                           {{"path", (dir / "small.txt").string()}, {"options", {{"read", true}}}})
                    .ok)
        << i;
  EXPECT_EQ(plugins->end_page(), kMaxOpenResources);
  EXPECT_EQ(plugins->end_page(), 0u);
}

TEST(Base64, DecodesBothAlphabetsWhiteSpaceAndPaddingAsBefore) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    auto d = base64_decode(base64_encode(all.substr(0, n)));
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(*d, all.substr(0, n)) << n;
  }
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"aGVsbG8=", "hello"},
           {"aGVs\r\nbG8", "hello"},
           {"aG Vs bG8=", "hello"},
           {"-_-_", std::string("\xfb\xff\xbf", 3)},
           {"+/+/", std::string("\xfb\xff\xbf", 3)},
           {"aGVsbG8===", std::nullopt},
           {"aGVs=bG8", std::nullopt},
           {"aGVs*bG8", std::nullopt},
           {"aGVs\tbG8", std::nullopt},
       }) {
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

// A resource id is a whole number from 0 to 2^32 - 1: one past the range (or below it) is
// refused, where it was taken modulo 2^32 as the id of another open file.
TEST_F(PluginsTest, AResourceIdPastItsRangeNamesNoFile) {
  const fs::path dir = app.dirs.app_local_data / "media-cache";
  fs::create_directories(dir);
  test::write_file(dir / "lines.txt", "one\ntwo\n");
  auto opened = plugins->call(
      "fs", "open",
      {{"path", (dir / "kept.part").string()}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_TRUE(opened.ok) << opened.error;
  const auto id = opened.value.get<std::uint32_t>();
  auto lines =
      plugins->call("fs", "read_text_file_lines", {{"path", (dir / "lines.txt").string()}});
  ASSERT_TRUE(lines.ok) << lines.error;
  const auto lines_id = lines.value.get<std::uint32_t>();
  const std::uint64_t wrap = std::uint64_t{1} << 32;
  struct Case {
    Json rid;
    std::string shown;
  } cases[] = {
      {id + wrap, fmt::format("integer `{}`", id + wrap)},
      {id + 7 * wrap, fmt::format("integer `{}`", id + 7 * wrap)},
      {static_cast<std::int64_t>(id) - static_cast<std::int64_t>(wrap),
       fmt::format("integer `{}`",
                   static_cast<std::int64_t>(id) - static_cast<std::int64_t>(wrap))},
      {-1, "integer `-1`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rid.dump());
    const std::string refused = fmt::format("invalid value: {}, expected u32", c.shown);
    auto wrote = plugins->call("fs", "write", {{"rid", c.rid}, {"data", base64_encode("x")}});
    EXPECT_FALSE(wrote.ok);
    EXPECT_NE(wrote.error.find(refused), std::string::npos) << wrote.error;
    Json next_rid =
        c.rid.is_number_unsigned() ? Json(c.rid.get<std::uint64_t>() - id + lines_id) : c.rid;
    auto next = plugins->call("fs", "read_text_file_lines_next", {{"rid", next_rid}});
    EXPECT_FALSE(next.ok) << next.value.dump();
    auto closed = plugins->call("resources", "close", {{"rid", c.rid}});
    EXPECT_FALSE(closed.ok);
    EXPECT_NE(closed.error.find("expected u32"), std::string::npos) << closed.error;
  }
  // The file is still open under its own id, and nothing was written to it.
  EXPECT_TRUE(plugins->call("fs", "write", {{"rid", id}, {"data", base64_encode("ok")}}).ok);
  EXPECT_EQ(plugins->call("fs", "read_text_file_lines_next", {{"rid", lines_id}}).value["line"],
            "one");
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", id}}).ok);
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", lines_id}}).ok);
  EXPECT_EQ(test::read_file(dir / "kept.part"), "ok");
  // A log level past an int is no level either (it wrapped to one).
  auto logged = plugins->call("log", "log", {{"level", wrap + 3}, {"message", "x"}});
  EXPECT_FALSE(logged.ok);
  EXPECT_NE(logged.error.find(fmt::format("integer `{}`, expected a log level 1-5", wrap + 3)),
            std::string::npos)
      << logged.error;
}

// The downloads folder is made when the page asks for it and it is missing (0755, as a user's
// folder), only where the page's file access holds it; one that cannot be made says why.
TEST(PathPlugin, TheDownloadsFolderIsMadeWhenItIsMissing) {
  struct Case {
    const char* what;
    const char* user_dirs;  // the XDG_DOWNLOAD_DIR line, or none
    const char* folder;     // below the home
    bool made;
    const char* refusal;  // the answer's text, or none
  } cases[] = {
      {"no ~/Downloads", nullptr, "Downloads", true, nullptr},
      {"a folder of its own, two levels down", "XDG_DOWNLOAD_DIR=\"$HOME/files/下载\"\n",
       "files/下载", true, nullptr},
      {"where programs are found", "XDG_DOWNLOAD_DIR=\"$HOME/bin\"\n", "bin", false, nullptr},
      {"below a file", "XDG_DOWNLOAD_DIR=\"$HOME/plain/Downloads\"\n", "plain/Downloads", false,
       "failed to create directory {}: Not a directory"},
  };
  const mode_t umask_before = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    if (c.user_dirs) test::write_file(home / ".config/user-dirs.dirs", c.user_dirs);
    test::write_file(home / "plain", "a file");
    AppContext app = context_for(home.path());
    FsScope scope(app.permissions.fs_allow, app.permissions.fs_deny, app.dirs);
    PluginEnv env;
    env.dirs = app.dirs;
    env.fs_scope = &scope;
    WorkerPlugins plugins(std::move(env));
    const fs::path folder = home / c.folder;
    auto r = plugins.call("path", "resolve_directory", {{"directory", "Download"}});
    if (c.refusal) {
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.error, fmt::format(fmt::runtime(c.refusal), folder.string()));
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value, folder.string());
    }
    std::error_code ec;
    EXPECT_EQ(fs::is_directory(folder, ec), c.made);
    if (c.made) {
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      // The page can then write its file there.
      EXPECT_TRUE(plugins
                      .call("fs", "write_text_file",
                            {{"path", (folder / "镜001.mp4.part").string()}, {"data", "x"}})
                      .ok);
    }
  }
  ::umask(umask_before);
}

TEST_F(PluginsTest, PathHelpers) {
  auto dir = plugins->call("path", "resolve_directory",
                           {{"directory", "AppLocalData"}, {"path", "media-cache"}});
  EXPECT_EQ(dir.value, (app.dirs.app_local_data / "media-cache").string());
  EXPECT_EQ(plugins->call("path", "join", {{"paths", {"/a/b", "../c", "d.mp4"}}}).value,
            "/a/c/d.mp4");
  EXPECT_EQ(plugins->call("path", "normalize", {{"path", "/a/./b//c/"}}).value, "/a/b/c");
  EXPECT_EQ(plugins->call("path", "basename", {{"path", "/a/b/c.mp4"}, {"ext", ".mp4"}}).value,
            "c");
  EXPECT_EQ(plugins->call("path", "extname", {{"path", "/a/b/c.mp4"}}).value, "mp4");
  EXPECT_EQ(plugins->call("path", "dirname", {{"path", "/a/b/c.mp4"}}).value, "/a/b");
  EXPECT_FALSE(plugins->call("path", "resolve_directory", {{"directory", "Nowhere"}}).ok);
}

}  // namespace
}  // namespace quorix::shell
