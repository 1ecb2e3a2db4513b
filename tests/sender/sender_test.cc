#include "sender/sender.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/heartbeat.h"
#include "base/strings.h"
#include "record/document.h"
#include "sender/record_queue.h"
#include "support/bulk_endpoint.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/wait.h"

namespace orvenna::sender {
namespace {

using base::Clock;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = std::chrono::seconds(10);  // upper bound of every wait

// "r<k>", the message of record k.
std::string Name(size_t k) { return std::string("r").append(std::to_string(k)); }

// A text that records view, kept for the rest of the run: records keep no
// text of their own.
std::string_view Kept(std::string text) {
  static std::mutex mu;
  static auto* kept = new std::deque<std::string>();
  std::lock_guard<std::mutex> lock(mu);
  return kept->emplace_back(std::move(text));
}

record::Record Record(size_t k) {
  record::Record m;
  m.Set("message", Kept(Name(k)));
  m.Set("topic", "nginx");
  return m;
}

// `m` as the batch its consumer hands over, which keeps `source` alive.
Batch Of(const record::Record& m, const std::shared_ptr<record::RecordSource>& source = nullptr,
         ItemOptions items = {}) {
  Batch batch;
  BatchWriter(std::move(items)).Add(m, &batch);
  batch.Keep(source);
  return batch;
}

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The "message" of each document in the bodies, in order.
std::vector<std::string> Messages(const std::vector<test::BulkRequest>& requests) {
  std::vector<std::string> out;
  for (const test::BulkRequest& r : requests) {
    std::vector<std::string> lines = Lines(r.body);
    for (size_t k = 1; k < lines.size(); k += 2) {
      size_t at = lines[k].find("\"message\":\"") + 11;
      out.push_back(lines[k].substr(at, lines[k].find('"', at) - at));
    }
  }
  return out;
}

std::vector<std::string> Names(size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t k = from; k < to; ++k) out.push_back(Name(k));
  return out;
}

// A record source that remembers which records were done.
class Acks : public record::RecordSource {
 public:
  explicit Acks(std::string topic) : topic_(std::move(topic)) {}
  const std::string& Topic() const override { return topic_; }
  void Done(int32_t, int64_t offset, int64_t generation) override {
    std::lock_guard<std::mutex> lock(mu_);
    offsets_.push_back(offset);
    generation_ = generation;
    cv_.notify_all();
  }
  std::vector<int64_t> Offsets() {
    std::lock_guard<std::mutex> lock(mu_);
    return offsets_;
  }
  int64_t generation() {
    std::lock_guard<std::mutex> lock(mu_);
    return generation_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return offsets_.size() >= n; });
  }

 private:
  const std::string topic_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> offsets_;  // guarded by mu_
  int64_t generation_ = 0;        // guarded by mu_
};

// The action of a record into "logs", without an id.
constexpr std::string_view kActionLine = "{\"index\":{\"_index\":\"logs\"}}\n";

TEST(BulkBodyTest, ActionLineThenDocumentPerRecordAndPickKeepsOrder) {
  BulkBody body;
  for (size_t k = 0; k < 3; ++k) body.AddItem(std::string(kActionLine) + record::Document(Record(k)) + "\n");
  std::string expected;
  for (size_t k = 0; k < 3; ++k) {
    expected += "{\"index\":{\"_index\":\"logs\"}}\n" + record::Document(Record(k)) + "\n";
  }
  EXPECT_EQ(body.text(), expected);
  EXPECT_EQ(body.items(), 3u);
  BulkBody picked = body.Pick({0, 2});
  EXPECT_EQ(picked.text(), std::string(body.Item(0)) + std::string(body.Item(2)));
  EXPECT_EQ(picked.items(), 2u);
  EXPECT_EQ(picked.Item(1), body.Item(2));
}

// Every sender test runs twice: taking no record while a request is under
// way, and taking records meanwhile (the requests made on the poster's
// thread); what the node and the sources see is the same.
class SenderTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { Stop(); }

  // Starts the sender on a queue of `capacity` that already holds records
  // 0 to `preload` - 1, so that they are all taken before the first tick.
  void Start(SenderOptions options, size_t capacity = 0, size_t preload = 0) {
    StartWith(options, {}, capacity, preload);
  }

  // As Start, with a client of `client_options` (its address the endpoint's).
  void StartWith(SenderOptions options, elasticsearch::ClientOptions client_options, size_t capacity = 0,
                 size_t preload = 0) {
    options.take_while_posting = options.take_while_posting || GetParam();
    messages_ = std::make_unique<RecordQueue>(std::max(capacity, preload));
    for (size_t k = 0; k < preload; ++k) ASSERT_TRUE(messages_->TrySend(Of(Record(k))));
    client_options.address = endpoint_.url();
    client_options.startup_timeout = milliseconds(500);
    client_options.startup_pause = milliseconds(50);
    auto opened = elasticsearch::Client::Open(client_options);
    ASSERT_TRUE(opened.ok()) << opened.error();
    client_ = std::move(*opened);
    sender_ = std::thread([this, options] { result_ = RunSender(ctx_, *client_, *messages_, options); });
  }

  SenderResult Stop() {
    if (sender_.joinable()) {
      messages_->Close();
      sender_.join();
    }
    return result_;
  }

  void Put(size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) ASSERT_TRUE(messages_->SendUntil(Of(Record(k)), Clock::now() + kWait));
  }

  // Records from..to - 1 in one batch: they go into one body, also when the
  // sender takes them while a request is under way.
  void PutTogether(size_t from, size_t to) {
    Batch batch;
    BatchWriter writer;
    for (size_t k = from; k < to; ++k) writer.Add(Record(k), &batch);
    ASSERT_TRUE(messages_->SendUntil(std::move(batch), Clock::now() + kWait));
  }

  std::vector<std::string> Log() { return log_.Lines(); }

  // Waits for a log line that starts with `prefix`.
  bool WaitForLog(const std::string& prefix) { return log_.WaitForPrefix(prefix, 1, kWait); }

  // Waits until `n` bulk requests are in BulkRequests(). The endpoint
  // counts a request when it comes and records it a moment later, on
  // answering: the second wait covers that moment.
  bool WaitForBulks(size_t n) {
    return endpoint_.WaitForBulkRequests(n, kWait) &&
           test::WaitUntil([&] { return endpoint_.BulkRequests().size() >= n; }, kWait);
  }

  static SenderOptions Period(int millis) {
    SenderOptions options;
    options.period = milliseconds(millis);
    return options;
  }

  test::LogCapture log_;
  test::BulkEndpoint endpoint_;
  base::Heartbeat beat_;  // for the options of a test that watches the loop turn
  std::unique_ptr<RecordQueue> messages_;
  base::Context ctx_;
  std::unique_ptr<elasticsearch::Client> client_;
  std::thread sender_;
  SenderResult result_;
};

