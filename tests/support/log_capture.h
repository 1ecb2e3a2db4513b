// LogCapture: the service log of one test. While it lives, every message the
// service logs is kept here instead of going to standard error. Any thread
// may log; the test's thread reads.
#ifndef ORVENNA_TESTS_SUPPORT_LOG_CAPTURE_H_
#define ORVENNA_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/chan.h"
#include "platform/log.h"

namespace orvenna::test {

// The length of the service log's prefix on standard error:
// "YYYY-MM-DD HH:MM:SS.ffffff I | ".
inline constexpr size_t kLogPrefixSize = 31;

// Whether `line` begins with that prefix.
inline bool HasLogPrefix(std::string_view line) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.dddddd I | ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

class LogCapture {
 public:
  LogCapture() {
    platform::SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { platform::SetLogSinkForTesting({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines equal to `line`.
  int Count(const std::string& line) {
    auto lines = Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // Lines that contain `part`.
  int CountContaining(const std::string& part) {
    auto lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  // Waits, at most `limit`, until `line` has been logged.
  bool WaitFor(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = platform::Clock::now() + limit;
    while (Count(line) == 0 && platform::Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Count(line) > 0;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_LOG_CAPTURE_H_
