// A topic's consumer-group reader: one librdkafka high-level consumer that
// belongs to one group and reads one topic. The reader owns its client
// handle; the topic's read loop is the only thread that reads from it and
// closes it, while any thread may look at its settings. Its members are
// defined in reader.cc, commit.cc (the at-most-once read) and lag.cc; the
// client settings and the group check in client_conf.cc.
#ifndef ORVENNA_KAFKA_READER_H_
#define ORVENNA_KAFKA_READER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "kafka/errors.h"
#include "kafka/handles.h"
#include "kafka/offsets.h"
#include "kafka/security.h"
#include "kafka/stats.h"
#include "metrics/metrics.h"

namespace orvenna::kafka {

// What readers count for the service's metrics. The families belong to the
// service's registry, which outlives every reader; a reader takes its
// topic's children once, when it is created.
struct ReaderMetrics {
  metrics::Family<metrics::Counter>* records_read = nullptr;  // {topic}
  // {topic, outcome}. At most once, the reader's own commits: "committed",
  // "retried" (an error that may pass, or a rebalance: the message is read
  // again), "failed", or "unanswered" (still unanswered when the read
  // stopped: its message may be committed and is not delivered; counted from
  // the first one on). At least once, the client's automatic commits:
  // "committed" or "failed".
  metrics::Family<metrics::Counter>* commits = nullptr;
  // How long the reader's own commits waited for their answer.
  std::shared_ptr<metrics::Histogram> commit_seconds;
  // The client reports statistics this often and the reader keeps its
  // partitions' lag from them; 0 leaves statistics off (the client's
  // default).
  int statistics_interval_ms = 0;
};

// Group and fetch timings, the delivery mode and how the client reaches the
// brokers. The service always uses the timings' defaults; tests shorten them
// where the mock cluster's rebalances or idle fetches would otherwise make a
// test wait for tens of seconds.
struct ReaderOptions {
  int heartbeat_interval_ms = 3000;
  int session_timeout_ms = 30000;
  int rebalance_timeout_ms = 30000;  // max.poll.interval.ms: the join's rebalance time-out
  int fetch_wait_max_ms = 9000;      // how long a broker may hold a fetch with no data (at most once)
  // The fetch wait of both modes, when set ([kafka] fetch_wait_ms); unset,
  // at most once waits fetch_wait_max_ms and at least once 500 ms at most.
  std::optional<int> fetch_wait_ms;
  // How often the client asks for the topic's metadata, so that partitions
  // added to the topic lead to a rebalance and are read.
  int metadata_refresh_interval_ms = 60000;
  // Offsets are committed for records once they are done downstream (the
  // client's automatic commit sends what ReadBatch's caller stored), not
  // before a message is returned.
  bool at_least_once = false;
  // At least once: the most of fetched messages waiting inside the client,
  // in kilobytes and in messages (each costs the client a few hundred bytes
  // beside its payload), and the most a fetch brings.
  int queued_kbytes = 8192;
  int queued_messages = 20000;
  int fetch_kbytes = 256;
  // At most once, how long a stop waits for the answer of a commit already
  // sent (within the shutdown's time for the consumers, with their close).
  int stop_commit_wait_ms = 3000;
  // Where the reader counts; none counts nothing.
  const ReaderMetrics* metrics = nullptr;
  // TLS, SASL and the [librdkafka] properties; plain connections by default.
  ClientSecurity security;
  // A static member of the group ([kafka] instance_id): the reader joins
  // with group.instance.id "<instance_id>-<topic>". Empty: a dynamic member.
  std::string instance_id;
  // One log line whenever the group assigns this member partitions, revokes
  // them or finds them lost.
  bool log_assignments = false;
};

// What the reader was created with; constant afterwards.
struct ReaderSettings {
  std::string Brokers;  // the broker list, exactly as configured
  std::string GroupID;
  std::string Topic;
};

enum class ReadStatus {
  kMessage,     // `value` holds the message; its offset is committed
  kNothingYet,  // the wait ended before a message arrived
  kStopped,     // the caller's stop check said so while a commit waited,
                // and the commit was not made (or its answer did not come)
  kFailed,      // `error` says why; the reader will not recover
};

// One message of a batch, kept as the client gave it.
struct Fetched {
  MessageHandle message;
  std::string_view value;  // the message's value, inside `message`
  int32_t partition = -1;
  int64_t offset = -1;
  int64_t timestamp_ms = -1;
  int64_t generation = 0;  // the run it was read in (see OffsetTracker)
};

// Asked between the slices of a long wait inside a read; true ends the read
// with kStopped. Called on the reading thread.
using StopCheck = std::function<bool()>;

// The consumer lag of one partition: messages not committed yet by the
// group (all the partition holds while the group has committed nothing of
// it); -1 while unknown (nothing fetched yet).
struct PartitionLag {
  int32_t partition = -1;
  int64_t lag = -1;
};

struct ReadResult {
  ReadStatus status = ReadStatus::kNothingYet;
  std::string value;  // the message's value, byte for byte
  std::string error;
  // Where the message stands, and its time in Kafka (-1 when unknown).
  int32_t partition = -1;
  int64_t offset = -1;
  int64_t timestamp_ms = -1;
};

class Reader {
 public:
  // Creates the client and subscribes it to the topic. Contacts no broker:
  // the group membership starts in the client's own threads. Fails with the
  // client's text when it rejects the settings.
  static base::Result<std::unique_ptr<Reader>> Create(const ReaderSettings& settings, const ReaderOptions& options);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();  // closes the reader if its loop did not

