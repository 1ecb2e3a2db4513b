#include "queue/kafka/reader.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "conf/setting/setting.h"
#include "platform/log.h"

namespace orvenna::kafka {
namespace {

using namespace std::chrono_literals;

// How long one poll of the client may block, so that the end of the run
// context is noticed soon even while a read waits for a long time.
constexpr auto kPollSlice = 100ms;
constexpr int kCommitAttempts = 3;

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

ReadResult Failed(std::string error) {
  return ReadResult{ReadStatus::kFailed, {}, std::move(error)};
}

int PollMillis(platform::Clock::duration left) {
  auto slice = std::min<platform::Clock::duration>(left, kPollSlice);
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
  ConfHandle conf(rd_kafka_conf_new());
  rd_kafka_conf_set_log_cb(conf.get(), DropClientLog);
  bool ok = SetAll(conf.get(),
                   {
                       {"bootstrap.servers", brokers},
                       {"group.id", groupId},
                       {"client.id", ClientIdentifier()},
                       {"fetch.min.bytes", "10000"},
                       {"fetch.max.bytes", "10000000"},
                       {"max.partition.fetch.bytes", "10000000"},
                       {"fetch.wait.max.ms", std::to_string(options.fetch_wait_max_ms)},
                       // About 100 fetched messages wait inside the client;
                       // the byte bound only has to let one full fetch in.
                       {"queued.min.messages", "100"},
                       {"queued.max.messages.kbytes", "1024"},
                       {"enable.auto.commit", "false"},
                       {"enable.auto.offset.store", "false"},
                       {"heartbeat.interval.ms", std::to_string(options.heartbeat_interval_ms)},
                       {"session.timeout.ms", std::to_string(options.session_timeout_ms)},
                       {"max.poll.interval.ms", std::to_string(options.rebalance_timeout_ms)},
                       {"auto.offset.reset", "earliest"},
                       {"partition.assignment.strategy", "range,roundrobin"},
                       // No periodic metadata refresh: a new partition count
                       // is noticed at the next rebalance only.
                       {"topic.metadata.refresh.interval.ms", "-1"},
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

std::unique_ptr<Reader> Reader::Create(const ReaderSettings& settings,
                                       const ReaderOptions& options, std::string* error) {
  std::unique_ptr<Reader> reader(new Reader(settings));
  ConfHandle conf = NewClientConf(settings.Brokers, settings.GroupID, options, error);
  if (!conf) return nullptr;
  rd_kafka_conf_set_error_cb(conf.get(), &Reader::OnClientError);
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

void Reader::NoteTransientError(const std::string& text) {
  if (unreachable_) return;
  unreachable_ = true;
  platform::Logf("Kafka unreachable for topic %s, retrying: %s", settings_.Topic.c_str(),
                 text.c_str());
}

void Reader::NoteReachable() {
  if (!unreachable_) return;
  unreachable_ = false;
  platform::Logf("Kafka reachable again for topic %s", settings_.Topic.c_str());
}

ReadResult Reader::Read(const platform::Context& ctx, platform::Clock::duration wait) {
  const auto deadline = platform::Clock::now() + wait;
  for (;;) {
    if (!client_) return Failed("reader closed");
    if (ctx.Done()) return Failed(ctx.Err());
    if (!fatal_error_.empty()) return Failed(fatal_error_);
    auto left = deadline - platform::Clock::now();
    if (left <= platform::Clock::duration::zero()) return ReadResult{};

    MessageHandle message(rd_kafka_consumer_poll(client_.get(), PollMillis(left)));
    if (!fatal_error_.empty()) return Failed(fatal_error_);
    if (!message) continue;
    if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::string text = rd_kafka_message_errstr(message.get());
      if (!IsTransient(message->err)) return Failed(text);
      NoteTransientError(text);
      continue;
    }
    NoteReachable();

    std::string error;
    switch (CommitNext(ctx, *message, &error)) {
      case CommitOutcome::kCommitted: {
        const char* payload = static_cast<const char*>(message->payload);
        return ReadResult{ReadStatus::kMessage,
                          payload ? std::string(payload, message->len) : std::string(), {}};
      }
      case CommitOutcome::kRebalancing:
        Rewind(*message);
        // The client learns of the new generation at its next heartbeat;
        // until then every commit would be refused the same way.
        if (!ctx.SleepFor(kPollSlice)) return Failed(ctx.Err());
        continue;
      case CommitOutcome::kFailed:
        return Failed(error);
    }
  }
}

Reader::CommitOutcome Reader::CommitNext(const platform::Context& ctx,
                                         const rd_kafka_message_t& message, std::string* error) {
  PartitionList offsets(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(offsets.get(), rd_kafka_topic_name(message.rkt),
                                    message.partition)
      ->offset = message.offset + 1;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
    if (attempt > 1 && !ctx.SleepFor(attempt * attempt * 100ms)) {
      *error = ctx.Err();
      return CommitOutcome::kFailed;
    }
    err = rd_kafka_commit(client_.get(), offsets.get(), 0);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = offsets->elems[0].err;
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return CommitOutcome::kCommitted;
    if (IsRebalance(err)) return CommitOutcome::kRebalancing;
  }
  *error = std::string("commit failed: ") + rd_kafka_err2str(err);
  return CommitOutcome::kFailed;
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
  closing_ = true;
  // Leaves the group, so that it rebalances at once, and waits for the
  // client's threads; the handle is released after that.
  rd_kafka_consumer_close(client_.get());
  client_.reset();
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

void CreateCustomerGroup(const std::string& topic, const std::string& groupId) {
  std::string error;
  ConfHandle conf = NewClientConf(setting::APPConfig.Kafka.Address, groupId, {}, &error);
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
  if (!error.empty()) platform::Logf("create CustomerGroup error: %s", error.c_str());
}

std::shared_ptr<Reader> InitReader(const std::string& topic, const std::string& groupId,
                                   std::string* error) {
  return InitReader(topic, groupId, ReaderOptions{}, error);
}

std::shared_ptr<Reader> InitReader(const std::string& topic, const std::string& groupId,
                                   const ReaderOptions& options, std::string* error) {
  CreateCustomerGroup(topic, groupId);
  std::string reason;
  ReaderSettings settings{setting::APPConfig.Kafka.Address, groupId, topic};
  std::shared_ptr<Reader> reader = Reader::Create(settings, options, &reason);
  if (error) *error = reason;
  return reader;
}

}  // namespace orvenna::kafka
