// What the bulk sender counts: records delivered, dropped by reason, held,
// and not delivered at shutdown, against the local bulk endpoint.
#include <thread>

#include <gtest/gtest.h>

#include "sender/batch.h"
#include "sender/sender.h"
#include "support/bulk_endpoint.h"
#include "support/wait.h"

namespace orvenna::sender {
namespace {

using std::chrono::milliseconds;
using metrics::Counter;
using metrics::IntGauge;

constexpr std::chrono::seconds kWait{10};

// The batch of one record whose message is `message`.
Batch MakeRecord(std::string_view message) {
  record::Record m;
  m.Set("message", message);
  Batch batch;
  BatchWriter().Add(m, &batch);
  return batch;
}

TEST(SenderMetricsTest, CountsDeliveredDroppedHeldAndLeftAtShutdown) {
  SenderMetrics m;
  for (auto* counter : {&m.delivered, &m.rejected, &m.refused, &m.too_large, &m.unreadable,
                        &m.not_delivered_at_shutdown}) {
    *counter = std::make_shared<Counter>();
  }
  for (auto* gauge :
       {&m.held_records, &m.held_bytes, &m.kept_records, &m.kept_records_limit, &m.held_bytes_limit}) {
    *gauge = std::make_shared<IntGauge>();
  }
  test::BulkEndpoint endpoint;
  elasticsearch::ClientOptions client_options;
  client_options.address = endpoint.url();
  client_options.startup_timeout = milliseconds(500);
  client_options.startup_pause = milliseconds(50);
  auto opened = elasticsearch::Client::Open(client_options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  SenderOptions options;
  options.period = milliseconds(100);
  options.max_retry_pause = milliseconds(100);
  options.flush_timeout = milliseconds(500);
  options.metrics = &m;
  RecordQueue messages(100);
  base::Context ctx;

  // One request: item 1 refused for good, item 2 asked for again.
  endpoint.ScriptItemStatuses({{1, 400}, {2, 429}});
  for (int k = 0; k < 5; ++k) {
    std::string text = "r";  // appended: GCC 12 warns falsely of "r" + std::string
    text += std::to_string(k);
    ASSERT_TRUE(messages.TrySend(MakeRecord(text)));
  }
  std::thread sender([&] { RunSender(ctx, **opened, messages, options); });
  // The bounds of what it keeps: 10 x the queue's 100 is less than 10,000.
  EXPECT_TRUE(test::WaitUntil([&] { return m.kept_records_limit->Value() == 10000; }, kWait));
  EXPECT_EQ(m.held_bytes_limit->Value(), int64_t{64} << 20);
  EXPECT_TRUE(test::WaitUntil([&] { return m.delivered->Value() == 4; }, kWait));
  EXPECT_EQ(m.rejected->Value(), 1u);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return m.held_records->Value() == 0 && m.held_bytes->Value() == 0 && m.kept_records->Value() == 0; },
      kWait));

  // A request refused whole for its content, then each of its documents
  // alone; then a document too large alone.
  endpoint.ScriptBulkStatuses({400, 400, 400});
  ASSERT_TRUE(messages.TrySend(MakeRecord("refused-1")));
  ASSERT_TRUE(messages.TrySend(MakeRecord("refused-2")));
  EXPECT_TRUE(test::WaitUntil([&] { return m.refused->Value() == 2; }, kWait));
  endpoint.RefuseLargerThan(500);
  ASSERT_TRUE(messages.TrySend(MakeRecord(std::string(1000, 'x'))));
  EXPECT_TRUE(test::WaitUntil([&] { return m.too_large->Value() == 1; }, kWait));
  endpoint.RefuseLargerThan(0);

  // The node goes away: what is held shows, and is left at shutdown.
  endpoint.Refuse();
  ASSERT_TRUE(messages.TrySend(MakeRecord("left-1")));
  ASSERT_TRUE(messages.TrySend(MakeRecord("left-2")));
  EXPECT_TRUE(test::WaitUntil([&] { return m.held_records->Value() == 2; }, kWait));
  EXPECT_GT(m.held_bytes->Value(), 2 * 20);
  // Once tried, they are kept for the next attempt.
  EXPECT_TRUE(test::WaitUntil([&] { return m.kept_records->Value() == 2; }, kWait));
  messages.Close();
  sender.join();
  EXPECT_EQ(m.not_delivered_at_shutdown->Value(), 2u);
  EXPECT_EQ(m.delivered->Value(), 4u);
  EXPECT_EQ(m.unreadable->Value(), 0u);
}

}  // namespace
}  // namespace orvenna::sender
