// One, two and three instances of the release binary on one topic of 12
// partitions, at least once, the record dump off, against a three-broker
// stack (scripts/stack.sh start --brokers 3 --no-opensearch). The instances
// join the topic's group while it is empty (the stack's brokers start a
// group's first rebalance at once, so a topic filled beforehand would be
// read whole by the first instance to join); once the group is stable with
// every instance, N lines are produced, and a local bulk endpoint in this
// process counts the documents by id, so that the node is not what is
// measured. The rates include the producer, which runs beside them. On one
// two-core machine that also runs the brokers, the messages per second
// measure the machine; the capacity figure is each
// instance's CPU time (utime + stime from /proc/<pid>/stat) per 100,000
// messages it delivered. The CPU time of the brokers and of this process
// (the endpoint) over the same interval shows what takes the cores.
//
//   ORVENNA_BENCH_MESSAGES   lines per run (default 300000)
//   ORVENNA_BENCH_BINARY     the service binary (default: this build's)
//   ORVENNA_BENCH_STACK_ENV  the stack.env of a running three-broker stack;
//                            without it the benchmark starts one of its own
//                            in a temporary folder and stops it at the end
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>

#include "support/bulk_endpoint.h"
#include "support/http_get.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvenna::test::Process;

int64_t Messages() {
  const char* n = std::getenv("ORVENNA_BENCH_MESSAGES");
  return n ? std::atoll(n) : 300000;
}

std::string Binary() {
  const char* b = std::getenv("ORVENNA_BENCH_BINARY");
  return b && *b ? b : ORVENNA_BINARY;
}

// --- the stack ---------------------------------------------------------------

// The variables of a stack.env (values as `printf %q` wrote them).
std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value;
    for (size_t k = eq + 1; k < line.size(); ++k) {
      if (line[k] == '\\' && k + 1 < line.size()) ++k;
      value.push_back(line[k]);
    }
    env[line.substr(0, eq)] = value == "''" ? "" : value;
  }
  return env;
}

// Runs `argv` to its end (at most `limit`); its status, -1 when killed.
int Run(const std::vector<std::string>& argv, std::chrono::seconds limit, std::string* output = nullptr) {
  std::string error;
  auto p = Process::Spawn({argv, {{"ORVENNA_KAFKA_TOOL", ORVENNA_KAFKA_TOOL}}, ""}, &error);
  if (!p) {
    if (output) *output = error;
    return -1;
  }
  auto exit = p->WaitFor(limit);
  if (output) *output = p->Stdout() + p->Stderr();
  return exit ? exit->code : -1;
}

// The stack the runs use: given, or started here and stopped at exit.
class Stack {
 public:
  bool Open(std::string* error) {
    const char* given = std::getenv("ORVENNA_BENCH_STACK_ENV");
    if (given && *given) {
      env_ = ReadEnv(given);
    } else {
      dir_ = orvenna::test::MakeTempDir("orvenna-bench-cluster");
      std::string out;
      if (Run({Script(), "start", "--brokers", "3", "--no-opensearch", "--dir", dir_}, 600s, &out) != 0) {
        *error = "the stack did not start: " + out;
        return false;
      }
      env_ = ReadEnv(dir_ + "/stack.env");
    }
    if (env_["KAFKA_BROKERS"] != "3") {
      *error = "the benchmark needs a stack of three brokers";
      return false;
    }
    return WarmUp(error);
  }
  void Close() {
    if (dir_.empty()) return;
    Run({Script(), "stop", "--dir", dir_}, 120s);
    orvenna::test::RemoveTree(dir_);
    dir_.clear();
  }
  std::string Get(const std::string& key) { return env_[key]; }
  std::vector<pid_t> Brokers() {
    std::vector<pid_t> pids;
    for (int n = 1; n <= 3; ++n) pids.push_back(std::atoi(env_["KAFKA_BROKER_" + std::to_string(n) + "_PID"].c_str()));
    return pids;
  }

