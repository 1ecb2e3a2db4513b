// Customer's stop requests and the consumer registry. Readers here point at
// a port where nothing listens: creating one contacts no broker.
#include "transfer/customer/customer.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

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

TEST(CustomerTest, ListenIsTheStopQueue) {
  auto c = NewCustomer("listen");
  EXPECT_EQ(&c->Listen(), &c->done);
  EXPECT_EQ(c->done.capacity(), 0u);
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
