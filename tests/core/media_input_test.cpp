// Local media inputs: the container check of a file's first bytes, opening below a held folder
// with no link on the way, picked folders kept by their identity, the render reach against a
// folder swapped by another process while it checks, and the local-network rule of web inputs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "lib/media_input.h"
#include "lib/picked_folders.h"
#include "platform/net_address.h"
#include "test_support.h"
#include "video_compose/media_reach.h"

namespace fs = std::filesystem;
using namespace quorix;

namespace {

std::string bytes(std::initializer_list<int> b, size_t pad = 32) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s + std::string(pad, '\0');
}

std::string transport(size_t packet, size_t offset, size_t count) {
  std::string s(offset + packet * count, '\0');
  for (size_t i = 0; i < count; ++i) s[offset + i * packet] = 0x47;
  return s;
}

std::string read_fd_name(const std::string& name) { return test::read_file(name); }

}  // namespace

TEST(MediaSniff, ContainersTheProgramTakesAndNothingElse) {
  struct Case {
    const char* what;
    std::string head;
    const char* container;  // "" refused
  } cases[] = {
      {"mp4", test::kMp4Head, "mp4"},
      {"old mov", std::string("\0\0\0\x08moov", 8) + std::string(32, '\0'), "mp4"},
      {"matroska", bytes({0x1a, 0x45, 0xdf, 0xa3}), "matroska"},
      {"transport", transport(188, 0, 3), "mpegts"},
      {"m2ts", transport(192, 4, 3), "mpegts"},
      {"program stream", bytes({0, 0, 1, 0xba}), "mpegps"},
      {"avi", std::string("RIFF\x10\0\0\0AVI LIST", 16) + std::string(16, '\0'), "avi"},
      {"wav", std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + std::string(16, '\0'), "wav"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(16, '\0'), "webp"},
      {"mp3 tag", "ID3\x04" + std::string(16, '\0'), "mp3"},
      {"mp3 frame", bytes({0xff, 0xfb, 0x90, 0x64}), "mp3"},
      {"adts", bytes({0xff, 0xf1, 0x50, 0x80}), "mp3"},
      {"flac", "fLaC" + std::string(16, '\0'), "flac"},
      {"ogg", "OggS" + std::string(16, '\0'), "ogg"},
      {"png", "\x89PNG\r\n\x1a\n" + std::string(16, '\0'), "png"},
      {"jpeg", bytes({0xff, 0xd8, 0xff, 0xe0}), "jpeg"},
      {"gif", "GIF89a" + std::string(16, '\0'), "gif"},
      {"bmp", std::string("BM\x46\0\0\0", 6) + std::string(4, '\0') + std::string(20, '\x01'),
       "bmp"},
      {"playlist", "#EXTM3U\n#EXTINF:2,\nfile:///home/u/Private/holiday.mp4\n", ""},
      {"concatenation script", "ffconcat version 1.0\nfile '/home/u/Private/holiday.mp4'\n", ""},
      {"plain text", "file '/home/u/Private/holiday.mp4'\n", ""},
      {"empty", "", ""},
      {"text starting like a bitmap", "BMW owners\n#EXTM3U\n" + std::string(20, 'x'), ""},
      {"text starting with G", "G" + std::string(400, 'x'), ""},
      {"other RIFF", std::string("RIFF\x10\0\0\0CDDAfmt ", 16) + std::string(16, '\0'), ""},
      {"short sync", bytes({0xff, 0xfb}, 0), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sniff_media_container(c.head), std::string_view(c.container)) << c.what;
}

TEST(MediaBelow, OpensOnlyRegularMediaFilesWithNoLinkOnTheWay) {
  test::TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(tmp / "private");
  test::write_file(root / "sub/clip.mp4", test::kMp4Head);
  test::write_file(root / "list.mp4", "#EXTM3U\nfile:///x/holiday.mp4\n");
  test::write_file(tmp / "private/clip.mp4", test::kMp4Head);
  fs::create_symlink(tmp / "private/clip.mp4", root / "link.mp4");
  fs::create_symlink(tmp / "private", root / "esc");
  fs::create_symlink(root / "sub", root / "inner");  // a link, even one that stays inside
  ASSERT_EQ(::mkfifo((root / "fifo.mp4").c_str(), 0600), 0);
  auto held = hold_folder(root);
  ASSERT_TRUE(held) << held.error;

  struct Case {
    const char* relative;
    std::optional<BelowRefusal> refusal;
  } cases[] = {
      {"sub/clip.mp4", std::nullopt},           {"list.mp4", BelowRefusal::not_media},
      {"link.mp4", BelowRefusal::linked},       {"esc/clip.mp4", BelowRefusal::linked},
      {"inner/clip.mp4", BelowRefusal::linked}, {"../private/clip.mp4", BelowRefusal::linked},
      {"sub/clip.mp4/x", BelowRefusal::linked}, {"fifo.mp4", BelowRefusal::not_regular},
      {"sub", BelowRefusal::not_regular},       {"missing.mp4", BelowRefusal::missing},
  };
  for (const auto& c : cases) {
    BelowOpened opened = open_media_below(*held, c.relative);
    EXPECT_EQ(opened.refusal, c.refusal) << c.relative;
    if (!c.refusal && opened) {
      EXPECT_EQ(read_fd_name(opened.fd.proc_path()), test::kMp4Head);
    }
  }

  // A folder held by its real path and identity: once moved away or replaced it is not taken.
  const auto identity = held->identity;
  fs::rename(root, tmp / "moved");
  fs::create_directories(root);
  EXPECT_FALSE(hold_folder(root, identity));
  fs::remove(root);
  fs::create_directory_symlink(tmp / "moved", tmp / "root");
  EXPECT_FALSE(hold_folder(root, identity));
  EXPECT_TRUE(hold_folder(tmp / "moved", identity));

  // A folder below that is a link is refused.
  fs::create_symlink(tmp / "private", tmp / "moved/成片");
  fs::create_directories(tmp / "moved/剪辑");
  auto out = hold_folder(tmp / "moved");
  ASSERT_TRUE(out);
  EXPECT_EQ(open_folder_below(out->fd.get(), "成片").refusal, BelowRefusal::linked);
  EXPECT_EQ(open_folder_below(out->fd.get(), "list.mp4").refusal, BelowRefusal::linked);
  EXPECT_EQ(open_folder_below(out->fd.get(), "new").refusal, BelowRefusal::missing);
  EXPECT_TRUE(open_folder_below(out->fd.get(), "剪辑"));
}

TEST(PickedFolders, AcceptedOnlyWhileTheSamePathIsTheSameFolder) {
  test::TempDir home;
  const platform::AppDirs dirs = test::dirs_for_home(home.path());
  const fs::path picked = home / "disk/VELORA";
  fs::create_directories(picked);
  fs::create_directories(home / ".ssh");
  remember_picked_folder(dirs, picked);
  EXPECT_TRUE(is_picked_folder(dirs, picked));
  EXPECT_EQ(remembered_folders(dirs), std::vector<fs::path>{picked});

  // The picked folder moved aside, and in its place:
  struct Case {
    const char* what;
    std::function<void()> replace;
  } cases[] = {
      {"another folder", [&] { fs::create_directories(picked); }},
      {"a link to the key folder", [&] { fs::create_directory_symlink(home / ".ssh", picked); }},
      {"a link to the folder itself",
       [&] { fs::create_directory_symlink(home / "disk/aside", picked); }},
  };
  fs::rename(picked, home / "disk/aside");
  for (const auto& c : cases) {
    c.replace();
    EXPECT_FALSE(is_picked_folder(dirs, picked)) << c.what;
    EXPECT_TRUE(remembered_folders(dirs).empty()) << c.what;
    EXPECT_FALSE(is_within_remembered_folder(dirs, picked / "x.mp4")) << c.what;
    fs::remove(picked);
  }
  // Put back, it is the folder picked.
  fs::rename(home / "disk/aside", picked);
  EXPECT_TRUE(is_picked_folder(dirs, picked));
  fs::remove(picked);
  // Picked again in the dialog: the folder now there is the one meant.
  fs::create_directories(picked);
  remember_picked_folder(dirs, picked);
  EXPECT_TRUE(is_picked_folder(dirs, picked));
  EXPECT_EQ(remembered_folders(dirs), std::vector<fs::path>{picked});
}

// A folder removed and made again may get the inode of the one picked; its birth time tells them
// apart where the system gives one. The record stands for such a folder: the same device and
// inode, another birth. An entry without a birth time (an older record) is still read.
TEST(PickedFolders, AFolderMadeAgainWithTheSameInodeIsNotThePickedOne) {
  test::TempDir home;
  const platform::AppDirs dirs = test::dirs_for_home(home.path());
  const fs::path picked = home / "disk/VELORA";
  fs::create_directories(picked);
  remember_picked_folder(dirs, picked);
  const fs::path record = picked_folders_file(dirs);
  const Json stored = Json::parse(test::read_file(record));
  auto with_entry = [&](const std::function<void(Json&)>& change) {
    Json doc = stored;
    change(doc["picked"][0]);
    test::write_file(record, doc.dump(2));
  };
  with_entry([](Json& e) { e.erase("birth"); });
  EXPECT_TRUE(is_picked_folder(dirs, picked));
  EXPECT_EQ(remembered_folders(dirs), std::vector<fs::path>{picked});
  if (!stored["picked"][0].contains("birth")) GTEST_SKIP() << "no birth times here";
  const auto birth = stored["picked"][0]["birth"].get<std::uint64_t>();
  EXPECT_EQ(birth, identity_of(picked)->birth_ns);
  with_entry([&](Json& e) { e["birth"] = birth + 1; });
  EXPECT_FALSE(is_picked_folder(dirs, picked));
  EXPECT_TRUE(remembered_folders(dirs).empty());
  ASSERT_EQ(remembered_folder_entries(dirs).size(), 1u);
  EXPECT_FALSE(hold_folder(picked, remembered_folder_entries(dirs)[0].identity));
  // Picked again in the dialog, it is the folder meant.
  remember_picked_folder(dirs, picked);
  EXPECT_TRUE(is_picked_folder(dirs, picked));
}

// The attack as it was found, under load: another process swaps a folder inside the picked one
// between itself and a link to a private folder, over and over, while the reach checks and opens
// a clip below it. Whatever the reach hands on is the public clip, never the private one.
TEST(MediaReachRace, ASwappedLinkNeverHandsOnThePrivateFile) {
  test::TempDir home;
  CommandContext ctx;
  ctx.dirs = test::dirs_for_home(home.path());
  const fs::path picked = home / "disk/VELORA";
  fs::create_directories(picked / "shots");
  fs::create_directories(home / "Private");
  const std::string public_clip = test::kMp4Head + "public";
  const std::string private_clip = test::kMp4Head + "private";
  test::write_file(picked / "shots/clip.mp4", public_clip);
  test::write_file(home / "Private/clip.mp4", private_clip);
  fs::create_directory_symlink(home / "Private", picked / "link");
  remember_picked_folder(ctx.dirs, picked);

  const fs::path shots = picked / "shots", parked = picked / "parked", link = picked / "link";
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    for (;;) {
      // shots: real → link → real, each step one rename.
      ::rename(shots.c_str(), parked.c_str());
      ::rename(link.c_str(), shots.c_str());
      ::rename(shots.c_str(), link.c_str());
      ::rename(parked.c_str(), shots.c_str());
    }
  }
  size_t taken = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    video_compose::MediaReach reach(ctx);
    auto source = reach.source((picked / "shots/clip.mp4").string());
    if (!source || !*source) {
      ++refused;
      continue;
    }
    ++taken;
    ASSERT_EQ(test::read_file(**source), public_clip) << "try " << i;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_GT(taken, 0u);
  RecordProperty("taken", static_cast<int>(taken));
  RecordProperty("refused", static_cast<int>(refused));
}