  const std::string& GroupID() const { return settings_.GroupID; }
  const std::string& Topic() const { return settings_.Topic; }
  const ReaderSettings& Settings() const { return settings_; }

  // Waits up to `wait` for the next message of any assigned partition.
  // Before it returns a message it commits the message's offset + 1 for
  // that partition and waits for the answer, so a returned message is
  // committed already. A commit that fails for a reason that may pass
  // (coordinator away or moved, time-outs, transport) is made again after
  // a pause that grows from 100 ms to 5 s, for as long as it lasts, while
  // the reader stays in its group; `stop` is asked between the slices of
  // that wait. A stop while a commit's answer has not come waits for it
  // (stop_commit_wait_ms at most): a commit that lands returns its message,
  // which is committed; one still unanswered is counted and logged. While
  // brokers or the coordinator cannot be reached the read keeps waiting;
  // one log line marks the start of such a streak and one its end. A
  // commit refused because the group is rebalancing is no failure: the
  // message is not returned, and its partition's next owner reads it
  // again. Fails when `ctx` has ended, the reader is closed, and on
  // an error of the client's that no wait mends (kafka/errors.h: the client
  // unusable, a fault of the reader's own settings or requests); every other
  // error, refused access included, is waited out as one that may pass.
  ReadResult Read(const base::Context& ctx, base::Clock::duration wait,
                  const StopCheck& stop = {});

  // The read of the at-least-once mode: waits up to `wait` for a message,
  // then takes what else the client has fetched, up to `max` messages in
  // all, into `batch`. Nothing is committed here: each message is noted as
  // held in tracker(), and its offset is stored once it is done (StoreDone);
  // the client's automatic commit sends what is stored about every second.
  // kMessage when `batch` got messages; fails as Read does.
  ReadStatus ReadBatch(const base::Context& ctx, base::Clock::duration wait, size_t max,
                       std::vector<Fetched>* batch, std::string* error);

  // Stores for the automatic commit the offsets of what is done; those of a
  // partition whose offsets went back are committed at once. Called on the
  // reading thread.
  void StoreDone();

  // Which records of this reader are held downstream; shared with whatever
  // tells when they are done.
  const std::shared_ptr<OffsetTracker>& tracker() const { return tracker_; }
  bool at_least_once() const { return at_least_once_; }

  // Called while whatever comes after the read waits (the sender's queue is
  // full), about every 100 ms with `waiting` true, then once with false:
  // the reader pauses its partitions and serves the client, so that it
  // stays in its group, and resumes them at the end. Nothing is read
  // meanwhile. Called on the reading thread.
  void KeepInGroup(bool waiting);

  // Assignments the group gave this member so far (for tests and
  // diagnostics): each rebalance that ends in an assignment adds one.
  int64_t Assignments() const { return assignments_.load(std::memory_order_relaxed); }
  // The partitions the group gives this member now: 0 before the first
  // assignment, after a revoke and once closed. Any thread may call it.
  int AssignedCount() const { return assigned_count_.load(std::memory_order_relaxed); }

  // Leaves the group at once, stops the client's threads and releases the
  // handle. Reads afterwards fail. Calling it again does nothing.
  void Close();

  // The partitions the group gives this member at the moment (for tests
  // and diagnostics); empty before the first assignment and after Close.
  std::vector<int32_t> AssignedPartitions() const;

