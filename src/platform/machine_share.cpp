#include "platform/machine_share.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quorix::platform {

namespace {

std::optional<std::uint64_t> whole_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A small text file of the kernel's (cgroup and proc files are a few hundred bytes); nullopt
// when it cannot be read.
std::optional<std::string> read_small(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  return text;
}

// The processors of this process's affinity mask (a mask of up to 4096 processors).
unsigned affinity_processors() {
  constexpr int kMaxCpus = 4096;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (!set) return 0;
  const size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(size, set);
  unsigned n = 0;
  if (sched_getaffinity(0, size, set) == 0) n = unsigned(CPU_COUNT_S(size, set));
  CPU_FREE(set);
  return n;
}

// The folders from `own` (a group's path, "/a/b") up to the root of the hierarchy mounted at
// `root` (which, inside a container's own cgroup name space, is the container's group).
std::vector<std::filesystem::path> folders_up(const std::filesystem::path& root,
                                              const std::string& own) {
  std::vector<std::filesystem::path> folders;
  if (own.empty() || own.front() != '/' || own.find("..") != std::string::npos) return folders;
  std::filesystem::path rel = std::filesystem::path(own).relative_path();
  while (true) {
    folders.push_back(rel.empty() ? root : root / rel);
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return folders;
}

// This process's groups: the unified hierarchy's ("0::/path") and, on a machine that still
// mounts the first version's hierarchies, those of its "cpu" and "memory" controllers.
struct Groups {
  std::vector<std::filesystem::path> unified, cpu_v1, memory_v1;
};

Groups groups_of(const MachineShareSources& sources) {
  Groups groups;
  const auto text = read_small(sources.proc_self_cgroup);
  if (!text) return groups;
  const std::filesystem::path root(sources.cgroup_root);
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // "ID:CONTROLLERS:PATH"
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      groups.unified = folders_up(root, path);
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      // The hierarchy is mounted under its controllers' joined names ("cpu,cpuacct"), with a
      // link for each name on most systems.
      auto mount = root / controllers;
      if (!std::filesystem::is_directory(mount)) mount = root / name;
      if (name == "cpu") groups.cpu_v1 = folders_up(mount, path);
      if (name == "memory") groups.memory_v1 = folders_up(mount, path);
    }
  }
  return groups;
}

}  // namespace

std::optional<unsigned> processors_of_cpu_max(const std::string& cpu_max) {
  std::istringstream in(cpu_max);
  std::string quota_text, period_text;
  if (!(in >> quota_text)) return std::nullopt;
  if (quota_text == "max") return std::nullopt;
  if (!(in >> period_text)) period_text = "100000";
  const auto quota = whole_number(quota_text);
  const auto period = whole_number(period_text);
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  const double processors = std::ceil(double(*quota) / double(*period));
  return unsigned(std::clamp(processors, 1.0, 65536.0));
}

std::optional<std::uint64_t> available_of_meminfo(const std::string& meminfo) {
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    std::uint64_t kib = 0;
    std::string unit;
    if (!(fields >> kib)) return std::nullopt;
    fields >> unit;
    if (!unit.empty() && unit != "kB") return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> room_of_memory_max(const std::string& memory_max,
                                                const std::string& memory_current) {
  const auto limit = whole_number(memory_max);
  if (!limit) return std::nullopt;  // "max", or nothing readable
  const auto used = whole_number(memory_current).value_or(0);
  return *limit > used ? *limit - used : 0;
}

MachineShare machine_share(const MachineShareSources& sources) {
  MachineShare share;
  unsigned processors = sources.affinity ? *sources.affinity : affinity_processors();
  if (processors == 0) processors = std::max(1u, std::thread::hardware_concurrency());
  std::optional<std::uint64_t> memory;
  if (const auto meminfo = read_small(sources.meminfo)) memory = available_of_meminfo(*meminfo);
  const auto take_processors = [&](const std::optional<std::string>& cpu_max) {
    if (!cpu_max) return;
    if (const auto quota = processors_of_cpu_max(*cpu_max))
      processors = std::min(processors, *quota);
  };
  const auto take_memory = [&](const std::optional<std::string>& limit, const std::string& used) {
    if (!limit) return;
    if (const auto room = room_of_memory_max(*limit, used))
      memory = memory ? std::min(*memory, *room) : *room;
  };
  const Groups groups = groups_of(sources);
  for (const auto& folder : groups.unified) {
    take_processors(read_small(folder / "cpu.max"));
    take_memory(read_small(folder / "memory.max"),
                read_small(folder / "memory.current").value_or(""));
  }
  for (const auto& folder : groups.cpu_v1) {
    // The first version's quota is "-1" for none, its period in a file of its own.
    const auto quota = read_small(folder / "cpu.cfs_quota_us");
    if (quota && quota->rfind("-1", 0) != 0)
      take_processors(*quota + " " + read_small(folder / "cpu.cfs_period_us").value_or(""));
  }
  for (const auto& folder : groups.memory_v1) {
    take_memory(read_small(folder / "memory.limit_in_bytes"),
                read_small(folder / "memory.usage_in_bytes").value_or(""));
  }
  share.processors = std::max(1u, processors);
  share.free_memory = memory;
  return share;
}

}  // namespace quorix::platform
