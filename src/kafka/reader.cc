#include "kafka/reader.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/backoff.h"
#include "base/log.h"

namespace orvenna::kafka {
namespace {

using namespace std::chrono_literals;

// How long one poll of the client may block, so that the end of the run
// context is noticed soon even while a read waits for a long time.
constexpr auto kPollSlice = 100ms;

// The client's own log lines go nowhere: its retries and failures must not
// reach standard error. Failures that matter reach the reader as errors.
void DropClientLog(const rd_kafka_t*, int, const char*, const char*) {}

bool SetAll(rd_kafka_conf_t* conf,
            std::initializer_list<std::pair<const char*, std::string>> values,
            std::string* error) {
  char text[512];
  for (const auto& [name, value] : values) {
    if (rd_kafka_conf_set(conf, name, value.c_str(), text, sizeof(text)) != RD_KAFKA_CONF_OK) {
      *error = text;
      return false;
    }
  }
  return true;
}

// Failures the client recovers from by itself: it reconnects, finds the
// coordinator again or asks for fresh metadata. The reader keeps waiting.
bool IsTransient(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__RESOLVE:
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__WAIT_COORD:
    case RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION:
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
    case RD_KAFKA_RESP_ERR__MAX_POLL_EXCEEDED:
    case RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
    case RD_KAFKA_RESP_ERR_BROKER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NETWORK_EXCEPTION:
    case RD_KAFKA_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
    case RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_COORDINATOR:
    case RD_KAFKA_RESP_ERR_OFFSET_NOT_AVAILABLE:
      return true;
    default:
      return false;
  }
}

// A commit refused because this member's generation is over or a new one
// is being formed. The message belongs to whoever owns the partition next.
bool IsRebalance(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS:
    case RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION:
    case RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID:
    case RD_KAFKA_RESP_ERR_FENCED_INSTANCE_ID:
    case RD_KAFKA_RESP_ERR__ASSIGNMENT_LOST:
    case RD_KAFKA_RESP_ERR__STATE:
      return true;
    default:
      return false;
  }
}

// Commit errors that no wait mends: the read ends on them. Every other
// commit error is taken as one that may pass, and the commit is made again.
bool IsPermanentCommitError(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED:
    case RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_INVALID_COMMIT_OFFSET_SIZE:
    case RD_KAFKA_RESP_ERR_INVALID_GROUP_ID:
    case RD_KAFKA_RESP_ERR_UNSUPPORTED_VERSION:
    case RD_KAFKA_RESP_ERR__INVALID_ARG:
    case RD_KAFKA_RESP_ERR__FATAL:
    case RD_KAFKA_RESP_ERR__AUTHENTICATION:
    case RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE:
      return true;
    default:
      return false;
  }
}

// How long a close may wait for the group and the commits under way.
constexpr auto kCloseBound = 5s;
constexpr auto kFirstCommitPause = 100ms;
// How long a commit may wait for its answer before the reader pauses its
// partitions and serves the client meanwhile.
constexpr auto kSlowCommit = 1s;
// A commit's answer is waited for this long at most, then the commit counts
// as failed for now and is made again after a pause (a late answer is told
// apart by its number). librdkafka 2.0.2 may never answer a commit that was
// under way when its group coordinator died: the new coordinator's "load in
// progress" ends it without a retry and without an answer.
constexpr auto kLongestCommitWait = 15s;
constexpr auto kLongestCommitPause = 5s;

// The message as the read returns it.
ReadResult Returned(const rd_kafka_message_t& message) {
  ReadResult read;
  read.status = ReadStatus::kMessage;
  if (message.payload) read.value.assign(static_cast<const char*>(message.payload), message.len);
  read.partition = message.partition;
  read.offset = message.offset;
  read.timestamp_ms = rd_kafka_message_timestamp(&message, nullptr);
  return read;
}

ReadResult Failed(std::string error) {
  return ReadResult{ReadStatus::kFailed, {}, std::move(error)};
}

// How long a query of a paused partition's high watermark may wait.
constexpr auto kHighWatermarkWait = 500ms;

// In a streak of failures to reach Kafka, how often a read asks the group
// coordinator for a committed offset, and how long it waits for the answer.
// The client speaks to the coordinator on a connection of its own, so no
// fetch the broker holds for up to fetch.wait.max.ms delays the answer.
constexpr auto kReachableCheckPeriod = 2s;
constexpr auto kReachableCheckWait = 500ms;

