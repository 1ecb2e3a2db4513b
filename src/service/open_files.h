// The process's open-files limit and the descriptors the topics are
// expected to take of it: the run raises the soft limit to the hard one at
// start, and the service warns when the consumers' expected descriptors come
// near the limit. Plain functions; the main thread and the topic watch's
// thread call them.
#ifndef ORVENNA_SERVICE_OPEN_FILES_H_
#define ORVENNA_SERVICE_OPEN_FILES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvenna::service {

// What one topic's consumer holds, measured with one broker (8) and with
// three (14) by scripts/topic-cost.sh: its client's sockets and the pipes
// of the client's threads, of which it runs one per broker of the cluster
// and three more.
inline constexpr int64_t kTopicDescriptors = 5;
inline constexpr int64_t kTopicDescriptorsPerBroker = 3;
// The rest of the process: etcd, the node's connections, the metrics
// listener, the signal pipe and the standard ones (15 measured, 19 with the
// metrics listener), with room for a dead-letter file, a few scrapes and the
// connections of several bulk senders.
inline constexpr int64_t kBaseDescriptors = 24;

// Raises the soft limit on open files to the hard limit and returns the
// soft limit in force afterwards; fails with "could not raise the open
// files limit from <soft> to <hard>: <why>", the limit left as it was.
base::Result<uint64_t> RaiseOpenFilesLimit();

// The soft limit on open files now.
uint64_t OpenFilesLimit();

// The brokers `brokers` names: its addresses separated by commas, 1 at
// least.
size_t BrokerCount(std::string_view brokers);

// The descriptors the process is expected to hold with `topics` consumers
// and a cluster of `brokers` brokers.
int64_t ExpectedDescriptors(size_t topics, size_t brokers);

// The warning line when `topics` consumers are expected to take 80 % of
// `limit` or more; none below that.
std::optional<std::string> OpenFilesWarning(size_t topics, size_t brokers, uint64_t limit);

}  // namespace orvenna::service

#endif  // ORVENNA_SERVICE_OPEN_FILES_H_
