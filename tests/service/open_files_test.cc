/*
 * Checks the estimate of how many file descriptors the service needs, from its topics and the
 * brokers counted in the address setting, and the warning given when that comes close to the
 * process's limit.
 */
#include "service/open_files.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace orvenna::service {
namespace {

TEST(OpenFilesTest, BrokersAreTheAddressesOfTheSetting) {
  // An empty setting still counts as one broker, so the estimate per topic never starts from zero
  // brokers.
  EXPECT_EQ(BrokerCount(""), 1u);
  EXPECT_EQ(BrokerCount("127.0.0.1:9092"), 1u);
  EXPECT_EQ(BrokerCount("k1:9092,k2:9092,k3:9092"), 3u);
}

// 24 descriptors besides the topics; 8 a topic with one broker, 14 with
// three, as measured.
TEST(OpenFilesTest, TheWarningComesWithin20PercentOfTheLimit) {
  struct Case {
    size_t topics, brokers;
    uint64_t limit;
    bool warned;
  } cases[] = {
      {99, 1, 1024, false},   // 816 of 1024: 79.7 %
      {100, 1, 1024, true},   // 824: 80.5 %
      {56, 3, 1024, false},   // 808
      {57, 3, 1024, true},    // 822
      {0, 1, 30, true},       // 24 of 30: exactly 80 %
      {0, 1, 31, false},      // 24 of 31
      {300, 1, 1024, true},   // past the limit
      {300, 3, 65536, false},
      {5000, 3, std::numeric_limits<uint64_t>::max(), false},  // unlimited
      {1, 1, 0, false},       // unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.topics << " topics, " << c.brokers << " brokers, limit " << c.limit);
    // The table checks only whether a warning comes; its wording is compared once, below.
    EXPECT_EQ(OpenFilesWarning(c.topics, c.brokers, c.limit).has_value(), c.warned);
  }
  // 57 topics at 14 each make 798, and 24 more give 822, about 80.3 % of 1024.
  EXPECT_EQ(OpenFilesWarning(57, 3, 1024).value(),
            "open files: 57 topics may need about 822 descriptors (14 a topic with 3 brokers, 24 besides), "
            "within 20 % of the limit of 1024 or past it; raise LimitNOFILE (ulimit -n)");
}

}  // namespace
}  // namespace orvenna::service
