#include "rsyslog_peer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace orvenna::bench {
namespace {

using namespace std::chrono_literals;

// The configuration check loads every module once; it ends in well under a
// second, the bound only keeps a hung check from hanging the benchmark.
constexpr auto kCheckTimeout = 30s;

// The main queue: imkafka's input threads fill it, its workers run the
// omelasticsearch action directly (the action has no queue of its own), so
// one dequeued batch is one bulk request. By default:
//  - FixedArray: a preallocated ring of pointers, the cheapest in-memory queue
//    for a fixed bound (no list node per message).
//  - size 20000: twenty bulk batches may wait, enough for the readers to go
//    on while a request is in flight, and memory stays bounded (tens of MB).
//  - dequeueBatchSize 1000: bulk requests of up to 1000 documents, as the
//    service sends with bulk_size = 1000 in the benchmark.
//  - workerThreads 2, the second from two batches waiting (rsyslogd warns
//    below a tenth of the size): one per core, so one worker builds a
//    request while the other waits for its answer; each has its own
//    omelasticsearch connection.
//  - timeoutEnqueue 600000: a reader facing a full queue waits (up to ten
//    minutes) instead of discarding the message after the default 2 s.
std::string MainQueue(const RsyslogPeerOptions& options) {
  return "main_queue(queue.type=\"FixedArray\" queue.size=\"" + std::to_string(options.queue_size) +
         "\" queue.dequeueBatchSize=\"" + std::to_string(options.batch_size) +
         "\"\n           queue.workerThreads=\"" + std::to_string(options.workers) +
         "\" queue.workerThreadMinimumMessages=\"" + std::to_string(2 * options.batch_size) +
         "\"\n           queue.timeoutEnqueue=\"600000\")\n";
}

// Orvenna's record of a line kept whole: {"message":..,"source":"orvennas",
// "topic":..}, members in the same order. rawmsg is the Kafka payload as
// read: rsyslog's syslog parsers would cut a tag off "WARNING: ..." in msg.
constexpr std::string_view kDocumentTemplate =
    "template(name=\"orvenna_document\" type=\"list\") {\n"
    "  constant(value=\"{\")\n"
    "  property(outname=\"message\" name=\"rawmsg\" format=\"jsonf\")\n"
    "  constant(value=\",\\\"source\\\":\\\"orvennas\\\",\")\n"
    "  property(outname=\"topic\" name=\"$.topic\" format=\"jsonf\")\n"
    "  constant(value=\"}\")\n"
    "}\n";

// The service's document of a service line, members in the service's order
// (ascending bytes), from the fields of kServiceLinesRulebase. Member names
// are constants: jsonf would write outname in lower case ("clientip").
// created_at is the line's own time in RFC 3339, as the service writes it
// when it runs in UTC: the peer assumes UTC and a two-digit year of this
// century. rsyslog's JSON encoder writes "/" as "\/", the one difference
// in bytes (the same JSON string).
constexpr std::string_view kServiceDocumentTemplate = R"(template(name="orvenna_service_document" type="list") {
  constant(value="{\"clientIp\":\"") property(name="$!clientIp" format="json")
  constant(value="\",\"cookie\":\"") property(name="$!cookie" format="json")
  constant(value="\",\"created_at\":\"20") property(name="$!yy") constant(value="-") property(name="$!mm")
  constant(value="-") property(name="$!dd") constant(value="T") property(name="$!time") constant(value="Z")
  constant(value="\",\"errmsg\":\"") property(name="$!errmsg" format="json")
  constant(value="\",\"errno\":\"") property(name="$!errno" format="json")
  constant(value="\",\"host\":\"") property(name="$!host" format="json")
  constant(value="\",\"level\":\"") property(name="$!level" format="json")
  constant(value="\",\"logId\":\"") property(name="$!logId" format="json")
  constant(value="\",\"optime\":\"") property(name="$!optime" format="json")
  constant(value="\",\"project\":\"zorbel-service")
  constant(value="\",\"refer\":\"") property(name="$!refer" format="json")
  constant(value="\",\"request_params\":\"") property(name="$!request_params" format="json")
  constant(value="\",\"source\":\"orvennas")
  constant(value="\",\"topic\":\"") property(name="$.topic" format="json")
  constant(value="\",\"ua\":\"") property(name="$!ua" format="json")
  constant(value="\",\"uri\":\"") property(name="$!uri" format="json")
  constant(value="\"}")
}
)";