 private:
  static std::string Script() { return std::string(ORVENNA_SOURCE_DIR) + "/scripts/stack.sh"; }

  // Brokers just started run their produce and fetch paths in the JVM's
  // interpreter for a while: the first run measured them, at several times
  // the CPU of later runs. N messages through a topic like the runs' warm
  // both paths first.
  bool WarmUp(std::string* error) {
    const std::string tool = ORVENNA_KAFKA_TOOL;
    const std::string topic = "bench-cluster-warm-up-" + std::to_string(getpid());
    const std::string count = std::to_string(Messages());
    std::string out;
    if (Run({tool, "--bootstrap", Get("KAFKA_BOOTSTRAP"), "-X", "log_level=0", "create-topic", topic, "--partitions",
             "12"},
            120s, &out) != 0 ||
        Run({tool, "--bootstrap", Get("KAFKA_BOOTSTRAP"), "--timeout", "120", "-X", "log_level=0", "produce", topic,
             "--count", count},
            600s, &out) != 0 ||
        Run({tool, "--bootstrap", Get("KAFKA_BOOTSTRAP"), "--timeout", "120", "-X", "log_level=0", "consume", topic,
             "--group", topic, "--count", count},
            600s, &out) != 0) {
      *error = "warming the brokers up: " + out;
      return false;
    }
    return true;
  }
  std::string dir_;  // empty: not ours
  std::map<std::string, std::string> env_;
};

Stack& TheStack() {
  static Stack stack;
  return stack;
}

// --- measurements ---------------------------------------------------------------

// CPU seconds (user + system) that `pid` has used; 0 when it is gone.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');  // the command name may hold blanks
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields 3 (state) to 15 (stime); utime and stime are the 14th and 15th.
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k == 14) utime = std::atof(field.c_str());
    if (k == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double Metric(int port, const std::string& name) {
  std::istringstream in(orvenna::test::HttpGet(port, "/metrics").body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::atof(line.c_str() + name.size() + 1);
  }
  return -1;
}

// The documents the endpoint took, by id, and when the count of distinct
// ids passed each fifth of N. Shared with the endpoint's connection threads.
class Documents {
 public:
  explicit Documents(size_t wanted) : wanted_(wanted) {}
  void Take(std::string_view body) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t at = 0; at < body.size();) {
      size_t end = body.find('\n', at);
      std::string_view action = body.substr(at, end - at);
      size_t id = action.find("\"_id\":\"");
      if (id != std::string_view::npos) {
        ids_.insert(std::string(action.substr(id + 7, action.find('"', id + 7) - id - 7)));
      }
      ++documents_;
      end = body.find('\n', end + 1);  // the document line
      at = end == std::string_view::npos ? body.size() : end + 1;
    }
    const auto now = Clock::now();
    if (first_ == Clock::time_point{}) first_ = now;
    while (passed_.size() < 5 && ids_.size() >= wanted_ * (passed_.size() + 1) / 5) passed_.push_back(now);
    cv_.notify_all();
  }
  bool WaitForAll(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ids_.size() >= wanted_; });
  }
  // Messages a second between 20 % and 80 % of N: the rate once every
  // instance reads, without the start and the tail.
  double SteadyRate() {
    std::lock_guard<std::mutex> lock(mu_);
    if (passed_.size() < 4) return 0;
    return static_cast<double>(wanted_) * 0.6 / std::chrono::duration<double>(passed_[3] - passed_[0]).count();
  }
  Clock::time_point first() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }
  size_t documents() {
    std::lock_guard<std::mutex> lock(mu_);
    return documents_;
  }

 private:
  const size_t wanted_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> ids_;             // guarded by mu_
  size_t documents_ = 0;                  // guarded by mu_
  Clock::time_point first_{};             // guarded by mu_
  std::vector<Clock::time_point> passed_; // guarded by mu_
};

