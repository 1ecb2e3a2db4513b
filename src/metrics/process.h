// The standard process metrics of Prometheus clients: CPU seconds, resident
// and virtual memory, open and allowed file descriptors. They are computed
// at each scrape from /proc/self on the scraping thread: no thread of their
// own and nothing on any other path. Any thread may call the functions.
#ifndef ORVENNA_METRICS_PROCESS_H_
#define ORVENNA_METRICS_PROCESS_H_

#include <optional>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace orvenna::metrics {

// What /proc/<pid>/stat says of a process.
struct ProcessStat {
  double cpu_seconds = 0;     // user and system time
  double resident_bytes = 0;  // resident set size
  double virtual_bytes = 0;   // virtual memory size
};

// Reads the text of /proc/<pid>/stat; the clock's ticks per second and the
// page size convert its counts. Nothing when the text is not of that form.
std::optional<ProcessStat> ParseProcessStat(std::string_view text, long ticks_per_second, long page_bytes);

// This process's stat, from /proc/self/stat; nothing when it cannot be read.
std::optional<ProcessStat> ReadProcessStat();

// The entries of the folder `fd_dir` (/proc/self/fd: the open descriptors,
// the one reading them included); -1 when it cannot be read.
int CountOpenFds(const std::string& fd_dir = "/proc/self/fd");

// Registers process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds and process_max_fds. A
// value that cannot be read at a scrape is left out of it.
void AddProcessMetrics(Registry* registry);

}  // namespace orvenna::metrics

#endif  // ORVENNA_METRICS_PROCESS_H_
