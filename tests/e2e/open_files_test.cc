// The open files limit: the service started under a low soft limit raises it
// to the hard limit, so that every topic's client connects, and says when
// the descriptors its topics are expected to take come within 20 % of the
// limit: once at start, and for each topic the agents add while it runs.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace orvenna::test {
namespace {

using OpenFilesTest = ServiceTest;

// The soft and hard limits of "Max open files" in /proc/<pid>/limits; {0, 0}
// when there is no such line.
ProcessOptions::OpenFiles OpenFilesOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    ProcessOptions::OpenFiles found;
    fields >> found.soft >> found.hard;
    return found;
  }
  return {};
}

std::vector<std::string> TopicNames(int n) {
  std::vector<std::string> names;
  for (int k = 0; k < n; ++k) names.push_back("files" + std::to_string(k));
  return names;
}

// The warning for `topics` topics of the fixture's one broker under a limit
// of 256: 24 descriptors besides the topics, 8 a topic.
std::string Warning(int topics) {
  return "open files: " + std::to_string(topics) + " topics may need about " + std::to_string(24 + 8 * topics) +
         " descriptors (8 a topic with 1 broker, 24 besides), within 20 % of the limit of 256 or past it; "
         "raise LimitNOFILE (ulimit -n)";
}

std::vector<std::string> OpenFilesLines(const std::vector<std::string>& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log) {
    if (line.rfind("open files: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// 64 descriptors would not hold a tenth of the consumers below: the limit
// must have been raised for every one of them to start and read.
constexpr ProcessOptions::OpenFiles kLowSoftLimit{64, 256};

TEST_F(OpenFilesTest, TheSoftLimitIsRaisedAndTopicsNearItAreToldOfAtStart) {
  // 24 + 8 x 24 = 216 descriptors: past 80 % of 256 (204.8).
  const std::vector<std::string> topics = TopicNames(24);
  for (const std::string& topic : topics) ASSERT_EQ(kafka_.CreateTopic(topic, 1), "");
  ASSERT_NO_FATAL_FAILURE(OneAgent(topics));
  open_files_ = kLowSoftLimit;
  auto p = Start({"-c", WriteSettings()});
  ASSERT_TRUE(WaitForSignalHandlers(p->pid())) << p->Stderr();
  const ProcessOptions::OpenFiles limits = OpenFilesOf(p->pid());
  EXPECT_EQ(limits.soft, 256u);
  EXPECT_EQ(limits.hard, 256u);
  ASSERT_EQ(kafka_.Produce(topics.back(), {"last topic"}), "");
  ASSERT_EQ(kafka_.Produce(topics.front(), {"first topic"}), "");
  EXPECT_TRUE(es_.WaitForDocuments(2, 60s)) << p->Stderr();
  StopInOrder(*p);
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_THAT(OpenFilesLines(log), ::testing::ElementsAre(Warning(24)));
  EXPECT_LT(IndexOf(log, Warning(24)), IndexOf(log, "Check Customer group of [files0_group] success!"));
  EXPECT_EQ(CountContaining(log, "Start Customer Group[files"), 24);
}

TEST_F(OpenFilesTest, EachTopicTheWatchAddsNearTheLimitIsToldOf) {
  // 20 topics (184 descriptors) stay below 80 % of 256; the 23rd (208),
  // the 24th and the 25th come within it.
  const std::vector<std::string> topics = TopicNames(25);
  for (const std::string& topic : topics) ASSERT_EQ(kafka_.CreateTopic(topic, 1), "");
  ASSERT_NO_FATAL_FAILURE(OneAgent({topics.begin(), topics.begin() + 20}));
  open_files_ = kLowSoftLimit;
  auto p = Start({"-c", WriteSettings("", "[etcd]\nwatch = true\n")});
  ASSERT_TRUE(WaitForOutput(*p, "Start Customer Group[files19_group] success!", 60s, /*on_stderr=*/true))
      << p->Stderr();
  EXPECT_THAT(OpenFilesLines(LogMessages(p->Stderr())), ::testing::IsEmpty());
  ASSERT_NO_FATAL_FAILURE(OneAgent(topics));
  ASSERT_TRUE(WaitForOutput(*p, "Start Customer Group[files24_group] success!", 60s, /*on_stderr=*/true))
      << p->Stderr();
  ASSERT_EQ(kafka_.Produce(topics.back(), {"added topic"}), "");
  EXPECT_TRUE(es_.WaitForDocuments(1, 60s)) << p->Stderr();
  StopInOrder(*p);
  EXPECT_THAT(OpenFilesLines(LogMessages(p->Stderr())),
              ::testing::ElementsAre(Warning(23), Warning(24), Warning(25)));
}

}  // namespace
}  // namespace orvenna::test
