#include "service/open_files.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace orvenna::service {
namespace {

TEST(OpenFilesTest, BrokersAreTheAddressesOfTheSetting) {
  EXPECT_EQ(BrokerCount(""), 1u);
  EXPECT_EQ(BrokerCount("127.0.0.1:9092"), 1u);
  EXPECT_EQ(BrokerCount("k1:9092,k2:9092,k3:9092"), 3u);
}

// 20 descriptors besides the topics; 8 a topic with one broker, 14 with
// three, as measured.
TEST(OpenFilesTest, TheWarningComesWithin20PercentOfTheLimit) {
  struct Case {
    size_t topics, brokers;
    uint64_t limit;
    bool warned;
  } cases[] = {
      {99, 1, 1024, false},   // 812 of 1024: 79.3 %
      {100, 1, 1024, true},   // 820: 80.1 %
      {57, 3, 1024, false},   // 818
      {58, 3, 1024, true},    // 832
      {0, 1, 25, true},       // 20 of 25: exactly 80 %
      {0, 1, 26, false},      // 20 of 26
      {300, 1, 1024, true},   // past the limit
      {300, 3, 65536, false},
      {5000, 3, std::numeric_limits<uint64_t>::max(), false},  // unlimited
      {1, 1, 0, false},       // unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.topics << " topics, " << c.brokers << " brokers, limit " << c.limit);
    EXPECT_EQ(OpenFilesWarning(c.topics, c.brokers, c.limit).has_value(), c.warned);
  }
  EXPECT_EQ(OpenFilesWarning(58, 3, 1024).value(),
            "open files: 58 topics may need about 832 descriptors (14 a topic with 3 brokers, 20 besides), "
            "within 20 % of the limit of 1024 or past it; raise LimitNOFILE (ulimit -n)");
}

}  // namespace
}  // namespace orvenna::service
