// What a record goes through after it is formatted: the source stamped, the
// dump, and the hand-over of its batch to the sender's queue.
#include "consumer/record_path.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record/formatters.h"
#include "record/timestamp.h"
#include "record/zone.h"
#include "support/batches.h"
#include "support/wait.h"

namespace orvenna::consumer {
namespace {

using namespace std::chrono_literals;

TEST(StampTest, StampsSourceReplacingAnyEarlierValue) {
  Record m = record::FormatDefaultLine("t", "x");
  m.Set("source", "elsewhere");
  EXPECT_EQ(*Stamped(m).FindText("source"), "orvennas");
}

TEST(DumpTest, OneLinePerFieldThenHyphens) {
  Record m = Stamped(record::FormatDefaultLine("nginx", "two\nlines"));
  m.Set("empty", "");
  EXPECT_EQ(DumpText(m),
            "empty : \n"
            "message : two\nlines\n"
            "source : orvennas\n"
            "topic : nginx\n"
            "------------\n");
  testing::internal::CaptureStdout();
  DumpOutput().Write(m);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), DumpText(m));
}

TEST(DumpTest, ServiceRecordHasSixteenFieldLines) {
  record::ScopedZone zone("UTC");
  Record m = Stamped(record::FormatServiceLine("a_service", "W: 21-03-15 10:20:30 [x] errno[0]"));
  std::string text = DumpText(m);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  EXPECT_NE(text.find("created_at : 2021-03-15 10:20:30 +0000 UTC\n"), std::string::npos);
}

// The messages of a batch's records, with their sources.
std::vector<std::pair<std::string, std::string>> MessagesOf(const Batch& batch) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const nlohmann::json& d : test::Documents(batch)) out.emplace_back(d["message"], d["source"]);
  return out;
}

using Messages = std::vector<std::pair<std::string, std::string>>;

TEST(RecordPathTest, StampsDumpsAndHandsTheRecordToTheQueueWaitingForTheTaker) {
  RecordQueue queue(0);
  DumpOutput dump;
  testing::internal::CaptureStdout();
  std::thread consumer([&] {
    Record m = record::FormatDefaultLine("t", "hello");
    EXPECT_TRUE(RecordPath(queue, {.dump = &dump}).Take(m));
  });
  std::optional<Batch> got = queue.Recv();
  consumer.join();
  EXPECT_TRUE(dump.Flush(base::Clock::now() + 10s));  // its writer thread is done with them
  std::string dumped = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  EXPECT_EQ(MessagesOf(*got), (Messages{{"hello", "orvennas"}}));
  EXPECT_EQ(dumped, DumpText(Stamped(record::FormatDefaultLine("t", "hello"))));
  // Without a dump output nothing is printed.
  testing::internal::CaptureStdout();
  std::thread quiet([&] {
    Record m = record::FormatDefaultLine("t", "quiet");
    RecordPath(queue, {}).Take(m);
  });
  ASSERT_TRUE(queue.Recv());
  quiet.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The calls of the waiting function, kept by the consumer's thread.
class Calls {
 public:
  Waiting Function() {
    return [this](bool waiting) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(waiting);
    };
  }
  std::vector<bool> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  size_t WaitingCalls() { return static_cast<size_t>(std::ranges::count(All(), true)); }

 private:
  std::mutex mu_;
  std::vector<bool> calls_;
};

// A long wait for the sender is reported to the consumer every slice, and
// its end once; the batch is handed over whole.
TEST(HandToSenderTest, ALongWaitIsReportedUntilTheBatchIsTaken) {
  RecordQueue queue(0);
  Calls calls;
  std::thread consumer([&] {
    Batch batch = test::BatchOf({record::FormatDefaultLine("t", "patient")});
    EXPECT_TRUE(HandToSender(batch, queue, calls.Function()));
  });
  // The first report comes after two seconds, the next ones every slice.
  ASSERT_TRUE(test::WaitUntil([&] { return calls.WaitingCalls() >= 3; }, 30s));
  std::optional<Batch> got = queue.Recv();
  consumer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(test::Documents(*got)[0]["message"], "patient");
  std::vector<bool> all = calls.All();
  EXPECT_FALSE(all.back());
  EXPECT_EQ(std::ranges::count(all, false), 1);
}