  // The value the reader's client was created with for the client setting
  // `name` (for tests and diagnostics); empty once closed or for a name the
  // client does not know.
  std::string ClientSetting(const std::string& name) const;

  // The lag of each partition assigned to this reader, from the client's
  // latest statistics (statistics on); empty until they first come. While
  // the partitions are paused the high watermarks are asked for at each
  // statistics interval, since nothing is fetched. Any thread may call it.
  std::vector<PartitionLag> Lag() const EXCLUDES(lag_mu_);
  // Whether the reader is in a streak of failures to reach Kafka, or of
  // refusals (logged when it starts and ends). The streak ends with a
  // message, a commit, or the group coordinator's answer to a query of a
  // committed offset, which a read that brings nothing makes every few
  // seconds during the streak once no error has come for a few seconds (a
  // topic without traffic brings neither of the others). Any thread may
  // call it.
  bool Unreachable() const { return unreachable_.load(std::memory_order_relaxed); }
  // In such a streak, what a failure of TLS or of the login said in plain
  // words ("authentication failed for user orvenna with SCRAM-SHA-512");
  // empty when none did, and outside a streak. Any thread may call it.
  std::string UnreachableCause() const EXCLUDES(cause_mu_);

 private:
  enum class CommitOutcome { kCommitted, kRebalancing, kStopped, kFailed };

  // This reader's children of the metric families; without metrics they
  // count for nobody.
  struct Counters {
    std::shared_ptr<metrics::Counter> read;
    std::shared_ptr<metrics::Counter> committed;
    std::shared_ptr<metrics::Counter> retried;
    std::shared_ptr<metrics::Counter> failed;
    std::shared_ptr<metrics::Histogram> commit_seconds;  // may be null
    // Made at the first commit unanswered at a stop, so that the series
    // shows once there is one.
    metrics::Family<metrics::Counter>* commits = nullptr;
    std::string topic;
    std::shared_ptr<metrics::Counter> unanswered() const;
  };

  // The commits sent for the message being committed: numbered from
  // `first` on, how many have not answered yet, and whether one landed.
  struct MessageCommits {
    uintptr_t first = 0;
    int unanswered = 0;
    bool landed = false;
  };

  Reader(ReaderSettings settings, const ReaderOptions& options);
  // One poll of the client: a message, or none within `wait`; errors are
  // noted, or returned in `*failure` when they end reading.
  MessageHandle PollMessage(base::Clock::duration wait, std::string* failure);

  static void OnClientError(rd_kafka_t* rk, int err, const char* reason, void* opaque);
  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                          rd_kafka_topic_partition_list_t* partitions, void* opaque);
  static int OnStatistics(rd_kafka_t* rk, char* json, size_t json_len, void* opaque);
  static void OnOffsetCommit(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                             rd_kafka_topic_partition_list_t* offsets, void* opaque);
  // The client's check of a broker's certificate, on its broker threads:
  // OpenSSL's verdict stands, and an error is kept for the plain words of
  // the failure (librdkafka's own text does not tell which check failed).
  static int OnCertificate(rd_kafka_t* rk, const char* broker_name, int32_t broker_id, int* x509_error, int depth,
                           const char* buf, size_t size, char* errstr, size_t errstr_size, void* opaque);
  // Asks the leaders for the high watermarks of the assigned partitions,
  // waiting 500 ms at most, and publishes the lag they give.
  void RefreshHighWatermarks();
  void PublishLag();
  // An error of the client's, taken by its kind (kafka/errors.h): one that
  // ends reading is kept for the next read to return, any other is
  // transient.
  void NoteError(rd_kafka_resp_err_t err, const std::string& text);
  // The text of an error that ends reading, secrets masked, with the plain
  // cause of a static member's fencing.
  std::string FailureText(rd_kafka_resp_err_t err, const std::string& text) const;
  // Logs the start of a streak, with the plain cause when there is one;
  // within a streak, logs again only for a plain cause not logged yet.
  void NoteTransientError(rd_kafka_resp_err_t err, const std::string& text);
  void NoteReachable();
  void SetCause(const std::string& cause) EXCLUDES(cause_mu_);
  // In a streak, once its period is due: asks the group coordinator for a
  // committed offset, waiting a bounded time, and ends the streak when it
  // answers.
  void CheckReachable();
  CommitOutcome CommitNext(const base::Context& ctx, const rd_kafka_message_t& message,
                           const StopCheck& stop, std::string* error);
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
  // StopCommitting in commit.cc.
  CommitOutcome StopCommitting(const base::Context& ctx, const rd_kafka_message_t& message,
                               MessageCommits* commits, std::string* error);
  // Waits `pause` in the group, partitions paused; false when `ctx` ended
  // or `stop` said so first.
  bool PauseInGroup(const base::Context& ctx, base::Clock::duration pause, const StopCheck& stop);
  void SetPaused(const rd_kafka_topic_partition_list_t& partitions, bool paused);
  void Rewind(const rd_kafka_message_t& message);
  // At least once, after a batch of `messages` messages of `bytes` bytes:
  // wakes the client's fetcher when it may have stopped (see reader.cc).
  void KeepFetching(size_t messages, size_t bytes);