// Whether the group is stable with `members` members, asked of the
// brokers through a client of its own.
bool GroupStable(const std::string& bootstrap, const std::string& group, int members) {
  char text[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), text, sizeof(text)) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "log_level", "0", text, sizeof(text)) != RD_KAFKA_CONF_OK) {
    rd_kafka_conf_destroy(conf);
    return false;
  }
  rd_kafka_t* client = rd_kafka_new(RD_KAFKA_PRODUCER, conf, text, sizeof(text));
  if (!client) {
    rd_kafka_conf_destroy(conf);
    return false;
  }
  const rd_kafka_group_list* groups = nullptr;
  bool stable = rd_kafka_list_groups(client, group.c_str(), &groups, 5000) == RD_KAFKA_RESP_ERR_NO_ERROR &&
                groups->group_cnt == 1 && std::string(groups->groups[0].state) == "Stable" &&
                groups->groups[0].member_cnt == members;
  if (groups) rd_kafka_group_list_destroy(groups);
  rd_kafka_destroy(client);
  return stable;
}

bool PutAgent(const std::string& endpoint, const std::string& topic, std::string* error) {
  // etcdctl from PATH, through env (the spawn takes a path).
  std::vector<std::string> base = {"/usr/bin/env", "ETCDCTL_API=3", "etcdctl", "--endpoints", endpoint};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  std::string out;
  if (Run(with({"del", "--prefix", "/vendrik/"}), 30s, &out) != 0 ||
      Run(with({"put", "/vendrik/config/bench", R"([{"topic":")" + topic + R"("}])"}), 30s, &out) != 0 ||
      Run(with({"put", "/vendrik/active/bench", "1"}), 30s, &out) != 0) {
    *error = "etcd: " + out;
    return false;
  }
  return true;
}

