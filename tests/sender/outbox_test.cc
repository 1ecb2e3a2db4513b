// The outbox as a state machine, without HTTP: requests it gives, answers
// it is handed, and the time passed in, so that pauses and bounds are
// checked to the millisecond on any machine.
#include "sender/outbox.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/process.h"

namespace orvenna::sender {
namespace {

using base::Clock;
using elasticsearch::BulkResult;
using elasticsearch::ItemFailure;
using elasticsearch::SendOutcome;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Texts records view, kept for the rest of the run.
std::string_view Kept(std::string text) {
  static std::mutex mu;
  static auto* kept = new std::deque<std::string>();
  std::lock_guard<std::mutex> lock(mu);
  return kept->emplace_back(std::move(text));
}

// A source that remembers the offsets it was told are done.
class Offsets : public record::RecordSource {
 public:
  explicit Offsets(std::string topic) : topic_(std::move(topic)) {}
  const std::string& Topic() const override { return topic_; }
  void Done(int32_t, int64_t offset, int64_t) override { done.push_back(offset); }
  std::vector<int64_t> done;

 private:
  const std::string topic_;
};

// A batch of records of `source` with the messages `messages`, at offsets
// from `first` on.
Batch Records(const std::shared_ptr<Offsets>& source, const std::vector<std::string>& messages, int64_t first) {
  Batch batch;
  BatchWriter writer;
  for (size_t k = 0; k < messages.size(); ++k) {
    record::Record m;
    m.Set("message", Kept(messages[k]));
    m.origin = {source.get(), 0, first + static_cast<int64_t>(k), 1, -1};
    writer.Add(m, &batch);
  }
  batch.Keep(source);
  return batch;
}

// The "message" of each document of a request, in order.
std::vector<std::string> Messages(std::string_view body) {
  std::vector<std::string> out;
  for (size_t at = body.find("\"message\":\""); at != std::string_view::npos;
       at = body.find("\"message\":\"", at)) {
    at += 11;
    out.emplace_back(body.substr(at, body.find('"', at) - at));
  }
  return out;
}

BulkResult Reply(SendOutcome outcome, int status) {
  BulkResult result;
  result.outcome = outcome;
  result.status = status;
  result.node = 0;
  return result;
}

// A 2xx answer asking for `items` again, each with `status`.
BulkResult AskAgain(const std::vector<size_t>& items, int status) {
  BulkResult result = Reply(SendOutcome::kSent, 200);
  for (size_t k : items) result.send_again.push_back({k, status, "exception", "failed on the document"});
  result.error = "some documents rejected";
  return result;
}

class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    options_.first_pause = seconds(3);
    options_.max_pause = seconds(60);
    options_.metrics = &metrics_;
    metrics_.item_error = std::make_shared<metrics::Counter>();
    metrics_.delivered = std::make_shared<metrics::Counter>();
    metrics_.kept_records = std::make_shared<metrics::IntGauge>();
  }

  // The outbox's next request, whose id Answer then answers.
  std::optional<Outbox::Request> Next(Outbox& outbox, Clock::time_point now) {
    std::optional<Outbox::Request> request = outbox.NextRequest(now);
    if (request) last_request_ = request->id;
    return request;
  }
  Outbox::Verdict Answer(Outbox& outbox, const BulkResult& result, Clock::time_point now) {
    return outbox.OnAnswer(last_request_, result, now);
  }

  test::LogCapture log_;
  uint64_t last_request_ = 0;
  OutboxOptions options_;
  SenderMetrics metrics_;
  std::shared_ptr<Offsets> nginx_ = std::make_shared<Offsets>("nginx");
  const Clock::time_point t0_ = Clock::now();
};

