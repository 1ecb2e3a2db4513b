// RsyslogPeer: Debian's rsyslogd beside the service in the whole-process
// benchmark, reading the same Kafka topics (imkafka) and writing bulk
// requests into the same endpoint (omelasticsearch), optionally splitting
// service lines into the service's fields (mmnormalize). The peer owns its
// rsyslogd child and the files it writes in the work directory (which the
// caller owns); one thread at a time uses it.
#ifndef ORVENNA_BENCH_RSYSLOG_PEER_H_
#define ORVENNA_BENCH_RSYSLOG_PEER_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace orvenna::bench {

struct RsyslogPeerOptions {
  std::string brokers;              // "host:port,host:port"
  std::vector<std::string> topics;  // one imkafka input each
  // Each topic's input joins the group <consumer_group>_<topic>: one group
  // per topic, as the service does. Inputs that share one group make it
  // rebalance at every join, which delays the start by up to a minute.
  std::string consumer_group;
  std::string endpoint_url;         // "http://<host>:<port>", no path
  std::string index = "logs";       // the index of every document
  std::string work_dir;             // existing; the peer writes only here
  // Lines of the topics whose name contains "service" (as the service
  // chooses) become the service's document of split fields, through
  // mmnormalize and the rulebase <work_dir>/service_lines.rb; a line of
  // another layout stays whole. Off: every line stays whole.
  bool parse_service_lines = false;
  // The main queue: its bound in messages, the most one worker takes at
  // once (one bulk request), its workers (each with a connection of its
  // own), and the most bytes of one bulk body (0: omelasticsearch's own
  // bound, 100 MB). See kMainQueue in rsyslog_peer.cc for the defaults.
  int queue_size = 20000;
  int batch_size = 1000;
  int workers = 2;
  int max_bytes = 1000000;
  std::string rsyslogd = "/usr/sbin/rsyslogd";
};

// The rsyslog.conf that Start writes for `options`; empty with `*error` set
// when a value cannot be put into it (a path in the URL, a quote in a name).
std::string RsyslogConfig(const RsyslogPeerOptions& options, std::string* error);

class RsyslogPeer {
 public:
  RsyslogPeer() = default;
  ~RsyslogPeer();  // stops a running rsyslogd
  RsyslogPeer(const RsyslogPeer&) = delete;
  RsyslogPeer& operator=(const RsyslogPeer&) = delete;

  // Writes <work_dir>/rsyslog.conf (and the rulebase it names), checks it with `rsyslogd -N1` and starts
  // `rsyslogd -n -f <conf> -i <work_dir>/rsyslogd.pid`. Empty on success,
  // else why not (with rsyslogd's own words when the check failed). Not
  // while running.
  std::string Start(const RsyslogPeerOptions& options);

  // Stops rsyslogd by its PID: SIGTERM, then SIGKILL after `grace`; reaps it,
  // so its CPU time counts in RUSAGE_CHILDREN. How it ended, or nullopt when
  // nothing was running.
  std::optional<test::ExitInfo> Stop(std::chrono::milliseconds grace = std::chrono::seconds(30));

  bool running() const { return running_; }
  // False once the started rsyslogd has ended, by itself or by Stop.
  bool StillRuns();
  pid_t pid() const { return running_ ? process_->pid() : -1; }
  // When rsyslogd itself was started (after the configuration check).
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  // rsyslogd's standard error and its own log (<work_dir>/rsyslogd.log),
  // where it reports a failing input or action; kept after Stop until the
  // next Start.
  std::string Diagnostics() const;

 private:
  std::string work_dir_;
  std::unique_ptr<test::Process> process_;  // the last rsyslogd started
  bool running_ = false;
  std::chrono::steady_clock::time_point started_at_{};
};

}  // namespace orvenna::bench

#endif  // ORVENNA_BENCH_RSYSLOG_PEER_H_
