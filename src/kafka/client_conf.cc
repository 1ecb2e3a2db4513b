// The client settings every client of the service shares, and the group
// check run before a topic's reader is created.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/log.h"
#include "kafka/reader.h"
#include "kafka/reader_internal.h"

namespace orvenna::kafka {
namespace {

// The client's own bound of a message, which its fetches may not be below.
constexpr int kClientMessageMaxBytes = 1000000;

// The client's own log lines go nowhere: its retries and failures must not
// reach standard error. Failures that matter reach the reader as errors.
void DropClientLog(const rd_kafka_t*, int, const char*, const char*) {}

}  // namespace

namespace internal {

base::Status SetAll(rd_kafka_conf_t* conf, std::initializer_list<std::pair<const char*, std::string>> values) {
  char text[512];
  for (const auto& [name, value] : values) {
    if (rd_kafka_conf_set(conf, name, value.c_str(), text, sizeof(text)) != RD_KAFKA_CONF_OK) {
      return base::Fail(text);
    }
  }
  return {};
}

}  // namespace internal

using internal::SetAll;

std::string ClientIdentifier() {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return std::string(program_invocation_short_name) + "@" + host.data() + " (librdkafka)";
}

base::Result<ConfHandle> NewClientConf(const std::string& brokers, const std::string& groupId,
                                       const ReaderOptions& options) {
  // When done, the client commits what the reader stored, about every
  // second, and never waits for it on the read path. (The fetch values
  // that suit each commit point are ReaderOptions::For's.)
  const char* auto_commit = options.commit == CommitPoint::kWhenDone ? "true" : "false";
  const std::string fetch_bytes = std::to_string(options.fetch_bytes);
  ConfHandle conf(rd_kafka_conf_new());
  rd_kafka_conf_set_log_cb(conf.get(), DropClientLog);
  base::Status set = SetAll(conf.get(), {
      {"bootstrap.servers", brokers},
      {"group.id", groupId},
      {"client.id", ClientIdentifier()},
      {"fetch.min.bytes", std::to_string(options.fetch_min_bytes)},
      {"fetch.max.bytes", fetch_bytes},
      {"max.partition.fetch.bytes", fetch_bytes},
      {"fetch.wait.max.ms", std::to_string(options.fetch_wait_ms)},
      {"queued.min.messages", std::to_string(options.queued_messages)},
      {"queued.max.messages.kbytes", std::to_string(options.queued_kbytes)},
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
      {"log_level", "0"},
  });
  if (!set.ok()) return set.failure();
  // The client's own requests are small; the fetch size may not be below
  // their bound.
  if (options.fetch_bytes < kClientMessageMaxBytes) {
    set = SetAll(conf.get(), {{"message.max.bytes", fetch_bytes}});
    if (!set.ok()) return set.failure();
  }
  // Last, so that [librdkafka] may also tune what the service only sets to
  // a default of its own (the reconnection pauses, say).
  set = ApplySecurity(conf.get(), options.security);
  if (!set.ok()) return set.failure();
  return conf;
}

base::Status CheckClientSettings(const ReaderOptions& options) {
  const ClientSecurity& security = options.security;
  // Plain connections without properties of their own: nothing the client
  // could refuse, and no client is made.
  if (!security.Tls() && !security.Sasl() && security.properties.empty()) return {};
  for (const auto& [name, value] : security.properties) {
    if (std::optional<std::string> why = RefusalOf(name, security)) return base::Fail(InvalidProperty(name, value, *why));
  }
  // The properties one at a time, so that the one the client refuses is
  // named. No broker is named: nothing connects.
  ReaderOptions named = options;
  named.security.properties.clear();
  base::Result<ConfHandle> made = NewClientConf("", "settings_check", named);
  if (!made.ok()) return base::Fail(InvalidClientSetting(made.error(), security));
  ConfHandle conf = std::move(*made);
  char text[512];
  for (const auto& [name, value] : security.properties) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), text, sizeof(text)) != RD_KAFKA_CONF_OK) {
      return base::Fail(InvalidProperty(name, value, text));
    }
  }
  // The client reads the TLS files and checks how the properties go
  // together only when it is made.
  ClientHandle client(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), text, sizeof(text)));
  if (!client) return base::Fail(InvalidClientSetting(text, security));
  conf.release();  // the client owns it now
  rd_kafka_destroy_flags(client.release(), RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  return {};
}

void CheckGroup(const std::string& brokers, const std::string& topic, const std::string& groupId,
                const ReaderOptions& options) {
  // The check's own settings, but for how the client reaches the brokers.
  ReaderOptions check;
  check.security = options.security;
  base::Result<ConfHandle> made = NewClientConf(brokers, groupId, check);
  std::string error = made.error();
  ConfHandle conf;
  if (made.ok()) conf = std::move(*made);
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

base::Result<std::unique_ptr<Reader>> OpenReader(const std::string& brokers, const std::string& topic,
                                                 const std::string& groupId, const ReaderOptions& options) {
  CheckGroup(brokers, topic, groupId, options);
  return Reader::Create({brokers, groupId, topic}, options);
}

}  // namespace orvenna::kafka
