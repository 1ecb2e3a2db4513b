// What a record goes through after it is formatted: the source stamped, the
// dump, and the hand-over to the sender's queue.
#include "consumer/record_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "record/formatters.h"
#include "record/timestamp.h"
#include "record/zone.h"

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

}  // namespace
}  // namespace orvenna::consumer
