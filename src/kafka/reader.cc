#include "kafka/reader.h"

#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "kafka/batch_reader.h"
#include "kafka/committing_reader.h"
#include "kafka/errors.h"
#include "kafka/reader_internal.h"

namespace orvenna::kafka {
namespace {

using namespace std::chrono_literals;
using internal::kPollSlice;
using internal::SetAll;

// How long a close may wait for the group and the commits under way.
constexpr auto kCloseBound = 5s;

// In a streak of failures to reach Kafka, how often a read asks the group
// coordinator for a committed offset, and how long it waits for the answer.
// The client speaks to the coordinator on a connection of its own, so no
// fetch the broker holds for up to fetch.wait.max.ms delays the answer.
constexpr auto kReachableCheckPeriod = 2s;
constexpr auto kReachableCheckWait = 500ms;
// The coordinator's answer ends a streak only once no error has come for
// this long. A refusal that lasts comes again sooner (the client tries a
// refused fetch again within a second, a refused join within three), while
// the coordinator may well answer meanwhile.
constexpr auto kQuietBeforeReachable = 5s;

// Told once per process, by the first reader whose SCRAM login is refused
// when the client is one of those that cannot log in so to Kafka 4: its
// refusals read like those of a wrong password.
void NoteScramLimit() {
  static std::atomic<bool> told{false};
  if (!CannotScramToKafka4(rd_kafka_version()) || told.exchange(true)) return;
  base::Log(ScramToKafka4Line(rd_kafka_version_str()));
}

// "0,1,2" in the order of the list; "none" for an empty one.
std::string PartitionNames(const rd_kafka_topic_partition_list_t& partitions) {
  std::vector<int32_t> numbers;
  for (int i = 0; i < partitions.cnt; ++i) numbers.push_back(partitions.elems[i].partition);
  std::sort(numbers.begin(), numbers.end());
  std::string names;
  for (int32_t n : numbers) {
    if (!names.empty()) names.push_back(',');
    names.append(std::to_string(n));
  }
  return names.empty() ? "none" : names;
}

int PollMillis(base::Clock::duration left) {
  auto slice = std::min<base::Clock::duration>(left, kPollSlice);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
  return static_cast<int>(std::max<int64_t>(ms, 0));
}

// A reader's children of the families in `metrics`; children of nobody's
// without.
std::shared_ptr<metrics::Counter> Child(metrics::Family<metrics::Counter>* family,
                                        const std::vector<std::string>& labels) {
  return family ? family->With(labels) : std::make_shared<metrics::Counter>();
}

}  // namespace

Reader::Reader(ReaderSettings settings, const ReaderOptions& options)
    : settings_(std::move(settings)),
      security_(options.security),
      login_{options.security.Mechanism(), options.security.username, !options.security.cert_file.empty()},
      log_assignments_(options.log_assignments),
      counters_([&] {
        const ReaderMetrics none;
        const ReaderMetrics& m = options.metrics ? *options.metrics : none;
        const std::string& topic = settings_.Topic;
        return Counters{Child(m.records_read, {topic}), Child(m.commits, {topic, "committed"}),
                        Child(m.commits, {topic, "retried"}), Child(m.commits, {topic, "failed"}),
                        m.commit_seconds, m.commits, topic};
      }()),
      tracker_(options.commit == CommitPoint::kWhenDone ? std::make_shared<OffsetTracker>() : nullptr) {}

ReaderOptions ReaderOptions::For(settings::Delivery delivery) {
  ReaderOptions options;
  if (delivery == settings::Delivery::kAtLeastOnce) {
    // The reads do not wait for commits: the client keeps more fetched, and
    // the reader wakes its fetcher when it stopped at these bounds
    // (BatchReader::KeepFetching). A fetch comes back as soon as there is
    // data: waiting for 10,000 bytes held the last few messages of a
    // partition back for the whole wait. The client has one fetch under way
    // per broker, for the partitions it may fetch at that moment, and a
    // fetch of partitions read to their end waits at the broker with the
    // others behind it: the wait is kept short. A fetch brings 256 KiB at
    // most, or one batch of the producer's when the first is larger.
    options.commit = CommitPoint::kWhenDone;
    options.fetch_min_bytes = 1;
    options.fetch_wait_ms = 500;
    options.fetch_bytes = 256 * 1024;
    options.queued_kbytes = 8192;
    options.queued_messages = 20000;
  }
  return options;
}

std::shared_ptr<metrics::Counter> Reader::Counters::unanswered() const {
  return Child(commits, {topic, "unanswered"});
}

base::Result<std::unique_ptr<Reader>> Reader::Create(const ReaderSettings& settings, const ReaderOptions& options) {
  std::unique_ptr<Reader> reader(new Reader(settings, options));
  base::Result<ConfHandle> made = NewClientConf(settings.Brokers, settings.GroupID, options);
  if (!made.ok()) return made.failure();
  ConfHandle conf = std::move(*made);
  if (!options.instance_id.empty()) {
    // One static member per instance and group; the topic names the group.
    base::Status set = SetAll(conf.get(), {{"group.instance.id", options.instance_id + "-" + settings.Topic}});
    if (!set.ok()) return set.failure();
  }
  rd_kafka_conf_set_error_cb(conf.get(), &Reader::OnClientError);
  rd_kafka_conf_set_rebalance_cb(conf.get(), &Reader::OnRebalance);
  if (options.metrics && options.metrics->statistics_interval_ms > 0) {
    // Only with metrics: the client's statistics cost a JSON text per interval.
    base::Status set =
        SetAll(conf.get(), {{"statistics.interval.ms", std::to_string(options.metrics->statistics_interval_ms)}});
    if (!set.ok()) return set.failure();
    rd_kafka_conf_set_stats_cb(conf.get(), &Reader::OnStatistics);
  }
  // When done the client commits by itself; its answers are counted here.
  // Before handing on the reader's commits answer on its own queue.
  const bool when_done = options.commit == CommitPoint::kWhenDone;
  if (when_done) rd_kafka_conf_set_offset_commit_cb(conf.get(), &Reader::OnOffsetCommit);
  if (options.security.Tls() && options.security.verify) {
    rd_kafka_conf_set_ssl_cert_verify_cb(conf.get(), &Reader::OnCertificate);
  }
  rd_kafka_conf_set_opaque(conf.get(), reader.get());

  char text[512];
  ClientHandle client(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), text, sizeof(text)));
  if (!client) return base::Fail(text);
  conf.release();  // the client owns it now
  // Client events (errors) are served by the consumer's poll, in the
  // thread that reads.
  rd_kafka_poll_set_consumer(client.get());

  PartitionList topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), settings.Topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t err = rd_kafka_subscribe(client.get(), topics.get());
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Fail(rd_kafka_err2str(err));
  reader->client_ = std::move(client);
  if (when_done) {
    reader->read_ = std::make_unique<BatchReader>(*reader, options);
  } else {
    reader->read_ = std::make_unique<CommittingReader>(*reader, options);
  }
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
    reader->fatal_error_ = reader->FailureText(RD_KAFKA_RESP_ERR__FATAL, text);
    return;
  }
  // The client retries almost every other error it reports on its own.
  reader->NoteError(static_cast<rd_kafka_resp_err_t>(err), WithoutSecrets(reason, reader->security_));
}

