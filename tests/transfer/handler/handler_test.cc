#include "transfer/handler/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "transfer/format/format.h"
#include "transfer/format/timestamp.h"
#include "transfer/format/zone.h"

namespace orvenna::handler {
namespace {

// A handler that appends its tag to the field "trail".
Handler Tag(std::string tag) {
  return [tag](Matedate m) {
    const std::string* trail = m.FindText("trail");
    m.Set("trail", (trail ? *trail : "") + tag);
    return m;
  };
}

std::shared_ptr<PipeLine> Node(Handler h, std::shared_ptr<PipeLine> next = nullptr) {
  return std::make_shared<PipeLine>(PipeLine{std::move(next), std::move(h)});
}

std::string Trail(const Matedate& m) {
  const std::string* t = m.FindText("trail");
  return t ? *t : "<none>";
}

TEST(PipeLineTest, ChainRules) {
  // Each handler sees its predecessor's result.
  EXPECT_EQ(Trail(Node(Tag("a"), Node(Tag("b"), Node(Tag("c"))))->Enter({})), "abc");
  // A single node returns its handler's result.
  EXPECT_EQ(Trail(Node(Tag("a"))->Enter({})), "a");
  // A first node without a handler runs nothing, even with a next node.
  EXPECT_EQ(Trail(Node(nullptr, Node(Tag("b")))->Enter({})), "<none>");
  // A node without a handler in the middle ends the chain there.
  EXPECT_EQ(Trail(Node(Tag("a"), Node(nullptr, Node(Tag("c"))))->Enter({})), "a");
}

TEST(EditTest, StampsSourceReplacingAnyEarlierValue) {
  Matedate m = format::DefaultLog("t", "x");
  m.Set("source", std::string("elsewhere"));
  EXPECT_EQ(*Edit(m).FindText("source"), "orvennas");
}

TEST(DumpTest, OneLinePerFieldThenHyphens) {
  Matedate m = Edit(format::DefaultLog("nginx", "two\nlines"));
  m.Set("empty", std::string());
  EXPECT_EQ(DumpText(m),
            "empty : \n"
            "message : two\nlines\n"
            "source : orvennas\n"
            "topic : nginx\n"
            "------------\n");
  testing::internal::CaptureStdout();
  Matedate out = Dump(m);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), DumpText(m));
  EXPECT_EQ(out, m);
}

TEST(DumpTest, ServiceRecordHasSixteenFieldLines) {
  format::ScopedZone zone("UTC");
  Matedate m = Edit(format::FormatServiceWfLog("a_service", "W: 21-03-15 10:20:30 [x] errno[0]"));
  std::string text = DumpText(m);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  EXPECT_NE(text.find("created_at : 2021-03-15 10:20:30 +0000 UTC\n"), std::string::npos);
}

TEST(SaveESTest, HandsTheRecordToTheQueueAndWaitsForTheTaker) {
  RecordQueue queue(0);
  std::thread consumer([&queue] { NewChain(queue)->Enter(format::DefaultLog("t", "hello")); });
  std::optional<Matedate> got = queue.Recv();
  consumer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->FindText("message"), "hello");
  EXPECT_EQ(*got->FindText("source"), "orvennas");
}

// A long wait for the sender is reported to the consumer every slice, and
// its end once; the record is handed over whole.
TEST(SaveESTest, ALongWaitIsReportedUntilTheRecordIsTaken) {
  RecordQueue queue(0);
  std::vector<bool> calls;  // the consumer's thread appends, the test reads after join
  std::thread consumer([&] {
    SaveES(format::DefaultLog("t", "patient"), queue, [&](bool waiting) { calls.push_back(waiting); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  std::optional<Matedate> got = queue.Recv();
  consumer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->FindText("message"), "patient");
  ASSERT_GE(calls.size(), 3u);
  EXPECT_LE(calls.size(), 10u);
  EXPECT_FALSE(calls.back());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), false), 1);

  // A queue closed during the wait drops the record and ends the wait.
  calls.clear();
  uint64_t before = DroppedRecords();
  std::thread late([&] { SaveES(format::DefaultLog("t", "late"), queue, [&](bool w) { calls.push_back(w); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  queue.Close();
  late.join();
  EXPECT_EQ(DroppedRecords(), before + 1);
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(calls.back());
}

TEST(SaveESTest, ClosedQueueDropsAndCounts) {
  RecordQueue queue(1);
  queue.Close();
  uint64_t before = DroppedRecords();
  SaveES(format::DefaultLog("t", "late"), queue);
  EXPECT_EQ(DroppedRecords(), before + 1);
}

}  // namespace
}  // namespace orvenna::handler
