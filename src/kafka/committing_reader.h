// The reader's part before handing on (at most once): each message's offset
// is committed, and the answer waited for, before the message is returned;
// a commit that may pass is made again after a growing pause while the
// reader stays in its group. Owned by its Reader; the reading thread alone
// calls it.
#ifndef ORVENNA_KAFKA_COMMITTING_READER_H_
#define ORVENNA_KAFKA_COMMITTING_READER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kafka/reader.h"

namespace orvenna::kafka {

class CommittingReader : public MessageReader {
 public:
  // `reader` owns this and outlives it; its client is made.
  CommittingReader(Reader& reader, const ReaderOptions& options);
  ~CommittingReader() override = default;
  CommittingReader(const CommittingReader&) = delete;
  CommittingReader& operator=(const CommittingReader&) = delete;

  // One message at most (see Reader::Read).
  base::Status Read(const base::Context& ctx, base::Clock::duration wait, const StopCheck& stop, size_t max,
                    std::vector<Fetched>* batch) override;

 private:
  enum class Outcome { kCommitted, kRebalancing, kStopped, kFailed };

  // The commits sent for the message being committed: numbered from
  // `first` on, how many have not answered yet, and whether one landed.
  struct MessageCommits {
    uintptr_t first = 0;
    int unanswered = 0;
    bool landed = false;
  };

  Outcome CommitNext(const base::Context& ctx, const rd_kafka_message_t& message, const StopCheck& stop,
                     std::string* error);
  // One commit through the reader's own queue, waited for in short slices;
  // nullopt when `ctx` ended or `stop` said so first. An earlier commit of
  // `commits` that answers meanwhile with success answers for this one.
  std::optional<rd_kafka_resp_err_t> CommitOnce(const base::Context& ctx,
                                                const rd_kafka_topic_partition_list_t& offsets,
                                                const StopCheck& stop, MessageCommits* commits);
  // Waits one poll slice at most for an answer on the commits' queue and
  // notes it in `commits`; the answer when it is the commit numbered `seq`,
  // or when one of `commits` landed.
  std::optional<rd_kafka_resp_err_t> TakeCommitAnswer(MessageCommits* commits, uintptr_t seq);
  // The read ends without a commit answered (stopped, or `ctx` ended): see
  // committing_reader.cc.
  Outcome StopCommitting(const base::Context& ctx, const rd_kafka_message_t& message, MessageCommits* commits,
                         std::string* error);
  // Waits `pause` in the group, partitions paused; false when `ctx` ended
  // or `stop` said so first.
  bool PauseInGroup(const base::Context& ctx, base::Clock::duration pause, const StopCheck& stop);

  Reader& reader_;
  const base::Clock::duration stop_commit_wait_;
  QueueHandle commits_;       // the answers to this reader's commits
  uintptr_t commit_seq_ = 0;  // tells a commit's answer from an abandoned one's
};

}  // namespace orvenna::kafka

#endif  // ORVENNA_KAFKA_COMMITTING_READER_H_
