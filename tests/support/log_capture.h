// LogCapture: the service log of one test. While it lives, every message the
// service logs is kept here instead of going to standard error. Any thread
// may log (the log hands its sink one line at a time); the test's thread
// reads, clears and waits.
#ifndef ORVENNA_TESTS_SUPPORT_LOG_CAPTURE_H_
#define ORVENNA_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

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
  using Hook = std::function<void(std::string_view line)>;
  static constexpr std::chrono::milliseconds kWait{30000};  // default bound of the waits

  LogCapture() { Install({}); }
  ~LogCapture() { base::SetLogSinkForTesting({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return lines_;
  }
  // Forgets the lines kept so far.
  void Clear() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    lines_.clear();
  }

  // Lines equal to `line`.
  int Count(const std::string& line) const {
    return CountIf([&](const std::string& l) { return l == line; });
  }
  // Lines that contain `part`.
  int CountContaining(const std::string& part) const {
    return CountIf([&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Lines that start with `prefix`.
  int CountPrefix(const std::string& prefix) const {
    return CountIf([&](const std::string& l) { return l.starts_with(prefix); });
  }
  // The lines that start with `prefix`, in order.
  std::vector<std::string> WithPrefix(const std::string& prefix) const {
    std::vector<std::string> found;
    for (std::string& line : Lines()) {
      if (line.starts_with(prefix)) found.push_back(std::move(line));
    }
    return found;
  }

  // Waits, at most `limit`, until `line` has been logged.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = kWait) EXCLUDES(mu_) {
    return WaitForCount([&](const std::string& l) { return l == line; }, 1, limit);
  }
  // Waits, at most `limit`, until `count` lines starting with `prefix` have
  // been logged.
  bool WaitForPrefix(const std::string& prefix, size_t count = 1, std::chrono::milliseconds limit = kWait)
      EXCLUDES(mu_) {
    return WaitForCount([&](const std::string& l) { return l.starts_with(prefix); }, count, limit);
  }

  // Runs `hook` on the logging thread with each line, once the line is kept
  // and the waits are woken (a test may hold that thread there). Lines of
  // other threads wait meanwhile. An empty hook removes it. Returns once no
  // call of the previous hook is running: the log calls its sink under its
  // own lock, which replacing the sink takes too.
  void OnEachLine(Hook hook) { Install(std::move(hook)); }

 private:
  void Install(Hook hook) {
    base::SetLogSinkForTesting([this, hook = std::move(hook)](std::string_view line) {
      Keep(line);
      if (hook) hook(line);
    });
  }

  void Keep(std::string_view line) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    lines_.emplace_back(line);
    cv_.SignalAll();
  }

  template <typename Match>
  int CountIf(Match match) const EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), match));
  }

  template <typename Match>
  bool WaitForCount(Match match, size_t count, std::chrono::milliseconds limit) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    auto enough = [&]() REQUIRES(mu_) {
      return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), match)) >= count;
    };
    return cv_.WaitFor(mu_, limit, enough);
  }

  mutable base::Mutex mu_;
  base::CondVar cv_;  // a line was kept
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_LOG_CAPTURE_H_
