#include "service/run.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agents/topic_watch.h"
#include "agents/topics.h"
#include "base/fatal.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "etcd/client.h"
#include "etcd/tls.h"
#include "kafka/reader.h"
#include "sender/dead_letter.h"
#include "service/open_files.h"
#include "service/service.h"
#include "settings/settings.h"

namespace orvenna::service {
namespace {

int signal_pipe_write = -1;  // set once by InstallSignalHandlers(), before any handler runs

void OnSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  // Never blocks: a signal that finds the pipe full is dropped, like one
  // that arrives while nobody waits for it.
  [[maybe_unused]] ssize_t n = write(signal_pipe_write, &byte, 1);
  errno = saved;
}

// Waits for the first hangup, interrupt or terminate signal; the other
// three are taken and ignored.
int WaitForStopSignal(int fd) {
  for (;;) {
    unsigned char signo = 0;
    ssize_t n = read(fd, &signo, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) base::Fatal("signal pipe closed");
    if (signo == SIGHUP || signo == SIGINT || signo == SIGTERM) return signo;
  }
}

const char* ProtocolName(settings::KafkaSecurity protocol) {
  switch (protocol) {
    case settings::KafkaSecurity::kPlaintext: return "plaintext";
    case settings::KafkaSecurity::kSsl: return "ssl";
    case settings::KafkaSecurity::kSaslPlaintext: return "sasl_plaintext";
    case settings::KafkaSecurity::kSaslSsl: return "sasl_ssl";
  }
  return "plaintext";
}

// How every Kafka client reaches the brokers: the [kafka] keys and the
// [librdkafka] section.
kafka::ClientSecurity KafkaSecurityOf(const settings::Settings& conf) {
  kafka::ClientSecurity security;
  security.protocol = ProtocolName(conf.Kafka.SecurityProtocol);
  security.sasl_mechanism = conf.Kafka.SaslMechanism;
  security.username = conf.Kafka.Sasl.Username;
  security.password = conf.Kafka.Sasl.Password;
  security.ca_file = conf.Kafka.Tls.CaFile;
  security.cert_file = conf.Kafka.Tls.CertFile;
  security.key_file = conf.Kafka.Tls.KeyFile;
  security.key_password = conf.Kafka.Tls.KeyPassword;
  security.verify = conf.Kafka.Tls.Verify;
  security.properties = conf.Librdkafka;
  return security;
}

// The Kafka clients' part of the options, which the start checks before
// anything is contacted.
kafka::ReaderOptions ReaderOptionsOf(const settings::Settings& conf) {
  kafka::ReaderOptions options = kafka::ReaderOptions::For(conf.Kafka.Delivery);
  options.security = KafkaSecurityOf(conf);
  options.instance_id = conf.Kafka.InstanceId;
  // The assignment's lines tell a static member's story (whose partitions
  // wait for it through a restart); without one the log stays as it was.
  options.log_assignments = !conf.Kafka.InstanceId.empty();
  // A wait set holds in both modes.
  if (conf.Kafka.FetchWaitMs > 0) options.fetch_wait_ms = static_cast<int>(conf.Kafka.FetchWaitMs);
  return options;
}

// The service's options from the settings; a value the service cannot
// take fails with its text.
base::Result<ServiceOptions> OptionsFromSettings(const settings::Settings& conf) {
  if (conf.Es.BulkSize < 0) {
    return base::Invalid(base::Format("invalid setting bulk_size = %lld: it must not be negative",
                                   static_cast<long long>(conf.Es.BulkSize)));
  }
  // The delivery mode decides once what each part does; the keys set
  // explicitly come after it.
  const settings::Delivery delivery = conf.Kafka.Delivery;
  ServiceOptions options;
  options.sender = sender::SenderOptions::For(delivery);
  options.items = sender::ItemOptions::For(delivery, conf.Es.OpType);
  options.reader = ReaderOptionsOf(conf);
  options.brokers = conf.Kafka.Address;
  // At least once nothing is committed before the node holds it, so a
  // hand-over would only make the consumers wait: bulk_size left at 0 takes
  // the queue's own bound (the queue's bytes are bounded anyway).
  const bool commit_when_done = options.reader.commit == kafka::CommitPoint::kWhenDone;
  options.bulk_size = conf.Es.BulkSize == 0 && commit_when_done ? kMostQueuedRecords
                                                                : static_cast<size_t>(conf.Es.BulkSize);
  if (conf.Es.WorkersAuto) {
    options.sender.workers = static_cast<size_t>(settings::kMaxWorkers);
    options.sender.adaptive_workers = true;
  } else if (conf.Es.Workers > 0) {
    options.sender.workers = static_cast<size_t>(conf.Es.Workers);
    options.sender.adaptive_workers = false;
  }
  options.dump = conf.Output.Dump;
  options.es.address = conf.Es.Address;
  options.es.request_timeout = std::chrono::seconds(conf.Es.Timeout);
  // Level 1: most of what gzip saves on log lines, at the least CPU.
  options.es.gzip_level = conf.Es.Compression == settings::Compression::kGzip ? 1 : 0;
  options.es.tls = {conf.Es.Tls.CaFile, conf.Es.Tls.CertFile, conf.Es.Tls.KeyFile, conf.Es.Tls.KeyPassword,
                    conf.Es.Tls.Verify};
  options.es.username = conf.Es.Basic.Username;
  options.es.password = conf.Es.Basic.Password;
  options.es.api_key = conf.Es.ApiKey;
  options.es.pipeline = conf.Es.Pipeline;
  // A create refused with 409 meets its own document, stored before a
  // replay; without ids there are no such answers.
  options.es.conflict_is_stored = options.items.create && options.items.document_ids;
  options.items.index = conf.Es.Index;
  options.items.index_time_window = conf.Es.IndexTimeWindow;
  options.dead_letter = conf.Es.DeadLetter;
  if (!conf.Es.DeadLetter.empty()) {
    if (base::Status usable = sender::DeadLetter::Check(conf.Es.DeadLetter); !usable.ok()) {
      return base::Invalid("invalid setting [es] dead_letter = " + base::Quote(conf.Es.DeadLetter) + ": " +
                        usable.error());
    }
  }
  options.dead_letter_max_bytes = static_cast<size_t>(conf.Es.DeadLetterMaxMb) << 20;
  options.metrics_address = conf.Metrics.Address;
  // Unset: a summary every minute when metrics are served, else none.
  options.summary_interval_s =
      conf.Metrics.LogInterval >= 0 ? conf.Metrics.LogInterval : (conf.Metrics.Address.empty() ? 0 : 60);
  return options;
}

std::string InvalidEtcdSetting(const char* key, const std::string& value, const std::string& why) {
  return base::Format("invalid setting [etcd] %s = %s: %s", key, base::Quote(value).c_str(), why.c_str());
}

// The PEM files of [etcd]: the authority in place of the system's, and the
// client certificate with its key, read and checked.
base::Result<etcd::Tls> EtcdTls(const settings::Tls& files) {
  if (!files.CertFile.empty() && files.KeyFile.empty()) {
    return base::Fail(InvalidEtcdSetting("cert_file", files.CertFile, "it needs key_file"));
  }
  if (files.CertFile.empty() && !files.KeyFile.empty()) {
    return base::Fail(InvalidEtcdSetting("key_file", files.KeyFile, "it needs cert_file"));
  }
  etcd::Tls tls;
  for (auto [key, path, kind, pem] : {std::tuple{"ca_file", &files.CaFile, etcd::PemKind::kCertificates, &tls.ca},
                                      {"cert_file", &files.CertFile, etcd::PemKind::kCertificates, &tls.certificate},
                                      {"key_file", &files.KeyFile, etcd::PemKind::kPrivateKey, &tls.key}}) {
    if (path->empty()) continue;
    base::Result<std::string> read = etcd::ReadPem(*path, kind);
    if (!read.ok()) return base::Fail(InvalidEtcdSetting(key, *path, read.error()));
    *pem = std::move(*read);
  }
  if (!tls.key.empty() && !etcd::IsKeyOf(tls.key, tls.certificate)) {
    return base::Fail(InvalidEtcdSetting("key_file", files.KeyFile, "it is not the key of cert_file's certificate"));
  }
  return tls;
}

// The etcd clients' options. With the watch on, its connection is pinged
// while the watch is open, so that one that died without a word (a NAT or a
// load balancer that dropped it, a host gone) is noticed and made again. The
// start-up's client gets the same options: its channel carries the watch, and
// like clients share one connection, which the pings then keep for the
// watch's reads too. Without the watch the client is as it always was. TLS
// material and an etcd user come from [etcd] too; without them, neither is
// used. A TLS file that cannot serve fails with "invalid setting [etcd] ...".
base::Result<etcd::ClientOptions> EtcdClientOptions(const settings::Settings& conf) {
  etcd::ClientOptions options;
  if (conf.Etcd.Watch) options.keepalive = etcd::Keepalive{};
  base::Result<etcd::Tls> tls = EtcdTls(conf.Etcd.Tls);
  if (!tls.ok()) return tls.failure();
  options.tls = std::move(*tls);
  if (!conf.Etcd.User.Username.empty()) options.login = etcd::Login{conf.Etcd.User.Username, conf.Etcd.User.Password};
  return options;
}

// Starts and stops consumers as the active agents' topics change. The watch
// goes over `etcd_client`'s connection and reads through a client of its
// own (a client serves one thread), made with the same `options`.
base::Result<std::unique_ptr<agents::TopicWatch>> FollowAgents(Service& service, const std::string& endpoint,
                                                               const etcd::ClientOptions& options,
                                                               etcd::Client& etcd_client,
                                                               agents::StartupTopics startup) {
  base::Result<std::unique_ptr<etcd::Client>> reads = etcd::Client::Create(endpoint, options);
  if (!reads.ok()) return base::Fail(base::Format("connect failed, err:%s \n", reads.error().c_str()));
  return agents::TopicWatch::Start(std::move(*reads), etcd_client, std::move(startup),
                                   [&service](const agents::TopicChange& change) {
                                     for (const std::string& topic : change.removed) {
                                       service.StopConsumer(topic, "no active agent names it any more");
                                     }
                                     for (const std::string& topic : change.added) service.StartConsumer(topic);
                                   });
}

// The pipeline the bulk requests name must exist: a node that says it has
// none stops the start. A node that does not answer, or does not let this
// user read pipelines (401, 403), is no proof either way.
void CheckPipeline(Service& service, const std::string& pipeline) {
  std::string why;
  switch (service.CheckPipeline(pipeline, &why)) {
    case elasticsearch::Client::PipelineCheck::kExists:
      return;
    case elasticsearch::Client::PipelineCheck::kMissing:
      base::Fatal("invalid setting [es] pipeline = " + base::Quote(pipeline) + ": the node has no such pipeline");
    case elasticsearch::Client::PipelineCheck::kUnknown:
      base::Logf("Ingest pipeline %s not checked (%s): the bulk requests name it all the same",
                 base::Quote(pipeline).c_str(), why.c_str());
      return;
  }
}

// The line after a failed start-up read of etcd that says why it failed
// ("context deadline exceeded" names neither etcd nor a cause); empty when
// nothing more is known.
std::string EtcdFailure(const std::string& address, etcd::Client& client, const std::string& error) {
  if (error.find("authentication failed for user") != std::string::npos) {
    return "etcd at " + address + " refused the login: check [etcd] username and password";
  }
  std::string cause = client.Unreachable();
  if (cause.empty()) return "";
  return "etcd at " + address + " cannot be reached: " + cause;
}

}  // namespace