// Ticks without records send and log nothing. The loop beats at each turn
// and turns at each tick: once it has beaten five ticks after its first
// beat and then once more, the turns of those ticks are over, and so is any
// request they made (a request ends with its answer, after the endpoint
// recorded it). A record put then goes alone in the first request.
TEST_P(SenderTest, TickWithoutRecordsSendsAndLogsNothing) {
  SenderOptions options = Period(50);
  options.heartbeat = &beat_;
  const Clock::time_point before = Clock::now();
  Start(options);
  ASSERT_TRUE(test::WaitUntil([&] { return beat_.Last() > before; }, kWait)) << "no beat at the start";
  const Clock::time_point first = beat_.Last();  // the ticks come from it on, a period apart at most
  ASSERT_TRUE(test::WaitUntil([&] { return beat_.Last() >= first + 5 * options.period; }, kWait));
  const Clock::time_point past_ticks = beat_.Last();
  ASSERT_TRUE(test::WaitUntil([&] { return beat_.Last() > past_ticks; }, kWait));
  EXPECT_TRUE(endpoint_.BulkRequests().empty());
  for (const test::BulkRequest& r : endpoint_.Requests()) EXPECT_EQ(r.method, "HEAD") << r.target;
  EXPECT_TRUE(Log().empty());

  Put(0, 1);
  ASSERT_TRUE(WaitForBulks(1));
  std::vector<test::BulkRequest> bulks = endpoint_.BulkRequests();
  ASSERT_EQ(bulks.size(), 1u);
  EXPECT_EQ(Messages(bulks), Names(0, 1));
  EXPECT_THAT(Log(), ElementsAre("Send message to Es: 1 : \n"));
  EXPECT_EQ(Stop().undelivered, 0u);
}

TEST_P(SenderTest, ThreeRecordsGiveOnePostOfSixLines) {
  Start(Period(200), 0, /*preload=*/3);
  ASSERT_TRUE(WaitForBulks(1));
  // The next request carries one more record and nothing of the first
  // three: no tick after the first request sent them again.
  Put(3, 4);
  ASSERT_TRUE(WaitForBulks(2));
  std::vector<test::BulkRequest> bulks = endpoint_.BulkRequests();
  ASSERT_EQ(bulks.size(), 2u);
  EXPECT_EQ(Messages({bulks[1]}), Names(3, 4));
  EXPECT_EQ(bulks[0].target, "/_bulk");
  std::vector<std::string> expected;
  for (size_t k = 0; k < 3; ++k) {
    expected.push_back(R"({"index":{"_index":"logs"}})");
    expected.push_back(record::Document(Record(k)));
  }
  EXPECT_EQ(Lines(bulks[0].body), expected);
  EXPECT_TRUE(bulks[0].body.ends_with("\n"));
  EXPECT_THAT(Log(), ElementsAre("Send message to Es: 3 : \n", "Send message to Es: 1 : \n"));
}

// A whole request refused with a 400 that blames its content is split down
// to single documents before any is refused: only the one the node refuses
// alone is dropped, and it is not sent again.
TEST_P(SenderTest, ABadRequestIsSplitDownToTheDocumentItBlames) {
  // 3 -> 400; 1 (r0) -> 200; 2 -> 400; 1 (r1) -> 400, refused; 1 (r2) -> 200.
  endpoint_.ScriptBulkStatuses({400, 200, 400, 400});
  Start(Period(100), 0, /*preload=*/3);
  ASSERT_TRUE(endpoint_.WaitForDocuments(2, kWait));
  ASSERT_TRUE(WaitForBulks(5));
  EXPECT_EQ(Stop().undelivered, 0u);
  std::vector<size_t> sizes;
  for (const test::BulkRequest& r : endpoint_.BulkRequests()) sizes.push_back(Lines(r.body).size() / 2);
  EXPECT_THAT(sizes, ElementsAre(3, 1, 2, 1, 1)) << "r1 was sent again after its refusal";
  EXPECT_EQ(Messages(endpoint_.BulkRequests()).back(), "r2");
  EXPECT_EQ(log_.Count("Save Es Error: Error 400 (Bad Request): scripted status 400 "
                       "[type=mapper_parsing_exception]"),
            3);
}

// A request refused whole for a reason that is not its documents' (405,
// 406, 415, a 400 without Elasticsearch's error: a proxy, a version
// mismatch), and a 2xx answer that is not a bulk answer (a proxy's page),
// keep the records and send them again, with one line per streak.
TEST_P(SenderTest, RequestsRefusedWholeOrAnsweredWithAPageKeepTheirRecords) {
  const std::string page = "<html><body>Request refused</body></html>";
  struct Case {
    int status;
    std::string body;  // none: the endpoint's own error object
    std::string line;  // the start of the streak's line
  } cases[] = {
      {405, "", "Elasticsearch refuses the bulk requests themselves (status 405)"},
      {406, "", "Elasticsearch refuses the bulk requests themselves (status 406)"},
      {415, "", "Elasticsearch refuses the bulk requests themselves (status 415)"},
      {400, page, "Elasticsearch refuses the bulk requests themselves (status 400)"},
      {200, page, "Elasticsearch answers bulk requests with status 200 but not with a bulk answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Stop();
    log_.Clear();
    endpoint_.ScriptBulkStatuses({c.status, c.status, 200});
    endpoint_.ScriptBulkBodies(c.body.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.body, c.body});
    size_t before = endpoint_.DocumentCount();
    SenderOptions options = Period(50);
    options.max_retry_pause = milliseconds(60);
    Start(options, 0, /*preload=*/3);
    ASSERT_TRUE(endpoint_.WaitForDocuments(before + 3, kWait));
    EXPECT_EQ(Stop().undelivered, 0u);
    EXPECT_EQ(log_.CountPrefix(c.line), 1);
    EXPECT_EQ(log_.CountPrefix("Save Es Error: "), 2) << "one line per failed attempt";
  }
}

TEST_P(SenderTest, UnavailableNodeGetsTheRecordsAgainAtTheNextTick) {
  endpoint_.ScriptBulkStatuses({503});
  Start(Period(100), 0, /*preload=*/3);
  ASSERT_TRUE(WaitForBulks(2));
  std::vector<test::BulkRequest> bulks = endpoint_.BulkRequests();
  EXPECT_EQ(bulks[0].body, bulks[1].body);
  EXPECT_TRUE(WaitForLog("Save Es Error: Error 503 (Service Unavailable)"));
  EXPECT_TRUE(endpoint_.WaitForDocuments(3, kWait));
}

TEST_P(SenderTest, RefusedConnectionIsSentAgainAfterTheHealthCheck) {
  Start(Period(300));
  endpoint_.Refuse();
  Put(0, 3);
  ASSERT_TRUE(WaitForLog("Save Es Error: Post \"" + endpoint_.url() + "/_bulk\": "));
  size_t before = endpoint_.Requests().size();
  ASSERT_TRUE(endpoint_.Accept());
  ASSERT_TRUE(endpoint_.WaitForDocuments(3, kWait));
  std::vector<test::BulkRequest> requests = endpoint_.Requests();
  ASSERT_GE(requests.size(), before + 2);
  EXPECT_EQ(requests[before].method, "HEAD");
  EXPECT_EQ(requests[before + 1].method, "POST");
  EXPECT_EQ(Messages({requests[before + 1]}), Names(0, 3));
}

