// The share of the machine this process may use: the processors its affinity mask and its
// control group's CPU quota leave it, and the memory still free to it (the system's available
// memory, and its control group's limit less what the group already uses). A container or a
// `taskset` gives a process fewer processors than the machine has, and
// std::thread::hardware_concurrency() does not see either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorix::platform {

// The processors a control-group v2 "cpu.max" text ("QUOTA PERIOD", or "max PERIOD") allows,
// rounded up; nullopt when it sets no limit or cannot be read.
std::optional<unsigned> processors_of_cpu_max(const std::string& cpu_max);

// The bytes "MemAvailable" of a /proc/meminfo text names; nullopt when it has none.
std::optional<std::uint64_t> available_of_meminfo(const std::string& meminfo);

// What a control group's "memory.max" ("max" or bytes) leaves beside its "memory.current";
// nullopt when it sets no limit or cannot be read.
std::optional<std::uint64_t> room_of_memory_max(const std::string& memory_max,
                                                const std::string& memory_current);

// Where the share is read from (tests put fakes in).
struct MachineShareSources {
  std::string proc_self_cgroup = "/proc/self/cgroup";
  std::string cgroup_root = "/sys/fs/cgroup";
  std::string meminfo = "/proc/meminfo";
  // The processors of the affinity mask; nullopt: this process's own (sched_getaffinity).
  std::optional<unsigned> affinity;
};

struct MachineShare {
  unsigned processors = 1;                   // at least one
  std::optional<std::uint64_t> free_memory;  // bytes; nullopt when nothing could be read
};

// The share, read now: the smaller of the affinity mask and every CPU quota on the way from this
// process's control group up to the root; the smallest of the available memory and the room
// under every memory limit on that way. Both versions of control groups are read: the unified
// hierarchy ("cpu.max", "memory.max") and the first version's "cpu" and "memory" controllers
// ("cpu.cfs_quota_us", "memory.limit_in_bytes").
MachineShare machine_share(const MachineShareSources& sources = {});

}  // namespace quorix::platform
