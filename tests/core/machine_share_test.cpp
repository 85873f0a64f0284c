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
  EXPECT_EQ(video_compose::encoders_memory_holds(
                video_compose::edit_split_for(share.processors).jobs, share.free_memory),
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
      {1, {1, 2}, {1, 3}}, {2, {2, 2}, {1, 3}}, {3, {3, 2}, {2, 3}},  {4, {4, 2}, {3, 3}},
      {6, {4, 3}, {4, 3}}, {8, {4, 4}, {6, 3}}, {16, {4, 4}, {6, 3}},
  };
  for (const auto& row : rows) {
    const auto episode = video_compose::compose_split_for(row.processors);
    const auto edit = video_compose::edit_split_for(row.processors);
    EXPECT_EQ(episode.jobs, row.episode.jobs) << row.processors;
    EXPECT_EQ(episode.threads, row.episode.threads) << row.processors;
    EXPECT_EQ(edit.jobs, row.edit.jobs) << row.processors;
    EXPECT_EQ(edit.threads, row.edit.threads) << row.processors;
  }
}

TEST(EncodeSplit, NoMoreEncodersThanTheMemoryHolds) {
  using video_compose::encoders_memory_holds;
  using video_compose::kEncoderMemoryBytes;
  EXPECT_EQ(encoders_memory_holds(6, std::nullopt), 6u);
  EXPECT_EQ(encoders_memory_holds(6, 20 * 1024 * MiB), 6u);
  EXPECT_EQ(encoders_memory_holds(6, 3 * kEncoderMemoryBytes + 1), 3u);
  EXPECT_EQ(encoders_memory_holds(4, 100 * MiB), 1u);  // one encoder runs whatever is free
  EXPECT_EQ(encoders_memory_holds(4, 0), 1u);
  // An episode's encoder holds up to twelve shots' decoders: 3 GiB free hold three of them.
  EXPECT_EQ(encoders_memory_holds(4, 3 * 1024 * MiB, video_compose::kEpisodeEncoderMemoryBytes),
            3u);
}

TEST(EncodeSplit, TheEnvironmentWins) {
  video_compose::EncodeSplit episode, edit;
  {
    test::ScopedEnv env({{"QUORIX_ENCODE_SPLIT", std::string("5x2")}});
    episode = video_compose::default_encode_split();
    edit = video_compose::edit_encode_split();
  }
  EXPECT_EQ(episode.jobs, 5u);
  EXPECT_EQ(episode.threads, 2u);
  EXPECT_EQ(edit.jobs, 5u);
  EXPECT_EQ(edit.threads, 2u);
  // Without it, the split of the processors this process may use.
  const auto share = platform::machine_share();
  EXPECT_LE(video_compose::default_encode_split().jobs,
            video_compose::compose_split_for(share.processors).jobs);
}
