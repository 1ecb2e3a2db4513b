#include "transfer/kernel/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <chrono>
#include <memory>
#include <thread>

#include "conf/etcd/etcd.h"
#include "conf/setting/setting.h"
#include "platform/chan.h"
#include "platform/es/es_client.h"
#include "platform/fatal.h"
#include "platform/log.h"
#include "platform/sync.h"
#include "queue/kafka/reader.h"
#include "transfer/collector/collector.h"
#include "transfer/customer/customer.h"
#include "transfer/handler/handler.h"
#include "transfer/kernel/manager.h"
#include "transfer/kernel/matedate_sender.h"
#include "transfer/kernel/messages.h"

namespace orvenna::kernel {
namespace {

using namespace std::chrono_literals;

// How long the shutdown waits for the read loops to end, and then for the
// sender to deliver what is left.
constexpr auto kReadLoopsGrace = 10s;
constexpr auto kFlushGrace = 11s;  // the sender's own flush deadline is 10 s

int signal_pipe_write = -1;  // set once by sign(), before any handler runs

void OnSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  // Never blocks: a signal that finds the pipe full is dropped, like one
  // that arrives while nobody waits for it.
  [[maybe_unused]] ssize_t n = write(signal_pipe_write, &byte, 1);
  errno = saved;
}

const char* SignalText(int signo) {
  switch (signo) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    default: return "terminated";
  }
}

void WriteStdout(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::unique_ptr<platform::es::Client> OpenElasticsearch() {
  platform::es::ClientOptions options;
  options.address = setting::APPConfig.Es.Address;
  platform::es::OpenResult opened = platform::es::Client::Open(options);
  if (!opened.client) {
    WriteStdout("connect es error " + opened.error + "\n");
    platform::Fatal(opened.error);
  }
  return std::move(opened.client);
}

void StartConsumer(const std::string& topic) {
  std::string groupId = topic + "_group";
  std::string error;
  std::shared_ptr<kafka::Reader> reader = kafka::InitReader(topic, groupId, &error);
  if (!reader) {
    // Without a reader there is nothing to consume; the other topics go on.
    platform::Logf("create reader of topic %s failed: %s", topic.c_str(), error.c_str());
    return;
  }
  auto consumer =
      std::make_shared<customer::Customer>(std::move(reader), handler::NewChain(),
                                           ChooseFormater(topic));
  platform::Logf("Check Customer group of [%s] success!", groupId.c_str());
  Start.Send(std::move(consumer));
}

// Waits for the first hangup, interrupt or terminate signal; the other
// three are taken and ignored.
int WaitForStopSignal(int fd) {
  for (;;) {
    unsigned char signo = 0;
    ssize_t n = read(fd, &signo, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) platform::Fatal("signal pipe closed");
    if (signo == SIGHUP || signo == SIGINT || signo == SIGTERM) return signo;
  }
}

// Stops every registered consumer one at a time, waits for their read
// loops to end so that no record reaches `messages` after it closes, then
// lets the sender deliver what is left.
[[noreturn]] void Shutdown(int signo, platform::Chan<SenderResult>& sender_done) {
  platform::Logf("Safe Exit with: %s", SignalText(signo));
  std::vector<std::string> topics = getRegisterTopics();
  for (const std::string& topic : topics) {
    closeWg.Add(1);
    Close.Send(topic);
    platform::Logf(" Customer %s unstalling...", topic.c_str());
    closeWg.Wait();
  }
  if (!WaitReadLoopsEnded(kReadLoopsGrace)) {
    platform::Log("read loops still running after 10 s; their records after now are dropped");
  }
  messages->Close();
  if (!sender_done.RecvUntil(platform::Clock::now() + kFlushGrace)) {
    platform::Log("Save Es Error: the sender did not finish its flush in time");
  }
  if (uint64_t dropped = handler::DroppedRecords()) {
    platform::Logf("%llu records came after the record queue closed and were dropped",
                   static_cast<unsigned long long>(dropped));
  }
  platform::Logf(" Success unstall %zu Transfer", topics.size());
  _exit(0);
}

}  // namespace

format::Formater ChooseFormater(const std::string& topic) {
  return topic.find("service") != std::string::npos ? format::FormatServiceWfLog
                                                    : format::DefaultLog;
}

int sign() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) platform::Fatalf("signal pipe: %s", strerror(errno));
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
  etcd::Init(confPath);
  int64_t bulk_size = setting::APPConfig.Es.BulkSize;
  if (bulk_size < 0) {
    platform::Fatalf("invalid setting bulk_size = %lld: it must not be negative",
                     static_cast<long long>(bulk_size));
  }
  MakeMessages(static_cast<size_t>(bulk_size));
  // Process-wide, never released: the sender and its health checks use it
  // until the process ends.
  platform::es::Client* es = OpenElasticsearch().release();

  // The run context is never cancelled while the process lives; the tasks
  // below end with the process.
  auto* ctx = new platform::Context();
  auto* sender_done = new platform::Chan<SenderResult>(1);
  std::thread([ctx, es, sender_done] { sender_done->Send(MatedateSender(*ctx, *es)); }).detach();
  std::thread([ctx] { manageCustomers(*ctx); }).detach();

  for (const std::string& topic : collector::ChooseTopic()) StartConsumer(topic);

  int signals = sign();
  Shutdown(WaitForStopSignal(signals), *sender_done);
}

}  // namespace orvenna::kernel