TEST(NetAddress, LocalNetworkAddresses) {
  struct Case {
    const char* text;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.9.8.7", true},
      {"127.8.9.10", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.168.0.10", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"100.128.0.1", false},
      {"0.0.0.0", true},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"93.184.216.34", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fc00::1", true},
      {"fd00::1", true},
      {"fd12:3456::1", true},
      {"fec0::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"2001:4860:4860::8888", false},
      {"64:ff9b::10.0.0.1", true},
      {"2606:4700::1111", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::is_local_network_literal(c.text), c.local) << c.text;
  EXPECT_EQ(platform::is_local_network_literal("example.com"), std::nullopt);
}

TEST(NetAddress, WebInputsKeepOffTheLocalNetworkButForTheServiceOrigin) {
  const std::string service = "http://127.0.0.1:8787";
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:9/internal-admin?delete=all", false},
      {"http://127.0.0.1:8787/media/a.mp4", true},
      {"HTTP://127.0.0.1:8787/media/a.mp4", true},
      {"https://127.0.0.1:8787/media/a.mp4", false},
      {"http://localhost:8787/media/a.mp4", false},
      {"http://a.localhost/x", false},
      {"http://[::1]:8787/x", false},
      {"http://[::ffff:127.0.0.1]/x", false},
      {"http://0x7f000001/x", false},
      {"http://2130706433/x", false},
      {"http://127.1/x", false},
      {"http://169.254.169.254/latest/meta-data", false},
      {"http://192.168.1.1/", false},
      {"http://public.example@127.0.0.1/x", false},
      {"http://public.example\\@127.0.0.1/x", false},
      {"http://93.184.216.34/a.mp4", true},
      {"http://93.184.216.34:65536/a.mp4", false},
      {"ftp://93.184.216.34/a.mp4", false},
      {"http://no-such-host.invalid/a.mp4", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bool(platform::check_web_address(c.url, service)), c.allowed) << c.url;
  EXPECT_FALSE(platform::check_web_address("http://127.0.0.1:8787/a.mp4", ""));
}

// A web address's host name is a DNS name: labels of at most 63 characters, at most 253 in all
// (its final dot left out). The accepted bases of the shared table of bases read as the same
// origin.
TEST(NetAddress, AHostNameKeepsTheLengthsOfADnsName) {
  const std::string l63(63, 'a'), l64(64, 'a'), l300(300, 'b');
  const std::string n253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                           std::string(63, 'c') + "." + std::string(61, 'd');
  struct Case {
    std::string url;
    bool read;
  } cases[] = {
      {"https://" + l63 + ".example.com/a.mp4", true},
      {"https://" + l64 + ".example.com/a.mp4", false},
      {"https://" + l300 + ".example.com/a.mp4", false},
      {"https://x." + l300 + "/a.mp4", false},
      {"https://" + n253 + "/a.mp4", true},
      {"https://" + n253 + "./a.mp4", true},
      {"https://" + n253 + "d/a.mp4", false},
      {"https://" + n253 + ".e/a.mp4", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::parse_web_address(c.url).has_value(), c.read) << c.url.size();
  EXPECT_EQ(platform::check_web_address("https://" + l300 + ".example.com/a.mp4", "").refusal,
            "网址无法识别");

  std::ifstream in(std::filesystem::path(QUORIX_SOURCE_DIR) / "tests/fixtures/api-base-cases.json");
  ASSERT_TRUE(in) << "the table of base cases";
  // The table is kept whole: a loop over a member of the parsed temporary reads it after it went.
  const Json table = Json::parse(in);
  for (const auto& row : table.at("cases")) {
    if (!row.at(1).is_string()) continue;
    const std::string origin = row.at(1).get<std::string>();
    auto read = platform::parse_web_address(origin);
    ASSERT_TRUE(read) << origin;
    EXPECT_EQ(read->origin(), origin);
  }
}
