/*
 * Starts and joins the threads that deliver stop tokens to a read loop, and keeps the map from
 * topic to consumer. senders_mu_ orders Exit against CloseDone: a request either has its thread in
 * senders_ before the joins or sees done_closed_ and starts none. The map functions share mu and
 * hand out shared_ptr copies, so a consumer that was looked up outlives the replacing or erasing
 * of its entry.
 */
#include "transfer/customer/customer.h"

namespace orvenna::customer {

// Created before main and never destroyed: read loops and the manager may
// still use them while the process exits.
std::map<std::string, std::shared_ptr<Customer>>& CustomerManger =
    *new std::map<std::string, std::shared_ptr<Customer>>();
platform::Mutex& mu = *new platform::Mutex();

Customer::Customer(std::shared_ptr<kafka::Reader> reader,
                   std::shared_ptr<handler::PipeLine> pipeline, format::Formater format)
    : Reader(std::move(reader)), HandlePipeline(std::move(pipeline)), Format(format) {}

Customer::~Customer() { CloseDone(); }

void Customer::Exit() {
  platform::MutexLock lock(&senders_mu_);
  if (done_closed_) return;
  senders_.emplace_back([this] { done.Send(Token{}); });
}

void Customer::CloseDone() {
  // Must precede the joins: an offer nobody takes ends only with the close, so joining first would
  // hang.
  done.Close();  // every offering thread gives up at once
  platform::MutexLock lock(&senders_mu_);
  done_closed_ = true;
  for (std::thread& sender : senders_) sender.join();
  // Emptied so that a later call, such as the destructor's, joins no thread twice.
  senders_.clear();
}

void registerManger(std::shared_ptr<Customer> c) {
  std::string topic = c->Reader->Topic();
  std::shared_ptr<Customer> replaced;  // released after the lock
  platform::MutexLock lock(&mu);
  std::shared_ptr<Customer>& slot = CustomerManger[topic];
  // If this is the last reference, the consumer's destructor joins threads, which must not happen
  // under mu.
  replaced = std::move(slot);
  slot = std::move(c);
}

std::pair<std::shared_ptr<Customer>, bool> getCustomer(const std::string& topic) {
  platform::MutexLock lock(&mu);
  auto it = CustomerManger.find(topic);
  if (it == CustomerManger.end()) return {nullptr, false};
  return {it->second, true};
}

void unregisterManger(const std::shared_ptr<Customer>& c) {
  std::string topic = c->Reader->Topic();
  platform::MutexLock lock(&mu);
  auto it = CustomerManger.find(topic);
  if (it != CustomerManger.end() && it->second == c) CustomerManger.erase(it);
}

std::vector<std::string> RegisteredTopics() {
  std::vector<std::string> topics;
  platform::MutexLock lock(&mu);
  topics.reserve(CustomerManger.size());
  for (const auto& entry : CustomerManger) topics.push_back(entry.first);
  return topics;
}

}  // namespace orvenna::customer