int PollMillis(base::Clock::duration left) {
  auto slice = std::min<base::Clock::duration>(left, kPollSlice);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
  return static_cast<int>(std::max<int64_t>(ms, 0));
}

}  // namespace

std::string ClientIdentifier() {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return std::string(program_invocation_short_name) + "@" + host.data() + " (librdkafka)";
}

ConfHandle NewClientConf(const std::string& brokers, const std::string& groupId,
                         const ReaderOptions& options, std::string* error) {
  // At least once: the client commits what the reader stored, about every
  // second, and never waits for it on the read path.
  const std::string auto_commit = options.at_least_once ? "true" : "false";
  // At most once, about 100 fetched messages wait inside the client; the
  // byte bound only has to let one full fetch in. At least once the reads
  // do not wait for commits, and the client's fetch pause (1 s whenever a
  // fetch leaves more waiting than these bounds) would set the pace: the
  // client may keep more fetched.
  const std::string queued_messages = options.at_least_once ? "1000000" : "100";
  const std::string queued_kbytes = options.at_least_once ? std::to_string(options.queued_kbytes) : "1024";
  const std::string fetch_bytes = options.at_least_once ? std::to_string(options.fetch_kbytes * 1024) : "10000000";
  const std::string partition_fetch_bytes =
      options.at_least_once ? std::to_string(options.fetch_kbytes * 1024 / 2) : "10000000";
  ConfHandle conf(rd_kafka_conf_new());
  rd_kafka_conf_set_log_cb(conf.get(), DropClientLog);
  bool ok = SetAll(conf.get(),
                   {
                       {"bootstrap.servers", brokers},
                       {"group.id", groupId},
                       {"client.id", ClientIdentifier()},
                       {"fetch.min.bytes", "10000"},
                       {"fetch.max.bytes", fetch_bytes},
                       {"max.partition.fetch.bytes", partition_fetch_bytes},
                       {"fetch.wait.max.ms", std::to_string(options.fetch_wait_max_ms)},
                       {"queued.min.messages", queued_messages},
                       {"queued.max.messages.kbytes", queued_kbytes},
                       {"enable.auto.commit", auto_commit},
                       {"auto.commit.interval.ms", "1000"},
                       {"enable.auto.offset.store", "false"},
                       {"heartbeat.interval.ms", std::to_string(options.heartbeat_interval_ms)},
                       {"session.timeout.ms", std::to_string(options.session_timeout_ms)},
                       {"max.poll.interval.ms", std::to_string(options.rebalance_timeout_ms)},
                       {"auto.offset.reset", "earliest"},
                       {"partition.assignment.strategy", "range,roundrobin"},
                       // Partitions added to the topic lead the group to a
                       // rebalance once the client has seen them.
                       {"topic.metadata.refresh.interval.ms", std::to_string(options.metadata_refresh_interval_ms)},
                       {"isolation.level", "read_uncommitted"},
                       {"socket.connection.setup.timeout.ms", "10000"},
                       {"reconnect.backoff.ms", "100"},
                       {"reconnect.backoff.max.ms", "1000"},
                       {"security.protocol", "plaintext"},
                       {"log_level", "0"},
                   },
                   error);
  if (!ok) return nullptr;
  return conf;
}

namespace {

// A reader's children of the families in `metrics`; children of nobody's
// without.
std::shared_ptr<metrics::Counter> Child(metrics::Family<metrics::Counter>* family,
                                                  const std::vector<std::string>& labels) {
  return family ? family->With(labels) : std::make_shared<metrics::Counter>();
}

}  // namespace

Reader::Reader(ReaderSettings settings, const ReaderOptions& options)
    : settings_(std::move(settings)),
      at_least_once_(options.at_least_once),
      counters_([&] {
        const ReaderMetrics none;
        const ReaderMetrics& m = options.metrics ? *options.metrics : none;
        const std::string& topic = settings_.Topic;
        return Counters{Child(m.records_read, {topic}), Child(m.commits, {topic, "committed"}),
                        Child(m.commits, {topic, "retried"}), Child(m.commits, {topic, "failed"}),
                        m.commit_seconds};
      }()) {}

