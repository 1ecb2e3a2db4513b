/*
 * Turns what the kernel tells a process about itself into metric samples. Registration only stores
 * callbacks; at a scrape each one reads its source anew, so nothing is cached or shared between
 * them. For CPU and memory the path is file text, then fields split after the command's name, then
 * checked numbers, then a ProcessStat in seconds and bytes. A failure at any step travels up as an
 * empty optional, or -1 for the descriptor count, and ends as a missing sample rather than a false
 * zero.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/io.h"

namespace orvenna::metrics {
namespace {

// Fields of /proc/<pid>/stat counted from 1 (proc(5)): the command's name
// in parentheses is the second; these follow the last ')'.
constexpr size_t kUtimeField = 14;
constexpr size_t kStimeField = 15;
constexpr size_t kVsizeField = 23;
constexpr size_t kRssField = 24;
constexpr size_t kFirstFieldAfterName = 3;

// The fields after the name, split at blanks.
std::vector<std::string_view> FieldsAfterName(std::string_view text) {
  std::vector<std::string_view> fields;
  // The name may itself hold blanks and parentheses, so only the last ')' marks its end: "7 (a) b)
  // S 1" gives "S" and "1". The views point into `text`, which must outlive them.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    // The last field may have no blank after it; substr clamps npos, but remove_prefix must not be
    // given it.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return fields;
}

// A field of digits as a number; false when it is none.
bool ParseCount(std::string_view field, double* out) {
  // Twenty digits hold the largest unsigned 64-bit number. A sign fails the digit check below, and
  // values above 2^53 are rounded by the double.
  if (field.empty() || field.size() > 20) return false;
  double value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

// The whole of a small file; nothing when it cannot be read.
std::optional<std::string> ReadSmallFile(const char* path) {
  base::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[1024];
  // /proc/self/stat is a few hundred bytes; the bound keeps a read short.
  for (int reads = 0; reads < 16; ++reads) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    // An interrupted read is tried again, but uses up one of the 16 passes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// A family of one sample, which `value` computes at each scrape (nothing:
// no sample).
void AddOne(Registry* registry, std::string name, std::string help, MetricType type,
            std::function<std::optional<double>()> value) {
  // The callback keeps its own copy of `value`, as it runs long after this function has returned.
  registry->AddCallback(std::move(name), std::move(help), type, {}, [value](SampleSink& sink) {
    if (std::optional<double> v = value()) sink.Add({}, *v);
  });
}

}  // namespace

std::optional<ProcessStat> ParseProcessStat(std::string_view text, long ticks_per_second, long page_bytes) {
  // sysconf gives -1 on failure, which ends here before it can divide or scale anything.
  if (ticks_per_second <= 0 || page_bytes <= 0) return std::nullopt;
  std::vector<std::string_view> fields = FieldsAfterName(text);
  auto field = [&](size_t number) { return fields[number - kFirstFieldAfterName]; };
  // Must come before the first call of `field`, which checks no bounds. Field 24 sits at index 24
  // - 3 = 21, so at least 22 fields are needed.
  if (fields.size() <= kRssField - kFirstFieldAfterName) return std::nullopt;
  double utime = 0, stime = 0, vsize = 0, rss = 0;
  if (!ParseCount(field(kUtimeField), &utime) || !ParseCount(field(kStimeField), &stime) ||
      !ParseCount(field(kVsizeField), &vsize) || !ParseCount(field(kRssField), &rss)) {
    return std::nullopt;
  }
  // CPU times come in ticks and resident memory in pages, while the virtual size is already in
  // bytes. With 100 ticks per second, 250 + 50 ticks make 3 seconds; 10 pages of 4096 make 40960
  // bytes.
  return ProcessStat{(utime + stime) / static_cast<double>(ticks_per_second),
                     rss * static_cast<double>(page_bytes), vsize};
}

std::optional<ProcessStat> ReadProcessStat() {
  std::optional<std::string> text = ReadSmallFile("/proc/self/stat");
  if (!text) return std::nullopt;
  return ParseProcessStat(*text, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
}

int CountOpenFds(const std::string& fd_dir) {
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  // Bounded by the descriptors a process may hold; the bound only guards
  // against a folder that does not end.
  for (int k = 0; k < (1 << 24); ++k) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    // The view points into the entry, which the next readdir may overwrite, so it is used only
    // within this pass.
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  closedir(dir);
  return count;
}

void AddProcessMetrics(Registry* registry) {
  AddOne(registry, "process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
         MetricType::kCounter, []() -> std::optional<double> {
           std::optional<ProcessStat> stat = ReadProcessStat();
           if (!stat) return std::nullopt;
           return stat->cpu_seconds;
         });
  AddOne(registry, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
         []() -> std::optional<double> {
           std::optional<ProcessStat> stat = ReadProcessStat();
           if (!stat) return std::nullopt;
           return stat->resident_bytes;
         });
  AddOne(registry, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
         []() -> std::optional<double> {
           std::optional<ProcessStat> stat = ReadProcessStat();
           if (!stat) return std::nullopt;
           return stat->virtual_bytes;
         });
  AddOne(registry, "process_open_fds", "Open file descriptors.", MetricType::kGauge,
         []() -> std::optional<double> {
           int count = CountOpenFds();
           // Keeps the -1 of a failed count from being shown as a value.
           if (count < 0) return std::nullopt;
           return count;
         });
  AddOne(registry, "process_max_fds", "The most file descriptors the process may open (its soft limit).",
         MetricType::kGauge, []() -> std::optional<double> {
           rlimit limit{};
           // "No limit" is a marker, not a count; cast to a double it would appear as a huge
           // number.
           if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
           return static_cast<double>(limit.rlim_cur);
         });
}

}  // namespace orvenna::metrics
