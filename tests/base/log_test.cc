/*
 * Checks the form of a log line, where log messages go, and how a fatal error ends the process.
 * Lines are formatted from a fixed time in a chosen zone, so the expected text is exact. Messages
 * reach standard error unless a capture is in place.
 */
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