// The layout of the service lines: "<level>: YY-MM-DD HH:MM:SS [<where>]"
// and the eleven keyword[value] pairs in this order, a value possibly empty
// and never holding "]"; the timestamp in pieces for the template. A line
// must match as a whole, else it stays whole (the service would still pick
// its keywords out of a line in another order). The version line must come
// first; a comment starts in the first column; a field may go on in the
// next line after its opening percent sign.
constexpr std::string_view kServiceLinesRulebase = R"(version=2
# The service's warning lines, split into the fields of its document.
rule=:%level:char-to{"extradata":":"}%: %yy:number%-%mm:number%-%dd:number% %time:time-24hr% [%
     -:char-to{"extradata":"]"}%] errno[%
     errno:char-sep{"extradata":"]"}%] logId[%
     logId:char-sep{"extradata":"]"}%] uri[%
     uri:char-sep{"extradata":"]"}%] refer[%
     refer:char-sep{"extradata":"]"}%] cookie[%
     cookie:char-sep{"extradata":"]"}%] ua[%
     ua:char-sep{"extradata":"]"}%] host[%
     host:char-sep{"extradata":"]"}%] clientIp[%
     clientIp:char-sep{"extradata":"]"}%] optime[%
     optime:char-sep{"extradata":"]"}%] request_params[%
     request_params:char-sep{"extradata":"]"}%] errmsg[%
     errmsg:char-sep{"extradata":"]"}%]
)";

// True when `value` can stand inside a RainerScript string as it is.
bool Quotable(std::string_view value) {
  return value.find_first_of("\"\\\n\r'`$") == std::string_view::npos;
}

// "http://host:port" -> host, port.
bool SplitEndpoint(std::string_view url, std::string* host, std::string* port) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  size_t colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view digits = url.substr(colon + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  *host = std::string(url.substr(0, colon));
  *port = std::string(digits);
  return host->find('/') == std::string::npos;
}

std::string CheckValues(const RsyslogPeerOptions& options) {
  if (options.topics.empty()) return "no topic to read";
  if (options.workers < 1 || options.batch_size < 1 || options.queue_size < options.batch_size ||
      options.max_bytes < 0) {
    return "the queue needs a worker, and room for one batch of at least one message";
  }
  std::vector<std::string_view> values = {options.brokers, options.consumer_group, options.work_dir, options.index};
  for (const std::string& topic : options.topics) values.push_back(topic);
  for (std::string_view value : values) {
    if (value.empty() || !Quotable(value)) {
      return "cannot put \"" + std::string(value) + "\" into rsyslog.conf";
    }
  }
  return {};
}

// Whether the service splits the lines of `topic`: its name says so.
bool IsServiceTopic(std::string_view topic) { return topic.find("service") != std::string_view::npos; }

bool ParsesAnyTopic(const RsyslogPeerOptions& options) {
  if (!options.parse_service_lines) return false;
  for (const std::string& topic : options.topics) {
    if (IsServiceTopic(topic)) return true;
  }
  return false;
}

// The ruleset `name` with the one omelasticsearch action that writes
// `document`: bulk requests to <endpoint>/_bulk with the action line
// {"index":{"_index": "logs"}} (esVersion.major 8: no _type). A failing
// endpoint is retried every second without end, where the default would
// drop the batch. maxbytes bounds each body; under 1 MiB libcurl sends no
// "Expect: 100-continue" and waits for no interim answer.
std::string EndpointRuleset(std::string_view name, std::string_view document, const std::string& host,
                            const std::string& port, const RsyslogPeerOptions& options) {
  const std::string max_bytes =
      options.max_bytes > 0 ? " maxbytes=\"" + std::to_string(options.max_bytes) + "\"" : std::string();
  return "ruleset(name=\"" + std::string(name) + "\") {\n"
         "  action(type=\"omelasticsearch\" server=\"" + host + "\" serverport=\"" + port +
         "\"\n"
         "         searchIndex=\"" + options.index + "\" esVersion.major=\"8\" bulkmode=\"on\"" + max_bytes + "\n"
         "         template=\"" + std::string(document) + "\"\n"
         "         action.resumeRetryCount=\"-1\" action.resumeInterval=\"1\")\n"
         "}\n";
}

// What a topic's ruleset does with a message once it names the topic: hand
// it to the action of whole lines, or split it first. useRawMsg: rawmsg is
// the Kafka payload as read, where msg has lost "WARNING:" as a tag. A line
// the rulebase does not match ($parsesuccess "FAIL") stays whole, as the
// service keeps a line without a colon or a bracket after it.
std::string TopicBody(const RsyslogPeerOptions& options, const std::string& topic) {
  if (!options.parse_service_lines || !IsServiceTopic(topic)) return "  call to_endpoint\n";
  return "  action(type=\"mmnormalize\" ruleBase=\"" + options.work_dir +
         "/service_lines.rb\" useRawMsg=\"on\")\n"
         "  if $parsesuccess == \"OK\" then {\n"
         "    call service_to_endpoint\n"
         "  } else {\n"
         "    call to_endpoint\n"
         "  }\n";
}

