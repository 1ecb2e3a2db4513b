/*
 * Raises the process's soft limit on open files and estimates, by a linear formula over topics and
 * brokers, whether the consumers will come near it. The warning takes the limit as an argument, so
 * the estimate makes no system call and keeps no state.
 */
#include "service/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace orvenna::service {
namespace {

int64_t TopicDescriptors(size_t brokers) {
  return kTopicDescriptors + kTopicDescriptorsPerBroker * static_cast<int64_t>(brokers);
}

}  // namespace

base::Result<uint64_t> RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return base::Fail(std::string("could not read the open files limit: ") + std::strerror(errno));
  }
  // Nothing to raise, so setrlimit is not called; an unlimited soft limit ends here too.
  if (limit.rlim_cur >= limit.rlim_max) return static_cast<uint64_t>(limit.rlim_cur);
  // Kept for the failure text, since the next line overwrites the soft value.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return base::Fail(base::Format("could not raise the open files limit from %llu to %llu: %s",
                                   static_cast<unsigned long long>(before),
                                   static_cast<unsigned long long>(limit.rlim_max), std::strerror(errno)));
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t OpenFilesLimit() {
  rlimit limit{};
  // 0 stands for a limit that could not be read; OpenFilesWarning stays silent on it.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
}

size_t BrokerCount(std::string_view brokers) {
  // Commas plus one, so an empty list still counts as one broker.
  return std::max<size_t>(1, static_cast<size_t>(std::count(brokers.begin(), brokers.end(), ',')) + 1);
}

int64_t ExpectedDescriptors(size_t topics, size_t brokers) {
  return kBaseDescriptors + static_cast<int64_t>(topics) * TopicDescriptors(brokers);
}

// With a limit of 1024 the threshold is 1024 - 204 = 820: on one broker, 99 topics (24 + 99 * 8 =
// 816) give no line, 100 (824) do.
std::optional<std::string> OpenFilesWarning(size_t topics, size_t brokers, uint64_t limit) {
  const int64_t expected = ExpectedDescriptors(topics, brokers);
  // Within 20 % of the limit: expected >= 0.8 * limit, in whole numbers
  // and without an overflow for an unlimited one.
  if (limit == 0 || static_cast<uint64_t>(expected) < limit - limit / 5) return std::nullopt;
  return base::Format(
      "open files: %zu topics may need about %lld descriptors (%lld a topic with %zu broker%s, %lld besides), "
      "within 20 %% of the limit of %llu or past it; raise LimitNOFILE (ulimit -n)",
      topics, static_cast<long long>(expected), static_cast<long long>(TopicDescriptors(brokers)), brokers,
      brokers == 1 ? "" : "s",
      static_cast<long long>(kBaseDescriptors), static_cast<unsigned long long>(limit));
}

}  // namespace orvenna::service