// A document the node fails on (item 500: an ingest pipeline's error) waits
// in a body of its own with its own pause, growing from the first pause to
// the longest, and holds back no record that came after it. It is refused
// for good at the answer that makes item_error_answers once the first is
// item_error_age old (both are needed): kept in the dead-letter file,
// counted, logged by where it came from, and its source told it is done.
TEST_F(OutboxTest, ADocumentTheNodeKeepsFailingOnWaitsAloneAndIsRefusedAfterTheBound) {
  const std::string dir = test::MakeTempDir("orvenna-outbox");
  DeadLetter dead_letter(dir + "/refused.ndjson", size_t{1} << 20);
  options_.dead_letter = &dead_letter;
  options_.first_pause = seconds(1);
  options_.max_pause = seconds(10);
  Outbox outbox(options_);
  outbox.Add(Records(nginx_, {"a", "poison", "b"}, 10));
  ASSERT_TRUE(Next(outbox, t0_));
  EXPECT_EQ(Answer(outbox, AskAgain({1}, 500), t0_), Outbox::Verdict::kRetryLater);
  EXPECT_THAT(nginx_->done, ElementsAre(10, 12));
  EXPECT_EQ(outbox.kept(), 1u);

  // Records that come later go at once: the poison's pause is its own.
  outbox.Add(Records(nginx_, {"c"}, 13));
  std::optional<Outbox::Request> next = Next(outbox, t0_ + milliseconds(1));
  ASSERT_TRUE(next);
  EXPECT_THAT(Messages(next->body), ElementsAre("c"));
  EXPECT_EQ(Answer(outbox, Reply(SendOutcome::kSent, 200), t0_ + milliseconds(2)), Outbox::Verdict::kDone);
  EXPECT_FALSE(Next(outbox, t0_ + milliseconds(3))) << "the poison went before its pause";

  // Answers 2 to 10, each once its pause is over: 1, 2, 4, 8, then 10 s
  // (a fifth either way), all before the age: kept still.
  Clock::time_point now = t0_;
  Clock::duration pause = seconds(1);
  for (int answer = 2; answer <= 10; ++answer) {
    SCOPED_TRACE(answer);
    EXPECT_FALSE(Next(outbox, now + pause * 8 / 10 - milliseconds(1))) << "before its pause";
    now += pause * 12 / 10;
    next = Next(outbox, now);
    ASSERT_TRUE(next);
    EXPECT_THAT(Messages(next->body), ElementsAre("poison"));
    EXPECT_EQ(Answer(outbox, AskAgain({0}, 500), now), Outbox::Verdict::kRetryLater);
    pause = std::min<Clock::duration>(pause * 2, seconds(10));
  }
  ASSERT_LT(now - t0_, minutes(5)) << "the test's times";
  EXPECT_EQ(metrics_.item_error->Value(), 0u);
  // Answer 11, past the age: refused.
  now = t0_ + minutes(6);
  ASSERT_TRUE(Next(outbox, now));
  EXPECT_EQ(Answer(outbox, AskAgain({0}, 500), now), Outbox::Verdict::kDone);
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(metrics_.item_error->Value(), 1u);
  EXPECT_THAT(nginx_->done, ElementsAre(10, 12, 13, 11));
  EXPECT_EQ(log_.Count("Save Es Error: a document the node failed on at 11 attempts in 360 s is refused for good: "
                       "topic nginx, partition 0, offset 11, status 500, reason: failed on the document"),
            1);
  std::ifstream in(dir + "/refused.ndjson");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  nlohmann::json kept = nlohmann::json::parse(line);
  EXPECT_EQ(kept["status"], 500);
  EXPECT_EQ(kept["document"]["message"], "poison");
  test::RemoveTree(dir);

  // Past the age with fewer answers than the bound: kept still.
  Outbox slow(options_);
  slow.Add(Records(nginx_, {"poison"}, 20));
  for (Clock::time_point at : {t0_, t0_ + minutes(6)}) {
    ASSERT_TRUE(Next(slow, at));
    EXPECT_EQ(Answer(slow, AskAgain({0}, 500), at), Outbox::Verdict::kRetryLater);
  }
}