std::unique_ptr<Reader> Reader::Create(const ReaderSettings& settings,
                                       const ReaderOptions& options, std::string* error) {
  std::unique_ptr<Reader> reader(new Reader(settings, options));
  ConfHandle conf = NewClientConf(settings.Brokers, settings.GroupID, options, error);
  if (!conf) return nullptr;
  rd_kafka_conf_set_error_cb(conf.get(), &Reader::OnClientError);
  rd_kafka_conf_set_rebalance_cb(conf.get(), &Reader::OnRebalance);
  if (options.metrics && options.metrics->statistics_interval_ms > 0) {
    // Only with metrics: the client's statistics cost a JSON text per interval.
    if (!SetAll(conf.get(), {{"statistics.interval.ms", std::to_string(options.metrics->statistics_interval_ms)}},
                error)) {
      return nullptr;
    }
    rd_kafka_conf_set_stats_cb(conf.get(), &Reader::OnStatistics);
  }
  // At least once the client commits by itself; its answers are counted
  // here. At most once the reader's commits answer on its own queue.
  if (options.at_least_once) rd_kafka_conf_set_offset_commit_cb(conf.get(), &Reader::OnOffsetCommit);
  rd_kafka_conf_set_opaque(conf.get(), reader.get());

  char text[512];
  ClientHandle client(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), text, sizeof(text)));
  if (!client) {
    *error = text;
    return nullptr;
  }
  conf.release();  // the client owns it now
  // Client events (errors) are served by the consumer's poll, in the
  // thread that reads.
  rd_kafka_poll_set_consumer(client.get());

  PartitionList topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), settings.Topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t err = rd_kafka_subscribe(client.get(), topics.get());
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *error = rd_kafka_err2str(err);
    return nullptr;
  }
  reader->commits_.reset(rd_kafka_queue_new(client.get()));
  reader->client_ = std::move(client);
  return reader;
}

Reader::~Reader() { Close(); }

void Reader::OnClientError(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  auto* reader = static_cast<Reader*>(opaque);
  // Errors served while a failed creation or Close tears the client down
  // concern nobody any more.
  if (!reader->client_ || reader->closing_) return;
  if (err == RD_KAFKA_RESP_ERR__FATAL) {
    char text[512];
    rd_kafka_fatal_error(rk, text, sizeof(text));
    reader->fatal_error_ = text;
    return;
  }
  // Every other error the client reports on its own is one it retries.
  reader->NoteTransientError(reason);
}

void Reader::OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                         rd_kafka_topic_partition_list_t* partitions, void* opaque) {
  auto* reader = static_cast<Reader*>(opaque);
  // The lag shown is of the partitions this member owns.
  reader->assigned_.clear();
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    for (int i = 0; i < partitions->cnt; ++i) reader->assigned_.push_back(partitions->elems[i].partition);
  }
  reader->queried_high_.clear();
  reader->PublishLag();
  if (err != RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    // What is done so far is stored while the partitions are still ours,
    // and the client commits it as it gives them up (the automatic commit
    // on unassign). The group's rejoin waits for that commit's answer in
    // the client's threads, so a coordinator that is slow or away holds no
    // read here. Records still held belong to this generation and will
    // store nothing.
    if (reader->at_least_once_ && !reader->closing_) reader->StoreDone();
    rd_kafka_assign(rk, nullptr);
    return;
  }
  // The client forgets stored offsets on assign: held records start anew.
  reader->tracker_->NewGeneration();
  rd_kafka_assign(rk, partitions);
  reader->assignments_.fetch_add(1, std::memory_order_relaxed);
  // A partition keeps its pause across a rebalance, also when it comes back
  // after the others were resumed: its state is set here to the reader's.
  // A member that waits for the sender reads nothing, also of partitions it
  // was just given.
  if (!reader->closing_) reader->SetPaused(*partitions, reader->paused_);
}

int Reader::OnStatistics(rd_kafka_t*, char* json, size_t json_len, void* opaque) {
  auto* reader = static_cast<Reader*>(opaque);
  if (!reader->client_ || reader->closing_) return 0;
  std::vector<PartitionOffsets> offsets;
  if (ParsePartitionOffsets(std::string_view(json, json_len), reader->settings_.Topic, &offsets)) {
    reader->offsets_ = std::move(offsets);
    // A paused partition is not fetched, so its high watermark in the
    // statistics stands still: it is asked for at the next serve.
    reader->high_due_ = reader->paused_;
    reader->PublishLag();
  }
  return 0;  // the client frees the text
}