int Reader::OnCertificate(rd_kafka_t*, const char*, int32_t, int* x509_error, int, const char*, size_t, char*,
                          size_t, void* opaque) {
  if (*x509_error != X509_V_OK) static_cast<Reader*>(opaque)->verify_error_.store(*x509_error);
  // What OpenSSL's own check would answer without a callback.
  return *x509_error == X509_V_OK ? 1 : 0;
}

void Reader::OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                         rd_kafka_topic_partition_list_t* partitions, void* opaque) {
  auto* reader = static_cast<Reader*>(opaque);
  const bool assigned = err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS;
  if (reader->log_assignments_ && !reader->closing_) {
    const char* what = assigned ? "assigned" : rd_kafka_assignment_lost(rk) ? "lost" : "revoked";
    base::Logf("Partitions of topic %s %s: %s", reader->settings_.Topic.c_str(), what,
               PartitionNames(*partitions).c_str());
  }
  reader->assigned_count_.store(assigned ? partitions->cnt : 0, std::memory_order_relaxed);
  // The lag shown is of the partitions this member owns.
  reader->assigned_.clear();
  if (assigned) {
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
    if (!reader->closing_) reader->StoreDone();
    rd_kafka_assign(rk, nullptr);
    return;
  }
  // The client forgets stored offsets on assign: held records start anew.
  if (reader->tracker_) reader->tracker_->NewGeneration();
  rd_kafka_assign(rk, partitions);
  reader->assignments_.fetch_add(1, std::memory_order_relaxed);
  // A partition keeps its pause across a rebalance, also when it comes back
  // after the others were resumed: its state is set here to the reader's.
  // A member that waits for the sender reads nothing, also of partitions it
  // was just given.
  if (!reader->closing_) reader->SetPaused(*partitions, reader->paused_);
}

void Reader::OnOffsetCommit(rd_kafka_t*, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* offsets,
                            void* opaque) {
  auto* reader = static_cast<Reader*>(opaque);
  // Nothing was stored since the last commit: no commit was made.
  if (err == RD_KAFKA_RESP_ERR__NO_OFFSET) return;
  for (int i = 0; offsets && i < offsets->cnt && err == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) {
    err = offsets->elems[i].err;
  }
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    reader->counters_.committed->Inc();
    return;
  }
  reader->counters_.failed->Inc();
  // The client commits again what is stored, a second later; only a commit
  // that no wait mends ends the reads, as at most once.
  if (KindOf(err) == ErrorKind::kEndsReading && !reader->closing_ && reader->failure_.empty()) {
    reader->failure_ = CommitFailure(err);
  }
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
    NoteError(message->err, WithoutSecrets(rd_kafka_message_errstr(message.get()), security_));
    return;
  }
  Rewind(*message);
  PartitionList one(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(one.get(), rd_kafka_topic_name(message->rkt), message->partition);
  SetPaused(*one, true);
}