// Only the node's failures on the document itself are bounded: 503
// (unavailable shards), 429, 403 and 404 say how the cluster is, and such
// documents go again however long it lasts.
TEST_F(OutboxTest, TheClustersStateIsNoFaultOfTheDocument) {
  for (int status : {503, 429, 403, 404, 500, 501, 502, 504, 599}) {
    SCOPED_TRACE(status);
    options_.item_error_answers = 2;
    options_.item_error_age = seconds(1);
    Outbox outbox(options_);
    outbox.Add(Records(nginx_, {"x"}, 1));
    Clock::time_point now = t0_;
    Outbox::Verdict verdict = Outbox::Verdict::kRetryLater;
    for (int answer = 1; answer <= 3 && verdict == Outbox::Verdict::kRetryLater; ++answer) {
      ASSERT_TRUE(Next(outbox, now));
      verdict = Answer(outbox, AskAgain({0}, status), now);
      now += minutes(2);
    }
    const bool bounded = status != 503 && status != 429 && status != 403 && status != 404;
    EXPECT_EQ(verdict, bounded ? Outbox::Verdict::kDone : Outbox::Verdict::kRetryLater);
  }
}

// A request refused as a whole for a reason that is not its documents' (a
// redirect, a proxy's 4xx, a status not known here) keeps every record and
// pauses the whole outbox, growing; the next success ends the pause. One
// line names the streak's status and, for a redirect, where it points.
TEST_F(OutboxTest, ARequestRefusedWholeKeepsEverythingAndPausesTheOutbox) {
  Outbox outbox(options_);
  outbox.Add(Records(nginx_, {"a", "b"}, 0));
  for (int status : {301, 409, 410, 421, 422, 451, 499}) {
    SCOPED_TRACE(status);
    BulkResult refused = elasticsearch::ReadErrorAnswer(status, "");
    if (status == 301) refused.location = "https://elastic:xxxxx@127.0.0.1:9243/_bulk";
    const Clock::time_point now = t0_ + minutes(status);
    ASSERT_TRUE(Next(outbox, now));
    EXPECT_EQ(Answer(outbox, refused, now), Outbox::Verdict::kRetryLater);
    EXPECT_TRUE(outbox.Pausing(now));
    EXPECT_EQ(outbox.kept(), 2u);
    EXPECT_TRUE(nginx_->done.empty()) << "a record was done";
  }
  outbox.Add(Records(nginx_, {"c"}, 2));
  EXPECT_EQ(outbox.kept(), 3u) << "a record taken while the requests fail is kept at once";
  const Clock::time_point later = t0_ + minutes(600);
  std::optional<Outbox::Request> next = Next(outbox, later);
  ASSERT_TRUE(next);
  EXPECT_THAT(Messages(next->body), ElementsAre("a", "b", "c")) << "first and in order";
  Answer(outbox, Reply(SendOutcome::kSent, 200), later);
  EXPECT_FALSE(outbox.Pausing(later));
  EXPECT_TRUE(outbox.empty());
  EXPECT_THAT(nginx_->done, ElementsAre(0, 1, 2));
  EXPECT_THAT(log_.WithPrefix("Elasticsearch refuses the bulk requests themselves"),
              ElementsAre("Elasticsearch refuses the bulk requests themselves (status 301, redirected to "
                          "https://elastic:xxxxx@127.0.0.1:9243/_bulk), not their documents: the records are kept "
                          "and sent again until it takes them"));
  EXPECT_EQ(log_.Count("Elasticsearch takes the bulk requests again: the records kept are being sent"), 1);
}

