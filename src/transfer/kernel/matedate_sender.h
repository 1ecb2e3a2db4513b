// MatedateSender: the bulk sender task. It takes the records off `messages`,
// keeps them as bulk bodies ready to send and, every tick, writes them into
// the index "logs" through the Elasticsearch client.
// One thread runs it; all its state is its own. The client is shared with
// the client's health-check thread; it and `messages` outlive the sender.
//
// Shutdown contract: the service closes `messages` when it stops. Once the
// sender sees the queue closed, it takes what is still buffered, sends
// everything it holds (records kept for a retry included) within
// `SenderOptions::flush_timeout` counted from that moment, logs
// "Save Es Error: N records not delivered at shutdown" when N is not zero,
// and returns. It does not return before the queue is closed.
#ifndef ORVENNA_TRANSFER_KERNEL_MATEDATE_SENDER_H_
#define ORVENNA_TRANSFER_KERNEL_MATEDATE_SENDER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/chan.h"
#include "platform/es/es_client.h"
#include "platform/sync.h"
#include "transfer/kernel/messages.h"

namespace orvenna::kernel {

// The body of one bulk request: for each record the action line
// {"index":{"_index":"logs"}} and the record's document, each ended by a
// line feed. Owned by one thread.
class BulkBody {
 public:
  static constexpr std::string_view kActionLine = "{\"index\":{\"_index\":\"logs\"}}\n";

  // Room for `bytes` of body, so that a growing body is never copied.
  void Reserve(size_t bytes) { text_.reserve(bytes); }
  // Appends the action of a record whose document (no line end) is `document`.
  void Add(std::string_view document);
  // A new body holding the actions at `positions` (ascending, from 0).
  BulkBody Pick(const std::vector<size_t>& positions) const;

  const std::string& text() const { return text_; }
  size_t items() const { return starts_.size(); }
  size_t bytes() const { return text_.size(); }
  bool empty() const { return starts_.empty(); }
  // The action line and document of item `k` (both lines).
  std::string_view Item(size_t k) const;

 private:
  std::string text_;
  std::vector<size_t> starts_;  // where each item's action line starts
};

struct SenderOptions {
  platform::Clock::duration period = std::chrono::seconds(3);
  // Stop taking from `messages` while holding more records kept for a retry
  // than this (0: the larger of 10 x its capacity and 10,000) ...
  size_t max_kept_records = 0;
  // ... or more document bytes than this, kept or fresh.
  size_t max_held_bytes = size_t{64} << 20;
  // One request's body at most; a tick sends as many requests as it needs.
  size_t max_request_bytes = size_t{10} << 20;
  // How long the shutdown may spend sending, from the moment the sender
  // sees `messages` closed.
  platform::Clock::duration flush_timeout = std::chrono::seconds(10);
};

struct SenderResult {
  size_t undelivered = 0;  // records given up at shutdown (dropped by the node included)
};

// The sender task's body, taking from `messages`; see the contract above.
// `ctx` ends requests under way when cancelled (the service never cancels
// it).
SenderResult MatedateSender(platform::Context& ctx, platform::es::Client& esClient,
                            MessageQueue& messages, const SenderOptions& options = {});

}  // namespace orvenna::kernel

#endif  // ORVENNA_TRANSFER_KERNEL_MATEDATE_SENDER_H_