// Items refused with 429 go again once their own pause is over; items the
// node refuses for good are logged; records that came after them do not
// wait for that pause.
TEST_P(SenderTest, ItemsRefusedWith429GoAgainAfterTheirPauseOthersAreLogged) {
  endpoint_.ScriptItemStatuses({{0, 429}, {2, 400}});
  Start(Period(300), 0, /*preload=*/3);
  ASSERT_TRUE(WaitForBulks(1));
  Put(3, 4);
  EXPECT_TRUE(WaitForLog("Save Es Error: 2 of 3 documents rejected, 1 kept to send again; first rejection: "));
  EXPECT_TRUE(endpoint_.WaitForDocuments(3, kWait));
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(endpoint_.DocumentCount(), 3u);  // r1, then r0 and r3
  std::vector<test::BulkRequest> bulks = endpoint_.BulkRequests();
  std::vector<std::string> later = Messages({bulks.begin() + 1, bulks.end()});
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (std::vector<std::string>{"r0", "r3"}));
  for (size_t k = 1; k < bulks.size(); ++k) {
    if (Messages({bulks[k]}) == std::vector<std::string>{"r0"}) {
      EXPECT_GE(bulks[k].received - bulks[0].received, milliseconds(240)) << "r0 went before its pause";
    }
  }
}

// Per-document refusals that may pass go again; the document's own faults
// are dropped.
TEST_P(SenderTest, ItemsThatMayPassGoAgainFirstAndInOrder) {
  endpoint_.ScriptItemStatuses({{0, 503}, {1, 409}, {2, 500}, {3, 403}, {4, 404}, {5, 400}});
  Start(Period(100), 0, /*preload=*/7);
  ASSERT_TRUE(endpoint_.WaitForDocuments(5, kWait));
  std::vector<test::BulkRequest> bulks = endpoint_.BulkRequests();
  ASSERT_GE(bulks.size(), 2u);
  EXPECT_EQ(Messages({bulks[1]}), (std::vector<std::string>{"r0", "r2", "r3", "r4"}));
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(endpoint_.DocumentCount(), 5u);  // r6, then r0 r2 r3 r4; r1 and r5 refused for good
}

// A refused access keeps the records, whatever the status says of the
// request, with one line when the refusal starts and one when it ends.
TEST_P(SenderTest, RefusedAccessKeepsTheRecordsUntilItIsGranted) {
  for (int status : {401, 403, 404, 407, 408}) {
    SCOPED_TRACE(status);
    Stop();
    log_.Clear();
    endpoint_.ScriptBulkStatuses({status, status, 200});
    endpoint_.ScriptItemStatuses({});
    size_t before = endpoint_.DocumentCount();
    SenderOptions options = Period(50);
    options.max_retry_pause = milliseconds(60);
    Start(options, 0, /*preload=*/3);
    ASSERT_TRUE(endpoint_.WaitForDocuments(before + 3, kWait));
    EXPECT_EQ(Stop().undelivered, 0u);
    EXPECT_EQ(log_.CountPrefix("Elasticsearch refuses access"), 1);
    EXPECT_EQ(log_.CountPrefix("Elasticsearch grants access again"), 1);
  }
}

// 413: the request is split in halves until it fits; a document too large
// alone is dropped and named by its size.
TEST_P(SenderTest, RequestTooLargeIsSplitAndAnOversizedDocumentDropped) {
  endpoint_.ScriptBulkStatuses({413, 413, 200, 200, 413});
  Start(Period(100), 0, /*preload=*/5);
  // 5 -> 413; 2 -> 413; 1, 1 -> sent; 3 -> 413; 1 -> sent; 2 -> sent.
  ASSERT_TRUE(endpoint_.WaitForDocuments(5, kWait));
  std::vector<size_t> sizes;
  for (const test::BulkRequest& r : endpoint_.BulkRequests()) sizes.push_back(Lines(r.body).size() / 2);
  EXPECT_THAT(sizes, ElementsAre(5, 2, 1, 1, 3, 1, 2));
  EXPECT_EQ(Messages(endpoint_.BulkRequests()).size(), 15u);
  EXPECT_EQ(Stop().undelivered, 0u);

  endpoint_.ScriptBulkStatuses({413});
  Start(Period(100), 0, /*preload=*/1);
  size_t size = kActionLine.size() + record::Document(Record(0)).size() + 1;
  EXPECT_TRUE(WaitForLog(base::Format(
      "Save Es Error: a document of %zu bytes is too large for Elasticsearch and is dropped", size)));
  EXPECT_EQ(Stop().undelivered, 0u) << "dropped before the shutdown";
}

// A proxy that refuses a body's size by closing the connection before it
// reads the body: the request is split as a 413 would split it.
TEST_P(SenderTest, ABodyRefusedByAClosedConnectionIsSplitToo) {
  // Bodies far larger than the socket's buffers: the client is still
  // sending when the connection closes, and sees a failed send.
  endpoint_.RefuseLargerThan(size_t{1} << 20, /*before_reading=*/true);
  SenderOptions options = Period(50);
  options.max_retry_pause = milliseconds(100);
  Start(options, /*capacity=*/64);
  const std::string filler(200 * 1024, 'x');
  for (size_t k = 0; k < 32; ++k) {
    record::Record m = Record(k);
    m.Set("filler", filler);
    ASSERT_TRUE(messages_->Send(Of(m)));
  }
  ASSERT_TRUE(endpoint_.WaitForDocuments(32, std::chrono::seconds(30)));
  // A body whose post was lost waits alone: those behind it may go first.
  std::vector<std::string> stored = Messages(endpoint_.BulkRequests());
  std::vector<std::string> expected = Names(0, 32);
  std::sort(stored.begin(), stored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected) << "lost or repeated";
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_GE(log_.CountPrefix("Save Es Error: Post "), 2) << "the closed connection was not met";
}

// A node that could not be reached is sent to as soon as its health check
// passes again, not after the pause the failures have grown.
TEST_P(SenderTest, ANodeBackFromBeingUnreachableIsSentToAtOnce) {
  SenderOptions options = Period(100);
  options.max_retry_pause = std::chrono::seconds(30);
  Start(options, /*capacity=*/10);
  endpoint_.Refuse();
  Put(0, 3);
  // Four failed attempts: the pause has grown to several ticks.
  ASSERT_TRUE(log_.WaitForPrefix("Save Es Error: no available connection", 4, kWait));
  ASSERT_TRUE(endpoint_.Accept());
  auto back = Clock::now();
  ASSERT_TRUE(endpoint_.WaitForDocuments(3, kWait));
  EXPECT_LT(Clock::now() - back, milliseconds(1500));
}

