// The output of the consumers' record dumps on pipes the test holds: one
// that keeps up and one that is slow, with several consumers writing at
// once; one whose reader stops and later reads again; failing outputs; and
// the shutdown's bounds on an output that takes nothing.
#include "consumer/dump_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/mutex.h"
#include "record/formatters.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orvenna::consumer {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

constexpr const char* kTakesNothing =
    "Standard output takes nothing: record dumps are dropped until it takes them again; the records still go to "
    "Elasticsearch";

// The dump of message number `k` of `topic`.
std::string DumpOf(const std::string& topic, int k) {
  const std::string message = "m" + std::to_string(k);
  return DumpText(record::FormatDefaultLine(topic, message));
}

// A pipe that holds one page, whose reading end the test holds.
struct Pipe {
  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    EXPECT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  }
  base::UniqueFd read;
  base::UniqueFd write;
};

// Reads a pipe on a thread of its own until the writing end closes, the
// reader is destroyed or two minutes have passed: `chunk` bytes at a time,
// with `pause` after each read for a reader slower than its writer.
class PipeReader {
 public:
  explicit PipeReader(int fd, size_t chunk = 65536, std::chrono::milliseconds pause = 0ms)
      : fd_(fd), chunk_(chunk), pause_(pause), thread_([this] { Run(); }) {}
  ~PipeReader() {
    stop_ = true;
    thread_.join();
  }

  // Waits at most `limit` until `n` bytes have been read.
  bool WaitForBytes(size_t n, std::chrono::milliseconds limit) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return read_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return text_.size() >= n; });
  }
  std::string Text() const EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return text_;
  }

 private:
  void Run() {
    std::string chunk(chunk_, '\0');
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n <= 0) return;
      {
        base::MutexLock lock(&mu_);
        text_.append(chunk.data(), static_cast<size_t>(n));
      }
      read_.SignalAll();
      if (pause_ > 0ms) std::this_thread::sleep_for(pause_);
    }
  }

  const int fd_;
  const size_t chunk_;
  const std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  mutable base::Mutex mu_;
  base::CondVar read_;
  std::string text_ GUARDED_BY(mu_);
  std::thread thread_;
};

// Splits `text` into dumps, each ending with its line of hyphens; a rest
// that does not end so is a dump cut short.
std::vector<std::string> DumpsIn(const std::string& text) {
  std::vector<std::string> dumps;
  static constexpr std::string_view kEnd = "------------\n";
  size_t from = 0;
  for (size_t at = text.find(kEnd); at != std::string::npos; at = text.find(kEnd, from)) {
    dumps.push_back(text.substr(from, at + kEnd.size() - from));
    from = at + kEnd.size();
  }
  if (from < text.size()) dumps.push_back(text.substr(from));
  return dumps;
}

