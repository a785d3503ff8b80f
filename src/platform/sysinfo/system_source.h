#pragma once

// Process and system figures of this machine, read from procfs and sysfs
// under a root folder ("/" in production; tests point it at a fake tree
// holding proc/, sys/ and var/):
//   proc/meminfo            MemTotal, MemAvailable
//   proc/stat               one "cpuN" line per logical CPU
//   proc/<pid>/stat         CPU ticks, virtual size, resident pages
// Only what was asked for is read: one process, never the process table.
//
// Thread contract: a SystemSource is owned and used by one thread or task at
// a time (the refresh task owns the process-wide one); `read_text` and
// `path_exists` are const and may run concurrently with each other.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orrery::platform::sysinfo {

struct ProcessFigures {
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  // CPU time used since the previous refresh of this process over the wall
  // time between the two, in percent (100 per fully used core); 0 on the
  // first refresh.
  float cpu_usage_percent = 0.0f;
};

class SystemSource {
 public:
  explicit SystemSource(std::string root = "/");

  // Reloads total and available memory (zeros when unreadable).
  void refresh_memory();
  // Reloads the number of logical CPUs (at least 1).
  void refresh_cpus();
  // Reloads one process's figures; false when it is not found.
  bool refresh_process(int pid);

  uint64_t total_memory_bytes() const { return total_memory_; }
  uint64_t available_memory_bytes() const { return available_memory_; }
  std::size_t logical_cpus() const { return logical_cpus_; }
  // The figures of the last successful refresh of `pid`, none when the last
  // refresh did not find it.
  std::optional<ProcessFigures> process(int pid) const;

  // A file under the root as text; none when it cannot be read.
  std::optional<std::string> read_text(std::string_view relative) const;
  bool path_exists(std::string_view relative) const;
  const std::string& root() const { return root_; }

 private:
  struct ProcessState {
    ProcessFigures figures;
    uint64_t cpu_ticks = 0;
    std::chrono::steady_clock::time_point sampled_at{};
  };

  std::string path_of(std::string_view relative) const;

  std::string root_;
  uint64_t total_memory_ = 0;
  uint64_t available_memory_ = 0;
  std::size_t logical_cpus_ = 1;
  std::unordered_map<int, ProcessState> processes_;
};

// This process's id.
int current_pid();

}  // namespace orrery::platform::sysinfo