// A node that keeps failing is not sent the same body at every tick: the
// pause grows.
// The pauses after each failure are 50, 100, 200 and 400 ms (a fifth
// either way), and an attempt comes no sooner than its pause after the
// previous answer: the gaps between the attempts' arrivals are at least
// 40, 80, 160 and 320 ms, however slow the machine. One attempt per tick
// would give gaps of about 50 ms.
TEST_P(SenderTest, PauseBetweenFailedAttemptsGrows) {
  endpoint_.ScriptBulkStatuses(std::vector<int>(100, 503));
  Start(Period(50), 0, /*preload=*/1);
  ASSERT_TRUE(WaitForBulks(5));
  std::vector<test::BulkRequest> attempts = endpoint_.BulkRequests();
  ASSERT_GE(attempts.size(), 5u);
  for (size_t k = 1; k < 5; ++k) {
    SCOPED_TRACE(k);
    const auto least = milliseconds(40) * (1 << (k - 1));
    EXPECT_GE(attempts[k].received - attempts[k - 1].received, least);
    EXPECT_LT(attempts[k].received - attempts[k - 1].received, std::chrono::seconds(5)) << "far beyond the pause";
  }
  endpoint_.ScriptBulkStatuses({});
  EXPECT_EQ(Stop().undelivered, 0u);
}

TEST_P(SenderTest, BusyTickSendsSeveralBoundedRequestsInOrder) {
  SenderOptions options = Period(300);
  options.max_request_bytes = 130;  // two records of 62 bytes
  Start(options, 0, /*preload=*/5);
  ASSERT_TRUE(endpoint_.WaitForDocuments(5, kWait));
  std::vector<test::BulkRequest> bulks = endpoint_.BulkRequests();
  ASSERT_EQ(bulks.size(), 3u);
  for (const test::BulkRequest& r : bulks) EXPECT_LE(r.body.size(), 130u);
  EXPECT_EQ(Messages(bulks), Names(0, 5));
}

TEST_P(SenderTest, HoldsABoundedNumberOfRecordsWhileTheNodeIsDown) {
  SenderOptions options = Period(50);
  options.max_kept_records = 20;
  options.max_held_bytes = 4096;
  Start(options);
  endpoint_.Refuse();
  // The consumers offer records for a while; the sender soon stops taking.
  size_t taken = 0;
  for (auto until = Clock::now() + milliseconds(800); Clock::now() < until;) {
    if (messages_->SendUntil(Of(Record(taken)), Clock::now() + milliseconds(10))) ++taken;
  }
  EXPECT_GT(taken, 20u);
  EXPECT_LT(taken, 200u);
  ASSERT_TRUE(endpoint_.Accept());
  Put(taken, taken + 50);
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(Messages(endpoint_.BulkRequests()), Names(0, taken + 50));
}

// The flush waits for nothing: not for the 20 s tick, nor for any pause. One
// local request takes milliseconds; the bound leaves room for a loaded
// machine under a sanitizer.
TEST_P(SenderTest, ShutdownFlushSendsWhatIsLeftWithoutWaitingForATick) {
  Start(Period(20000), /*capacity=*/100, /*preload=*/5);
  auto begin = Clock::now();
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_LT(Clock::now() - begin, milliseconds(1000));
  EXPECT_EQ(Messages(endpoint_.BulkRequests()), Names(0, 5));
  EXPECT_THAT(Log(), ElementsAre("Send message to Es: 5 : \n"));
}

TEST_P(SenderTest, ShutdownFlushGivesUpAtItsDeadlineAndSaysHowManyWereLost) {
  SenderOptions options = Period(100);
  options.flush_timeout = milliseconds(300);
  Start(options, /*capacity=*/10);
  endpoint_.Refuse();
  Put(0, 4);
  ASSERT_TRUE(WaitForLog("Save Es Error: Post "));  // a failed tick
  Put(4, 6);
  EXPECT_EQ(Stop().undelivered, 6u);
  std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Save Es Error: 6 records not delivered at shutdown");
  EXPECT_THAT(log, ::testing::Contains(StartsWith("Save Es Error: Post ")));
}

// The loop beats while it waits for records, however long its tick; during
// a request the node takes and does not answer; and while it pauses after
// that request failed. Neither a quiet topic nor a silent node makes the
// loop look stuck (/health/live).
TEST_P(SenderTest, TheLoopBeatsWhileItWaitsAndWhileTheNodeHoldsItsRequest) {
  base::Heartbeat beat;
  SenderOptions options = Period(600000);  // no tick comes within the test
  options.send_early = true;               // a record goes 200 ms after it came (records come slowly)
  options.heartbeat = &beat;
  const Clock::time_point before = Clock::now();
  Start(options, /*capacity=*/10);
  ASSERT_TRUE(test::WaitUntil([&] { return beat.Last() > before; }, kWait)) << "no beat at the start";
  const Clock::time_point idle = Clock::now();
  EXPECT_TRUE(test::WaitUntil([&] { return beat.Last() > idle; }, kWait)) << "no beat while waiting for records";

  // The node takes the request and answers after the test: only the
  // transfer's progress calls can beat meanwhile.
  endpoint_.HoldAnswers(std::chrono::seconds(60));
  Put(0, 1);
  ASSERT_TRUE(endpoint_.WaitForBulkRequests(1, kWait));
  const Clock::time_point held = Clock::now();
  EXPECT_TRUE(test::WaitUntil([&] { return beat.Last() > held; }, kWait)) << "no beat during the request";
  EXPECT_TRUE(endpoint_.BulkRequests().empty()) << "the request was answered: the beat says nothing";
  EXPECT_THAT(Log(), ElementsAre("Send message to Es: 1 : \n")) << "the request ended before the beat";

  // Its end; the record waits for the next attempt, ten minutes away.
  client_->CutOffAt(Clock::now());
  ASSERT_TRUE(WaitForLog("Save Es Error: the shutdown's time for the last requests is up"));
  const Clock::time_point pausing = Clock::now();
  EXPECT_TRUE(test::WaitUntil([&] { return beat.Last() > pausing; }, kWait)) << "no beat while pausing";
  EXPECT_EQ(Stop().undelivered, 1u);
}

// At least once, what is held goes once records stop coming: 200 ms after
// the last while they come slowly, 20 ms once they came fast; after a quiet
// hour a few fast takes shorten the wait again.
TEST(IdleWaitTest, TheWaitFollowsHowFastRecordsCame) {
  Clock::time_point t{};
  IdleWait idle(t);
  EXPECT_EQ(idle.wait(), milliseconds(200)) << "before any record";
  for (int k = 0; k < 50; ++k) idle.Taken(t += milliseconds(30));
  EXPECT_EQ(idle.wait(), milliseconds(200)) << "a take every 30 ms";
  for (int k = 0; k < 50; ++k) idle.Taken(t += milliseconds(1));
  EXPECT_EQ(idle.wait(), milliseconds(20)) << "a take every millisecond";
  idle.Taken(t += std::chrono::hours(1));
  EXPECT_EQ(idle.wait(), milliseconds(200)) << "after a quiet hour";
  for (int k = 0; k < 4; ++k) idle.Taken(t += milliseconds(1));
  EXPECT_LT(idle.wait(), milliseconds(200)) << "the hour weighs as one long gap";
}