int InstallSignalHandlers() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) base::Fatalf("signal pipe: %s", strerror(errno));
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2}) {
    sigaction(signo, &action, nullptr);
  }
  return fds[0];
}

void Run(const std::string& confPath) {
  // A reader of standard output that goes away must cost the dump, not the
  // process and what it holds.
  signal(SIGPIPE, SIG_IGN);
  // Large buffers (request bodies, fetched batches, a message of many
  // megabytes) get pages of their own and give them back when freed: the
  // process returns to its usual size after a peak instead of keeping it.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  // Freed small blocks stay for the next ones up to this much per heap:
  // trimming at every dip made the next burst of messages fault its pages
  // in again.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // Each topic's client holds a socket per broker and pipes of its own
  // (open_files.h): under the usual soft limit of 1,024 a few hundred topics
  // ran out, and the clients failed to connect. The hard limit is what the
  // system grants; raised before anything opens a socket.
  if (base::Result<uint64_t> raised = RaiseOpenFilesLimit(); !raised.ok()) base::Log(raised.error());
  base::Result<settings::Settings> settings = settings::Load(confPath);
  if (!settings.ok()) base::Fatal(settings.error());
  // What the Kafka clients would refuse stops the start before etcd or a
  // broker is contacted, as the other settings do.
  if (base::Status taken = kafka::CheckClientSettings(ReaderOptionsOf(*settings)); !taken.ok()) {
    base::Fatal(taken.error());
  }
  base::Result<etcd::ClientOptions> client_options = EtcdClientOptions(*settings);
  if (!client_options.ok()) base::Fatal(client_options.error());
  const etcd::ClientOptions& etcd_options = *client_options;
  base::Result<std::unique_ptr<etcd::Client>> etcd_client = etcd::Connect(settings->Etcd.Address, etcd_options);
  if (!etcd_client.ok()) base::Fatal(etcd_client.error());
  base::Result<ServiceOptions> options = OptionsFromSettings(*settings);
  if (!options.ok()) base::Fatal(options.error());
  // The process ends inside this function, so `service` lives as long as
  // the process and its threads never meet it destroyed.
  Service service(*options);
  // Right after the settings: a metrics address that cannot be listened on
  // stops the start before anything else is contacted.
  if (base::Status served = service.ServeMetrics(); !served.ok()) base::Fatal(served.error());
  if (!settings->Es.Tls.Verify) {
    base::Log("TLS certificates and host names of the Elasticsearch nodes are not checked ([es] verify = false)");
  }
  if (!settings->Kafka.Tls.Verify) {
    base::Log("TLS certificates and host names of the Kafka brokers are not checked ([kafka] verify = false)");
  }
  std::vector<std::string> why_not;
  if (base::Status opened = service.OpenElasticsearch(&why_not); !opened.ok()) {
    base::WriteAll(STDOUT_FILENO, "connect es error " + opened.error() + "\n");
    base::Fatal(opened.error(), why_not);
  }
  if (!settings->Es.Pipeline.empty()) CheckPipeline(service, settings->Es.Pipeline);
  service.StartTasks();
  base::Result<agents::StartupTopics> read = agents::ReadTopics(**etcd_client);
  if (!read.ok()) {
    std::string why = EtcdFailure(settings->Etcd.Address, **etcd_client, read.error());
    base::Fatal(read.error(), why.empty() ? std::vector<std::string>{} : std::vector<std::string>{why});
  }
  agents::StartupTopics startup = std::move(*read);
  service.ShareFetchMemory(startup.topics.size());
  // Handlers before the first consumer runs: from then on records are held.
  // A stop signal that comes while the others are started waits in the pipe
  // and starts the shutdown once they have been.
  int signals = InstallSignalHandlers();
  service.StartConsumers(std::vector<std::string>(startup.topics.begin(), startup.topics.end()));
  std::unique_ptr<agents::TopicWatch> topic_watch;
  if (settings->Etcd.Watch && startup.topics.empty()) {
    // Nothing to read yet: say why the service sits idle, and that it
    // waits (without the watch the start-up logs nothing here).
    base::Log(startup.agents.empty()
                  ? "No active agent in etcd (/vendrik/active/): waiting for one to become active"
                  : "The active agents name no topic: waiting for one to name a topic");
  }
  if (settings->Etcd.Watch) {
    auto followed = FollowAgents(service, settings->Etcd.Address, etcd_options, **etcd_client, std::move(startup));
    if (!followed.ok()) base::Fatal(followed.error());
    topic_watch = std::move(*followed);
  }
  int signo = WaitForStopSignal(signals);
  // Nothing may start a consumer once the shutdown has listed them.
  service.PrepareShutdown();
  if (topic_watch) topic_watch->Stop();
  service.Shutdown(signo);
  _exit(0);
}

}  // namespace orvenna::service
