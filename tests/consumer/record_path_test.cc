// What a record goes through after it is formatted: the source stamped, the
// dump, and the hand-over to the sender's queue.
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
#include "support/wait.h"

namespace orvenna::consumer {
namespace {

using namespace std::chrono_literals;

TEST(StampTest, StampsSourceReplacingAnyEarlierValue) {
  Record m = record::FormatDefaultLine("t", "x");
  m.Set("source", std::string("elsewhere"));
  EXPECT_EQ(*Stamped(m).FindText("source"), "orvennas");
}

TEST(DumpTest, OneLinePerFieldThenHyphens) {
  Record m = Stamped(record::FormatDefaultLine("nginx", "two\nlines"));
  m.Set("empty", std::string());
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

TEST(RecordPathTest, StampsDumpsAndHandsTheRecordToTheQueueWaitingForTheTaker) {
  RecordQueue queue(0);
  DumpOutput dump;
  testing::internal::CaptureStdout();
  std::thread consumer([&] { EXPECT_TRUE(RecordPath(queue, &dump).Take(record::FormatDefaultLine("t", "hello"))); });
  std::optional<Record> got = queue.Recv();
  consumer.join();
  std::string dumped = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->FindText("message"), "hello");
  EXPECT_EQ(*got->FindText("source"), "orvennas");
  EXPECT_EQ(dumped, DumpText(*got));
  // Without a dump output nothing is printed.
  testing::internal::CaptureStdout();
  std::thread quiet([&] { RecordPath(queue, nullptr).Take(record::FormatDefaultLine("t", "quiet")); });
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
// its end once; the record is handed over whole.
TEST(HandToSenderTest, ALongWaitIsReportedUntilTheRecordIsTaken) {
  RecordQueue queue(0);
  Calls calls;
  std::thread consumer([&] { EXPECT_TRUE(HandToSender(record::FormatDefaultLine("t", "patient"), queue, calls.Function())); });
  // The first report comes after two seconds, the next ones every slice.
  ASSERT_TRUE(test::WaitUntil([&] { return calls.WaitingCalls() >= 3; }, 30s));
  std::optional<Record> got = queue.Recv();
  consumer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->FindText("message"), "patient");
  std::vector<bool> all = calls.All();
  EXPECT_FALSE(all.back());
  EXPECT_EQ(std::ranges::count(all, false), 1);
}

// A queue closed during the wait drops the record, counts it and ends the
// wait.
TEST(HandToSenderTest, AQueueClosedDuringTheWaitDropsTheRecord) {
  RecordQueue queue(0);
  Calls calls;
  PathCounters counters{std::make_shared<metrics::Counter>(),
                        std::make_shared<metrics::Counter>()};
  std::thread late([&] {
    EXPECT_FALSE(HandToSender(record::FormatDefaultLine("t", "late"), queue, calls.Function(), counters));
  });
  ASSERT_TRUE(test::WaitUntil([&] { return calls.WaitingCalls() >= 1; }, 30s));
  queue.Close();
  late.join();
  EXPECT_EQ(counters.dropped->Value(), 1u);
  EXPECT_EQ(counters.handed->Value(), 0u);
  EXPECT_FALSE(calls.All().back());
}

TEST(HandToSenderTest, ClosedQueueDropsAndCounts) {
  RecordQueue queue(1);
  PathCounters counters{std::make_shared<metrics::Counter>(),
                        std::make_shared<metrics::Counter>()};
  EXPECT_TRUE(HandToSender(record::FormatDefaultLine("t", "first"), queue, {}, counters));
  queue.Close();
  EXPECT_FALSE(HandToSender(record::FormatDefaultLine("t", "late"), queue, {}, counters));
  EXPECT_EQ(counters.handed->Value(), 1u);
  EXPECT_EQ(counters.dropped->Value(), 1u);
}

// A batch: every record stamped, the dumps in order in one output, the
// records handed over in order, as far as the queue has room and then
// while the sender takes them; the wait for room reported as for one
// record. A queue closed half-way drops and counts the rest.
TEST(RecordPathTest, ABatchIsDumpedAndHandedOverInOrder) {
  for (size_t capacity : {0u, 2u, 100u}) {
    SCOPED_TRACE(capacity);
    RecordQueue queue(capacity);
    DumpOutput dump;
    Calls calls;
    PathCounters counters{std::make_shared<metrics::Counter>(), std::make_shared<metrics::Counter>()};
    std::vector<Record> batch;
    std::string expected_dump;
    for (int k = 0; k < 5; ++k) {
      batch.push_back(record::FormatDefaultLine("t", "m" + std::to_string(k)));
      expected_dump += DumpText(Stamped(batch.back()));
    }
    testing::internal::CaptureStdout();
    size_t handed = 0;
    std::thread consumer([&] { handed = RecordPath(queue, &dump, counters, calls.Function()).TakeAll(batch); });
    std::vector<Record> got;
    while (got.size() < 5 && queue.RecvSomeUntil(&got, 5, base::Clock::now() + 10s) > 0) {
    }
    consumer.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_dump);
    EXPECT_EQ(handed, 5u);
    EXPECT_TRUE(batch.empty());
    ASSERT_EQ(got.size(), 5u);
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(*got[k].FindText("message"), "m" + std::to_string(k));
      EXPECT_EQ(*got[k].FindText("source"), "orvennas");
    }
    EXPECT_EQ(counters.handed->Value(), 5u);
  }
  RecordQueue queue(2);
  PathCounters counters{std::make_shared<metrics::Counter>(), std::make_shared<metrics::Counter>()};
  Calls calls;
  std::vector<Record> batch(5, record::FormatDefaultLine("t", "x"));
  size_t handed = 0;
  std::thread consumer([&] { handed = HandAllToSender(batch, queue, calls.Function(), counters); });
  ASSERT_TRUE(test::WaitUntil([&] { return calls.WaitingCalls() >= 1; }, 30s)) << "the wait for room was not told";
  queue.Close();
  consumer.join();
  EXPECT_EQ(handed, 2u);
  EXPECT_EQ(counters.handed->Value(), 2u);
  EXPECT_EQ(counters.dropped->Value(), 3u);
  EXPECT_FALSE(calls.All().back());
}

}  // namespace
}  // namespace orvenna::consumer
