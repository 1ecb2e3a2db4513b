// A topic's consumer-group reader: one librdkafka high-level consumer that
// belongs to one group and reads one topic.
//
// How its parts meet: the Reader owns the client handle, its callbacks and
// what they keep (errors, assignment, lag), and one message reader chosen
// once by ReaderOptions::commit. The topic's read loop is the one thread
// that polls: reads, callbacks (served inside its polls) and Close. At most
// once a CommittingReader commits each message on that thread, waiting for
// the answer, before returning it; at least once a BatchReader stores the
// offsets of what is done there, and the client's automatic commit sends
// them from its own threads. Other threads only read settings, lag, state.
// Defined in reader.cc, lag.cc, client_conf.cc, committing_reader.cc and
// batch_reader.cc.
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
#include "settings/settings.h"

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

// When the offset of a message is committed.
enum class CommitPoint {
  // Before the message is handed on: the reader commits it and waits for
  // the answer (at most once).
  kBeforeHandingOn,
  // Once its record is done downstream: its offset is stored, and the
  // client's automatic commit sends what is stored (at least once).
  kWhenDone,
};

// Group and fetch timings, the commit point and the fetches that suit it,
// and how the client reaches the brokers. The service takes For(delivery)
// with its settings' keys on top; tests shorten the timings where the mock
// cluster's rebalances or idle fetches would otherwise make a test wait for
// tens of seconds. Default-constructed: at most once.
struct ReaderOptions {
  // The options of a delivery mode: its commit point and its fetches.
  static ReaderOptions For(settings::Delivery delivery);

  CommitPoint commit = CommitPoint::kBeforeHandingOn;
  int heartbeat_interval_ms = 3000;
  int session_timeout_ms = 30000;
  int rebalance_timeout_ms = 30000;  // max.poll.interval.ms: the join's rebalance time-out
  // A fetch asks for fetch_min_bytes at least, and the broker holds it up to
  // fetch_wait_ms while it has less.
  int fetch_min_bytes = 10000;
  int fetch_wait_ms = 9000;
  // The most one fetch brings, of all partitions and of one.
  int fetch_bytes = 10000000;
  // The most of fetched messages waiting inside the client, in kilobytes
  // and in messages (each costs the client a few hundred bytes beside its
  // payload). Before handing on about 100 wait, and the byte bound only has
  // to let one full fetch in.
  int queued_kbytes = 1024;
  int queued_messages = 100;
  // How often the client asks for the topic's metadata, so that partitions
  // added to the topic lead to a rebalance and are read.
  int metadata_refresh_interval_ms = 60000;
  // Before the message is handed on, how long a stop waits for the answer
  // of a commit already sent (within the shutdown's time for the consumers,
  // with their close).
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

// One message read, kept as the client gave it until its record is made.
struct Fetched {
  MessageHandle message;
  std::string_view value;  // the message's value, inside `message`
  int32_t partition = -1;
  int64_t offset = -1;
  int64_t timestamp_ms = -1;
  int64_t generation = 0;  // the run it was read in (see OffsetTracker); 0 when not held
};

// Asked between the slices of a long wait inside a read; true ends the read
// with base::Cancelled. Called on the reading thread.
using StopCheck = std::function<bool()>;

// The consumer lag of one partition: messages not committed yet by the
// group (all the partition holds while the group has committed nothing of
// it); -1 while unknown (nothing fetched yet).
struct PartitionLag {
  int32_t partition = -1;
  int64_t lag = -1;
};

class Reader;

// The part of a reader that reads messages and has their offsets committed,
// one for each commit point (CommittingReader, BatchReader). Owned by its
// Reader, called on the reading thread alone.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // See Reader::Read.
  virtual base::Status Read(const base::Context& ctx, base::Clock::duration wait, const StopCheck& stop, size_t max,
                            std::vector<Fetched>* batch) = 0;
  // See Reader::StoreDone.
  virtual void StoreDone() {}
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

  // Waits up to `wait` for messages of the assigned partitions and puts up
  // to `max` into `batch`; none when the wait ended first. Fails when `ctx`
  // has ended, the reader is closed, and on an error of the client's that no
  // wait mends (kafka/errors.h: the client unusable, a fault of the reader's
  // own settings or requests); every other error, refused access included,
  // is waited out as one that may pass. While brokers or the coordinator
  // cannot be reached the read keeps waiting; one log line marks the start
  // of such a streak and one its end.
  //
  // Before handing on (CommittingReader): one message at most, whose
  // offset + 1 is committed, its answer waited for, before it is returned.
  // A commit that fails for a reason that may pass is made again after a
  // pause that grows from 100 ms to 5 s, while the reader stays in its
  // group; `stop` is asked between the slices of that wait, and ends the
  // read with base::Cancelled. A stop while a commit's answer has not come
  // waits for it (stop_commit_wait_ms at most): a commit that lands returns
  // its message; one still unanswered is counted and logged. A commit
  // refused because the group is rebalancing is no failure: the message is
  // not returned, and its partition's next owner reads it again.
  //
  // When done (BatchReader): first stores the offsets of what is done, then
  // waits for a message and takes what else the client has fetched. Nothing
  // is committed here: each message is noted as held in tracker(); the
  // client's automatic commit sends what is stored about every second.
  base::Status Read(const base::Context& ctx, base::Clock::duration wait, const StopCheck& stop, size_t max,
                    std::vector<Fetched>* batch);

  // When done: stores for the automatic commit the offsets of what is done;
  // those of a partition whose offsets went back are committed at once.
  // Does nothing before handing on. Called on the reading thread.
  void StoreDone();

  // Which records of this reader are held downstream, when done; shared with
  // whatever tells when they are done. Null before handing on: nothing is
  // held.
  const std::shared_ptr<OffsetTracker>& tracker() const { return tracker_; }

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
  friend class CommittingReader;
  friend class BatchReader;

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

  Reader(ReaderSettings settings, const ReaderOptions& options);
  // One poll of the client: a message, or none within `wait`; errors are
  // noted, or returned in `*failure` when they end reading.
  MessageHandle PollMessage(base::Clock::duration wait, std::string* failure);

  static void OnClientError(rd_kafka_t* rk, int err, const char* reason, void* opaque);
  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                          rd_kafka_topic_partition_list_t* partitions, void* opaque);
  static int OnStatistics(rd_kafka_t* rk, char* json, size_t json_len, void* opaque);
  // When done: the answers of the client's automatic commits.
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
  void SetPaused(const rd_kafka_topic_partition_list_t& partitions, bool paused);
  void Rewind(const rd_kafka_message_t& message);

  const ReaderSettings settings_;
  const ClientSecurity security_;
  const LoginFacts login_;
  const bool log_assignments_;
  const Counters counters_;
  // When done, the records held downstream; null before handing on.
  const std::shared_ptr<OffsetTracker> tracker_;
  ClientHandle client_;                  // null once closed
  std::unique_ptr<MessageReader> read_;  // null once closed
  std::atomic<int64_t> assignments_{0};
  std::atomic<int> assigned_count_{0};

  // Touched only by the read loop's thread: the client's callbacks are
  // served from within the loop's poll.
  std::string fatal_error_;
  bool closing_ = false;
  bool paused_ = false;       // partitions paused while the next step waits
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
