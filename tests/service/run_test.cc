// The service's run stops the start with a fatal stop (a "panic: " line and
// status 2) on a settings file it cannot use, with the line its failure
// logged first. The stops run in child processes (death tests).
#include "service/run.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace orvenna::service {
namespace {

// A log line with its prefix, as it reaches standard error.
constexpr const char* kLogPrefix = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} I \\| ";

TEST(RunDeathTest, MissingSettingsFileLogsAndStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(service::Run("/nonexistent/orvenna.conf"), testing::ExitedWithCode(2),
              std::string("^") + kLogPrefix +
                  "load ini file error:  open /nonexistent/orvenna.conf: no such file or directory\n"
                  "panic: load settings failed: /nonexistent/orvenna.conf: open "
                  "/nonexistent/orvenna.conf: no such file or directory\n$");
}

TEST(RunDeathTest, MalformedSettingsFileLogsReaderError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = testing::TempDir() + "run_test_bad.conf";
  std::ofstream(path) << "[etcd]\naddress = x\n[other]\nstray\n";
  EXPECT_EXIT(service::Run(path), testing::ExitedWithCode(2),
              std::string("^") + kLogPrefix +
                  "load ini file error:  key-value delimiter not found: stray\n"
                  "panic: load settings failed: " + path + ": key-value delimiter not found: stray\n$");
}

TEST(RunDeathTest, AnInvalidValueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = testing::TempDir() + "run_test_invalid.conf";
  std::ofstream(path) << "[es]\ntimeout = 0\n";
  EXPECT_EXIT(service::Run(path), testing::ExitedWithCode(2),
              "^panic: invalid setting \\[es\\] timeout = \"0\": it must be a whole number of at least 1\n$");
}

// The Kafka clients' settings are checked before etcd or a broker is
// contacted (neither answers here); a secret's value is masked.
TEST(RunDeathTest, AKafkaClientSettingTheClientCannotTakeStopsBeforeAnyPeer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* property;
    const char* why;
  } cases[] = {
      {"group.id = other", "^panic: invalid setting \\[librdkafka\\] group.id = \"other\": the service sets it itself\n$"},
      {"ssl.key.password = hunter22",
       "^panic: invalid setting \\[librdkafka\\] ssl.key.password = \"xxxxx\": \\[kafka\\] key_password sets it\n$"},
      {"reconnect.backoff.ms = soon",
       "^panic: invalid setting \\[librdkafka\\] reconnect.backoff.ms = \"soon\": Invalid value for configuration "
       "property \"reconnect.backoff.ms\"\n$"},
  };
  for (const Case& c : cases) {
    std::string path = testing::TempDir() + "run_test_librdkafka.conf";
    std::ofstream(path) << "[kafka]\naddress = 127.0.0.1:1\n[etcd]\naddress = 127.0.0.1:1\n[es]\naddress = "
                           "http://127.0.0.1:1\n[librdkafka]\n"
                        << c.property << "\n";
    EXPECT_EXIT(service::Run(path), testing::ExitedWithCode(2), c.why) << c.property;
  }
}

}  // namespace
}  // namespace orvenna::service