// Argument: the number of instances.
void BM_Instances(benchmark::State& state) {
  const int instances = static_cast<int>(state.range(0));
  Stack& stack = TheStack();
  const std::string bootstrap = stack.Get("KAFKA_BOOTSTRAP");
  const std::string tool = ORVENNA_KAFKA_TOOL;
  const int64_t n = Messages();
  std::string dir = orvenna::test::MakeTempDir("orvenna-bench-cluster-run");
  static int runs = 0;
  for (auto _ : state) {
    const std::string topic =
        "bench-cluster-" + std::to_string(getpid()) + "-" + std::to_string(++runs) + "-" + std::to_string(instances);
    std::string out, error;
    if (Run({tool, "--bootstrap", bootstrap, "-X", "log_level=0", "create-topic", topic, "--partitions", "12"}, 120s,
            &out) != 0) {
      return state.SkipWithError(("creating the topic: " + out).c_str());
    }
    if (!PutAgent(stack.Get("ETCD_ENDPOINT"), topic, &error)) return state.SkipWithError(error.c_str());

    orvenna::test::BulkEndpointOptions es_options;
    es_options.count_only = true;
    orvenna::test::BulkEndpoint es(es_options);
    auto documents = std::make_shared<Documents>(static_cast<size_t>(n));
    es.SetBulkObserver([documents](std::string_view body, size_t) { documents->Take(body); });

    std::vector<std::unique_ptr<Process>> running;
    std::vector<int> ports;
    for (int k = 0; k < instances; ++k) {
      ports.push_back(orvenna::test::FreeLoopbackPort());
      std::string conf = dir + "/instance-" + std::to_string(k) + ".conf";
      std::ofstream(conf) << "[kafka]\naddress = " << bootstrap << "\ndelivery = at-least-once\n[etcd]\naddress = "
                          << stack.Get("ETCD_ENDPOINT") << "\n[es]\naddress = " << es.url()
                          << "\nbulk_size = 1000\n[output]\ndump = false\n[metrics]\naddress = 127.0.0.1:"
                          << ports.back() << "\nlog_interval = 0\n";
      auto p = Process::Spawn({{Binary(), "-c", conf}, {{"TZ", "UTC"}}, dir, /*stdout_to_null=*/true}, &error);
      if (!p) return state.SkipWithError(error.c_str());
      running.push_back(std::move(p));
    }
    bool stable = false;
    for (auto until = Clock::now() + 120s; !stable && Clock::now() < until;) {
      stable = GroupStable(bootstrap, topic + "_group", instances);
      if (!stable) std::this_thread::sleep_for(500ms);
    }
    if (!stable) {
      for (auto& p : running) p->Signal(SIGTERM);
      return state.SkipWithError("the group was not stable with every instance within 120 s");
    }

    std::vector<pid_t> brokers = stack.Brokers();
    std::vector<double> broker_cpu;
    for (pid_t b : brokers) broker_cpu.push_back(CpuSeconds(b));
    std::vector<double> instance_cpu;
    for (auto& p : running) instance_cpu.push_back(CpuSeconds(p->pid()));
    const double own_cpu = OwnCpuSeconds();
    const auto start = Clock::now();
    int produced = -1;
    std::string produce_out;
    std::thread producer([&] {
      produced = Run({tool, "--bootstrap", bootstrap, "--timeout", "120", "-X", "log_level=0", "produce", topic,
                      "--count", std::to_string(n), "--prefix", topic},
                     600s, &produce_out);
    });
    bool all = documents->WaitForAll(900s);
    const auto last = Clock::now();
    producer.join();
    const double wall = std::chrono::duration<double>(last - start).count();
    double service_cpu = 0;
    for (int k = 0; k < instances; ++k) {
      pid_t pid = running[k]->pid();
      double cpu = CpuSeconds(pid) - instance_cpu[k];
      double delivered = Metric(ports[k], "orvenna_records_delivered_total");
      service_cpu += cpu;
      double per_100k = delivered > 0 ? cpu * 1e5 / delivered : 0;
      state.counters["i" + std::to_string(k + 1) + "_delivered"] = delivered;
      state.counters["i" + std::to_string(k + 1) + "_cpu_s"] = cpu;
      state.counters["i" + std::to_string(k + 1) + "_cpu_s_per_100k"] = per_100k;
      state.counters["i" + std::to_string(k + 1) + "_peak_rss_MiB"] = static_cast<double>(PeakRssKiB(pid)) / 1024;
    }
    double brokers_cpu = 0;
    for (size_t k = 0; k < brokers.size(); ++k) brokers_cpu += CpuSeconds(brokers[k]) - broker_cpu[k];
    const double endpoint_cpu = OwnCpuSeconds() - own_cpu;
    for (auto& p : running) p->Signal(SIGTERM);
    for (auto& p : running) p->WaitFor(60s);
    if (produced != 0) return state.SkipWithError(("producing: " + produce_out).c_str());
    if (!all) return state.SkipWithError("not every message arrived within 900 s");

    const auto messages = static_cast<double>(n);
    state.SetIterationTime(wall);
    state.counters["msgs_per_s"] = messages / wall;
    state.counters["msgs_per_s_steady"] = documents->SteadyRate();
    state.counters["msgs_per_s_from_first"] =
        messages / std::chrono::duration<double>(last - documents->first()).count();
    state.counters["cpu_s_per_100k_all"] = service_cpu * 1e5 / messages;
    state.counters["documents_sent"] = static_cast<double>(documents->documents());
    state.counters["brokers_cpu_s"] = brokers_cpu;
    state.counters["endpoint_cpu_s"] = endpoint_cpu;
    state.counters["service_cpu_s"] = service_cpu;
    // Busy share of the two cores over the run: 1 is every core all the time.
    state.counters["box_busy"] = (brokers_cpu + endpoint_cpu + service_cpu) / (2 * wall);
  }
  orvenna::test::RemoveTree(dir);
}

BENCHMARK(BM_Instances)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string error;
  if (!TheStack().Open(&error)) {
    std::fprintf(stderr, "bench_cluster: %s\n", error.c_str());
    TheStack().Close();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TheStack().Close();
  return 0;
}