void Reader::OnOffsetCommit(rd_kafka_t*, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* offsets,
                            void* opaque) {
  auto* reader = static_cast<Reader*>(opaque);
  // Nothing was stored since the last commit: no commit was made.
  if (err == RD_KAFKA_RESP_ERR__NO_OFFSET) return;
  bool failed = err != RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int i = 0; offsets && i < offsets->cnt && !failed; ++i) {
    failed = offsets->elems[i].err != RD_KAFKA_RESP_ERR_NO_ERROR;
  }
  (failed ? reader->counters_.failed : reader->counters_.committed)->Inc();
}

void Reader::RefreshHighWatermarks() {
  high_due_ = false;
  for (int32_t partition : assigned_) {
    int64_t low = -1;
    int64_t high = -1;
    rd_kafka_resp_err_t err =
        rd_kafka_query_watermark_offsets(client_.get(), settings_.Topic.c_str(), partition, &low, &high,
                                         static_cast<int>(kHighWatermarkWait.count()));
    // A broker that does not answer now is asked again at the next interval.
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) break;
    queried_high_[partition] = high;
  }
  PublishLag();
}

void Reader::PublishLag() {
  std::vector<PartitionLag> lag;
  for (const PartitionOffsets& p : offsets_) {
    if (std::find(assigned_.begin(), assigned_.end(), p.partition) == assigned_.end()) continue;
    int64_t high = p.high;
    if (auto queried = queried_high_.find(p.partition); queried != queried_high_.end()) {
      high = std::max(high, queried->second);
    }
    lag.push_back({p.partition, ConsumerLag(high, p.committed)});
  }
  base::MutexLock lock(&lag_mu_);
  lag_ = std::move(lag);
}

std::vector<PartitionLag> Reader::Lag() const {
  base::MutexLock lock(&lag_mu_);
  return lag_;
}

void Reader::SetPaused(const rd_kafka_topic_partition_list_t& partitions, bool paused) {
  // The client takes the list as non-const but does not keep it.
  auto* list = const_cast<rd_kafka_topic_partition_list_t*>(&partitions);
  if (paused) {
    rd_kafka_pause_partitions(client_.get(), list);
  } else {
    rd_kafka_resume_partitions(client_.get(), list);
  }
}

void Reader::KeepInGroup(bool waiting) {
  if (!client_) return;
  if (waiting != paused_) {
    rd_kafka_topic_partition_list_t* raw = nullptr;
    if (rd_kafka_assignment(client_.get(), &raw) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      PartitionList assignment(raw);
      SetPaused(*assignment, waiting);
    }
    paused_ = waiting;
    // Fetching again: the statistics' watermarks move again.
    if (!waiting) queried_high_.clear();
  }
  if (!waiting) return;
  // Serves the client: heartbeats of the application's own poll, errors,
  // rebalances. A message can only come from a partition that was not
  // paused yet; it goes back and its partition is paused too.
  MessageHandle message(rd_kafka_consumer_poll(client_.get(), 0));
  if (high_due_ && paused_) RefreshHighWatermarks();
  if (!message) return;
  if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (IsTransient(message->err)) NoteTransientError(rd_kafka_message_errstr(message.get()));
    return;
  }
  Rewind(*message);
  PartitionList one(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(one.get(), rd_kafka_topic_name(message->rkt), message->partition);
  SetPaused(*one, true);
}

void Reader::NoteTransientError(const std::string& text) {
  if (unreachable_.load(std::memory_order_relaxed)) return;
  unreachable_.store(true, std::memory_order_relaxed);
  next_reachable_check_ = base::Clock::now() + kReachableCheckPeriod;
  base::Logf("Kafka unreachable for topic %s, retrying: %s", settings_.Topic.c_str(),
                 text.c_str());
}

void Reader::CheckReachable() {
  if (!unreachable_.load(std::memory_order_relaxed) || base::Clock::now() < next_reachable_check_) return;
  // The committed offset of the topic's first partition: a read-only
  // request that every group coordinator answers, also for a group that
  // has committed nothing.
  PartitionList partition(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(partition.get(), settings_.Topic.c_str(), 0);
  rd_kafka_resp_err_t err =
      rd_kafka_committed(client_.get(), partition.get(), static_cast<int>(kReachableCheckWait.count()));
  next_reachable_check_ = base::Clock::now() + kReachableCheckPeriod;
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) NoteReachable();
}