// Several consumers write blocks of whole dumps at once to an output that
// keeps up, and to one whose reader takes a kilobyte every 500 ms: a pipe
// has room for a write again only once a whole page is read, so the
// consumers wait for room longer than the stall time while the output
// still takes bytes. Nothing is dropped, and every dump arrives whole, in
// each consumer's order.
TEST(DumpOutputTest, AnOutputThatTakesBytesGetsEveryDumpWholeAndInOrder) {
  struct Case {
    const char* name;
    size_t chunk;
    std::chrono::milliseconds pause;
    int consumers;
    int dumps_each;
    int most_per_block;  // blocks of 1 to this many dumps
    size_t capacity;
  };
  const Case cases[] = {
      {"keeps up", 65536, 0ms, 4, 2000, 4, 8192},
      {"slow", 1024, 500ms, 2, 140, 4, 3072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Pipe pipe;
    PipeReader reader(pipe.read.get(), c.chunk, c.pause);
    auto dropped = std::make_shared<metrics::Counter>();
    std::string expected_bytes;
    std::atomic<int> refused{0};
    std::atomic<int64_t> longest_ms{0};
    {
      DumpOutput out({.fd = pipe.write.get(), .capacity = c.capacity, .dropped = dropped});
      std::vector<std::thread> consumers;
      for (int t = 0; t < c.consumers; ++t) {
        consumers.emplace_back([&, topic = "t" + std::to_string(t)] {
          for (int k = 0; k < c.dumps_each;) {
            // Blocks of whole dumps, as a consumer writes them.
            std::string block;
            size_t count = 0;
            const size_t most = static_cast<size_t>(1 + k % c.most_per_block);
            for (; count < most && k < c.dumps_each; ++count) block += DumpOf(topic, k++);
            const auto begin = std::chrono::steady_clock::now();
            if (!out.Write(block, count)) ++refused;
            const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - begin)
                                     .count();
            int64_t seen = longest_ms.load();
            while (took > seen && !longest_ms.compare_exchange_weak(seen, took)) {
            }
          }
        });
      }
      for (std::thread& t : consumers) t.join();
      EXPECT_TRUE(out.Flush(base::Clock::now() + 60s));
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(dropped->Value(), 0u);
    EXPECT_EQ(log.CountContaining("Standard output"), 0);
    size_t total = 0;
    for (int t = 0; t < c.consumers; ++t) {
      for (int k = 0; k < c.dumps_each; ++k) total += DumpOf("t" + std::to_string(t), k).size();
    }
    ASSERT_TRUE(reader.WaitForBytes(total, 60s));
    std::map<std::string, int> next;  // per topic, the number of its next dump
    for (const std::string& dump : DumpsIn(reader.Text())) {
      const std::string topic = dump.substr(dump.find("topic : ") + 8, 2);
      ASSERT_EQ(dump, DumpOf(topic, next[topic]));  // whole, and the next of its consumer
      ++next[topic];
    }
    for (int t = 0; t < c.consumers; ++t) EXPECT_EQ(next["t" + std::to_string(t)], c.dumps_each);
    if (c.pause > 0ms) {
      EXPECT_GT(longest_ms.load(), 1000) << "the output was never slower than the stall time";
    }
  }
}

// A reader that stops reading: what the output has not taken (the pipe's
// page, then the buffer) fills; the next write waits about a second, then
// it and every later one are dropped at once, counted, with one line. The
// reader reads again: one line with the count, and what was kept and the
// later dumps arrive whole and in order, nothing of the dropped ones.
TEST(DumpOutputTest, AnOutputThatTakesNothingCostsDumpsNotTheWritersThenTakesThemAgain) {
  LogCapture log;
  Pipe pipe;
  auto dropped = std::make_shared<metrics::Counter>();
  DumpOutput out({.fd = pipe.write.get(), .capacity = 2048, .dropped = dropped});
  std::string kept;
  int drops = 0;
  auto first_drop_took = 0ms;
  auto later_longest = 0ms;
  int k = 0;
  for (; k < 10000 && drops < 20; ++k) {
    const std::string dump = DumpOf("t", k);
    const auto begin = std::chrono::steady_clock::now();
    const bool queued = out.Write(dump, 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    if (queued) {
      ASSERT_EQ(drops, 0) << "a dump fitted while the output took nothing";
      kept += dump;
    } else if (++drops == 1) {
      first_drop_took = took;
    } else {
      later_longest = std::max(later_longest, took);
    }
  }
  ASSERT_EQ(drops, 20);
  EXPECT_GE(first_drop_took, 800ms) << "dropped before the output had taken nothing for a second";
  EXPECT_LT(first_drop_took, 3s);
  EXPECT_LT(later_longest, 500ms) << "a writer was held by the output";
  EXPECT_EQ(dropped->Value(), 20u);
  EXPECT_EQ(log.Count(kTakesNothing), 1);
  EXPECT_GT(kept.size(), 2000u) << "the buffer did not fill first";

  PipeReader reader(pipe.read.get());
  ASSERT_TRUE(log.WaitFor("Standard output takes record dumps again: 20 dropped while it took nothing", 10s));
  for (int later = 0; later < 5; ++later, ++k) {
    const std::string dump = DumpOf("t", k);
    ASSERT_TRUE(out.Write(dump, 1));
    kept += dump;
  }
  EXPECT_TRUE(out.Flush(base::Clock::now() + 10s));
  ASSERT_TRUE(reader.WaitForBytes(kept.size(), 10s));
  EXPECT_EQ(reader.Text(), kept);
  EXPECT_EQ(log.Count(kTakesNothing), 1);
  EXPECT_EQ(dropped->Value(), 20u);
}

// A piece larger than what the pipe takes at once: the consumer writes the
// part it takes, waits a moment for its reader, and hands the rest to the
// writer, ahead of a piece another consumer wrote meanwhile. Both arrive
// whole, in the order they came.
TEST(DumpOutputTest, APieceThePipeTakesInPartsStaysAheadOfOneWrittenMeanwhile) {
  Pipe pipe;
  DumpOutput out({.fd = pipe.write.get()});
  std::string first;
  size_t count = 0;
  for (; first.size() < 6000; ++count) first += DumpOf("first", static_cast<int>(count));
  const std::string second = DumpOf("second", 0);
  std::thread consumer([&] { EXPECT_TRUE(out.Write(first, count)); });
  // The pipe's page is full once the first part is in; the consumer then
  // waits up to 10 ms for a reader, and the second piece comes meanwhile.
  int in_pipe = 0;
  ASSERT_TRUE(test::WaitUntil([&] { return ioctl(pipe.read.get(), FIONREAD, &in_pipe) == 0 && in_pipe == 4096; },
                              10s, 0ms));
  EXPECT_TRUE(out.Write(second, 1));
  consumer.join();
  PipeReader reader(pipe.read.get());
  EXPECT_TRUE(out.Flush(base::Clock::now() + 10s));
  ASSERT_TRUE(reader.WaitForBytes(first.size() + second.size(), 10s));
  EXPECT_EQ(reader.Text(), first + second);
}

// A consumer that waits long for room at an output that is slow (here one
// with a stall time far away) is told every slice, and once when the wait
// is over, as when it waits for the sender: its loop still shows that it
// turns.
TEST(DumpOutputTest, AConsumerThatWaitsLongForRoomIsToldEverySliceAndOnceAtTheEnd) {
  Pipe pipe;
  DumpOutput out({.fd = pipe.write.get(), .capacity = 1024, .stall = 60s});
  base::Mutex mu;
  base::CondVar called;
  std::vector<bool> calls;
  std::atomic<int> refused{0};
  const auto begin = std::chrono::steady_clock::now();
  std::thread consumer([&] {
    const Waiting waiting = [&](bool now) {
      base::MutexLock lock(&mu);
      calls.push_back(now);
      called.SignalAll();
    };
    // More than the pipe and the buffer hold.
    for (int k = 0; k < 400; ++k) refused += out.Write(DumpOf("t", k), 1, waiting) ? 0 : 1;
  });
  {
    base::MutexLock lock(&mu);
    EXPECT_TRUE(called.WaitFor(mu, 15s, [&]() REQUIRES(mu) { return calls.size() >= 3; }));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2s) << "told before the wait was long";
  PipeReader reader(pipe.read.get());
  consumer.join();
  EXPECT_TRUE(out.Flush(base::Clock::now() + 10s));  // before the reader goes
  EXPECT_EQ(refused.load(), 0);
  base::MutexLock lock(&mu);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_TRUE(calls.front());
  EXPECT_FALSE(calls.back());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), false), 1);
}