// A body the node finds too large (413), or whose content it blames (400),
// is halved until a document is alone; a document blamed alone is refused
// for good, the others go.
TEST_F(OutboxTest, BodiesAreSplitDownToTheDocumentBlamed) {
  metrics_.refused = std::make_shared<metrics::Counter>();
  Outbox outbox(options_);
  outbox.Add(Records(nginx_, {"a", "b", "c", "d"}, 0));
  ASSERT_TRUE(Next(outbox, t0_));
  EXPECT_EQ(Answer(outbox, Reply(SendOutcome::kTooLarge, 413), t0_), Outbox::Verdict::kSplit);
  std::optional<Outbox::Request> half = Next(outbox, t0_);
  ASSERT_TRUE(half);
  EXPECT_THAT(Messages(half->body), ElementsAre("a", "b"));
  EXPECT_EQ(Answer(outbox, elasticsearch::ReadErrorAnswer(400, R"({"error":{"type":"mapper_parsing_exception"}})"),
                   t0_),
            Outbox::Verdict::kSplit);
  std::vector<std::vector<std::string>> sent;
  for (int k = 0; k < 3; ++k) {
    std::optional<Outbox::Request> next = Next(outbox, t0_);
    ASSERT_TRUE(next);
    sent.push_back(Messages(next->body));
    const bool blamed = sent.back() == std::vector<std::string>{"a"};
    Answer(outbox,
           blamed ? elasticsearch::ReadErrorAnswer(400, R"({"error":{"type":"mapper_parsing_exception"}})")
                  : Reply(SendOutcome::kSent, 200),
           t0_);
  }
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c", "d"}}));
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(metrics_.refused->Value(), 1u);
  EXPECT_THAT(nginx_->done, ::testing::UnorderedElementsAre(0, 1, 2, 3));
}

// A body of one document whose POSTs keep being lost (a proxy that closes
// the connection on its size) waits alone, and is refused for good at its
// third lost post once the node took another request since the first;
// several requests are under way at once, each answered by its id.
TEST_F(OutboxTest, ADocumentAlwaysLostIsRefusedOnceOthersPass) {
  metrics_.too_large = std::make_shared<metrics::Counter>();
  Outbox outbox(options_);
  outbox.Add(Records(nginx_, {"large"}, 0));
  BulkResult lost = Reply(SendOutcome::kSendAgain, 0);
  lost.fault = elasticsearch::Fault::kLostPost;
  std::optional<Outbox::Request> large = outbox.NextRequest(t0_);
  outbox.Add(Records(nginx_, {"x"}, 1));  // a body of its own: the first is under way
  std::optional<Outbox::Request> small = outbox.NextRequest(t0_);
  ASSERT_TRUE(large && small);
  EXPECT_NE(large->id, small->id);
  EXPECT_EQ(outbox.under_way(), 2u);
  EXPECT_EQ(outbox.OnAnswer(small->id, Reply(SendOutcome::kSent, 200), t0_ + milliseconds(2)),
            Outbox::Verdict::kDone);
  EXPECT_EQ(outbox.OnAnswer(large->id, lost, t0_ + milliseconds(1)), Outbox::Verdict::kRetryLater);
  Clock::time_point now = t0_;
  for (int attempt = 2; attempt <= 3; ++attempt) {
    now += minutes(2);
    ASSERT_TRUE(Next(outbox, now));
    EXPECT_EQ(Answer(outbox, lost, now), attempt < 3 ? Outbox::Verdict::kRetryLater : Outbox::Verdict::kDone);
  }
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(metrics_.too_large->Value(), 1u);
}

// While requests fail as a whole, every record taken counts as kept at
// once, so that the kept-records bound holds however fast records come
// (several senders each read their own count).
TEST_F(OutboxTest, KeptRecordsAreCountedWhereTheyAreAdded) {
  options_.max_kept_records = 5;
  Outbox outbox(options_);
  outbox.Add(Records(nginx_, {"a"}, 0));
  ASSERT_TRUE(Next(outbox, t0_));
  Answer(outbox, Reply(SendOutcome::kSendAgain, 503), t0_);
  for (int64_t k = 1; k <= 4; ++k) outbox.Add(Records(nginx_, {"x"}, k));
  EXPECT_FALSE(outbox.Full());
  outbox.Add(Records(nginx_, {"x"}, 5));
  EXPECT_TRUE(outbox.Full());
  EXPECT_EQ(metrics_.kept_records->Value(), 6);
}

}  // namespace
}  // namespace orvenna::sender