void Reader::NoteReachable() {
  if (!unreachable_.load(std::memory_order_relaxed)) return;
  unreachable_.store(false, std::memory_order_relaxed);
  base::Logf("Kafka reachable again for topic %s", settings_.Topic.c_str());
}

ReadResult Reader::Read(const base::Context& ctx, base::Clock::duration wait,
                        const StopCheck& stop) {
  const auto deadline = base::Clock::now() + wait;
  for (;;) {
    if (!client_) return Failed("reader closed");
    if (ctx.Done()) return Failed(ctx.Err());
    if (!fatal_error_.empty()) return Failed(fatal_error_);
    auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero()) return ReadResult{};

    std::string error;
    MessageHandle message = PollMessage(left, &error);
    if (!error.empty()) return Failed(error);
    if (!message) continue;

    switch (CommitNext(ctx, *message, stop, &error)) {
      case CommitOutcome::kCommitted:
        counters_.read->Inc();
        return Returned(*message);
      case CommitOutcome::kRebalancing:
        Rewind(*message);
        // The client learns of the new generation at its next heartbeat;
        // until then every commit would be refused the same way.
        if (!ctx.SleepFor(kPollSlice)) return Failed(ctx.Err());
        continue;
      case CommitOutcome::kStopped:
        return ReadResult{ReadStatus::kStopped, {}, {}};
      case CommitOutcome::kFailed:
        return Failed(error);
    }
  }
}

MessageHandle Reader::PollMessage(base::Clock::duration wait, std::string* failure) {
  MessageHandle message(rd_kafka_consumer_poll(client_.get(), PollMillis(wait)));
  if (!fatal_error_.empty()) {
    *failure = fatal_error_;
    return nullptr;
  }
  if (!message) {
    // A quiet topic brings no message to end a streak. (Commits that are
    // retried do not come here: their own outcome ends it.)
    CheckReachable();
    return nullptr;
  }
  if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::string text = rd_kafka_message_errstr(message.get());
    if (!IsTransient(message->err)) {
      *failure = text;
    } else {
      NoteTransientError(text);
    }
    return nullptr;
  }
  NoteReachable();
  return message;
}

ReadStatus Reader::ReadBatch(const base::Context& ctx, base::Clock::duration wait, size_t max,
                             std::vector<Fetched>* batch, std::string* error) {
  const auto deadline = base::Clock::now() + wait;
  auto fail = [&](std::string text) {
    *error = std::move(text);
    return ReadStatus::kFailed;
  };
  if (!failure_.empty()) return fail(std::exchange(failure_, std::string()));
  std::string failure;
  while (batch->empty()) {
    if (!client_) return fail("reader closed");
    if (ctx.Done()) return fail(ctx.Err());
    auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero()) return ReadStatus::kNothingYet;
    MessageHandle message = PollMessage(left, &failure);
    if (!failure.empty()) return fail(failure);
    if (!message) continue;
    // What the client has fetched already comes without a wait.
    while (message) {
      Fetched& f = batch->emplace_back();
      f.generation = tracker_->Held(message->partition, message->offset);
      f.partition = message->partition;
      f.offset = message->offset;
      f.timestamp_ms = rd_kafka_message_timestamp(message.get(), nullptr);
      if (message->payload) f.value = std::string_view(static_cast<const char*>(message->payload), message->len);
      f.message = std::move(message);
      if (batch->size() >= max) break;
      message = PollMessage(base::Clock::duration::zero(), &failure);
      if (!failure.empty()) failure_ = std::move(failure);  // after the messages before it
    }
  }
  counters_.read->Add(batch->size());
  return ReadStatus::kMessage;
}

void Reader::StoreDone() {
  if (!client_) return;
  std::vector<OffsetTracker::Store> stores = tracker_->TakeStores();
  if (stores.empty()) return;
  PartitionList offsets(rd_kafka_topic_partition_list_new(static_cast<int>(stores.size())));
  for (const OffsetTracker::Store& store : stores) {
    rd_kafka_topic_partition_list_add(offsets.get(), settings_.Topic.c_str(), store.partition)->offset =
        store.offset;
  }
  // A partition that is no longer ours is refused here; its next owner
  // reads from what was committed.
  rd_kafka_offsets_store(client_.get(), offsets.get());
}