// An output that fails costs its dumps at once, with the lines it always
// had: a closed pipe, and a full device whose descriptor then takes bytes
// again. Neither counts as an output that takes nothing.
TEST(DumpOutputTest, AFailingOutputCostsItsDumpsWithOneLineAndOneWhenItWorksAgain) {
  // As the service does: a closed pipe is an error of the write.
  signal(SIGPIPE, SIG_IGN);
  {
    LogCapture log;
    Pipe pipe;
    pipe.read.Reset();
    auto dropped = std::make_shared<metrics::Counter>();
    DumpOutput out({.fd = pipe.write.get(), .capacity = 2048, .dropped = dropped});
    for (int k = 0; k < 200; ++k) EXPECT_TRUE(out.Write(DumpOf("t", k), 1));
    EXPECT_TRUE(out.Flush(base::Clock::now() + 10s));
    EXPECT_EQ(log.Count("Writing records to standard output failed: Broken pipe; they still go to Elasticsearch"), 1);
    EXPECT_EQ(dropped->Value(), 0u);
    EXPECT_EQ(log.Count(kTakesNothing), 0);
  }
  LogCapture log;
  base::UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  Pipe pipe;
  PipeReader reader(pipe.read.get());
  DumpOutput out({.fd = full.get()});
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(out.Write(DumpOf("t", k), 1));
  EXPECT_TRUE(out.Flush(base::Clock::now() + 10s));
  EXPECT_EQ(log.Count("Writing records to standard output failed: No space left on device; they still go to "
                      "Elasticsearch"),
            1);
  // The same descriptor now names a pipe that is read.
  ASSERT_EQ(dup2(pipe.write.get(), full.get()), full.get());
  const std::string later = DumpOf("t", 3);
  EXPECT_TRUE(out.Write(later, 1));
  EXPECT_TRUE(out.Flush(base::Clock::now() + 10s));
  ASSERT_TRUE(reader.WaitForBytes(later.size(), 10s));
  EXPECT_EQ(reader.Text(), later);
  EXPECT_EQ(log.Count("Writing records to standard output works again"), 1);
}

// At shutdown an output that takes nothing is given about a second: the
// flush gives up, and so does the destructor, with or without a flush
// before it.
TEST(DumpOutputTest, TheShutdownWaitsAboutASecondForAnOutputThatTakesNothing) {
  for (bool flush_first : {true, false}) {
    SCOPED_TRACE(flush_first ? "flush, then the destructor" : "the destructor alone");
    LogCapture log;
    Pipe pipe;
    auto begin = std::chrono::steady_clock::now();
    {
      DumpOutput out({.fd = pipe.write.get(), .capacity = 8192});
      // A kilobyte more than the pipe's first write takes: the buffer keeps
      // it, and nothing takes it.
      size_t total = 0;
      for (int k = 0; total < 4096 + 1024; ++k) {
        const std::string dump = DumpOf("t", k);
        total += dump.size();
        ASSERT_TRUE(out.Write(dump, 1));
      }
      begin = std::chrono::steady_clock::now();
      if (flush_first) {
        EXPECT_FALSE(out.Flush(base::Clock::now() + 30s));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
        begin = std::chrono::steady_clock::now();
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
  }
}

}  // namespace
}  // namespace orvenna::consumer