// A queue closed during the wait drops the batch, counts its records and
// ends the wait.
TEST(HandToSenderTest, AQueueClosedDuringTheWaitDropsTheBatch) {
  RecordQueue queue(0);
  Calls calls;
  PathCounters counters{std::make_shared<metrics::Counter>(),
                        std::make_shared<metrics::Counter>()};
  std::thread late([&] {
    Batch batch = test::BatchOf({record::FormatDefaultLine("t", "late"), record::FormatDefaultLine("t", "later")});
    EXPECT_FALSE(HandToSender(batch, queue, calls.Function(), counters));
  });
  ASSERT_TRUE(test::WaitUntil([&] { return calls.WaitingCalls() >= 1; }, 30s));
  queue.Close();
  late.join();
  EXPECT_EQ(counters.dropped->Value(), 2u);
  EXPECT_EQ(counters.handed->Value(), 0u);
  EXPECT_FALSE(calls.All().back());
}

TEST(HandToSenderTest, ClosedQueueDropsAndCounts) {
  RecordQueue queue(1);
  PathCounters counters{std::make_shared<metrics::Counter>(),
                        std::make_shared<metrics::Counter>()};
  Batch first = test::BatchOf({record::FormatDefaultLine("t", "first")});
  EXPECT_TRUE(HandToSender(first, queue, {}, counters));
  queue.Close();
  Batch late = test::BatchOf({record::FormatDefaultLine("t", "late")});
  EXPECT_FALSE(HandToSender(late, queue, {}, counters));
  EXPECT_EQ(counters.handed->Value(), 1u);
  EXPECT_EQ(counters.dropped->Value(), 1u);
}

// Records added to a path: every one stamped, the dumps in order in one
// output before their batch goes, the records handed over in order in
// batches of as many as the queue holds, while the sender takes them; the
// wait for room reported. A queue closed half-way drops and counts the rest.
TEST(RecordPathTest, RecordsAreDumpedAndHandedOverInOrderInBatchesTheQueueHolds) {
  for (size_t capacity : {0u, 2u, 100u}) {
    SCOPED_TRACE(capacity);
    RecordQueue queue(capacity);
    DumpOutput dump;
    Calls calls;
    PathCounters counters{std::make_shared<metrics::Counter>(), std::make_shared<metrics::Counter>()};
    std::vector<std::string> lines;
    std::string expected_dump;
    Messages expected;
    for (int k = 0; k < 5; ++k) {
      lines.push_back("m" + std::to_string(k));
      expected_dump += DumpText(Stamped(record::FormatDefaultLine("t", lines.back())));
      expected.emplace_back(lines.back(), "orvennas");
    }
    testing::internal::CaptureStdout();
    std::thread consumer([&] {
      RecordPath path(queue, {.dump = &dump, .counters = counters, .waiting = calls.Function()});
      for (const std::string& line : lines) {
        Record m = record::FormatDefaultLine("t", line);
        path.Add(m);
      }
      path.HandOver();
    });
    Messages got;
    while (got.size() < 5) {
      std::vector<Batch> batches;
      ASSERT_GT(queue.RecvSomeUntil(&batches, 5, base::Clock::now() + 10s), 0u);
      for (const Batch& batch : batches) {
        EXPECT_LE(batch.size(), std::max<size_t>(capacity, 1));
        Messages part = MessagesOf(batch);
        got.insert(got.end(), part.begin(), part.end());
      }
    }
    consumer.join();
    EXPECT_TRUE(dump.Flush(base::Clock::now() + 10s));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_dump);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(counters.handed->Value(), 5u);
  }
  RecordQueue queue(2);
  PathCounters counters{std::make_shared<metrics::Counter>(), std::make_shared<metrics::Counter>()};
  Calls calls;
  std::thread consumer([&] {
    RecordPath path(queue, {.counters = counters, .waiting = calls.Function()});
    for (int k = 0; k < 5; ++k) {
      Record m = record::FormatDefaultLine("t", "x");
      path.Add(m);
    }
    path.HandOver();
  });
  ASSERT_TRUE(test::WaitUntil([&] { return calls.WaitingCalls() >= 1; }, 30s)) << "the wait for room was not told";
  queue.Close();
  consumer.join();
  EXPECT_EQ(counters.handed->Value(), 2u);
  EXPECT_EQ(counters.dropped->Value(), 3u);
  EXPECT_FALSE(calls.All().back());
}

}  // namespace
}  // namespace orvenna::consumer