void Reader::NoteError(rd_kafka_resp_err_t err, const std::string& text) {
  if (KindOf(err) != ErrorKind::kEndsReading) {
    NoteTransientError(err, text);
  } else if (failure_.empty()) {
    failure_ = FailureText(err, text);
  }
}

std::string Reader::FailureText(rd_kafka_resp_err_t err, const std::string& text) const {
  std::string failure = WithoutSecrets(text, security_);
  // A static member fenced by another with its id: the client's text names
  // the broker's error only.
  if (err == RD_KAFKA_RESP_ERR__FATAL && client_ &&
      rd_kafka_fatal_error(client_.get(), nullptr, 0) == RD_KAFKA_RESP_ERR_FENCED_INSTANCE_ID) {
    failure += "; cause: " + FencedCause(ClientSetting("group.instance.id"));
  }
  return failure;
}

void Reader::NoteTransientError(rd_kafka_resp_err_t err, const std::string& text) {
  last_error_ = base::Clock::now();
  // A streak may begin with "1/1 brokers are down" and the refused login
  // come next: its cause is told once it is known.
  const std::string cause = PlainCause(err, text, verify_error_.load(), login_);
  const bool in_streak = unreachable_.load(std::memory_order_relaxed);
  if (in_streak && (cause.empty() || cause == logged_cause_)) return;
  if (!in_streak) {
    unreachable_.store(true, std::memory_order_relaxed);
    next_reachable_check_ = base::Clock::now() + kReachableCheckPeriod;
  }
  if (cause.empty()) {
    base::Logf("Kafka unreachable for topic %s, retrying: %s", settings_.Topic.c_str(), text.c_str());
    return;
  }
  logged_cause_ = cause;
  SetCause(cause);
  base::Logf("Kafka unreachable for topic %s, retrying: %s; cause: %s", settings_.Topic.c_str(), text.c_str(),
             cause.c_str());
  if (login_.mechanism.starts_with("SCRAM-") && (err == RD_KAFKA_RESP_ERR__AUTHENTICATION ||
                                                 err == RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED)) {
    NoteScramLimit();
  }
}

void Reader::SetCause(const std::string& cause) {
  base::MutexLock lock(&cause_mu_);
  cause_ = cause;
}

std::string Reader::UnreachableCause() const {
  base::MutexLock lock(&cause_mu_);
  return cause_;
}

void Reader::CheckReachable() {
  if (!unreachable_.load(std::memory_order_relaxed) || base::Clock::now() < next_reachable_check_) return;
  next_reachable_check_ = base::Clock::now() + kReachableCheckPeriod;
  if (base::Clock::now() - last_error_ < kQuietBeforeReachable) return;
  // The committed offset of the topic's first partition: a read-only
  // request that every group coordinator answers, also for a group that
  // has committed nothing.
  PartitionList partition(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(partition.get(), settings_.Topic.c_str(), 0);
  rd_kafka_resp_err_t err =
      rd_kafka_committed(client_.get(), partition.get(), static_cast<int>(kReachableCheckWait.count()));
  next_reachable_check_ = base::Clock::now() + kReachableCheckPeriod;
  // A refused partition is no answer either.
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = partition->elems[0].err;
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) NoteReachable();
}

void Reader::NoteReachable() {
  if (!unreachable_.load(std::memory_order_relaxed)) return;
  unreachable_.store(false, std::memory_order_relaxed);
  logged_cause_.clear();
  SetCause("");
  base::Logf("Kafka reachable again for topic %s", settings_.Topic.c_str());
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
    std::string text = WithoutSecrets(rd_kafka_message_errstr(message.get()), security_);
    if (KindOf(message->err) == ErrorKind::kEndsReading) {
      *failure = FailureText(message->err, text);
    } else {
      NoteTransientError(message->err, text);
    }
    return nullptr;
  }
  NoteReachable();
  return message;
}

base::Status Reader::Read(const base::Context& ctx, base::Clock::duration wait, const StopCheck& stop, size_t max,
                          std::vector<Fetched>* batch) {
  if (!read_) return base::Fail("reader closed");
  return read_->Read(ctx, wait, stop, max, batch);
}

void Reader::StoreDone() {
  if (read_) read_->StoreDone();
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
  StoreDone();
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
  assigned_count_.store(0, std::memory_order_relaxed);
  const bool closed = !failed && rd_kafka_consumer_closed(client_.get());
  events.reset();
  // The message reader's queues go before the client.
  read_.reset();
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

}  // namespace orvenna::kafka