// imkafka reads every topic into a ruleset of its own that names the topic
// for the template and hands the message on.
void AppendTopic(const RsyslogPeerOptions& options, size_t index, std::string* out) {
  const std::string& topic = options.topics[index];
  std::string ruleset = "topic_" + std::to_string(index);
  *out += "ruleset(name=\"" + ruleset + "\") {\n  set $.topic = \"" + topic + "\";\n" +
          TopicBody(options, topic) + "}\n";
  *out += "input(type=\"imkafka\" broker=\"" + options.brokers + "\" topic=\"" + topic +
          "\"\n      consumergroup=\"" + options.consumer_group + "_" + topic +
          "\" confParam=[\"auto.offset.reset=earliest\"] ruleset=\"" + ruleset + "\")\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string RsyslogConfig(const RsyslogPeerOptions& options, std::string* error) {
  std::string host, port;
  if (!SplitEndpoint(options.endpoint_url, &host, &port) || !Quotable(host)) {
    *error = "the endpoint must be http://<host>:<port> without a path: " + options.endpoint_url;
    return {};
  }
  if (std::string problem = CheckValues(options); !problem.empty()) {
    *error = problem;
    return {};
  }
  const std::string& dir = options.work_dir;
  const bool parses = ParsesAnyTopic(options);
  // Only the modules loaded here: no imuxsock, imjournal or imklog, so the
  // peer reads nothing of the machine's own logging.
  std::string out =
      "global(workDirectory=\"" + dir + "\" processInternalMessages=\"on\")\n" +
      MainQueue(options) +
      "module(load=\"imkafka\")\n"
      "module(load=\"omelasticsearch\")\n" +
      std::string(kDocumentTemplate);
  if (parses) out += "module(load=\"mmnormalize\")\n" + std::string(kServiceDocumentTemplate);
  out += EndpointRuleset("to_endpoint", "orvenna_document", host, port, options);
  if (parses) out += EndpointRuleset("service_to_endpoint", "orvenna_service_document", host, port, options);
  for (size_t k = 0; k < options.topics.size(); ++k) AppendTopic(options, k, &out);
  // rsyslogd's own messages stay out of the endpoint: the default ruleset
  // writes them to a file.
  out += "action(type=\"omfile\" file=\"" + dir + "/rsyslogd.log\")\n";
  return out;
}

RsyslogPeer::~RsyslogPeer() { Stop(); }

std::string RsyslogPeer::Start(const RsyslogPeerOptions& options) {
  if (running_) return "rsyslogd already runs";
  if (access(options.rsyslogd.c_str(), X_OK) != 0) {
    return options.rsyslogd + " is not there: install rsyslog, rsyslog-kafka and rsyslog-elasticsearch";
  }
  std::string error;
  std::string config = RsyslogConfig(options, &error);
  if (config.empty()) return error;
  work_dir_ = options.work_dir;
  process_.reset();
  std::string conf_path = work_dir_ + "/rsyslog.conf";
  if (!(std::ofstream(conf_path) << config)) return "cannot write " + conf_path;
  if (ParsesAnyTopic(options)) {
    std::string rulebase_path = work_dir_ + "/service_lines.rb";
    if (!(std::ofstream(rulebase_path) << kServiceLinesRulebase)) return "cannot write " + rulebase_path;
  }

  auto check = test::Process::Spawn({{options.rsyslogd, "-N1", "-f", conf_path}, {}, work_dir_}, &error);
  if (!check) return "cannot run " + options.rsyslogd + ": " + error;
  std::optional<test::ExitInfo> checked = check->WaitFor(kCheckTimeout);
  if (!checked || checked->code != 0) {
    return "rsyslogd -N1 rejects " + conf_path + ":\n" + check->Stderr() + check->Stdout();
  }

  started_at_ = std::chrono::steady_clock::now();
  process_ = test::Process::Spawn(
      {{options.rsyslogd, "-n", "-f", conf_path, "-i", work_dir_ + "/rsyslogd.pid"}, {}, work_dir_},
      &error);
  if (!process_) return "cannot start " + options.rsyslogd + ": " + error;
  running_ = true;
  return {};
}

std::optional<test::ExitInfo> RsyslogPeer::Stop(std::chrono::milliseconds grace) {
  if (!running_) return std::nullopt;
  running_ = false;
  process_->Signal(SIGTERM);
  if (auto ended = process_->WaitFor(grace)) return ended;
  process_->Signal(SIGKILL);
  return process_->WaitFor(kCheckTimeout);
}

bool RsyslogPeer::StillRuns() {
  return running_ && !process_->WaitFor(std::chrono::milliseconds(0)).has_value();
}

std::string RsyslogPeer::Diagnostics() const {
  std::string text;
  if (process_) text = process_->Stderr();
  if (!work_dir_.empty()) text += ReadFile(work_dir_ + "/rsyslogd.log");
  return text;
}

}  // namespace orvenna::bench
