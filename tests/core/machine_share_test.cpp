// The share of the machine a process may use, and the encode splits that follow it.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <filesystem>

#include "platform/machine_share.h"
#include "test_support.h"
#include "video_compose/render_common.h"

namespace fs = std::filesystem;
using namespace quorix;

namespace {

using test::MiB;
using test::TempDir;
using test::write_file;

}  // namespace

TEST(MachineShare, CpuMaxTexts) {
  struct Row {
    const char* text;
    std::optional<unsigned> processors;
  } rows[] = {
      {"max 100000\n", std::nullopt},
      {"400000 100000\n", 4u},
      {"150000 100000\n", 2u},  // a quota of 1.5 processors may still run on two
      {"50000 100000", 1u},
      {"200000", 2u},  // no period: the kernel's default of 100 ms
      {"", std::nullopt},
      {"0 100000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(platform::processors_of_cpu_max(row.text), row.processors) << row.text;
  }
}

TEST(MachineShare, MemoryTexts) {
  EXPECT_EQ(platform::available_of_meminfo("MemTotal:  24000000 kB\nMemFree: 100 kB\n"
                                           "MemAvailable:    2048 kB\n"),
            2048u * 1024);
  EXPECT_EQ(platform::available_of_meminfo("MemTotal: 1 kB\n"), std::nullopt);
  EXPECT_EQ(platform::room_of_memory_max("max\n", "123\n"), std::nullopt);
  EXPECT_EQ(platform::room_of_memory_max("1073741824\n", "73741824\n"), 1000000000u);
  EXPECT_EQ(platform::room_of_memory_max("1000\n", "5000\n"), 0u);  // over its limit already
  EXPECT_EQ(platform::room_of_memory_max("1000\n", ""), 1000u);
}

// The smaller of the affinity mask and every quota from the process's group up to the root;
// the smallest of the available memory and the room under every limit on the way.
TEST(MachineShare, ReadsTheGroupAndItsParents) {
  TempDir t("quorix-share");
  const fs::path cg = t / "cgroup";
  write_file(t.path() / "self_cgroup", "0::/user.slice/app.scope\n");
  write_file(t.path() / "meminfo", "MemTotal: 25165824 kB\nMemAvailable: 20971520 kB\n");  // 20 GiB
  write_file(cg / "user.slice/app.scope/cpu.max", "max 100000\n");
  write_file(cg / "user.slice/cpu.max", "300000 100000\n");
  write_file(cg / "user.slice/app.scope/memory.max", "max\n");
  write_file(cg / "user.slice/memory.max", std::to_string(4096 * MiB) + "\n");
  write_file(cg / "user.slice/memory.current", std::to_string(1024 * MiB) + "\n");
  platform::MachineShareSources sources{(t.path() / "self_cgroup").string(), cg.string(),
                                        (t.path() / "meminfo").string(), 8u};
  auto share = platform::machine_share(sources);
  EXPECT_EQ(share.processors, 3u);
  EXPECT_EQ(share.free_memory, 3072 * MiB);

  // A mask narrower than the quota wins; the root of a container's own group counts too.
  sources.affinity = 2u;
  write_file(cg / "cpu.max", "100000 100000\n");
  EXPECT_EQ(platform::machine_share(sources).processors, 1u);

  // Nothing to read: the mask alone, and no memory figure.
  platform::MachineShareSources none{(t.path() / "missing").string(),
                                     (t.path() / "missing").string(),
                                     (t.path() / "missing").string(), 4u};
  share = platform::machine_share(none);
  EXPECT_EQ(share.processors, 4u);
  EXPECT_EQ(share.free_memory, std::nullopt);
}

// A machine that mounts the first version's hierarchies: "cpu,cpuacct" and "memory" of their
// own, a quota of "-1" for none.
TEST(MachineShare, ReadsTheFirstVersionsControllers) {
  TempDir t("quorix-share");
  const fs::path cg = t / "cgroup";
  write_file(t.path() / "self_cgroup",
             "4:memory:/box/run\n3:cpu,cpuacct:/box/run\n1:name=systemd:/\n0::/\n");
  write_file(t.path() / "meminfo", "MemAvailable: 20971520 kB\n");
  write_file(cg / "cpu,cpuacct/box/run/cpu.cfs_quota_us", "-1\n");
  write_file(cg / "cpu,cpuacct/box/run/cpu.cfs_period_us", "100000\n");
  write_file(cg / "cpu,cpuacct/box/cpu.cfs_quota_us", "250000\n");
  write_file(cg / "cpu,cpuacct/box/cpu.cfs_period_us", "100000\n");
  write_file(cg / "memory/box/run/memory.limit_in_bytes", "9223372036854771712\n");  // none
  write_file(cg / "memory/box/run/memory.usage_in_bytes", std::to_string(100 * MiB) + "\n");
  write_file(cg / "memory/box/memory.limit_in_bytes", std::to_string(2048 * MiB) + "\n");
  write_file(cg / "memory/box/memory.usage_in_bytes", std::to_string(1148 * MiB) + "\n");
  const platform::MachineShareSources sources{(t.path() / "self_cgroup").string(), cg.string(),
                                              (t.path() / "meminfo").string(), 8u};
  const auto share = platform::machine_share(sources);
  EXPECT_EQ(share.processors, 3u);
  EXPECT_EQ(share.free_memory, 900 * MiB);
  EXPECT_EQ(
      video_compose::encoders_memory_holds(video_compose::edit_split_for(share.processors, 10).jobs,
                                           share.free_memory, 450 * MiB),
      2u);
}

// This process: never more processors than its mask, and at least one.
TEST(MachineShare, ThisProcessHasAtLeastOneProcessor) {
  const auto share = platform::machine_share();
  EXPECT_GE(share.processors, 1u);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_LE(share.processors, unsigned(CPU_COUNT(&set)));

  // Narrowed to one processor (as `taskset -c N` does), the share follows.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const auto narrowed = platform::machine_share();
  const auto split = video_compose::default_encode_split();
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(narrowed.processors, 1u);
  if (!std::getenv("QUORIX_ENCODE_SPLIT")) {
    EXPECT_EQ(split.jobs, 1u);
  }
}

TEST(EncodeSplit, FollowsTheProcessors) {
  struct Row {
    unsigned processors;
    video_compose::EncodeSplit episode, edit;
  } rows[] = {
      {1, {1, 2}, {2, 1}},  {2, {2, 2}, {4, 1}},  {3, {3, 2}, {6, 1}},   {4, {4, 2}, {8, 1}},
      {6, {4, 3}, {12, 1}}, {8, {4, 4}, {16, 1}}, {16, {4, 4}, {16, 2}},
  };
  for (const auto& row : rows) {
    const auto episode = video_compose::compose_split_for(row.processors);
    const auto edit = video_compose::edit_split_for(row.processors, 100);
    EXPECT_EQ(episode.jobs, row.episode.jobs) << row.processors;
    EXPECT_EQ(episode.threads, row.episode.threads) << row.processors;
    EXPECT_EQ(edit.jobs, row.edit.jobs) << row.processors;
    EXPECT_EQ(edit.threads, row.edit.threads) << row.processors;
  }
  // An edit of fewer items than two encoders a processor: an encoder for each item, with about two
  // threads a processor among them.
  struct Few {
    unsigned processors;
    size_t items;
    video_compose::EncodeSplit edit;
  } few[] = {
      {4, 10, {8, 1}}, {8, 10, {10, 2}}, {8, 3, {3, 4}},
      {4, 1, {1, 4}},  {1, 1, {1, 2}},   {2, 0, {1, 4}},
  };
  for (const auto& row : few) {
    const auto edit = video_compose::edit_split_for(row.processors, row.items);
    EXPECT_EQ(edit.jobs, row.edit.jobs) << row.processors << " " << row.items;
    EXPECT_EQ(edit.threads, row.edit.threads) << row.processors << " " << row.items;
  }
}

TEST(EncodeSplit, NoMoreEncodersThanTheMemoryHolds) {
  using video_compose::encoders_memory_holds;
  constexpr std::uint64_t kEncoder = 450 * MiB;
  EXPECT_EQ(encoders_memory_holds(6, std::nullopt, kEncoder), 6u);
  EXPECT_EQ(encoders_memory_holds(6, 20 * 1024 * MiB, kEncoder), 6u);
  EXPECT_EQ(encoders_memory_holds(6, 3 * kEncoder + 1, kEncoder), 3u);
  EXPECT_EQ(encoders_memory_holds(4, 100 * MiB, kEncoder),
            1u);  // one encoder runs whatever is free
  EXPECT_EQ(encoders_memory_holds(4, 0, kEncoder), 1u);
  // Runs of their own sizes, handed out in order: as many side by side as the largest fit.
  struct Row {
    size_t jobs;
    std::optional<std::uint64_t> free;
    std::vector<std::uint64_t> runs;
    size_t held;
  } rows[] = {
      {4, 3 * 1024 * MiB, {514 * MiB, 514 * MiB, 514 * MiB, 514 * MiB}, 4},
      {4, 1536 * MiB, {514 * MiB, 514 * MiB, 514 * MiB, 514 * MiB}, 2},
      {4, 1300 * MiB, {300 * MiB, 900 * MiB, 300 * MiB, 300 * MiB}, 2},  // the largest counted
      {4, 1300 * MiB, {300 * MiB, 300 * MiB, 300 * MiB, 300 * MiB}, 4},
      {4, 1000 * MiB, {300 * MiB, 300 * MiB}, 4},  // fewer runs than encoders, all fit
      {4, 100 * MiB, {300 * MiB, 300 * MiB}, 1},
      {4, std::nullopt, {900 * MiB, 900 * MiB}, 4},
      {3, 900 * MiB, {}, 3},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(encoders_memory_holds(row.jobs, row.free, row.runs), row.held)
        << row.jobs << " jobs, " << row.free.value_or(0) / MiB << " MiB, " << row.runs.size()
        << " runs";
  }
  // An episode's encoders of twelve 720 x 1280 shots each: 3 GiB free hold five of them, where an
  // encoder counted at 850 MiB held three.
  const std::vector<std::uint64_t> twelve(12, 720 * 1280);
  const std::uint64_t run = video_compose::episode_run_memory(2, twelve, 0);
  EXPECT_EQ(encoders_memory_holds(8, 3 * 1024 * MiB, std::vector<std::uint64_t>(8, run)), 5u);
  // The split keeps its encoders where the memory holds them and says nothing of the rest.
  video_compose::EncodeSplit split{4, 2, 1536 * MiB};
  EXPECT_EQ(
      video_compose::split_within_memory(split, std::vector<std::uint64_t>(4, run), "episode").jobs,
      2u);
  split.free_memory = std::nullopt;
  EXPECT_EQ(
      video_compose::split_within_memory(split, std::vector<std::uint64_t>(4, run), "episode").jobs,
      4u);
}

// The memory an encoder run is counted at covers what such runs were measured to take, and not
// much more: its peak resident memory (ffmpeg 5.1, libx264), within a fifth above it.
TEST(EncodeSplit, TheMemoryOfARunFollowsItsSourcesAndFrame) {
  struct EpisodeRow {
    size_t threads;
    std::uint64_t width, height;
    size_t sources, cards;
    std::uint64_t measured_mib;
  } episode[] = {
      {2, 360, 640, 1, 0, 283},    {2, 360, 640, 12, 0, 434},   {2, 720, 1280, 1, 0, 286},
      {2, 720, 1280, 4, 0, 341},   {2, 720, 1280, 12, 0, 478},  {2, 1080, 1920, 8, 0, 444},
      {2, 1080, 1920, 12, 0, 532}, {2, 1440, 2560, 12, 0, 646}, {4, 360, 640, 12, 0, 478},
      {4, 720, 1280, 12, 0, 522},  {4, 1080, 1920, 1, 0, 325},  {4, 1080, 1920, 12, 0, 575},
      {4, 1440, 2560, 12, 0, 692}, {2, 0, 0, 0, 1, 263},        {2, 0, 0, 0, 12, 306},
  };
  for (const auto& row : episode) {
    const std::vector<std::uint64_t> sources(row.sources, row.width * row.height);
    const double counted =
        double(video_compose::episode_run_memory(row.threads, sources, row.cards)) / MiB;
    EXPECT_GE(counted, double(row.measured_mib)) << row.sources << " of " << row.width;
    EXPECT_LE(counted, 1.2 * double(row.measured_mib)) << row.sources << " of " << row.width;
  }
  struct EditRow {
    size_t threads;
    std::uint64_t frame_width, frame_height;
    std::vector<video_compose::EditRunSegment> segments;
    std::uint64_t measured_mib;
  };
  const std::uint64_t p360 = 360 * 640, p720 = 720 * 1280, p1080 = 1080 * 1920, p1440 = 1440 * 2560;
  const EditRow edit[] = {
      {1, 1080, 1920, {}, 219},
      {3, 1080, 1920, {}, 292},
      {1, 540, 960, {}, 105},
      {1, 2160, 3840, {}, 658},
      {1, 1080, 1920, {{p360, false}}, 245},
      {1, 1080, 1920, {{p720, false}}, 252},
      {1, 1080, 1920, {{p1080, false}}, 259},
      {1, 1080, 1920, {{p1440, false}}, 274},
      {1, 1080, 1920, {{p720, true}}, 272},
      {1, 1080, 1920, {{p1080, true}}, 299},
      {1, 1080, 1920, {{p1440, true}}, 313},
      {1, 1080, 1920, {{p1080, true}, {p1080, false}}, 336},
      {1, 1080, 1920, {{p1080, true}, {p1080, true}, {p1080, false}}, 399},
      {1, 1080, 1920, {{p1440, true}, {p1440, true}, {p1440, false}}, 442},
      {3, 1080, 1920, {{p360, true}, {p360, false}}, 351},
      {3, 1080, 1920, {{p720, true}, {p720, true}, {p720, false}}, 417},
      {3, 1080, 1920, {{p1080, true}, {p1080, true}, {p1080, false}}, 476},
      {3, 1080, 1920, {{p1440, true}, {p1440, false}}, 442},
      {1, 540, 960, {{p720, true}}, 148},
      {3, 2160, 3840, {{p720, true}}, 1040},
  };
  for (const auto& row : edit) {
    const double counted = double(video_compose::edit_run_memory(
                               row.threads, row.frame_width * row.frame_height, row.segments)) /
                           MiB;
    EXPECT_GE(counted, double(row.measured_mib)) << row.measured_mib;
    EXPECT_LE(counted, 1.2 * double(row.measured_mib)) << row.measured_mib;
  }
}

TEST(EncodeSplit, TheEnvironmentWins) {
  video_compose::EncodeSplit episode, edit;
  {
    test::ScopedEnv env({{"QUORIX_ENCODE_SPLIT", std::string("5x2")}});
    episode = video_compose::default_encode_split();
    edit = video_compose::edit_encode_split(10);
  }
  EXPECT_EQ(episode.jobs, 5u);
  EXPECT_EQ(episode.threads, 2u);
  EXPECT_EQ(edit.jobs, 5u);
  EXPECT_EQ(edit.threads, 2u);
  // Nor does the memory cut it then.
  EXPECT_FALSE(episode.free_memory);
  EXPECT_FALSE(edit.free_memory);
  // Without it, the split of the processors this process may use.
  const auto share = platform::machine_share();
  EXPECT_LE(video_compose::default_encode_split().jobs,
            video_compose::compose_split_for(share.processors).jobs);
}