Reader::CommitOutcome Reader::CommitNext(const base::Context& ctx,
                                         const rd_kafka_message_t& message, const StopCheck& stop,
                                         std::string* error) {
  PartitionList offsets(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(offsets.get(), rd_kafka_topic_name(message.rkt),
                                    message.partition)
      ->offset = message.offset + 1;
  base::Backoff pauses(kFirstCommitPause, kLongestCommitPause);
  for (;;) {
    std::optional<rd_kafka_resp_err_t> err = CommitOnce(ctx, *offsets, stop);
    if (!err) {
      if (ctx.Done()) {
        *error = ctx.Err();
        return CommitOutcome::kFailed;
      }
      return CommitOutcome::kStopped;
    }
    if (*err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      counters_.committed->Inc();
      NoteReachable();
      return CommitOutcome::kCommitted;
    }
    // Retried: the message is read again after a rebalance (by whoever
    // owns its partition), or committed again after a pause.
    if (IsRebalance(*err)) {
      counters_.retried->Inc();
      return CommitOutcome::kRebalancing;
    }
    if (IsPermanentCommitError(*err)) {
      counters_.failed->Inc();
      *error = std::string("commit failed: ") + rd_kafka_err2str(*err);
      return CommitOutcome::kFailed;
    }
    counters_.retried->Inc();
    NoteTransientError(std::string("commit failed: ") + rd_kafka_err2str(*err));
    if (!PauseInGroup(ctx, pauses.Next(), stop)) {
      if (!ctx.Done()) return CommitOutcome::kStopped;
      *error = ctx.Err();
      return CommitOutcome::kFailed;
    }
  }
}

std::optional<rd_kafka_resp_err_t> Reader::CommitOnce(const base::Context& ctx,
                                                      const rd_kafka_topic_partition_list_t& offsets,
                                                      const StopCheck& stop) {
  if (ctx.Done() || (stop && stop())) return std::nullopt;
  // rd_kafka_commit would wait for the answer without a bound; the answer
  // comes on the reader's own queue instead, marked with its number so
  // that the late answer of an abandoned commit is not taken for this one.
  const uintptr_t seq = ++commit_seq_;
  rd_kafka_resp_err_t err = rd_kafka_commit_queue(client_.get(), &offsets, commits_.get(), nullptr,
                                                  reinterpret_cast<void*>(seq));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return err;
  const auto begin = base::Clock::now();
  std::optional<rd_kafka_resp_err_t> answer;
  while (!answer) {
    EventHandle event(rd_kafka_queue_poll(commits_.get(), static_cast<int>(kPollSlice.count())));
    if (event && rd_kafka_event_type(event.get()) == RD_KAFKA_EVENT_OFFSET_COMMIT &&
        reinterpret_cast<uintptr_t>(rd_kafka_event_opaque(event.get())) == seq) {
      err = rd_kafka_event_error(event.get());
      const rd_kafka_topic_partition_list_t* answered = rd_kafka_event_topic_partition_list(event.get());
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR && answered && answered->cnt > 0) err = answered->elems[0].err;
      answer = err;
      if (counters_.commit_seconds) {
        counters_.commit_seconds->Observe(std::chrono::duration<double>(base::Clock::now() - begin).count());
      }
    } else if (ctx.Done() || (stop && stop())) {
      break;
    } else if (base::Clock::now() - begin > kLongestCommitWait) {
      answer = RD_KAFKA_RESP_ERR__TIMED_OUT;
    } else if (base::Clock::now() - begin > kSlowCommit) {
      // A commit that waits for a coordinator must not cost the membership.
      KeepInGroup(true);
    }
  }
  KeepInGroup(false);
  return answer;
}

bool Reader::PauseInGroup(const base::Context& ctx, base::Clock::duration pause,
                          const StopCheck& stop) {
  const auto until = base::Clock::now() + pause;
  bool ended = false;
  while (!ended && base::Clock::now() < until) {
    KeepInGroup(true);
    ended = ctx.Done() || (stop && stop()) ||
            !ctx.SleepFor(std::min<base::Clock::duration>(kPollSlice, until - base::Clock::now()));
  }
  KeepInGroup(false);
  return !ended;
}

