// What the end-to-end tests share: the real binary as a child process with
// a real etcd, the Kafka mock cluster and the local bulk endpoint, and the
// readings of its output. One test thread uses a fixture; the fixture owns
// what it starts and stops it by PID.
#ifndef ORVENNA_TESTS_E2E_E2E_SUPPORT_H_
#define ORVENNA_TESTS_E2E_E2E_SUPPORT_H_

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bulk_endpoint.h"
#include "support/etcd_server.h"
#include "support/kafka_mock.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/wait.h"

namespace orvenna::test {

using namespace std::chrono_literals;

// The service log's lines on standard error, without their time prefix;
// every line must carry the prefix.
inline std::vector<std::string> LogMessages(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (!HasLogPrefix(line)) {
      ADD_FAILURE() << "line without the log prefix: " << line;
      continue;
    }
    lines.push_back(line.substr(kLogPrefixSize));
  }
  return lines;
}

inline size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? SIZE_MAX : static_cast<size_t>(it - lines.begin());
}

inline int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Waits until `pid` has its own handlers for hangup, interrupt and
// terminate: from then on those signals start the orderly shutdown.
inline bool WaitForSignalHandlers(pid_t pid) {
  const uint64_t wanted = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  return WaitUntil(
      [&] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted;
        }
        return false;
      },
      30s, 50ms);
}

// A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when gone.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Waits, at most `limit`, until `text` appears in what the child wrote.
inline bool WaitForOutput(Process& p, const std::string& text, std::chrono::milliseconds limit,
                          bool on_stderr = false) {
  return WaitUntil([&] { return (on_stderr ? p.Stderr() : p.Stdout()).find(text) != std::string::npos; },
                   limit, 50ms);
}

// The action and document lines of every bulk request the endpoint took,
// in order.
struct Action {
  std::string action;
  std::string document;
};
inline std::vector<Action> Actions(const BulkEndpoint& es) {
  std::vector<Action> out;
  for (const BulkRequest& request : es.BulkRequests()) {
    std::istringstream in(request.body);
    Action a;
    while (std::getline(in, a.action) && std::getline(in, a.document)) out.push_back(a);
  }
  return out;
}

inline std::vector<std::string> Documents(const BulkEndpoint& es) {
  std::vector<std::string> docs;
  for (const Action& a : Actions(es)) docs.push_back(a.document);
  return docs;
}

// The "message" member of a default-layout document.
inline std::string MessageOf(const std::string& document) {
  size_t at = document.find("\"message\":\"");
  if (at == std::string::npos) return "";
  at += 11;
  return document.substr(at, document.find('"', at) - at);
}

// The service with one real etcd, one Kafka mock cluster and one bulk
// endpoint, in a temp dir of its own.
class ServiceTest : public ::testing::Test {
 protected:
  // The fixture's etcd; a plain one unless a test's suite asks otherwise.
  virtual EtcdServerOptions EtcdOptions() const { return {}; }

  void SetUp() override {
    std::string error;
    etcd_ = EtcdServer::Start(EtcdOptions(), &error);
    ASSERT_TRUE(etcd_) << error;
    ASSERT_EQ(es_.error(), "");
    dir_ = MakeTempDir("orvenna-e2e");
  }
  void TearDown() override { RemoveTree(dir_); }

  // The agents: one active agent listing `topics`.
  void OneAgent(const std::vector<std::string>& topics, const std::string& id = "agent") {
    std::string list = "[";
    for (const std::string& t : topics) list += R"({"topic":")" + t + R"("},)";
    list.back() = ']';
    ASSERT_TRUE(etcd_->PutAll({{"/vendrik/config/" + id, list}, {"/vendrik/active/" + id, "1"}}));
  }

  // A settings file: the fixture's peers, bulk_size 10, and `more` (whole
  // sections, or keys of the sections that follow it).
  std::string WriteSettingsFor(const std::string& es_address, const std::string& etcd_address,
                               const std::string& kafka_more = "", const std::string& more = "") {
    std::string path = dir_ + "/orvenna.conf";
    std::ofstream(path) << "[kafka]\naddress = " << kafka_.BootstrapServers() << "\n"
                        << kafka_more << "[etcd]\naddress: " << etcd_address << "  ; the test's etcd\n"
                        << "[es]\naddress = " << es_address << "\nbulk_size = 10\n"
                        << more;
    return path;
  }
  std::string WriteSettings(const std::string& kafka_more = "", const std::string& more = "") {
    return WriteSettingsFor(es_.url(), etcd_->Endpoint(), kafka_more, more);
  }

  enum class Output { kKept, kNull, kPipe };
  std::unique_ptr<Process> Start(std::vector<std::string> args, Output output = Output::kKept) {
    args.insert(args.begin(), ORVENNA_BINARY);
    ProcessOptions options{args, {{"TZ", "UTC"}}, dir_};
    options.open_files = open_files_;
    options.stdout_to_null = output == Output::kNull;
    options.stdout_pipe = output == Output::kPipe;
    std::string error;
    auto p = Process::Spawn(options, &error);
    EXPECT_TRUE(p) << error;
    return p;
  }

  // SIGTERM, then the exit status 0 within `limit`.
  void StopInOrder(Process& p, std::chrono::seconds limit = 40s) {
    p.Signal(SIGTERM);
    auto exit = p.WaitFor(limit);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_EQ(exit->code, 0) << p.Stderr();
  }

  // The open files limit Start gives the service; none: this process's.
  std::optional<ProcessOptions::OpenFiles> open_files_;
  std::unique_ptr<EtcdServer> etcd_;
  KafkaMock kafka_;
  BulkEndpoint es_;
  std::string dir_;
};

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_E2E_E2E_SUPPORT_H_
