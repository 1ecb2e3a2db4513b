#include "base/log.h"

#include <gtest/gtest.h>

#include "base/fatal.h"
#include "record/zone.h"
#include "support/log_capture.h"

namespace orvenna::base {
namespace {

TEST(LogTest, LineHasDateTimeMicrosLevelAndOneLineEnd) {
  timespec at{1615803630, 250123456};  // 2021-03-15 10:20:30.250123 UTC
  {
    // The block ends this zone before the next one is set.
    record::ScopedZone zone("UTC");
    EXPECT_EQ(FormatLogLine("connect etcd succ", at),
              "2021-03-15 10:20:30.250123 I | connect etcd succ\n");
    EXPECT_EQ(FormatLogLine("Send message to Es: 5 : \n", at),
              "2021-03-15 10:20:30.250123 I | Send message to Es: 5 : \n");
  }
  // Tokyo is nine hours ahead of UTC, so 10:20 becomes 19:20.
  record::ScopedZone zone("Asia/Tokyo");
  EXPECT_EQ(FormatLogLine("x", at), "2021-03-15 19:20:30.250123 I | x\n");
}

TEST(LogTest, DefaultSinkIsStandardError) {
  testing::internal::CaptureStderr();
  Logf("Close customer of Topic : %s", "nginx");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(test::HasLogPrefix(err) &&
              err.substr(test::kLogPrefixSize) == "Close customer of Topic : nginx\n")
      << err;
}

// Values from outside (an etcd value, a node's reason, a topic name) are
// logged with their control characters escaped: a value holding a line end
// and a made-up line cannot forge a line of the log. Messages without such
// characters, and the line end the service's own texts close with, are
// written as they are.
TEST(LogTest, ControlCharactersInAMessageAreEscaped) {
  struct Case {
    std::string message;
    std::string written;  // after the prefix
  } cases[] = {
      {"Init config:[{\"topic\":\"a\"}]\n2027-01-03 22:00:00.000000 I | agent removed",
       "Init config:[{\"topic\":\"a\"}]\\n2027-01-03 22:00:00.000000 I | agent removed\n"},
      {"reason: \x1b[31mred\x1b[0m\tand\r\x7f", "reason: \\x1b[31mred\\x1b[0m\\x09and\\x0d\\x7f\n"},
      {"Send message to Es: 5 : \n", "Send message to Es: 5 : \n"},
      {"two line ends\n\n", "two line ends\\n\n"},
      {"caf\xc3\xa9 plain", "caf\xc3\xa9 plain\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStderr();
    Log(c.message);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(test::HasLogPrefix(err)) << err;
    EXPECT_EQ(err.substr(test::kLogPrefixSize), c.written);
  }
  EXPECT_EXIT(Fatal("get failed, err:a\nfake line \n"), testing::ExitedWithCode(2),
              "^panic: get failed, err:a\\\\nfake line \n$");
}

TEST(LogTest, SinkReceivesMessages) {
  test::LogCapture log;
  Log("a");
  Logf("%d %s", 3, "b");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"a", "3 b"}));
}

TEST(FatalTest, WritesPanicLineAndExitsWithTwo) {
  // The call runs in a child process, since it exits. The message already ends in a line feed and
  // gets no second one.
  EXPECT_EXIT(Fatalf("get failed, err:%s \n", "context deadline exceeded"),
              testing::ExitedWithCode(2), "^panic: get failed, err:context deadline exceeded \n$");
  EXPECT_EXIT(Fatal("no newline"), testing::ExitedWithCode(2), "^panic: no newline\n$");
}

}  // namespace
}  // namespace orvenna::base
