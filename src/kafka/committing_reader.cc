#include "kafka/committing_reader.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/backoff.h"
#include "base/log.h"
#include "kafka/errors.h"
#include "kafka/reader_internal.h"

namespace orvenna::kafka {
namespace {

using namespace std::chrono_literals;
using internal::kPollSlice;

constexpr auto kFirstCommitPause = 100ms;
// How long a commit may wait for its answer before the reader pauses its
// partitions and serves the client meanwhile.
constexpr auto kSlowCommit = 1s;
// A commit's answer is waited for this long at most, then the commit counts
// as failed for now and is made again after a pause (a late answer is told
// apart by its number).
constexpr auto kLongestCommitWait = 15s;
constexpr auto kLongestCommitPause = 5s;

}  // namespace

CommittingReader::CommittingReader(Reader& reader, const ReaderOptions& options)
    : reader_(reader),
      stop_commit_wait_(std::chrono::milliseconds(options.stop_commit_wait_ms)),
      commits_(rd_kafka_queue_new(reader.client_.get())) {}

base::Status CommittingReader::Read(const base::Context& ctx, base::Clock::duration wait, const StopCheck& stop,
                                    size_t, std::vector<Fetched>* batch) {
  const auto deadline = base::Clock::now() + wait;
  for (;;) {
    if (!reader_.client_) return base::Fail("reader closed");
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!reader_.fatal_error_.empty()) return base::Fail(reader_.fatal_error_);
    if (!reader_.failure_.empty()) return base::Fail(std::exchange(reader_.failure_, std::string()));
    auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero()) return {};

    std::string error;
    MessageHandle message = reader_.PollMessage(left, &error);
    if (!error.empty()) return base::Fail(error);
    if (!message) continue;

    switch (CommitNext(ctx, *message, stop, &error)) {
      case Outcome::kCommitted:
        reader_.counters_.read->Inc();
        internal::AddFetched(std::move(message), 0, batch);
        return {};
      case Outcome::kRebalancing:
        reader_.Rewind(*message);
        // The client learns of the new generation at its next heartbeat;
        // until then every commit would be refused the same way.
        if (!ctx.SleepFor(kPollSlice)) return base::Fail(ctx.Err());
        continue;
      case Outcome::kStopped:
        return base::Cancelled("stopped");
      case Outcome::kFailed:
        return base::Fail(error);
    }
  }
}

