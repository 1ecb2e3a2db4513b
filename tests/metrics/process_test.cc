/*
 * Checks how CPU time, memory and open descriptors of a process are read and how they come out in
 * a scrape. Made-up stat lines give the parser known numbers, with the tick rate and page size
 * passed in; other tests read the running process itself. Descriptor counts are compared before
 * and after opening files, so nothing else in the process may open or close one in between.
 */
#include "metrics/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"

namespace orvenna::metrics {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// A stat line with utime 250, stime 150 ticks, vsize 123456789, rss 300
// pages, after `name` in parentheses.
std::string StatLine(const std::string& name) {
  return "4242 (" + name +
         ") S 1 4242 4242 0 -1 4194560 5000 0 0 0 250 150 0 0 20 0 12 0 1000 123456789 300 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcessStatTest, ReadsTimesAndMemoryAfterTheLastParenthesis) {
  // A process name may itself hold spaces and parentheses. Stopping at the first ")" in "x) S 9 9
  // 9 (y" would read the name's own 9s as fields.
  for (const std::string name : {"orvenna", "a b", "x) S 9 9 9 (y", ")", ""}) {
    std::optional<ProcessStat> stat = ParseProcessStat(StatLine(name), 100, 4096);
    ASSERT_TRUE(stat) << name;
    // (250 + 150) ticks at 100 a second make 4 seconds.
    EXPECT_DOUBLE_EQ(stat->cpu_seconds, 4.0) << name;
    EXPECT_DOUBLE_EQ(stat->resident_bytes, 300.0 * 4096) << name;
    EXPECT_DOUBLE_EQ(stat->virtual_bytes, 123456789.0) << name;
  }
}

TEST(ProcessStatTest, RefusesWhatIsNotAStatLine) {
  const std::string good = StatLine("orvenna");
  // The last text reaches as far as rss and is refused for `2x0` alone: a number with other
  // characters in it must not be read as 2.
  for (const std::string& text : std::vector<std::string>{
           "", "4242 orvenna S 1", good.substr(0, good.find(" 300 ")),  // no name; cut before rss
           "4242 (orvenna) S 1 4242 4242 0 -1 4194560 5000 0 0 0 2x0 150 0 0 20 0 12 0 1000 1 300\n"}) {
    EXPECT_FALSE(ParseProcessStat(text, 100, 4096)) << text;
  }
  // The tick rate is a divisor, so zero gives no result even for a good line.
  EXPECT_FALSE(ParseProcessStat(good, 0, 4096));
}

TEST(ProcessStatTest, ThisProcessIsReadFromProc) {
  std::optional<ProcessStat> stat = ReadProcessStat();
  ASSERT_TRUE(stat);
  EXPECT_GT(stat->resident_bytes, 1 << 20);
  // Resident pages are part of the address space, so they can't exceed it.
  EXPECT_GE(stat->virtual_bytes, stat->resident_bytes);
  EXPECT_GE(stat->cpu_seconds, 0);
}

TEST(ProcessStatTest, OpenDescriptorsAreCounted) {
  const int before = CountOpenFds();
  ASSERT_GT(before, 2);
  base::UniqueFd one(open("/dev/null", O_RDONLY | O_CLOEXEC));
  base::UniqueFd two(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(one.valid() && two.valid());
  // Comparing with the earlier count makes the test independent of what the test runner already
  // has open.
  EXPECT_EQ(CountOpenFds(), before + 2);
  // -1 tells a directory that can't be read from a count of zero.
  EXPECT_EQ(CountOpenFds("/nonexistent/fd"), -1);
}

TEST(ProcessMetricsTest, EveryScrapeReadsTheProcess) {
  Registry registry;
  AddProcessMetrics(&registry);
  std::string text = registry.Text();
  for (const char* line : {"# TYPE process_cpu_seconds_total counter\n",
                           "# TYPE process_resident_memory_bytes gauge\n",
                           "# TYPE process_virtual_memory_bytes gauge\n", "# TYPE process_open_fds gauge\n",
                           "# TYPE process_max_fds gauge\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Seven digits or more, so at least a million bytes, written out in full and not with an
  // exponent.
  EXPECT_THAT(text, ContainsRegex("\nprocess_resident_memory_bytes [1-9][0-9]{6,}\n"));
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // An unlimited setting has no plain number to look for.
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_THAT(text, HasSubstr("\nprocess_max_fds " + std::to_string(limit.rlim_cur) + "\n"));
  }
  // The count is taken at the scrape, not at registration.
  const int before = CountOpenFds();
  base::UniqueFd extra(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(extra.valid());
  EXPECT_THAT(registry.Text(), HasSubstr("\nprocess_open_fds " + std::to_string(before + 1) + "\n"));
}

}  // namespace
}  // namespace orvenna::metrics
