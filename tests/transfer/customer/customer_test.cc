// Customer's stop requests and the consumer registry. Readers here point at
// a port where nothing listens: creating one contacts no broker.
#include "transfer/customer/customer.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace orvenna::customer {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Customer> NewCustomer(const std::string& topic) {
  static handler::RecordQueue queue(0);  // nothing is sent here
  std::string error;
  std::shared_ptr<kafka::Reader> reader =
      kafka::Reader::Create({"127.0.0.1:1", topic + "_group", topic}, {}, &error);
  EXPECT_TRUE(reader) << error;
  return std::make_shared<Customer>(reader, handler::NewChain(queue), format::DefaultLog);
}

TEST(CustomerTest, ExitReturnsAtOnceAndOffersOneToken) {
  auto c = NewCustomer("exit-one");
  c->Exit();  // nobody receives yet: Exit must not wait for that
  EXPECT_TRUE(c->Listen().RecvUntil(platform::Clock::now() + 10s).has_value());
  // One request, one token.
  EXPECT_FALSE(c->done.RecvUntil(platform::Clock::now() + 200ms).has_value());
}

// The read loop looks for a request without waiting (TryRecv) and only now
// and then: a request made in between stays offered until that look takes
// it, and is not kept anywhere once taken.
TEST(CustomerTest, ARequestStaysOfferedUntilTheLoopLooks) {
  auto c = NewCustomer("offered");
  c->Exit();
  ASSERT_TRUE(test::WaitUntil([&] { return c->Listen().waiting_senders() == 1; }, 10s));
  EXPECT_EQ(c->Listen().size(), 0u) << "a request is handed over, not buffered";
  EXPECT_TRUE(c->Listen().TryRecv().has_value());
  EXPECT_EQ(c->Listen().waiting_senders(), 0u);
  EXPECT_FALSE(c->Listen().TryRecv().has_value());
}

TEST(CustomerTest, RequestsNobodyTakesEndOnceTheQueueCloses) {
  auto c = NewCustomer("exit-many");
  c->Exit();
  c->Exit();
  c->Exit();
  ASSERT_TRUE(c->done.RecvUntil(platform::Clock::now() + 10s).has_value());
  // What the read loop does when it ends: the two waiting requests give up
  // and are joined (one still waiting would hang this), and later requests
  // do nothing.
  c->CloseDone();
  EXPECT_TRUE(c->done.closed());
  c->Exit();
  EXPECT_FALSE(c->done.TryRecv().has_value());
}

TEST(RegistryTest, RegistersUnderTheReadersTopicAndReplaces) {
  auto first = NewCustomer("orders");
  auto second = NewCustomer("orders");
  registerManger(first);
  EXPECT_EQ(getCustomer("orders").first, first);
  registerManger(second);
  auto [found, ok] = getCustomer("orders");
  EXPECT_TRUE(ok);
  EXPECT_EQ(found, second);
}

TEST(RegistryTest, UnknownTopicIsNotFound) {
  auto [found, ok] = getCustomer("never-registered");
  EXPECT_FALSE(ok);
  EXPECT_EQ(found, nullptr);
}

}  // namespace
}  // namespace orvenna::customer