CommittingReader::Outcome CommittingReader::CommitNext(const base::Context& ctx, const rd_kafka_message_t& message,
                                                       const StopCheck& stop, std::string* error) {
  PartitionList offsets(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(offsets.get(), rd_kafka_topic_name(message.rkt),
                                    message.partition)
      ->offset = message.offset + 1;
  MessageCommits commits{commit_seq_ + 1};
  base::Backoff pauses(kFirstCommitPause, kLongestCommitPause);
  for (;;) {
    std::optional<rd_kafka_resp_err_t> err = CommitOnce(ctx, *offsets, stop, &commits);
    if (!err) return StopCommitting(ctx, message, &commits, error);
    if (*err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      reader_.counters_.committed->Inc();
      reader_.NoteReachable();
      return Outcome::kCommitted;
    }
    // Retried: the message is read again after a rebalance (by whoever
    // owns its partition), or committed again after a pause.
    const ErrorKind kind = KindOf(*err);
    if (kind == ErrorKind::kRebalance) {
      reader_.counters_.retried->Inc();
      return Outcome::kRebalancing;
    }
    if (kind == ErrorKind::kEndsReading) {
      reader_.counters_.failed->Inc();
      *error = CommitFailure(*err);
      return Outcome::kFailed;
    }
    reader_.counters_.retried->Inc();
    reader_.NoteTransientError(*err, CommitFailure(*err));
    if (!PauseInGroup(ctx, pauses.Next(), stop)) return StopCommitting(ctx, message, &commits, error);
  }
}

// A commit that was sent may land whatever the read does afterwards, and a
// message committed must be handed on: the stop waits a bounded time for the
// answers of this message's commits still out (the end of `ctx` does not).
// One that lands hands the message on; one still unanswered then is counted
// and logged, since its message may be committed and is not delivered.
CommittingReader::Outcome CommittingReader::StopCommitting(const base::Context& ctx,
                                                           const rd_kafka_message_t& message,
                                                           MessageCommits* commits, std::string* error) {
  const auto deadline = base::Clock::now() + stop_commit_wait_;
  while (commits->unanswered > 0 && !commits->landed && !ctx.Done() && base::Clock::now() < deadline) {
    TakeCommitAnswer(commits, 0);
    if (!commits->landed) reader_.KeepInGroup(true);
  }
  reader_.KeepInGroup(false);
  if (commits->landed) {
    reader_.counters_.committed->Inc();
    reader_.NoteReachable();
    return Outcome::kCommitted;
  }
  if (commits->unanswered > 0) {
    reader_.counters_.unanswered()->Inc();
    base::Logf("Commit of topic %s unanswered at the stop: the message at offset %lld of partition %d may be "
               "committed and is not delivered",
               reader_.settings_.Topic.c_str(), static_cast<long long>(message.offset), message.partition);
  }
  if (!ctx.Done()) return Outcome::kStopped;
  *error = ctx.Err();
  return Outcome::kFailed;
}

std::optional<rd_kafka_resp_err_t> CommittingReader::TakeCommitAnswer(MessageCommits* commits, uintptr_t seq) {
  EventHandle event(rd_kafka_queue_poll(commits_.get(), static_cast<int>(kPollSlice.count())));
  if (!event || rd_kafka_event_type(event.get()) != RD_KAFKA_EVENT_OFFSET_COMMIT) return std::nullopt;
  const auto answered_seq = reinterpret_cast<uintptr_t>(rd_kafka_event_opaque(event.get()));
  // The late answer of an earlier message's commit concerns nobody now.
  if (answered_seq < commits->first) return std::nullopt;
  rd_kafka_resp_err_t err = rd_kafka_event_error(event.get());
  const rd_kafka_topic_partition_list_t* answered = rd_kafka_event_topic_partition_list(event.get());
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR && answered && answered->cnt > 0) err = answered->elems[0].err;
  --commits->unanswered;
  // An earlier commit of the same offset that landed late commits it too.
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) commits->landed = true;
  if (answered_seq == seq || commits->landed) return err;
  return std::nullopt;
}

std::optional<rd_kafka_resp_err_t> CommittingReader::CommitOnce(const base::Context& ctx,
                                                                const rd_kafka_topic_partition_list_t& offsets,
                                                                const StopCheck& stop, MessageCommits* commits) {
  if (ctx.Done() || (stop && stop())) return std::nullopt;
  // rd_kafka_commit would wait for the answer without a bound; the answer
  // comes on the reader's own queue instead, marked with its number so
  // that the late answer of an abandoned commit is told apart from this
  // one's.
  const uintptr_t seq = ++commit_seq_;
  rd_kafka_resp_err_t err = rd_kafka_commit_queue(reader_.client_.get(), &offsets, commits_.get(), nullptr,
                                                  reinterpret_cast<void*>(seq));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return err;
  ++commits->unanswered;
  const auto begin = base::Clock::now();
  std::optional<rd_kafka_resp_err_t> answer;
  while (!answer) {
    answer = TakeCommitAnswer(commits, seq);
    if (answer) {
      if (reader_.counters_.commit_seconds) {
        reader_.counters_.commit_seconds->Observe(std::chrono::duration<double>(base::Clock::now() - begin).count());
      }
    } else if (ctx.Done() || (stop && stop())) {
      break;
    } else if (base::Clock::now() - begin > kLongestCommitWait) {
      answer = RD_KAFKA_RESP_ERR__TIMED_OUT;
    } else if (base::Clock::now() - begin > kSlowCommit) {
      // A commit that waits for a coordinator must not cost the membership.
      reader_.KeepInGroup(true);
    }
  }
  reader_.KeepInGroup(false);
  return answer;
}

bool CommittingReader::PauseInGroup(const base::Context& ctx, base::Clock::duration pause, const StopCheck& stop) {
  const auto until = base::Clock::now() + pause;
  bool ended = false;
  while (!ended && base::Clock::now() < until) {
    reader_.KeepInGroup(true);
    ended = ctx.Done() || (stop && stop()) ||
            !ctx.SleepFor(std::min<base::Clock::duration>(kPollSlice, until - base::Clock::now()));
  }
  reader_.KeepInGroup(false);
  return !ended;
}

}  // namespace orvenna::kafka