// Puts the partition back to the uncommitted message, so that this member
// reads it again if it keeps the partition. Messages fetched after it are
// dropped by the client. Fails harmlessly when the partition has gone.
void Reader::Rewind(const rd_kafka_message_t& message) {
  PartitionList position(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(position.get(), rd_kafka_topic_name(message.rkt),
                                    message.partition)
      ->offset = message.offset;
  ErrorHandle ignored(rd_kafka_seek_partitions(client_.get(), position.get(), 0));
}

void Reader::Close() {
  if (!client_) return;
  // The last offsets of what is done go with the close's commit.
  if (at_least_once_) StoreDone();
  closing_ = true;
  // Leaves the group, so that it rebalances at once, and waits for the
  // client's threads. A close waits for commits under way, which a
  // coordinator that is away can make last for ever: past its bound the
  // handle is destroyed without it, and the group finds the member gone at
  // its session's end.
  QueueHandle events(rd_kafka_queue_new(client_.get()));
  ErrorHandle failed(rd_kafka_consumer_close_queue(client_.get(), events.get()));
  const auto deadline = base::Clock::now() + kCloseBound;
  while (!failed && !rd_kafka_consumer_closed(client_.get()) && base::Clock::now() < deadline) {
    EventHandle event(rd_kafka_queue_poll(events.get(), static_cast<int>(kPollSlice.count())));
    if (event && rd_kafka_event_type(event.get()) == RD_KAFKA_EVENT_REBALANCE) {
      rd_kafka_assign(client_.get(), nullptr);
    }
  }
  const bool closed = !failed && rd_kafka_consumer_closed(client_.get());
  events.reset();
  commits_.reset();
  if (closed) {
    client_.reset();
  } else {
    rd_kafka_destroy_flags(client_.release(), RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  }
}

std::vector<int32_t> Reader::AssignedPartitions() const {
  std::vector<int32_t> partitions;
  if (!client_) return partitions;
  rd_kafka_topic_partition_list_t* raw = nullptr;
  if (rd_kafka_assignment(client_.get(), &raw) != RD_KAFKA_RESP_ERR_NO_ERROR) return partitions;
  PartitionList assignment(raw);
  for (int i = 0; i < assignment->cnt; ++i) partitions.push_back(assignment->elems[i].partition);
  std::sort(partitions.begin(), partitions.end());
  return partitions;
}

std::string Reader::ClientSetting(const std::string& name) const {
  if (!client_) return "";
  char value[512];
  size_t size = sizeof(value);
  if (rd_kafka_conf_get(rd_kafka_conf(client_.get()), name.c_str(), value, &size) != RD_KAFKA_CONF_OK) return "";
  return value;
}

void CheckGroup(const std::string& brokers, const std::string& topic,
                         const std::string& groupId) {
  std::string error;
  ConfHandle conf = NewClientConf(brokers, groupId, {}, &error);
  char text[512];
  if (conf && rd_kafka_conf_set(conf.get(), "auto.offset.reset", "latest", text, sizeof(text)) !=
                  RD_KAFKA_CONF_OK) {
    error = text;
    conf.reset();
  }
  ClientHandle client;
  if (conf) {
    client.reset(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), text, sizeof(text)));
    if (client) {
      conf.release();  // the client owns it now
    } else {
      error = text;
    }
  }
  // The check's topic list: a topic handle of the group's client. It is
  // released with the client; nothing is subscribed, nothing joins. The
  // client would take an empty name here and refuse it only on subscribing.
  if (client && topic.empty()) error = "the topic list holds no topic name";
  if (client && error.empty() &&
      !TopicHandle(rd_kafka_topic_new(client.get(), topic.c_str(), nullptr))) {
    error = rd_kafka_err2str(rd_kafka_last_error());
  }
  if (!error.empty()) base::Logf("create CustomerGroup error: %s", error.c_str());
}

std::unique_ptr<Reader> OpenReader(const std::string& brokers, const std::string& topic, const std::string& groupId,
                                   const ReaderOptions& options, std::string* error) {
  CheckGroup(brokers, topic, groupId);
  return Reader::Create({brokers, groupId, topic}, options, error);
}

}  // namespace orvenna::kafka