  const ReaderSettings settings_;
  const ClientSecurity security_;
  const LoginFacts login_;
  const bool at_least_once_;
  const bool log_assignments_;
  const base::Clock::duration stop_commit_wait_;
  const Counters counters_;
  const std::shared_ptr<OffsetTracker> tracker_ = std::make_shared<OffsetTracker>();
  ClientHandle client_;      // null once closed
  QueueHandle commits_;      // the answers to this reader's commits
  QueueHandle fetched_;      // the client's queue of fetched messages
  // The client's bounds of fetched messages waiting (at least once), and
  // what was read since the fetcher was last woken.
  size_t queue_bound_messages_ = 0;
  size_t queue_bound_bytes_ = 0;
  size_t read_since_wake_ = 0;
  size_t bytes_since_wake_ = 0;
  std::atomic<int64_t> assignments_{0};
  std::atomic<int> assigned_count_{0};

  // Touched only by the read loop's thread: the client's callbacks are
  // served from within the loop's poll.
  std::string fatal_error_;
  bool closing_ = false;
  bool paused_ = false;       // partitions paused while the next step waits
  uintptr_t commit_seq_ = 0;  // tells a commit's answer from an abandoned one's
  // Ends the next read: an error that ends reading, which came where no
  // read could return it (after messages, while the reader kept itself in
  // its group, in a commit's callback).
  std::string failure_;
  std::vector<int32_t> assigned_;             // the partitions of the last assignment
  std::vector<PartitionOffsets> offsets_;     // from the latest statistics
  std::map<int32_t, int64_t> queried_high_;  // high watermarks asked for while paused
  bool high_due_ = false;                     // statistics came while paused
  base::Clock::time_point next_reachable_check_;  // in a streak
  base::Clock::time_point last_error_;            // of those that may pass
  std::string logged_cause_;  // the plain cause the streak's lines last gave

  // In an "unreachable" streak: written by the read loop's thread alone,
  // read by others (the health check).
  std::atomic<bool> unreachable_{false};
  // The certificate check's last error (an X509_V_ERR_* code), written by
  // the client's broker threads.
  std::atomic<int> verify_error_{0};
  mutable base::Mutex cause_mu_;
  std::string cause_ GUARDED_BY(cause_mu_);
  mutable base::Mutex lag_mu_;
  std::vector<PartitionLag> lag_ GUARDED_BY(lag_mu_);
};

// The client identifier every client of this service reports:
// "<program file name>@<host name> (librdkafka)".
std::string ClientIdentifier();

// The client settings shared by the reader and the group check, with the
// given options applied. Fails with the client's text when one is rejected.
base::Result<ConfHandle> NewClientConf(const std::string& brokers, const std::string& groupId,
                                       const ReaderOptions& options);

// Checks, before any client contacts a broker, that a client takes what
// `options` give it: every [librdkafka] property is one the service does
// not set itself, and the client takes each value and the TLS files. Fails
// with "invalid setting [librdkafka] <name> = "<value>": <why>" (or
// "[kafka] <key> = ..." for a value of the named keys), the value of a
// secret masked.
base::Status CheckClientSettings(const ReaderOptions& options);

// The group check: creates a client of the group on `brokers` with the
// check's settings (and the security of `options`) and releases it without
// joining. A failure is logged as "create CustomerGroup error: <text>" and
// otherwise ignored.
void CheckGroup(const std::string& brokers, const std::string& topic, const std::string& groupId,
                const ReaderOptions& options = {});

// Runs the group check, then creates the topic's reader, both on
// `brokers`. Fails with the reason when the client rejects the settings
// (for example an empty topic).
base::Result<std::unique_ptr<Reader>> OpenReader(const std::string& brokers, const std::string& topic,
                                                 const std::string& groupId, const ReaderOptions& options);

}  // namespace orvenna::kafka

#endif  // ORVENNA_KAFKA_READER_H_