TEST(AppendActionTest, IndexAndIdOfWhereTheRecordCameFrom) {
  auto source = std::make_shared<Acks>("nginx");
  record::Origin from_kafka{source.get(), 2, 42, 1, -1};
  struct Case {
    std::string index;
    record::Origin origin;
    bool with_id;
    std::string line;
  } cases[] = {
      {"logs", {}, false, std::string(kActionLine)},
      {"logs", from_kafka, false, std::string(kActionLine)},
      {"logs", {}, true, std::string(kActionLine)},
      {"logs", from_kafka, true, "{\"index\":{\"_index\":\"logs\",\"_id\":\"nginx-2-42\"}}\n"},
      {"logs-2021.03.15", {}, false, "{\"index\":{\"_index\":\"logs-2021.03.15\"}}\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendAction(c.index, c.origin, c.with_id, &out);
    EXPECT_EQ(out, c.line);
  }
}

// A dated index is resolved per record in UTC: from the line's time for a
// service record, else from the message's time in Kafka.
TEST(BatchWriterTest, ADatedIndexFollowsEachRecordsTime) {
  record::Record before = Record(0), after = Record(1), kafka_time = Record(2), zero = Record(3);
  before.Set("created_at", record::Timestamp{1615852799, 0, 3600, "CET"});  // 2021-03-15T23:59:59Z
  after.Set("created_at", record::Timestamp{1615852800, 0, 0, "UTC"});      // 2021-03-16T00:00:00Z
  kafka_time.origin.timestamp_ms = 1615852799999;
  zero.Set("created_at", record::Timestamp{});
  zero.origin.timestamp_ms = 1615939200000;  // 2021-03-17T00:00:00Z
  BatchWriter writer({.index = elasticsearch::IndexName::Parse("logs-%Y.%m.%d").value(),
                      .now_seconds = [] { return int64_t{1615896000}; }});  // 2021-03-16T12:00:00Z
  Batch batch;
  for (const record::Record* m : {&before, &after, &kafka_time, &zero}) writer.Add(*m, &batch);
  std::vector<std::string> actions;
  for (size_t k = 0; k < batch.size(); ++k) actions.emplace_back(Lines(std::string(batch.body.Item(k)))[0]);
  EXPECT_THAT(actions, ElementsAre(R"({"index":{"_index":"logs-2021.03.15"}})",
                                   R"({"index":{"_index":"logs-2021.03.16"}})",
                                   R"({"index":{"_index":"logs-2021.03.15"}})",
                                   R"({"index":{"_index":"logs-2021.03.17"}})"));
}

// With create, every action is a create and every document carries
// "@timestamp" first, in UTC with milliseconds: the line's own time, else
// the message's time in Kafka, else the time it was read; the rest of the
// document as it is.
TEST(BatchWriterTest, CreatesCarryTheRecordsTime) {
  auto source = std::make_shared<Acks>("nginx");
  record::Record line = Record(0), kafka_time = Record(1), zero = Record(2), now = Record(3);
  line.Set("created_at", record::Timestamp{1615803630, 250123456, 3600, "CET"});  // 2021-03-15T10:20:30.250Z
  line.origin = {source.get(), 1, 7, 1, 1700000000000};
  kafka_time.origin.timestamp_ms = 1615852799999;  // 2021-03-15T23:59:59.999Z
  zero.Set("created_at", record::Timestamp{});
  zero.origin.timestamp_ms = 0;
  BatchWriter writer({.document_ids = true, .create = true});
  Batch batch;
  const auto before = std::chrono::system_clock::now();
  for (const record::Record* m : {&line, &kafka_time, &zero, &now}) writer.Add(*m, &batch);
  std::vector<std::string> first = Lines(std::string(batch.body.Item(0)));
  EXPECT_EQ(first[0], R"({"create":{"_index":"logs","_id":"nginx-1-7"}})");
  EXPECT_EQ(first[1], R"({"@timestamp":"2021-03-15T10:20:30.250Z",)" + record::Document(line).substr(1));
  EXPECT_THAT(Lines(std::string(batch.body.Item(1)))[1], StartsWith(R"({"@timestamp":"2021-03-15T23:59:59.999Z","message":)"));
  EXPECT_THAT(Lines(std::string(batch.body.Item(2)))[1], StartsWith(R"({"@timestamp":"1970-01-01T00:00:00.000Z",)"));
  const std::string stamped = Lines(std::string(batch.body.Item(3)))[1];
  const std::string today = base::Format("%d", 1900 + [&] {
    time_t t = std::chrono::system_clock::to_time_t(before);
    tm utc{};
    gmtime_r(&t, &utc);
    return utc.tm_year;
  }());
  EXPECT_THAT(stamped, StartsWith(R"({"@timestamp":")" + today)) << "the time it was read";
  EXPECT_TRUE(nlohmann::json::accept(stamped));
}

// A record time far from the time read (a producer's clock of year 1 or
// 9999) names no index of its own: the dated index is the one of the time
// read. The window's edges belong to it; documents are as they were.
TEST(BatchWriterTest, ARecordTimeOutsideTheWindowTakesTheTimeRead) {
  constexpr int64_t kNow = 1615896000;  // 2021-03-16T12:00:00Z
  constexpr int64_t kYear = 8760 * 3600;
  constexpr int64_t kDay = 24 * 3600;
  constexpr int64_t kNoLineTime = INT64_MIN;
  const elasticsearch::IndexTimeWindow usual;
  const elasticsearch::IndexTimeWindow none{0, 0};
  struct Case {
    const char* what;
    int64_t created_at;  // the service line's own time; kNoLineTime: none
    int64_t kafka_ms;    // the message's time in Kafka
    elasticsearch::IndexTimeWindow window;
    const char* index;
    const char* name;
  } cases[] = {
      {"within", kNow - 3600, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"a day before", kNow - kDay, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.15"},
      {"the first edge", kNow - kYear, -1, usual, "logs-%Y.%m.%d", "logs-2020.03.16"},
      {"a second before it", kNow - kYear - 1, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"the second edge", kNow + kDay, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.17"},
      {"a second after it", kNow + kDay + 1, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"year 1", -62135596800, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"year 9999", 253402300799, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"year 9999 in Kafka", kNoLineTime, 253402300799000, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"a day before in Kafka", kNoLineTime, (kNow - kDay) * 1000, usual, "logs-%Y.%m.%d", "logs-2021.03.15"},
      {"an hour index", kNow - kYear - 1, -1, usual, "logs-%Y.%m.%d.%H", "logs-2021.03.16.12"},
      {"a narrower window", kNow - kDay, -1, none, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"a plain index", -62135596800, -1, usual, "logs", "logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record::Record m = Record(0);
    if (c.created_at != kNoLineTime) m.Set("created_at", record::Timestamp{c.created_at, 0, 0, "UTC"});
    m.origin.timestamp_ms = c.kafka_ms;
    BatchWriter writer({.index = elasticsearch::IndexName::Parse(c.index).value(),
                        .index_time_window = c.window,
                        .now_seconds = [] { return kNow; }});
    Batch batch;
    writer.Add(m, &batch);
    std::vector<std::string> lines = Lines(std::string(batch.body.Item(0)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(R"({"index":{"_index":")") + c.name + R"("}})");
    std::string document;
    record::AppendDocument(m, &document);
    EXPECT_EQ(lines[1], document);
  }
}

// Without a clock of the test's, the time read is the system's: a record of
// year 1 goes into today's index.
TEST(BatchWriterTest, TheTimeReadIsTheSystemsClock) {
  auto today = [] {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    return elasticsearch::IndexName::Parse("logs-%Y.%m.%d").value().Resolve(now);
  };
  record::Record m = Record(0);
  m.Set("created_at", record::Timestamp{-62135596800, 0, 0, "UTC"});
  const std::string before = today();
  BatchWriter writer({.index = elasticsearch::IndexName::Parse("logs-%Y.%m.%d").value()});
  Batch batch;
  writer.Add(m, &batch);
  const std::string after = today();
  const std::string action = Lines(std::string(batch.body.Item(0)))[0];
  EXPECT_THAT(action, ::testing::AnyOf(R"({"index":{"_index":")" + before + R"("}})",
                                       R"({"index":{"_index":")" + after + R"("}})"));
}

// Every record's source hears once that it is done: when the node took
// it, or refused it for good; a record asked for again is done later.
TEST_P(SenderTest, SourcesHearOfEachRecordOnceItIsDone) {
  auto acks = std::make_shared<Acks>("nginx");
  endpoint_.ScriptItemStatuses({{0, 429}, {1, 400}});
  Start(Period(100), /*capacity=*/10);
  for (size_t k = 0; k < 3; ++k) {
    record::Record m = Record(k);
    m.origin = {acks.get(), 0, static_cast<int64_t>(k), 7, -1};
    ASSERT_TRUE(messages_->Send(Of(m, acks, {.document_ids = true})));
  }
  ASSERT_TRUE(WaitForBulks(1));
  ASSERT_TRUE(acks->WaitFor(2));
  EXPECT_THAT(acks->Offsets(), ElementsAre(1, 2));  // refused for good, taken
  ASSERT_TRUE(acks->WaitFor(3));
  EXPECT_THAT(acks->Offsets(), ElementsAre(1, 2, 0));
  EXPECT_EQ(acks->generation(), 7);
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(acks->Offsets().size(), 3u);
  std::vector<std::string> first = Lines(endpoint_.BulkRequests()[0].body);
  EXPECT_EQ(first[0], R"({"index":{"_index":"logs","_id":"nginx-0-0"}})");
}

// Documents refused for good are kept, one JSON line each, in a file moved
// aside once it passes its size.
TEST_P(SenderTest, RefusedDocumentsGoToTheDeadLetterFile) {
  std::string dir = test::MakeTempDir("orvenna-dead-letter");
  const std::string path = dir + "/refused.ndjson";
  DeadLetter dead_letter(path, 400);
  SenderOptions options = Period(100);
  options.dead_letter = &dead_letter;
  endpoint_.ScriptItemStatuses({{1, 400}});
  // r3 and r4 are refused together, then each alone.
  endpoint_.ScriptBulkStatuses({200, 400, 400, 400});
  Start(options, /*capacity=*/10, /*preload=*/3);
  ASSERT_TRUE(WaitForBulks(1));
  PutTogether(3, 5);
  ASSERT_TRUE(WaitForBulks(4));
  EXPECT_EQ(Stop().undelivered, 0u);
  std::vector<nlohmann::json> lines;
  for (const std::string& file : {path + ".1", path}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(lines.size(), 3u) << "r1 refused alone, r3 and r4 with their request, then alone";
  EXPECT_EQ(lines[0]["status"], 400);
  EXPECT_EQ(lines[0]["type"], "mapper_parsing_exception");
  EXPECT_EQ(lines[0]["reason"], "scripted status 400");
  EXPECT_EQ(lines[0]["index"], "logs");
  EXPECT_FALSE(lines[0].contains("id"));
  EXPECT_EQ(lines[0]["document"], nlohmann::json::parse(record::Document(Record(1))));
  EXPECT_EQ(lines[2]["document"]["message"], "r4");
  EXPECT_TRUE(std::filesystem::exists(path + ".1")) << "the file was not moved aside";
  test::RemoveTree(dir);
}

// With send_early, a body that reached the request cap does not wait
// for the tick.
TEST_P(SenderTest, FullBodiesGoAtOnce) {
  SenderOptions options = Period(60000);
  options.max_request_bytes = 130;  // two records of 62 bytes
  options.send_early = true;
  Start(options, /*capacity=*/10, /*preload=*/5);
  ASSERT_TRUE(endpoint_.WaitForDocuments(4, kWait));
  EXPECT_EQ(endpoint_.DocumentCount(), 4u);  // the fifth waits for the tick
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(Messages(endpoint_.BulkRequests()), Names(0, 5));
}

// Taking while posting, records are taken while a request is under way
// (the node holds its answer), into the body behind it; the requests still
// go one at a time and in order, and no record is lost or repeated.
TEST_P(SenderTest, RecordsAreTakenWhileARequestIsUnderWay) {
  if (!GetParam()) GTEST_SKIP() << "taking while posting only";
  endpoint_.HoldAnswers(std::chrono::seconds(5));
  SenderOptions options = Period(60000);
  options.max_request_bytes = 130;  // two records of 62 bytes
  options.send_early = true;
  Start(options, /*capacity=*/1);
  Put(0, 3);  // r0 and r1 fill the first body; r2 starts the next, and the first goes
  ASSERT_TRUE(endpoint_.WaitForBulkRequests(1, kWait));
  Put(3, 4);  // taken from the queue during the request
  ASSERT_TRUE(test::WaitUntil([&] { return messages_->size() == 0; }, kWait));
  EXPECT_TRUE(endpoint_.BulkRequests().empty()) << "nothing was taken while the request was under way";
  endpoint_.HoldAnswers(milliseconds(0));
  ASSERT_TRUE(endpoint_.WaitForDocuments(4, std::chrono::seconds(30)));
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(Messages(endpoint_.BulkRequests()), Names(0, 4));
}

// A proxy that closes the connection on bodies above 64 KiB without an
// answer, while the node's checks and smaller bodies pass: a record of 100
// KiB between small ones is dropped with its line, after three lost posts
// and once the node took the body behind it; the small ones arrive.
TEST_P(SenderTest, ADocumentWhosePostsAreAlwaysLostIsDroppedOnceOthersPass) {
  SenderMetrics metrics;
  metrics.too_large = std::make_shared<metrics::Counter>();
  std::string dir = test::MakeTempDir("orvenna-lost-posts");
  DeadLetter dead_letter(dir + "/refused.ndjson", size_t{1} << 20);
  SenderOptions options = Period(50);
  options.max_retry_pause = milliseconds(200);
  options.metrics = &metrics;
  options.dead_letter = &dead_letter;
  endpoint_.RefuseLargerThan(64 << 10, /*before_reading=*/true);
  Start(options, /*capacity=*/10);
  record::Record large = Record(1);
  large.Set("filler", Kept(std::string(100 << 10, 'x')));
  ASSERT_TRUE(messages_->Send(Of(Record(0))));
  ASSERT_TRUE(messages_->Send(Of(large)));
  ASSERT_TRUE(messages_->Send(Of(Record(2))));
  ASSERT_TRUE(WaitForLog("Save Es Error: a document of "));
  Put(3, 5);
  ASSERT_TRUE(endpoint_.WaitForDocuments(4, kWait));
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(Messages(endpoint_.BulkRequests()), (std::vector<std::string>{"r0", "r2", "r3", "r4"}));
  EXPECT_EQ(metrics.too_large->Value(), 1u);
  std::vector<std::string> dropped = log_.WithPrefix("Save Es Error: a document of ");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_THAT(dropped[0], HasSubstr(" got no answer at 3 attempts in a row while the node took other requests"));
  std::ifstream in(dir + "/refused.ndjson");
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "no dead-letter line";
  nlohmann::json kept = nlohmann::json::parse(line);
  EXPECT_EQ(kept["document"]["message"], "r1");
  EXPECT_FALSE(std::getline(in, line));
  test::RemoveTree(dir);
}

// A proxy that resets every POST while the node's checks pass: nothing
// shows that the node takes any body, so nothing is dropped, however long
// it lasts; once POSTs pass, everything arrives.
TEST_P(SenderTest, APostPathThatLosesEveryBodyDropsNothing) {
  std::string dir = test::MakeTempDir("orvenna-lost-posts");
  DeadLetter dead_letter(dir + "/refused.ndjson", size_t{1} << 20);
  SenderOptions options = Period(50);
  options.max_retry_pause = milliseconds(100);
  options.dead_letter = &dead_letter;
  endpoint_.RefuseLargerThan(1, /*before_reading=*/true);
  Start(options, /*capacity=*/10, /*preload=*/2);
  // Split to single documents, each lost more than three times.
  ASSERT_TRUE(log_.WaitForPrefix("Save Es Error: Post ", 12, kWait));
  endpoint_.RefuseLargerThan(0);
  ASSERT_TRUE(endpoint_.WaitForDocuments(2, kWait));
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(log_.CountPrefix("Save Es Error: a document of "), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/refused.ndjson")) << "a document was refused";
  test::RemoveTree(dir);
}

// A plain outage: the node refuses connections. The one POST that met it
// marks it down; after that only its checks go until one passes (no POST
// after each "no available connection"), and the body, never lost on the
// way, is not split.
TEST_P(SenderTest, APlainOutageCostsOnePostAndSplitsNothing) {
  SenderOptions options = Period(50);
  options.max_retry_pause = milliseconds(100);
  Start(options, /*capacity=*/10);
  endpoint_.Refuse();
  PutTogether(0, 4);
  ASSERT_TRUE(log_.WaitForPrefix("Save Es Error: no available connection", 4, kWait));
  EXPECT_EQ(log_.CountPrefix("Save Es Error: Post "), 1) << "a POST went to a node whose checks failed";
  ASSERT_TRUE(endpoint_.Accept());
  ASSERT_TRUE(endpoint_.WaitForDocuments(4, kWait));
  std::vector<test::BulkRequest> bulks = endpoint_.BulkRequests();
  ASSERT_EQ(bulks.size(), 1u) << "the body was split";
  EXPECT_EQ(Messages(bulks), Names(0, 4));
}

// Refused documents that the dead-letter file cannot take (a full disk)
// are logged one line each, by where they came from, and counted.
TEST_P(SenderTest, RefusedDocumentsTheDeadLetterFileCannotTakeAreLogged) {
  auto acks = std::make_shared<Acks>("nginx");
  SenderMetrics metrics;
  metrics.dead_letter_write_failures = std::make_shared<metrics::Counter>();
  SenderOptions options = Period(50);
  DeadLetter full("/dev/full", size_t{1} << 20);  // opens; every write fails with ENOSPC
  options.dead_letter = &full;
  options.metrics = &metrics;
  endpoint_.ScriptItemStatuses({{1, 400}, {2, 409}});
  Start(options, /*capacity=*/10);
  for (size_t k = 0; k < 3; ++k) {
    record::Record m = Record(k);
    m.origin = {acks.get(), 4, static_cast<int64_t>(40 + k), 1, -1};
    ASSERT_TRUE(messages_->Send(Of(m, acks)));
  }
  ASSERT_TRUE(acks->WaitFor(3));
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(log_.CountPrefix("Dead-letter file /dev/full cannot be written: "), 1);
  EXPECT_THAT(log_.WithPrefix("Refused document not kept in the dead-letter file: "),
              ElementsAre("Refused document not kept in the dead-letter file: topic nginx, partition 4, offset 41, "
                          "status 400, reason: scripted status 400",
                          "Refused document not kept in the dead-letter file: topic nginx, partition 4, offset 42, "
                          "status 409, reason: scripted status 409"));
  EXPECT_EQ(metrics.dead_letter_write_failures->Value(), 2u);
}

// A proxy that sends http to https answers every POST with a redirect:
// the records are kept (their sources hear nothing, so that at least once
// nothing is committed), one line names the status and where it points,
// its password masked, and they are delivered once the node takes them.
TEST_P(SenderTest, ARedirectedRequestKeepsItsRecordsUntilTheNodeTakesThem) {
  auto acks = std::make_shared<Acks>("nginx");
  endpoint_.RedirectTo("https://elastic:Secret42@127.0.0.1:9243/_bulk");
  SenderOptions options = Period(50);
  options.max_retry_pause = milliseconds(60);
  Start(options, /*capacity=*/10);
  for (size_t k = 0; k < 3; ++k) {
    record::Record m = Record(k);
    m.origin = {acks.get(), 0, static_cast<int64_t>(k), 1, -1};
    ASSERT_TRUE(messages_->Send(Of(m, acks, {.document_ids = true})));
  }
  ASSERT_TRUE(log_.WaitForPrefix("Save Es Error: Error 301 (Redirection)", 3, kWait));
  EXPECT_TRUE(acks->Offsets().empty()) << "a record was done while the node took nothing";
  EXPECT_EQ(log_.Count("Elasticsearch refuses the bulk requests themselves (status 301, redirected to "
                       "https://elastic:xxxxx@127.0.0.1:9243/_bulk), not their documents: the records are kept "
                       "and sent again until it takes them"),
            1);
  endpoint_.RedirectTo("");
  ASSERT_TRUE(acks->WaitFor(3));
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(endpoint_.DistinctIds(), 3u);
  EXPECT_EQ(log_.Count("Elasticsearch takes the bulk requests again: the records kept are being sent"), 1);
  for (const std::string& line : Log()) EXPECT_THAT(line, ::testing::Not(HasSubstr("Secret42")));
}

// A document the node fails on at every attempt (an ingest pipeline's
// error: item 500), among steady traffic of two topics: the rest keeps
// flowing, and the bad one is refused for good within its bound, kept in
// the dead-letter file, and done for its source.
TEST_P(SenderTest, ADocumentTheNodeKeepsFailingOnHoldsNoTopicBack) {
  auto nginx = std::make_shared<Acks>("nginx");
  auto orders = std::make_shared<Acks>("orders");
  std::string dir = test::MakeTempDir("orvenna-item-error");
  DeadLetter dead_letter(dir + "/refused.ndjson", size_t{1} << 20);
  SenderMetrics metrics;
  metrics.item_error = std::make_shared<metrics::Counter>();
  SenderOptions options = Period(50);
  options.max_retry_pause = milliseconds(100);
  options.item_error_answers = 4;
  options.item_error_age = std::chrono::seconds(2);
  options.send_early = GetParam();
  options.dead_letter = &dead_letter;
  options.metrics = &metrics;
  endpoint_.FailItemsContaining("poison", 500);
  Start(options, /*capacity=*/100);
  record::Record poison;
  poison.Set("message", "poison");
  poison.origin = {nginx.get(), 3, 7, 1, -1};
  ASSERT_TRUE(messages_->Send(Of(poison, nginx, {.document_ids = true})));
  ASSERT_TRUE(WaitForLog("Save Es Error: 1 of 1 documents rejected, 1 kept to send again"));
  // Twenty records of each topic, while the poison fails: every one is
  // stored before the poison's bound is reached.
  for (int64_t k = 0; k < 20; ++k) {
    for (const auto& source : {nginx, orders}) {
      record::Record m = Record(static_cast<size_t>(k));
      m.origin = {source.get(), 0, 100 + k, 1, -1};
      ASSERT_TRUE(messages_->Send(Of(m, source, {.document_ids = true})));
    }
  }
  ASSERT_TRUE(orders->WaitFor(20));
  ASSERT_TRUE(test::WaitUntil([&] { return nginx->Offsets().size() >= 20; }, kWait));
  EXPECT_EQ(metrics.item_error->Value(), 0u) << "the traffic waited for the poison's bound";
  ASSERT_TRUE(nginx->WaitFor(21));
  EXPECT_EQ(metrics.item_error->Value(), 1u);
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(nginx->Offsets().back(), 7);
  EXPECT_EQ(log_.CountPrefix("Save Es Error: a document the node failed on at "), 1);
  EXPECT_THAT(log_.WithPrefix("Save Es Error: a document the node failed on at ")[0],
              HasSubstr(" is refused for good: topic nginx, partition 3, offset 7, status 500, reason: scripted "
                        "status 500"));
  size_t poison_posts = 0;
  for (const test::BulkRequest& r : endpoint_.BulkRequests()) poison_posts += r.body.find("poison") != std::string::npos;
  EXPECT_GE(poison_posts, 4u);
  std::ifstream in(dir + "/refused.ndjson");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line)["id"], "nginx-3-7");
  test::RemoveTree(dir);
}

// Into a data stream at least once, with create: a record read again (a
// replay after a crash) meets its own document, stored before; the node
// answers 409, and the record counts as delivered and as already stored:
// not sent again, not refused. With index actions the data stream refuses
// every item, and one line says what to set.
TEST_P(SenderTest, ADataStreamTakesCreatesAndAReplayCountsAsStored) {
  auto acks = std::make_shared<Acks>("nginx");
  endpoint_.DataStreams("logs-ds-");
  SenderMetrics metrics;
  metrics.delivered = std::make_shared<metrics::Counter>();
  metrics.already_stored = std::make_shared<metrics::Counter>();
  metrics.rejected = std::make_shared<metrics::Counter>();
  SenderOptions options = Period(50);
  options.metrics = &metrics;
  elasticsearch::ClientOptions client;
  client.conflict_is_stored = true;
  StartWith(options, client, /*capacity=*/10);
  const ItemOptions create{.index = elasticsearch::IndexName::Parse("logs-ds-a").value(), .document_ids = true,
                           .create = true};
  auto send = [&](int64_t from, int64_t to, const ItemOptions& items) {
    Batch batch;
    BatchWriter writer(items);
    for (int64_t k = from; k < to; ++k) {
      record::Record m = Record(static_cast<size_t>(k));
      m.origin = {acks.get(), 0, k, 1, 1700000000000};
      writer.Add(m, &batch);
    }
    batch.Keep(acks);
    ASSERT_TRUE(messages_->Send(std::move(batch)));
  };
  send(0, 3, create);
  ASSERT_TRUE(acks->WaitFor(3));
  send(1, 5, create);  // 1 and 2 again: a replay
  ASSERT_TRUE(acks->WaitFor(7));
  EXPECT_EQ(metrics.delivered->Value(), 7u);
  EXPECT_EQ(metrics.already_stored->Value(), 2u);
  EXPECT_EQ(metrics.rejected->Value(), 0u);
  EXPECT_EQ(endpoint_.DistinctIds(), 5u);

  ItemOptions index = create;
  index.create = false;
  send(5, 7, index);
  ASSERT_TRUE(acks->WaitFor(9));
  EXPECT_EQ(metrics.rejected->Value(), 2u);
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(log_.Count("Elasticsearch refuses the records: their index is a data stream, which takes only create "
                       "actions; set [es] op_type = create"),
            1);
}

// A pipeline the node does not have (deleted while the service runs) does
// not blame the documents: they are kept, with one line for the streak,
// and delivered once the pipeline is back.
TEST_P(SenderTest, RecordsForAMissingPipelineAreKeptUntilItIsBack) {
  auto acks = std::make_shared<Acks>("nginx");
  endpoint_.SetPipelines({});
  SenderOptions options = Period(50);
  options.max_retry_pause = milliseconds(100);
  elasticsearch::ClientOptions client;
  client.pipeline = "logs";
  StartWith(options, client, /*capacity=*/10);
  for (size_t k = 0; k < 3; ++k) {
    record::Record m = Record(k);
    m.origin = {acks.get(), 0, static_cast<int64_t>(k), 1, -1};
    ASSERT_TRUE(messages_->Send(Of(m, acks, {.document_ids = true})));
  }
  ASSERT_TRUE(log_.WaitForPrefix("Save Es Error: 3 of 3 documents rejected, 3 kept to send again", 2, kWait));
  EXPECT_TRUE(acks->Offsets().empty()) << "a record was done";
  EXPECT_EQ(log_.Count("Elasticsearch refuses the records for their ingest pipeline (pipeline with id [logs] does "
                       "not exist), not for what they hold: they are kept and sent again until it has it"),
            1);
  endpoint_.SetPipelines({"logs"});
  ASSERT_TRUE(acks->WaitFor(3));
  EXPECT_EQ(Stop().undelivered, 0u);
  EXPECT_EQ(log_.Count("Elasticsearch has the ingest pipeline again: the records kept are being sent"), 1);
  for (const test::BulkRequest& r : endpoint_.BulkRequests()) EXPECT_EQ(r.target, "/_bulk?pipeline=logs");
}

INSTANTIATE_TEST_SUITE_P(TakingWhilePosting, SenderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TakingWhilePosting" : "TakingNothingWhilePosting";
                         });

}  // namespace
}  // namespace orvenna::sender
